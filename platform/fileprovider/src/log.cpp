/*
 * Passes each log line to one replaceable sink, which by default writes to the journal socket and
 * falls back to stderr. The sink is shared by the whole process: current() must only be used with
 * sink_mutex() held.
 */
#include "fileprovider/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace fileprovider::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& current() {
  static Sink* sink = new Sink(system_log_sink());
  return *sink;
}

void write(Level level, const std::string& line) {
  // The copy lets the sink run without the lock, so it may log or replace the sink itself without
  // deadlock. An empty sink drops the line.
  Sink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current();
  }
  if (sink) sink(level, line);
}

// One datagram of the journal's native protocol. The message goes in the
// length-prefixed form, so a line break inside it cannot start a field.
std::string journal_entry(Level level, const std::string& identifier, const std::string& line) {
  std::string e = std::string("PRIORITY=") + (level == Level::error ? "3" : "6") + "\n";
  e += "SYSLOG_IDENTIFIER=" + identifier + "\n";
  e += "MESSAGE\n";
  uint64_t n = line.size();
  // The length is 64 bits, lowest byte first: 300 bytes give 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) e.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  e += line;
  e += "\n";
  return e;
}

bool send_to_journal(const std::string& socket_path, const std::string& entry) {
  sockaddr_un addr{};
  // A path that fills the field is refused too, as the copy below includes the terminating null.
  if (socket_path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                                sizeof addr);
  ::close(fd);
  return sent == static_cast<ssize_t>(entry.size());
}

}  // namespace

void system(const std::string& line) { write(Level::error, line); }
void info(const std::string& line) { write(Level::info, line); }

// Returns the earlier sink so a caller can restore it. A line already being written on another
// thread may still reach the old sink after this returns.
Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  Sink previous = current();
  current() = std::move(sink);
  return previous;
}

Sink system_log_sink(std::string journal_socket, std::string identifier) {
  return [journal_socket = std::move(journal_socket), identifier = std::move(identifier)](Level level,
                                                                                          const std::string& line) {
    if (send_to_journal(journal_socket, journal_entry(level, identifier, line))) return;
    std::fprintf(stderr, "%s\n", line.c_str());
  };
}

}  // namespace fileprovider::log
