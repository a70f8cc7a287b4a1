/*
 * Sends log lines to one process-wide sink, or to standard error while none is set; one mutex
 * spans both the sink's call and its replacement, so a sink must not log or replace itself.
 */
#include "korvantis/vesper/log.h"

#include <cstdio>
#include <mutex>

namespace korvantis::vesper {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void log_line(const std::string& line) {
  std::lock_guard lock(sink_mutex());
  if (current_sink()) {
    current_sink()(line);
    return;
  }
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  LogSink previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

}  // namespace korvantis::vesper
