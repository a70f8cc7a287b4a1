#pragma once

#include <chrono>
#include <string>

namespace korvantis {

// The provider's settings: the deployment's values compiled in as defaults,
// each overridable from the environment when the provider starts
// (KORVANTIS_SITE_URL, KORVANTIS_SIGNING_KEY, KORVANTIS_PROVIDER_IDLE_TIMEOUT in
// seconds). The signing key is never logged.
struct ProviderConfiguration {
  std::string defaultBaseUrl;        // site URL + "/api/client/v1/"
  std::string desktopSigningSecret;  // the client signing key
  std::chrono::seconds idleTimeout{30};

  static ProviderConfiguration fromEnvironment();
};

}  // namespace korvantis
