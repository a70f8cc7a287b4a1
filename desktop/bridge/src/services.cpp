/*
 * Builds the set of services the bridge functions work with and holds the one instance shared by
 * the process. The first call to services() creates the real set under a mutex; install_services
 * swaps in another, which later calls then receive. Callers hold a shared pointer, so a set that
 * is replaced while in use lives until they let go. The rest adapts the provider host launcher to
 * the domain manager's callbacks and status type.
 */
#include "bridge/services.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "korvantis/config/deployment.h"
#include "fileprovider/host_launcher.h"

namespace bridge {

// Storing, finding and removing the token all go through this one description, so they address the
// same item. Changing either attribute would leave an already stored token out of reach.
secrets::Attributes token_item() {
  secrets::Attributes item;
  item.account = kTokenAccount;
  item.access_group = kTokenAccessGroup;
  return item;
}

namespace {

std::mutex& services_mutex() {
  // Allocated and never freed, so it stays usable by detached threads and by code that runs while
  // static objects are destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<const Services>& installed() {
  // Callers must hold services_mutex while they use the returned reference.
  static auto* s = new std::shared_ptr<const Services>();
  return *s;
}

std::string configured_site_url() {
  try {
    // Reading the deployment may throw; the compiled-in defaults then supply the URL, so the
    // credential hand-over still has one.
    return korvantis::config::deployment().site_url;
  } catch (const std::exception&) {
    return korvantis::config::compiled_deployment_defaults().site_url;
  }
}

// The drive appears at its mount point while the domain is registered; the
// host goes when the domain is removed or this process ends.
RegistryDomainManager::HostControl provider_host() {
  RegistryDomainManager::HostControl control;
  control.start = [](const std::string& id, const std::string& name,
                     std::function<void(const std::string&)> gave_up) -> std::optional<DomainError> {
    auto settings = fileprovider::host::default_launch_settings(name);
    // Lets a host that fails later reach the domain manager's callback, which marks the record as
    // failed.
    settings.on_failed = std::move(gave_up);
    // The launcher reports only a text, so a code is added here: -2 for a failed start, -1 for a
    // failed stop. Both are nonzero, as the waiting caller requires.
    if (auto problem = fileprovider::host::HostLauncher::shared().start(id, settings)) return DomainError{-2, *problem};
    return std::nullopt;
  };
  control.stop = [](const std::string& id) -> std::optional<DomainError> {
    if (auto problem = fileprovider::host::HostLauncher::shared().stop(id)) return DomainError{-1, *problem};
    return std::nullopt;
  };
  control.status = [](const std::string& id) {
    return domain_status_of(fileprovider::host::HostLauncher::shared().status(id));
  };
  control.retry_uploads = [](const std::string& id) { return fileprovider::host::HostLauncher::shared().retry_uploads(id); };
  return control;
}

}  // namespace

DomainStatus domain_status_of(const fileprovider::host::DriveHostStatus& host) {
  using Phase = fileprovider::host::DriveHostStatus::Phase;
  DomainStatus s;
  // Any phase not named here reads as "none".
  s.state = host.phase == Phase::starting     ? "starting"
            : host.phase == Phase::mounted    ? "mounted"
            : host.phase == Phase::restarting ? "restarting"
            : host.phase == Phase::failed     ? "failed"
                                              : "none";
  s.reason = host.reason;
  s.reason_code = host.reason_code;
  s.reason_detail = host.reason_detail;
  s.mount_point = host.mount_point.string();
  s.pending_uploads = host.pending_uploads;
  for (const auto& f : host.failed_uploads) {
    // Filled by position, with failures in third place ahead of the code and detail, so the order
    // must follow the struct's field order.
    s.failed_uploads.push_back({f.path, f.reason, f.failures, f.reason_code, f.reason_detail});
  }
  return s;
}

std::shared_ptr<const Services> real_services() {
  auto s = std::make_shared<Services>();
  s->secrets = secrets::default_store();
  s->group_stores = [] { return appgroup::GroupStores::from_environment(); };
  // KORVANTIS_PROVIDER_HOST=off keeps the domain a record only (for runs that must not mount).
  const char* host_setting = std::getenv("KORVANTIS_PROVIDER_HOST");
  // Only the exact value "off" disables the host; unset, empty or "OFF" all leave it on.
  if (host_setting == nullptr || std::string(host_setting) != "off") {
    s->domains = std::make_shared<RegistryDomainManager>(RegistryDomainManager::default_folder(), provider_host());
  } else {
    s->domains = std::make_shared<RegistryDomainManager>(RegistryDomainManager::default_folder());
  }
  s->log = [](const std::string& line) {
    // Text and line break go out in a single write, so that lines from different threads do not
    // mix.
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
  // Stored as a function, so the URL is looked up when it is needed and not when the services are
  // built.
  s->site_url = configured_site_url;
  return s;
}

std::shared_ptr<const Services> services() {
  std::lock_guard<std::mutex> lock(services_mutex());
  auto& s = installed();
  // Built while the mutex is held, so concurrent first callers share one instance. real_services
  // must therefore not call services(), which would deadlock on the same mutex.
  if (!s) s = real_services();
  return s;
}

void install_services(std::shared_ptr<const Services> replacement) {
  std::lock_guard<std::mutex> lock(services_mutex());
  // Installing a null pointer makes the next services() call build the real set anew.
  installed() = std::move(replacement);
}

}  // namespace bridge
