/*
 * Answers sign-in window calls from public fields that a test fills in beforehand, and keeps open
 * windows in a map by label. The recorded operations note the call first, then give the scripted
 * failure if one is set, and only then look at the map. Callbacks run before the call returns,
 * unless a test takes over script completion through its hook.
 */
#include <utility>

#include "shell/webauth_fake.h"

namespace shell::webauth {
namespace {

OpError no_window(const std::string& label) { return "no window labelled " + label; }

}  // namespace

bool FakeSignInWindows::exists(const std::string& label) const { return windows.count(label) != 0; }

OpError FakeSignInWindows::create(const SignInWindowSpec& spec) {
  // Recorded ahead of the checks, so refused attempts are counted too.
  calls.push_back("create " + spec.label + " " + spec.url);
  if (fail_create) return fail_create;
  if (exists(spec.label)) return "a window labelled " + spec.label + " already exists";
  windows[spec.label] = Window{spec, std::nullopt, {}};
  return std::nullopt;
}

OpError FakeSignInWindows::focus(const std::string& label) {
  calls.push_back("focus " + label);
  if (fail_focus) return fail_focus;
  return exists(label) ? OpError{} : no_window(label);
}

OpError FakeSignInWindows::close(const std::string& label) {
  calls.push_back("close " + label);
  if (fail_close) return fail_close;
  if (windows.erase(label) == 0) return no_window(label);
  return std::nullopt;
}

OpError FakeSignInWindows::title(const std::string& label, std::string& out) const {
  auto it = windows.find(label);
  if (it == windows.end()) return no_window(label);
  // Here an unknown label wins over the scripted failure, the reverse of focus and close. The call
  // leaves no entry in calls.
  if (fail_title) return fail_title;
  out = it->second.page_title.value_or(it->second.spec.title);
  return std::nullopt;
}

OpError FakeSignInWindows::evaluate(const std::string& label, const std::string& script, ScriptDone done) {
  calls.push_back("evaluate " + label);
  if (fail_evaluate) return fail_evaluate;
  auto it = windows.find(label);
  if (it == windows.end()) return no_window(label);
  it->second.scripts.push_back(script);
  // The hook must leave this window in the map, since the entry is used again below.
  if (on_evaluate) on_evaluate(it->second, script);
  if (done && on_script_done) {
    on_script_done(it->second, std::move(done));
  } else if (done) {
    // Without a completion hook a script ends at once with JSON null.
    done(std::string("null"));
  }
  return std::nullopt;
}

void FakeSignInWindows::all_cookies(const std::string& label, CookiesDone done) {
  calls.push_back("all_cookies " + label);
  if (fail_all_cookies || !exists(label)) return done(std::nullopt);
  done(store);
}

void FakeSignInWindows::cookies_for_url(const std::string& label, const std::string& url, CookiesDone done) {
  calls.push_back("cookies_for_url " + label + " " + url);
  if (fail_cookies_for_url || !exists(label)) return done(std::nullopt);
  auto it = cookies_by_url.find(url);
  // An unlisted address is a successful read of no cookies, unlike the nullopt given for a
  // failure.
  done(it == cookies_by_url.end() ? std::vector<Cookie>{} : it->second);
}

int FakeSignInWindows::count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& c : calls) {
    // A call shorter than the prefix does not match, and an empty prefix matches every call.
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

}  // namespace shell::webauth
