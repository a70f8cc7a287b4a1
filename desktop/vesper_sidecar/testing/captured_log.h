// Collects the daemon's "[Vesper]" lines for the life of the object, so a
// test can check what was written without reading standard error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "korvantis/vesper/log.h"

namespace korvantis::vesper {

class CapturedLog {
 public:
  CapturedLog() {
    previous_ = set_log_sink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~CapturedLog() { set_log_sink(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace korvantis::vesper
