// Deployment settings: the values that differ between a demo build on
// loopback and a release (service address, client signing key, analytics,
// updater, object storage, the Instagram sign-in addresses, vault settings).
//
// deployment.json at the repository root is turned into compiled-in defaults
// when the program is built; the file is never read at run time. At start the
// environment may override each value:
//
//   KORVANTIS_SITE_URL                    site_url (http or https URL, required non-empty)
//   KORVANTIS_SIGNING_KEY                 signing_key
//   KORVANTIS_OBJECT_STORAGE_LOCAL_HOST   object_storage.local_host
//   KORVANTIS_OBJECT_STORAGE_LOCAL_PORT   object_storage.local_port (0 = the site URL's port)
//   KORVANTIS_OBJECT_STORAGE_HOST_SUFFIXES object_storage.host_suffixes (comma-separated)
//   KORVANTIS_REALTIME_APP_KEY            realtime.app_key
//   KORVANTIS_REALTIME_CLUSTER            realtime.cluster
//   KORVANTIS_ANALYTICS_API_KEY           analytics.api_key (empty turns analytics off)
//   KORVANTIS_ANALYTICS_HOST              analytics.host
//   KORVANTIS_UPDATER_ENDPOINT            updater.endpoint
//   KORVANTIS_UPDATER_PUBKEY              updater.pubkey
//   KORVANTIS_INSTAGRAM_LOGIN_URL         instagram.login_url
//   KORVANTIS_INSTAGRAM_DOMAIN            instagram.domain
//   KORVANTIS_INSTAGRAM_ORIGINS           instagram.origins (comma-separated)
//   KORVANTIS_VAULT_ENVELOPE_SALT         vault.envelope_salt
//   KORVANTIS_VAULT_PASSWORD_PREFIX       vault.password_prefix
//
// A variable that is set overrides its value even when empty. The signing key
// and the analytics key are credentials of the client: never log them.
//
// The local service's own secrets and the demo account in deployment.json are
// not compiled into the program; nothing here needs them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::config {

struct ObjectStorageSettings {
  std::string local_host;                  // loopback address of the local object storage
  std::uint16_t local_port = 0;            // 0: the same port as the site URL
  std::vector<std::string> host_suffixes;  // hosts treated as object storage
};

struct RealtimeSettings {
  std::string app_key;
  std::string cluster;
};

struct AnalyticsSettings {
  std::string api_key;
  std::string host;
};

struct UpdaterSettings {
  std::string endpoint;  // URL of latest.json
  std::string pubkey;    // Base64 of a minisign public-key file
};

struct InstagramSettings {
  std::string login_url;
  std::string domain;
  std::vector<std::string> origins;
};

struct VaultSettings {
  std::string envelope_salt;
  std::string password_prefix;
};

struct Deployment {
  std::string site_url;
  std::string signing_key;
  ObjectStorageSettings object_storage;
  RealtimeSettings realtime;
  AnalyticsSettings analytics;
  UpdaterSettings updater;
  InstagramSettings instagram;
  VaultSettings vault;
};

// The values compiled in from deployment.json.
const Deployment& compiled_deployment_defaults();

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Defaults overridden by the environment. Throws std::invalid_argument with a
// message naming the variable when a value cannot be used (a site URL that is
// not http(s), a port that is not a number in 0..65535).
Deployment resolve_deployment(const Deployment& defaults, const EnvLookup& env);

// The process's deployment: resolved from the real environment on the first
// call (thread-safe), then frozen for the life of the process.
const Deployment& deployment();

// Pieces of a URL's origin, for the loopback rules of the policy.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // as written, lower case; IPv6 keeps its brackets
  std::optional<std::uint16_t> port;  // nullopt when the URL gives none
};

// Parses "scheme://host[:port][/...]". nullopt when it is not such a URL.
std::optional<Origin> parse_origin(std::string_view url);

// True for "localhost", 127.0.0.0/8 and [::1].
bool is_loopback_host(std::string_view host);

}  // namespace korvantis::config
