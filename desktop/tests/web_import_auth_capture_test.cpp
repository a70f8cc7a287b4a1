// The capture's course on fake windows and a virtual clock: what it opens,
// reads, waits for and answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <shell/webauth_fake.h>

#include "korvantis/web_import_auth/capture.h"

namespace korvantis::web_import_auth {
namespace {

using namespace std::chrono_literals;
using shell::webauth::Cookie;
using shell::webauth::FakeSignInWindows;

// The main thread is the test's own; time moves only when the capture sleeps,
// and actions planned for a moment run once time has reached it.
class VirtualHost final : public Host {
 public:
  FakeSignInWindows windows;
  bool loop_running = true;
  std::chrono::milliseconds elapsed{0};

  void at(std::chrono::milliseconds when, std::function<void(FakeSignInWindows&)> action) {
    planned_.emplace_back(when, std::move(action));
  }

  bool on_main(std::function<void(shell::webauth::SignInWindows&)> fn) override {
    if (!loop_running) return false;
    fn(windows);
    return true;
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point{} + elapsed; }
  void sleep_for(std::chrono::milliseconds d) override {
    elapsed += d;
    for (auto& [when, action] : planned_) {
      if (action && when <= elapsed) std::exchange(action, nullptr)(windows);
    }
  }

 private:
  std::vector<std::pair<std::chrono::milliseconds, std::function<void(FakeSignInWindows&)>>> planned_;
};

const std::string kLabel(kWindowLabel);

SiteSettings site() {
  return SiteSettings{"https://www.example.com/accounts/login/",
                      "example.com",
                      {"https://www.example.com/", "https://example.com/", "https://i.example.com/",
                       "https://www.example.com"}};
}

// Plays the page: the script sets this title as soon as it runs.
void page_reports(VirtualHost& host, std::string title) {
  host.windows.on_evaluate = [title = std::move(title)](FakeSignInWindows::Window& w, const std::string&) {
    w.page_title = title;
  };
}

TEST(WebImportAuthCapture, SessionAlreadyInTheStoreIsFoundAtTheFirstPoll) {
  VirtualHost host;
  host.windows.store = {{"sessionid", "sess-1", ".example.com"},
                        {"ds_user_id", "777", ".example.com"},
                        {"csrftoken", "csrf", "www.example.com"},
                        {"mid", "m", ""},
                        {"sessionid", "other-site", ".other.org"},
                        {"tracker", "t", "notexample.com"}};
  page_reports(host, R"(QX_AUTH:{"username":"alice","avatar_url":"https://cdn.example.com/a.jpg","user_id":"777"})");

  Result<Json> answer = capture_instagram_cookies(host, site());

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), Json::parse(R"({
    "cookies": {"sessionid": "sess-1", "ds_user_id": "777", "csrftoken": "csrf", "mid": "m"},
    "account_username": "alice",
    "account_avatar_url": "https://cdn.example.com/a.jpg",
    "provider_user_id": "777"})"));
  // One poll, the script, one title read; the origins were not needed.
  EXPECT_EQ(host.elapsed, 500ms + 200ms);
  EXPECT_EQ(host.windows.count("cookies_for_url"), 0);
  EXPECT_EQ(host.windows.count("evaluate"), 1);
  EXPECT_FALSE(host.windows.exists(kLabel));
  ASSERT_GE(host.windows.calls.size(), 2u);
  EXPECT_EQ(host.windows.calls[0], "create instagram-auth https://www.example.com/accounts/login/");
  EXPECT_EQ(host.windows.calls[1], "focus instagram-auth");
}

TEST(WebImportAuthCapture, OpensTheWindowAsSpecified) {
  VirtualHost host;
  host.windows.store = {{"sessionid", "s", "example.com"}};
  shell::webauth::SignInWindowSpec seen;
  host.windows.on_evaluate = [&](FakeSignInWindows::Window& w, const std::string&) { seen = w.spec; };
  ASSERT_TRUE(capture_instagram_cookies(host, site()).ok());
  EXPECT_EQ(seen.label, "instagram-auth");
  EXPECT_EQ(seen.title, "Sign in to Instagram — Korvantis");
  EXPECT_EQ(seen.url, "https://www.example.com/accounts/login/");
  EXPECT_EQ(seen.width, 480);
  EXPECT_EQ(seen.height, 720);
}

TEST(WebImportAuthCapture, BlankSessionIsIgnoredUntilARealOneArrives) {
  VirtualHost host;
  host.windows.store = {{"sessionid", "   ", ".example.com"}, {"ds_user_id", "555", ".example.com"}};
  host.at(2000ms, [](FakeSignInWindows& w) { w.store[0].value = "real"; });

  Result<Json> answer = capture_instagram_cookies(host, site());

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["cookies"], Json::parse(R"({"sessionid":"real","ds_user_id":"555"})"));
  // Four polls (the fourth at 2 s finds it); then 8 title reads without a message.
  EXPECT_EQ(host.windows.count("all_cookies"), 4);
  EXPECT_EQ(host.windows.count("cookies_for_url"), 3 * 4);
  EXPECT_EQ(host.elapsed, 2000ms + 8 * 200ms);
  EXPECT_EQ(answer.value()["account_username"], nullptr);
  EXPECT_EQ(answer.value()["account_avatar_url"], nullptr);
  EXPECT_EQ(answer.value()["provider_user_id"], "555");
}

TEST(WebImportAuthCapture, OriginsAreReadInOrderWithoutDomainCheckWhenTheStoreLacksTheSession) {
  VirtualHost host;
  host.windows.fail_all_cookies = true;  // a failed read contributes nothing
  SiteSettings s = site();
  s.origins.insert(s.origins.begin() + 1, "not a url");
  host.windows.cookies_by_url["https://example.com/"] = {{"csrftoken", "c", "unrelated.org"}};
  host.windows.cookies_by_url["https://i.example.com/"] = {{"sessionid", "from-origin", ""}};
  host.windows.cookies_by_url["https://www.example.com"] = {{"sessionid", "  ", ""}};

  Result<Json> answer = capture_instagram_cookies(host, s);

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["cookies"], Json::parse(R"({"csrftoken":"c","sessionid":"from-origin"})"));
  std::vector<std::string> reads;
  for (const std::string& c : host.windows.calls) {
    if (c.rfind("cookies_for_url", 0) == 0) reads.push_back(c.substr(c.rfind(' ') + 1));
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"https://www.example.com/", "https://example.com/",
                                             "https://i.example.com/", "https://www.example.com"}));
  EXPECT_EQ(answer.value()["provider_user_id"], nullptr);
}

TEST(WebImportAuthCapture, TitleMessageWinsOverTheCookieAndBlankMembersStayNull) {
  VirtualHost host;
  host.windows.store = {{"sessionid", "s", ".example.com"}, {"ds_user_id", "999", ".example.com"}};
  page_reports(host, R"(QX_AUTH:{"username":" bob ","avatar_url":"","user_id":"  12345  "})");

  Result<Json> answer = capture_instagram_cookies(host, site());

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["account_username"], "bob");
  EXPECT_EQ(answer.value()["account_avatar_url"], nullptr);
  EXPECT_EQ(answer.value()["provider_user_id"], "12345");
}

TEST(WebImportAuthCapture, TitleThatIsNotJsonCountsAsATry) {
  VirtualHost host;
  host.windows.store = {{"sessionid", "s", ".example.com"}};
  page_reports(host, "QX_AUTH:{not json");
  // The page corrects itself after the third read.
  host.at(500ms + 3 * 200ms, [](FakeSignInWindows& w) {
    w.windows.at(kLabel).page_title = R"(QX_AUTH:{"username":"carol","avatar_url":null,"user_id":null})";
  });

  Result<Json> answer = capture_instagram_cookies(host, site());

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["account_username"], "carol");
  EXPECT_EQ(host.elapsed, 500ms + 3 * 200ms);
}

// A page still loading runs the script only once it has loaded, which on a
// busy machine can take longer than all the title reads together: the reads
// wait for the script to have run.
TEST(WebImportAuthCapture, TitleReadsWaitForAScriptThatRunsLate) {
  VirtualHost host;
  host.windows.store = {{"sessionid", "s", ".example.com"}};
  std::thread page;
  host.windows.on_script_done = [&page](FakeSignInWindows::Window& w, shell::webauth::ScriptDone done) {
    page = std::thread([&w, done = std::move(done)] {
      std::this_thread::sleep_for(100ms);
      w.page_title = R"(QX_AUTH:{"username":"late","avatar_url":null,"user_id":"5"})";
      done(std::string("{}"));
    });
  };

  Result<Json> answer = capture_instagram_cookies(host, site());
  page.join();

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["account_username"], "late");
  EXPECT_EQ(answer.value()["provider_user_id"], "5");
  EXPECT_EQ(host.elapsed, 500ms + 200ms);
}

TEST(WebImportAuthCapture, FailuresOfTheWindowAfterTheSessionAreIgnored) {
  VirtualHost host;
  host.windows.store = {{"sessionid", "s", ".example.com"}, {"ds_user_id", "1", ".example.com"}};
  host.windows.fail_focus = "focus refused";
  host.windows.fail_evaluate = "script refused";
  host.windows.fail_title = "title refused";
  host.windows.fail_close = "close refused";

  Result<Json> answer = capture_instagram_cookies(host, site());

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["provider_user_id"], "1");
  EXPECT_EQ(host.elapsed, 500ms + 8 * 200ms);
  EXPECT_EQ(host.windows.count("close"), 1);
}

TEST(WebImportAuthCapture, EndsWhenTheUserClosesTheWindow) {
  VirtualHost host;
  host.at(10'000ms, [](FakeSignInWindows& w) { w.windows.erase(kLabel); });

  Result<Json> answer = capture_instagram_cookies(host, site());

  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Instagram sign-in window was closed.");
  EXPECT_GE(host.elapsed, 10'000ms);
  EXPECT_LE(host.elapsed, 10'500ms);
}

TEST(WebImportAuthCapture, GivesUpAfterFiveMinutesAndClosesTheWindow) {
  VirtualHost host;
  host.windows.store = {{"csrftoken", "c", ".example.com"}};

  Result<Json> answer = capture_instagram_cookies(host, site());

  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Instagram sign-in timed out. Please try again.");
  EXPECT_GT(host.elapsed, 300s);
  EXPECT_LE(host.elapsed, 300s + 500ms);
  EXPECT_FALSE(host.windows.exists(kLabel));
  EXPECT_EQ(host.windows.calls.back(), "close instagram-auth");
}

TEST(WebImportAuthCapture, LeftOverWindowIsClosedBeforeTheNewOneOpens) {
  VirtualHost host;
  host.windows.windows[kLabel] = {{kLabel, "https://old/", "old", 1, 1}, std::nullopt, {}};
  host.windows.store = {{"sessionid", "s", ".example.com"}};

  Result<Json> answer = capture_instagram_cookies(host, site());
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_GE(host.windows.calls.size(), 2u);
  EXPECT_EQ(host.windows.calls[0], "close instagram-auth");
  EXPECT_EQ(host.windows.calls[1].rfind("create instagram-auth ", 0), 0u);
  EXPECT_EQ(host.elapsed, 300ms + 500ms + 8 * 200ms);
}

TEST(WebImportAuthCapture, FailsBeforePollingWhenTheWindowCannotBeMade) {
  struct Case {
    std::string name;
    std::function<void(VirtualHost&, SiteSettings&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad login url", [](VirtualHost&, SiteSettings& s) { s.login_url = "accounts/login/"; },
       "Invalid login URL: relative URL without a base"},
      {"create refused", [](VirtualHost& h, SiteSettings&) { h.windows.fail_create = "no display"; },
       "Failed to open Instagram sign-in window: no display"},
      {"loop gone", [](VirtualHost& h, SiteSettings&) { h.loop_running = false; },
       "Failed to open Instagram sign-in window: the event loop did not answer"},
  };
  for (const Case& c : cases) {
    VirtualHost host;
    SiteSettings s = site();
    c.arrange(host, s);
    Result<Json> answer = capture_instagram_cookies(host, s);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(host.elapsed, 0ms) << c.name;
    EXPECT_EQ(host.windows.count("all_cookies"), 0) << c.name;
  }
}

TEST(WebImportAuthCapture, CancelClosesTheWindowWhenThereIsOne) {
  VirtualHost host;
  cancel_instagram_login(host);
  EXPECT_TRUE(host.windows.calls.empty());

  host.windows.windows[kLabel] = {};
  cancel_instagram_login(host);
  EXPECT_FALSE(host.windows.exists(kLabel));

  host.windows.windows[kLabel] = {};
  host.windows.fail_close = "refused";
  cancel_instagram_login(host);  // a failure is not the caller's concern
  host.loop_running = false;
  cancel_instagram_login(host);
}

}  // namespace
}  // namespace korvantis::web_import_auth
