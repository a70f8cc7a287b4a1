#include "platform_sync/native_commands.h"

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

}  // namespace

void register_native_service_commands(korvantis::commands::CommandBodies& bodies,
                                      std::atomic<bool>& is_authenticated) {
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
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"code", opt(r.code)}, {"state", opt(r.state)}, {"error", opt(r.error)}};
  };

  bodies.sync_app_group_auth = [flag](const CallInfo&, args::SyncAppGroupAuthArgs a) {
    flag->store(true);
    return null_or_error(sync_app_group_auth(a.token, a.server_url));
  };
  bodies.clear_app_group_auth = [flag](const CallInfo&, args::NoArgs) {
    flag->store(false);
    return null_or_error(clear_app_group_auth());
  };

  bodies.register_macos_file_provider = [](const CallInfo&, args::RegisterFileProviderArgs a) {
    return null_or_error(register_macos_file_provider(a.domain_id.value_or(kDefaultDomain),
                                                      a.display_name.value_or(kDefaultDomain)));
  };
  bodies.unregister_macos_file_provider = [](const CallInfo&, args::UnregisterFileProviderArgs a) {
    return null_or_error(unregister_macos_file_provider(a.domain_id.value_or(kDefaultDomain)));
  };

  bodies.get_file_provider_status = [](const CallInfo&, args::FileProviderDomainArgs a) -> Result<Json> {
    auto text = file_provider_status(a.domain_id.value_or(kDefaultDomain));
    if (!text.ok()) return korvantis::err(text.error());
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

  bodies.set_file_sync_badge = [](const CallInfo&, const args::SetFileSyncBadgeArgs& a) -> Result<Json> {
    set_file_sync_badge(a.path, a.status);
    return Json(nullptr);
  };
  bodies.get_file_sync_badge = [](const CallInfo&, const args::PathArgs& a) -> Result<Json> {
    return Json(get_file_sync_badge(a.path));
  };
}

}  // namespace platform_sync
