// Fatal failures ("panics"): a broken invariant or an unwrapped error. A panic
// runs the process-wide panic hook on the failing thread and then throws
// korvantis::Panic, which unwinds to the nearest pool or thread boundary. The
// runtime turns it into a failed job; on the main thread it ends the process.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace korvantis {

struct PanicInfo {
  // The panic's message; empty when the payload was not text (an exception
  // object of an unknown type), which the hook reports in its own words.
  std::optional<std::string> message;
  std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook (the default writes one line to standard
// error). Install it before any other thread starts.
void set_panic_hook(PanicHook hook);

// Runs the current hook. Used by panic() and by the pools for exceptions that
// escape a job without going through panic().
void run_panic_hook(const PanicInfo& info);

class Panic : public std::exception {
 public:
  Panic(std::optional<std::string> message, std::source_location location)
      : message_(std::move(message)), location_(location) {}
  const char* what() const noexcept override {
    return message_ ? message_->c_str() : "panic with a payload that is not text";
  }
  const std::optional<std::string>& message() const { return message_; }
  const std::source_location& location() const { return location_; }

 private:
  std::optional<std::string> message_;
  std::source_location location_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// The message an escaped exception carries, in the terms of a panic: a
// Panic's own message, what() of a standard exception, nothing otherwise.
std::optional<std::string> panic_message(std::exception_ptr error);

}  // namespace korvantis
