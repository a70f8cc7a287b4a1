/*
 * Fills the slots of the command registry with small lambdas that unpack the arguments, call the
 * matching native service and turn its Result into JSON or an error. Commands with nothing to
 * report answer null on success. The two credential commands also share the signed-in flag,
 * through a pointer. Badge answers can carry the file's status, which is read after the badge is
 * written because the write moves the change time.
 */
#include "platform_sync/native_commands.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "oauth_loopback/oauth_loopback.h"
#include "platform_sync/badges.h"
#include "platform_sync/credentials.h"
#include "platform_sync/file_provider.h"
#include "platform_sync/sync_root.h"

namespace platform_sync {

namespace {

using korvantis::Result;
using korvantis::commands::CallInfo;
using Json = korvantis::commands::Json;
namespace args = korvantis::commands;

Result<Json> null_or_error(const Result<void>& r) {
  if (!r.ok()) return korvantis::err(r.error());
  return Json(nullptr);
}

// A time to the nanosecond as the file facility writes it: "seconds.nanoseconds".
std::string exact_time(const timespec& t) {
  // Nanoseconds are padded to nine digits so that the fraction reads correctly: 12 s and 5000000
  // ns give "12.005000000", not "12.5000000".
  char nanos[16];
  std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(t.tv_nsec));
  return std::to_string(static_cast<std::int64_t>(t.tv_sec)) + "." + nanos;
}

// The facts sync records of a file, in the file facility's status form; null
// when the path is gone.
Json status_json(const std::string& path) {
  // The link itself is looked at, not its target, which is why isSymlink can be true here.
  auto st = own_status(path);
  if (!st) return nullptr;
  // Whole milliseconds, the rest cut off: 12 s and 5999999 ns give 12005. The exact times travel
  // beside it as text, since a JSON reader that uses doubles would round so many digits.
  const auto ms = static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000 + st->st_mtim.tv_nsec / 1000000;
  return Json{{"isFile", S_ISREG(st->st_mode)}, {"isDirectory", S_ISDIR(st->st_mode)},
              {"isSymlink", S_ISLNK(st->st_mode)}, {"size", static_cast<std::uint64_t>(st->st_size)},
              {"mtime", ms}, {"mtimeNs", exact_time(st->st_mtim)}, {"ctimeNs", exact_time(st->st_ctim)},
              {"ino", static_cast<std::uint64_t>(st->st_ino)}};
}

}  // namespace

// A refused badge ends the call before the status is read, so a status in the answer means that
// the badge was stored. The file can still vanish between the two steps, which gives "gone".
Json badge_with_status(const std::string& path, const std::string& badge) {
  if (!set_file_sync_badge(path, badge)) return Json{{"failure", "badge"}, {"message", "The badge could not be written"}};
  Json status = status_json(path);
  if (status.is_null()) return Json{{"failure", "gone"}, {"message", "The file is gone"}};
  return status;
}

void register_native_service_commands(korvantis::commands::CommandBodies& bodies,
                                      std::atomic<bool>& is_authenticated) {
  // The lambdas stay in the registry after this function returns, so they copy the flag's address
  // rather than refer to a local.
  std::atomic<bool>* flag = &is_authenticated;

  bodies.prepare_oauth_loopback = [](const CallInfo&, const args::StateArgs& a) -> Result<Json> {
    auto port = oauth_loopback::prepare_oauth_loopback(a.state);
    if (!port.ok()) return korvantis::err(port.error());
    return Json(port.value());
  };
  bodies.cancel_oauth_loopback = [](const CallInfo&, const args::NoArgs&) {
    return null_or_error(oauth_loopback::cancel_oauth_loopback());
  };
  bodies.wait_for_oauth_callback = [](const CallInfo&, args::NoArgs) -> Result<Json> {
    auto result = oauth_loopback::wait_for_oauth_callback_blocking();
    if (!result.ok()) return korvantis::err(result.error());
    const auto& r = result.value();
    // Absent values become null, so the answer has all three keys whether the sign-in succeeded or
    // not.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"code", opt(r.code)}, {"state", opt(r.state)}, {"error", opt(r.error)}};
  };

  bodies.sync_app_group_auth = [flag](const CallInfo&, args::SyncAppGroupAuthArgs a) {
    // Set before the hand-over, so a failed write still leaves the user signed in for this process
    // while the command reports the error.
    flag->store(true);
    return null_or_error(sync_app_group_auth(a.token, a.server_url));
  };
  bodies.clear_app_group_auth = [flag](const CallInfo&, args::NoArgs) {
    // Cleared first for the same reason: the process counts as signed out even when the stores
    // could not be cleared.
    flag->store(false);
    return null_or_error(clear_app_group_auth());
  };

  bodies.register_macos_file_provider = [](const CallInfo&, args::RegisterFileProviderArgs a) {
    // The default stands in only for an absent value; an empty string is passed on as given.
    return null_or_error(register_macos_file_provider(a.domain_id.value_or(kDefaultDomain),
                                                      a.display_name.value_or(kDefaultDomain)));
  };
  bodies.unregister_macos_file_provider = [](const CallInfo&, args::UnregisterFileProviderArgs a) {
    return null_or_error(unregister_macos_file_provider(a.domain_id.value_or(kDefaultDomain)));
  };

  bodies.get_file_provider_status = [](const CallInfo&, args::FileProviderDomainArgs a) -> Result<Json> {
    auto text = file_provider_status(a.domain_id.value_or(kDefaultDomain));
    if (!text.ok()) return korvantis::err(text.error());
    // Parsed here so that the caller receives an object and not a string holding JSON.
    return Json::parse(text.value());
  };
  bodies.retry_file_provider_uploads = [](const CallInfo&, args::FileProviderDomainArgs a) {
    return null_or_error(retry_file_provider_uploads(a.domain_id.value_or(kDefaultDomain)));
  };

  bodies.register_os_sync_root = [](const CallInfo&, args::PathArgs a) {
    return null_or_error(register_sync_root(a.path));
  };
  bodies.unregister_os_sync_root = [](const CallInfo&, args::PathArgs a) {
    return null_or_error(unregister_sync_root(a.path));
  };

  // With `withStatus` the answer is the file's status once badged (its change
  // time moved with the badge): sync records it without another call.
  bodies.set_file_sync_badge = [](const CallInfo&, const args::SetFileSyncBadgeArgs& a) -> Result<Json> {
    // The badge's result is dropped: on a file system without extended attributes the command
    // still succeeds and gives the file's status. badge_with_status is the variant that reports a
    // refusal.
    set_file_sync_badge(a.path, a.status);
    return a.with_status ? status_json(a.path) : Json(nullptr);
  };
  bodies.get_file_sync_badge = [](const CallInfo&, const args::PathArgs& a) -> Result<Json> {
    return Json(get_file_sync_badge(a.path));
  };
}

}  // namespace platform_sync
