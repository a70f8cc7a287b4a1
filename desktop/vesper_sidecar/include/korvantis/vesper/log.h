// Where the daemon supervision writes its "[Vesper]" lines. Standard error by
// default; tests install a sink to read them back.
#pragma once

#include <functional>
#include <string>

namespace korvantis::vesper {

using LogSink = std::function<void(const std::string& line)>;

// Writes one line (a line break is appended) to the current sink.
void log_line(const std::string& line);

// Replaces the sink; an empty function restores standard error. Returns the
// previous sink.
LogSink set_log_sink(LogSink sink);

}  // namespace korvantis::vesper
