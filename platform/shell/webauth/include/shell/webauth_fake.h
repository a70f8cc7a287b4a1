// In-memory sign-in windows for tests: a scripted data store and page titles,
// every call recorded, each operation able to fail on demand. Not thread-safe:
// tests call it from one thread at a time, as the main-thread rule does.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/webauth.h"

namespace shell::webauth {

class FakeSignInWindows final : public SignInWindows {
 public:
  struct Window {
    SignInWindowSpec spec;
    std::optional<std::string> page_title;  // nothing: the page has none
    std::vector<std::string> scripts;       // evaluated, in order
  };

  // The data store, shared by every window as the real one is.
  std::vector<Cookie> store;
  // What a per-address read answers; an address not listed answers no cookies.
  std::map<std::string, std::vector<Cookie>> cookies_by_url;

  // Failures on demand; a set text is the operation's error.
  OpError fail_create, fail_focus, fail_close, fail_title, fail_evaluate;
  bool fail_all_cookies = false;
  bool fail_cookies_for_url = false;

  // Runs after a script was started in a window (a test plays the page).
  std::function<void(Window& window, const std::string& script)> on_evaluate;
  // When set, a started script's completion is handed here instead of being
  // reported at once (a test plays a page that runs the script later).
  std::function<void(Window& window, ScriptDone done)> on_script_done;

  // Every call, as "op label[ argument]", in order.
  std::vector<std::string> calls;
  std::map<std::string, Window> windows;

  bool exists(const std::string& label) const override;
  OpError create(const SignInWindowSpec& spec) override;
  OpError focus(const std::string& label) override;
  OpError close(const std::string& label) override;
  OpError title(const std::string& label, std::string& out) const override;
  OpError evaluate(const std::string& label, const std::string& script, ScriptDone done = {}) override;
  void all_cookies(const std::string& label, CookiesDone done) override;
  void cookies_for_url(const std::string& label, const std::string& url, CookiesDone done) override;

  // How many calls begin with `prefix` (for example "create").
  int count(const std::string& prefix) const;
};

}  // namespace shell::webauth
