#pragma once

#include <functional>
#include <string>

namespace fileprovider::log {

// A provider's diagnostics go to the system log at their level: the journal
// where there is one, else standard error. Standard output is never used, so
// a host that speaks over it is not disturbed. Lines never carry secrets.
enum class Level { error, info };

void system(const std::string& line);  // an error
void info(const std::string& line);

using Sink = std::function<void(Level, const std::string&)>;
// Replaces the outlet (tests capture lines this way); returns the previous one.
Sink set_sink(Sink sink);

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
// The journal's native socket at `journal_socket` with the given identifier;
// a line the journal does not take goes to standard error instead.
Sink system_log_sink(std::string journal_socket = kJournalSocket, std::string identifier = "KorvantisProvider");

}  // namespace fileprovider::log
