/*
 * Builds the provider's settings from environment variables, with compiled-in defaults behind
 * them.
 */
#include "configuration.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "provider_defaults.h"

namespace korvantis {

namespace {
std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty text counts as unset.
  return value && *value ? std::string(value) : std::string(fallback);
}

std::string without_final_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
}  // namespace

ProviderConfiguration ProviderConfiguration::fromEnvironment() {
  ProviderConfiguration c;
  // Stripping first leaves exactly one slash before "api".
  c.defaultBaseUrl = without_final_slashes(setting("KORVANTIS_SITE_URL", defaults::site_url)) + "/api/client/v1/";
  c.desktopSigningSecret = setting("KORVANTIS_SIGNING_KEY", defaults::signing_key);
  const std::string idle = setting("KORVANTIS_PROVIDER_IDLE_TIMEOUT", "30");
  long seconds = 30;
  auto [end, ec] = std::from_chars(idle.data(), idle.data() + idle.size(), seconds);
  // The whole text must be a positive number: "45" is taken, while "45s" and "0" leave the 30
  // seconds.
  if (ec == std::errc() && end == idle.data() + idle.size() && seconds > 0) c.idleTimeout = std::chrono::seconds(seconds);
  return c;
}

}  // namespace korvantis
