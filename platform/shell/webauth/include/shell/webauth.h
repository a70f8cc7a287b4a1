// Sign-in windows: web-view windows that show an outside site's sign-in pages
// so that the application can pick up the session the user makes there.
//
// They are deliberately not windows of the application's configuration: they
// get no command bridge and no page scripts of ours, and they keep their web
// storage in a data store of their own, apart from the application's pages.
// The store is persistent, so a session made once is still there the next
// time a window opens.
//
// Every method must be called on the main thread (post through
// AppHandle::run_on_main). Operations that WebKit answers later take a
// callback, which is called once, on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell::webauth {

// An error text, or nothing on success.
using OpError = std::optional<std::string>;

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // the domain attribute as stored (may begin with a dot, may be empty)
};

struct SignInWindowSpec {
  std::string label;  // the window's only handle
  std::string url;    // loaded as an outside address
  std::string title;
  int width = 0;   // inner size, logical pixels
  int height = 0;
};

// nullopt when the read failed (no such window, or the store answered an error).
using CookiesDone = std::function<void(std::optional<std::vector<Cookie>> cookies)>;
// The script's completion value as JSON text; nullopt when it failed.
using ScriptDone = std::function<void(std::optional<std::string> json)>;

class SignInWindows {
 public:
  virtual ~SignInWindows() = default;

  virtual bool exists(const std::string& label) const = 0;
  // Fails when a window with the label already exists.
  virtual OpError create(const SignInWindowSpec& spec) = 0;
  virtual OpError focus(const std::string& label) = 0;
  // Destroys the window at once; the label is free again afterwards.
  virtual OpError close(const std::string& label) = 0;
  // The page's title when it has one, else the window's title.
  virtual OpError title(const std::string& label, std::string& out) const = 0;
  // Starts the script in the window's page. `done`, when given, receives its
  // completion value; the call itself never waits for it.
  virtual OpError evaluate(const std::string& label, const std::string& script, ScriptDone done = {}) = 0;
  // Every cookie of the window's data store.
  virtual void all_cookies(const std::string& label, CookiesDone done) = 0;
  // The cookies the window's data store would send to `url`.
  virtual void cookies_for_url(const std::string& label, const std::string& url, CookiesDone done) = 0;
};

}  // namespace shell::webauth
