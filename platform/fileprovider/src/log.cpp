#include "fileprovider/log.h"

#include <cstdio>
#include <mutex>

namespace fileprovider::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sinks& current() {
  static Sinks* sinks = new Sinks{
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      [](const std::string& line) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
      },
  };
  return *sinks;
}

}  // namespace

void system(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current().system;
  }
  if (sink) sink(line);
}

void standard_output(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current().standard_output;
  }
  if (sink) sink(line);
}

Sinks set_sinks(Sinks sinks) {
  std::lock_guard lock(sink_mutex());
  Sinks previous = current();
  current() = std::move(sinks);
  return previous;
}

}  // namespace fileprovider::log
