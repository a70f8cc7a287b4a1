// Test doubles for driving invoke_handler without a shell: an application
// handle whose main thread is the one that created it, and a responder that
// records every answer it is given (also the ones a real responder would drop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <shell/app.h>
#include <shell/invoke.h>

namespace korvantis::testing {

using Json = nlohmann::json;

struct Answer {
  bool resolved = false;
  Json value;         // when resolved
  std::string error;  // when rejected
  std::thread::id thread;
};

class FakeResponder : public shell::Responder {
 public:
  void resolve(Json value) override { record(Answer{true, std::move(value), {}, std::this_thread::get_id()}); }
  void reject(std::string error) override {
    record(Answer{false, nullptr, std::move(error), std::this_thread::get_id()});
  }

  // The first answer, waiting for it up to a generous limit (a hang fails the
  // test instead of stalling it).
  std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> lock(m_);
    return answers_;
  }

 private:
  void record(Answer a) {
    std::lock_guard<std::mutex> lock(m_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

class FakeApp : public shell::AppHandle {
 public:
  shell::Window* get_window(const std::string&) override { return nullptr; }
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard<std::mutex> lock(m_);
    events_.emplace_back(event, payload);
  }
  bool run_on_main(std::function<void()> fn) override {
    if (is_main_thread()) {
      fn();
      return true;
    }
    std::lock_guard<std::mutex> lock(m_);
    posted_.push_back(std::move(fn));
    return true;
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  void exit(int) override {}

  std::thread::id main_thread() const { return main_; }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::function<void()>> posted_;
};

struct Call {
  shell::Invocation invocation;
  std::shared_ptr<FakeResponder> responder;
};

inline Call make_call(std::string command, Json args, bool bytes_payload = false, bool by_route = false) {
  auto responder = std::make_shared<FakeResponder>();
  shell::Invocation inv;
  inv.command = std::move(command);
  inv.args = std::move(args);
  inv.bytes_payload = bytes_payload;
  inv.by_route = by_route;
  inv.webview_label = "main";
  inv.responder = responder;
  return Call{std::move(inv), responder};
}

// An answer as the page sees it: "no answer" when none came in time,
// "error: <text>" when it was rejected, else the value as `text_of` writes it.
template <typename TextOf>
std::string answer_text(const std::optional<Answer>& answer, TextOf text_of) {
  if (!answer) return "no answer";
  if (!answer->resolved) return "error: " + answer->error;
  return text_of(answer->value);
}

}  // namespace korvantis::testing
