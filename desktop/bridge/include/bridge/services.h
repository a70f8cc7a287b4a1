// What the bridge works with: the shared secret store, the application-group
// stores, the File Provider domain manager and the system log. The process
// uses the real ones; tests install their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appgroup/group_stores.h"
#include "secrets/secret_store.h"

namespace bridge {

// The shared secret item that holds the handed-over token.
inline constexpr const char* kTokenAccount = "auth_token";
inline constexpr const char* kTokenAccessGroup = appgroup::prefixed_group;
secrets::Attributes token_item();

struct DomainError {
  int32_t code = 0;
  std::string description;
};

// What the app shows of a domain's drive in the file manager.
struct DomainStatus {
  // "none" (not started), "starting", "mounted", "restarting" or "failed"
  // (the drive is unavailable until it is started again; `reason` says why).
  std::string state = "none";
  std::string reason;
  // The reason's code and what goes into its words, for the page to say it
  // in the user's language (`reason` is the English sentence).
  std::string reason_code;
  std::string reason_detail;
  std::string mount_point;
  uint64_t pending_uploads = 0;  // files written on the drive that are not on the service yet
  struct Failure {
    std::string path;  // in the drive
    std::string reason;
    int failures = 0;
    std::string reason_code;
    std::string reason_detail;
  };
  std::vector<Failure> failed_uploads;  // sends that keep failing, still retried
};

// Called once, from any thread, possibly after the caller stopped waiting.
using DomainCompletion = std::function<void(std::optional<DomainError>)>;

// The platform's File Provider domain manager.
class DomainManager {
 public:
  virtual ~DomainManager() = default;
  // False when this system cannot host a domain at all.
  virtual bool supported() const = 0;
  virtual void add_domain(const std::string& identifier, const std::string& display_name,
                          DomainCompletion completion) = 0;
  virtual void remove_domain(const std::string& identifier, DomainCompletion completion) = 0;
  // Answers at once from what is known; managers without a drive of their own know nothing.
  virtual DomainStatus status(const std::string& identifier) const {
    (void)identifier;
    return {};
  }
  // Failed sends are tried again now; false when no drive runs.
  virtual bool retry_uploads(const std::string& identifier) {
    (void)identifier;
    return false;
  }
};

// Records each domain as <folder>/<encoded identifier>.json holding its
// identifier and display name (mode 0600, folder 0700). With a host, a domain
// is recorded once its drive is mounted, and a failed mount leaves no record;
// a host that keeps dying later marks its record "state": "failed".
class RegistryDomainManager final : public DomainManager {
 public:
  // Starts and stops the provider host that serves a recorded domain. `start`
  // answers once the drive is mounted (or will not be); `gave_up` is called
  // later if the host dies and cannot be started again.
  struct HostControl {
    std::function<std::optional<DomainError>(const std::string& identifier, const std::string& display_name,
                                             std::function<void(const std::string& reason)> gave_up)>
        start;
    std::function<std::optional<DomainError>(const std::string& identifier)> stop;
    std::function<DomainStatus(const std::string& identifier)> status;  // optional
    std::function<bool(const std::string& identifier)> retry_uploads;   // optional
  };
  explicit RegistryDomainManager(std::filesystem::path folder, std::optional<HostControl> host = std::nullopt);
  // ${XDG_DATA_HOME:-~/.local/share}/korvantis/file-provider/domains
  static std::filesystem::path default_folder();
  bool supported() const override { return true; }
  void add_domain(const std::string& identifier, const std::string& display_name,
                  DomainCompletion completion) override;
  void remove_domain(const std::string& identifier, DomainCompletion completion) override;
  DomainStatus status(const std::string& identifier) const override;
  bool retry_uploads(const std::string& identifier) override;
  std::filesystem::path record_file(const std::string& identifier) const;

 private:
  std::filesystem::path folder_;
  std::optional<HostControl> host_;
};

struct Services {
  std::shared_ptr<secrets::SecretStore> secrets;
  // The stores are opened afresh for every call (nothing is cached between
  // hand-overs); unset: the stores of this user's environment.
  std::function<appgroup::GroupStores()> group_stores;
  std::shared_ptr<DomainManager> domains;
  std::function<void(const std::string& line)> log;  // one line, prefix included
  std::function<std::string()> site_url;              // the base URL when none is given
  std::chrono::milliseconds domain_timeout{10'000};
};

// The services of this process: the real ones unless a test installed others.
std::shared_ptr<const Services> services();
// Replaces the services (nullptr: back to the real ones).
void install_services(std::shared_ptr<const Services> replacement);
// The real services, built from the environment now.
std::shared_ptr<const Services> real_services();

}  // namespace bridge

namespace fileprovider::host {
struct DriveHostStatus;
}

namespace bridge {

// The launcher's view of a drive as the app shows it.
DomainStatus domain_status_of(const fileprovider::host::DriveHostStatus& host);

}  // namespace bridge
