// A stand-in application for facility tests: records events, runs work at once.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <shell/app.h>
#include <shell/builder.h>
#include <shell/fake.h>

namespace facility_test {

// Work for the main thread runs directly on the caller's thread and no window is ever found. The
// mutex guards the event list because a handler may emit from a worker thread while the test reads
// it.
class TestApp final : public shell::AppHandle {
 public:
  shell::Window* get_window(const std::string&) override { return nullptr; }
  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(event, payload);
  }
  bool run_on_main(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool is_main_thread() const override { return true; }
  void exit(int code) override { exit_code = code; }
  // Returns a copy made under the lock, so a test can iterate over it while more events arrive.
  std::vector<std::pair<std::string, shell::Json>> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Stays -1 until `exit` is called.
  int exit_code = -1;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, shell::Json>> events_;
};

struct Answer {
  bool taken = false;
  // Shared with the call, so an answer can still arrive after the handler has returned.
  std::shared_ptr<shell::RecordingResponder> responder = std::make_shared<shell::RecordingResponder>();
  // Waits for an answer given on another thread.
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (responder->answers() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked again after the loop, so an answer landing right at the deadline counts.
    return responder->answers() > 0;
  }
  // A placeholder makes a missing value fail the comparison instead of throwing.
  shell::Json value() const { return responder->value().value_or(shell::Json("<no value>")); }
  std::string error() const { return responder->error().value_or("<no error>"); }
};

// Does not wait; use `wait` when the handler answers from another thread.
inline Answer call(const shell::FacilityHandler& handler, shell::AppHandle& app, const std::string& facility,
                   const std::string& op, shell::Json args = shell::Json::object(), const std::string& window = "main") {
  Answer a;
  shell::FacilityCall c{facility, op, std::move(args), window, a.responder};
  a.taken = handler(app, c);
  return a;
}

}  // namespace facility_test
