/*
 * Turns the deployment into the script that gives the web UI its settings. page_config_value picks
 * the fields to publish, local_object_storage_origin works out the one derived value, and
 * page_config_script wraps the JSON in code that freezes it. The content security policy uses the
 * same origin function, so the page and the policy agree on the storage address.
 */
#include "korvantis/config/page_config.h"

#include "korvantis/config/app_config.h"

namespace korvantis::config {

std::string local_object_storage_origin(const Deployment& deployment) {
  auto site = parse_origin(deployment.site_url);
  if (!site || !is_loopback_host(site->host) || deployment.object_storage.local_host.empty())
    return "";
  std::uint16_t port = deployment.object_storage.local_port;
  // A site URL without a port falls back to its scheme's default.
  if (port == 0) port = site->port.value_or(site->scheme == "https" ? 443 : 80);
  return "http://" + deployment.object_storage.local_host + ":" + std::to_string(port);
}

// Contains the signing key and the analytics key, so neither this value nor the script may be
// logged. The ordered type keeps the fields in this order, which keeps the script's text and hash
// stable for the same deployment.
nlohmann::ordered_json page_config_value(const Deployment& d) {
  using nlohmann::ordered_json;
  return ordered_json{
      {"productName", kProductName},
      {"appVersion", kAppVersion},
      {"identifier", kIdentifier},
      {"siteUrl", d.site_url},
      {"signingKey", d.signing_key},
      {"analytics", {{"apiKey", d.analytics.api_key}, {"host", d.analytics.host}}},
      {"objectStorage",
       {{"hostSuffixes", d.object_storage.host_suffixes},
        {"localOrigin", local_object_storage_origin(d)}}},
      {"realtime", {{"appKey", d.realtime.app_key}, {"cluster", d.realtime.cluster}}},
      {"updater", {{"endpoint", d.updater.endpoint}}},
      {"vault",
       {{"envelopeSalt", d.vault.envelope_salt}, {"passwordPrefix", d.vault.password_prefix}}},
  };
}

// Throws nlohmann's type_error if a value is not valid UTF-8, which an environment variable can
// cause.
std::string page_config_script(const Deployment& deployment) {
  // ASCII-only JSON with '<' escaped: the text is safe wherever a script may
  // end up, and a value can never close a string or the script early.
  std::string json = page_config_value(deployment).dump(-1, ' ', true);
  std::string escaped;
  escaped.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      escaped += "\\u003c";
    else
      escaped += c;
  }
  return "(function () {\n"
         "  var freeze = function (value) {\n"
         "    if (value && typeof value === 'object') {\n"
         "      Object.keys(value).forEach(function (key) { freeze(value[key]); });\n"
         "      Object.freeze(value);\n"
         "    }\n"
         "    return value;\n"
         "  };\n"
         "  Object.defineProperty(window, '__KORVANTIS_CONFIG__', {\n"
         "    value: freeze(" +
         escaped +
         "),\n"
         "    writable: false, enumerable: false, configurable: false\n"
         "  });\n"
         "})();\n";
}

}  // namespace korvantis::config
