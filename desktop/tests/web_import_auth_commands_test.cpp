// The two command bodies as the handler runs them: on the shared runtime, with
// every window operation posted to the application's main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <shell/webauth_fake.h>

#include "fake_call.h"
#include "korvantis/web_import_auth/register.h"

namespace korvantis::web_import_auth {
namespace {

using namespace std::chrono_literals;
using shell::webauth::FakeSignInWindows;
using testing::FakeResponder;

// A "main thread" that runs each posted operation at once under one lock, so
// the fake windows are touched by one thread at a time; records the threads.
class SerialApp final : public shell::AppHandle {
 public:
  shell::Window* get_window(const std::string&) override { return nullptr; }
  void emit(const std::string&, const Json&) override {}
  // Returns false without running fn once running is cleared; otherwise fn has finished by the
  // time it returns true, so a poster sees its effects at once. The mutex is not recursive: an fn
  // that posts again or calls with_windows on the same thread would deadlock.
  bool run_on_main(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) return false;
    ++posted;
    if (std::this_thread::get_id() == test_thread) ++posted_from_test_thread;
    fn();
    return true;
  }
  bool is_main_thread() const override { return false; }
  void exit(int) override {}

  // Gives a test body access to the windows under the same mutex as posted operations, without
  // adding to the posted counters or looking at running.
  template <class F>
  void with_windows(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    f(windows);
  }

  std::mutex mutex;
  FakeSignInWindows windows;
  bool running = true;
  int posted = 0;
  int posted_from_test_thread = 0;
  // Taken when the object is built, so the fixture has to be created on the thread that runs the
  // test body; otherwise posted_from_test_thread counts the wrong thread.
  std::thread::id test_thread = std::this_thread::get_id();
};

struct Fixture {
  // Declared before bodies so that it is destroyed after them: the windows callback stored there
  // reaches app through this. The same captured pointer means a Fixture must not be copied or
  // moved.
  SerialApp app;
  commands::CommandBodies bodies;
  Fixture() {
    Services services;
    services.site = [] {
      return SiteSettings{"http://127.0.0.1:9/accounts/login/", "127.0.0.1", {"http://127.0.0.1:9/"}};
    };
    services.windows = [this](shell::AppHandle& a) -> shell::webauth::SignInWindows& {
      EXPECT_EQ(&a, &app);
      return app.windows;
    };
    register_web_import_auth_commands(std::move(services), bodies);
  }
  commands::CallInfo info(const char* command) { return commands::CallInfo{&app, command, "main"}; }
};

TEST(WebImportAuthCommands, CaptureAnswersTheSessionFromTheRuntime) {
  Fixture f;
  f.app.windows.store = {{"sessionid", "abc", "127.0.0.1"}, {"ds_user_id", "31", "127.0.0.1"}};
  // Plays the page's part: evaluating the script sets the title to a finished message, which the
  // capture picks up as the account details. Its user_id, 31, agrees with the ds_user_id cookie
  // above, so the expected answer holds for either source.
  f.app.windows.on_evaluate = [](FakeSignInWindows::Window& w, const std::string&) {
    w.page_title = R"(QX_AUTH:{"username":"dora","avatar_url":"http://127.0.0.1:9/d.jpg","user_id":"31"})";
  };
  auto responder = std::make_shared<FakeResponder>();

  f.bodies.capture_instagram_cookies(f.info("capture_instagram_cookies"), {}, commands::Reply(responder));

  auto answer = responder->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->resolved) << answer->error;
  EXPECT_EQ(answer->value, Json::parse(R"({"cookies":{"sessionid":"abc","ds_user_id":"31"},
    "account_username":"dora","account_avatar_url":"http://127.0.0.1:9/d.jpg","provider_user_id":"31"})"));
  // The body returned at once; the waiting happened off the caller's thread.
  EXPECT_EQ(f.app.posted_from_test_thread, 0);
  // By the time the answer arrives the sign-in window must already be gone. The check takes the
  // lock because the windows are worked on from another thread.
  f.app.with_windows([](FakeSignInWindows& w) { EXPECT_FALSE(w.exists("instagram-auth")); });
}

TEST(WebImportAuthCommands, CancelEndsARunningCapture) {
  Fixture f;
  auto capture = std::make_shared<FakeResponder>();
  f.bodies.capture_instagram_cookies(f.info("capture_instagram_cookies"), {}, commands::Reply(capture));

  // The capture opens its window from another thread, so the test polls until the window exists;
  // cancelling earlier would not exercise a running capture. The deadline turns a window that
  // never opens into a failure at the assertion below instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool open = false;
  while (!open && std::chrono::steady_clock::now() < deadline) {
    f.app.with_windows([&](FakeSignInWindows& w) { open = w.exists("instagram-auth"); });
    if (!open) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(open);

  auto cancel = std::make_shared<FakeResponder>();
  f.bodies.cancel_instagram_login(f.info("cancel_instagram_login"), {}, commands::Reply(cancel));
  auto cancelled = cancel->wait();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->resolved);
  EXPECT_EQ(cancelled->value, nullptr);

  // Started after the cancel has answered, so the 2 s limit covers just the time the capture needs
  // to notice that its window is gone. The capture is rejected with the closed-window text;
  // cancelling has no error text of its own.
  const auto started = std::chrono::steady_clock::now();
  auto answer = capture->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->error, "Instagram sign-in window was closed.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(WebImportAuthCommands, CancelAnswersNullWhateverTheState) {
  Fixture f;
  // The first pass has a running app but no sign-in window; the second makes run_on_main refuse
  // the post. Both must still resolve with null, so a caller never has to handle a rejected cancel
  // in these states.
  for (bool running : {true, false}) {
    f.app.running = running;
    auto responder = std::make_shared<FakeResponder>();
    f.bodies.cancel_instagram_login(f.info("cancel_instagram_login"), {}, commands::Reply(responder));
    auto answer = responder->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->resolved);
    EXPECT_EQ(answer->value, nullptr);
  }
  EXPECT_TRUE(f.app.windows.calls.empty());
}

}  // namespace
}  // namespace korvantis::web_import_auth
