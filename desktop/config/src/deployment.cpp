/*
 * Turns the compiled-in defaults and the environment into the deployment that the rest of the
 * program reads, and holds the URL parsing that the other configuration code shares.
 * resolve_deployment copies the defaults, applies each override, then checks the merged result, so
 * a bad default is refused like a bad variable. deployment() does this once for the real
 * environment and hands out the same object afterwards. Passing the lookup in as a function lets
 * the same rules run on other sources of values.
 */
#include "korvantis/config/deployment.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace korvantis::config {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes outside ASCII can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The whole text must be digits: "8080" and "0" pass, while "", "+80", "80a" and "65536" do not.
// At most 5 characters are read, so the value cannot overflow before the range check.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Trims spaces and tabs around each item and drops empty ones: " a, ,b" gives "a" and "b", and an
// empty text gives an empty list.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    auto first = item.find_first_not_of(" \t");
    auto last = item.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
    // After the last item comma equals text.size(), so start passes the end and the loop stops.
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin origin;
  origin.scheme = lower(url.substr(0, sep));
  if (!std::all_of(origin.scheme.begin(), origin.scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // With no path, query or fragment, find_first_of returns npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in origins
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address contains colons itself, so its end is found by the bracket: "[::1]:3000"
  // splits into "[::1]" and "3000".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // "host:" is refused rather than read as a URL without a port.
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // Hosts are spliced into the content security policy, where spaces, semicolons, commas and
  // quotes separate or delimit its parts.
  for (unsigned char c : host)
    if (std::isspace(c) || c == ';' || c == ',' || c == '\'' || c == '"' || c < 0x20)
      return std::nullopt;
  origin.host = lower(host);
  if (!port.empty()) {
    origin.port = parse_port(port);
    // Without this test a bad port such as 70000 would look the same as no port.
    if (!origin.port) return std::nullopt;
  }
  return origin;
}

// IPv6 loopback must have its brackets, as parse_origin returns it. The "127." prefix alone is not
// enough: "127.example.com" is a name, so all four parts must be numbers up to 255, and the short
// form "127.1" is refused.
bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  // The <= also examines an empty part after a final dot, so "127.0.0.1." is refused instead of
  // counting as four parts.
  while (start <= h.size()) {
    std::size_t dot = h.find('.', start);
    if (dot == std::string::npos) dot = h.size();
    std::string_view part(h.data() + start, dot - start);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

Deployment resolve_deployment(const Deployment& defaults, const EnvLookup& env) {
  Deployment d = defaults;
  // A variable set to an empty text still yields a value in the optional, so it clears the field.
  auto text = [&](const char* name, std::string& field) {
    if (auto v = env(name)) field = *v;
  };
  auto list = [&](const char* name, std::vector<std::string>& field) {
    if (auto v = env(name)) field = split_list(*v);
  };

  text("KORVANTIS_SITE_URL", d.site_url);
  text("KORVANTIS_SIGNING_KEY", d.signing_key);
  text("KORVANTIS_OBJECT_STORAGE_LOCAL_HOST", d.object_storage.local_host);
  // Unlike the text values, a set but empty port throws, because parse_port accepts no empty text.
  if (auto v = env("KORVANTIS_OBJECT_STORAGE_LOCAL_PORT")) {
    auto port = parse_port(*v);
    if (!port)
      throw std::invalid_argument("KORVANTIS_OBJECT_STORAGE_LOCAL_PORT is not a port number: " + *v);
    d.object_storage.local_port = *port;
  }
  list("KORVANTIS_OBJECT_STORAGE_HOST_SUFFIXES", d.object_storage.host_suffixes);
  text("KORVANTIS_REALTIME_APP_KEY", d.realtime.app_key);
  text("KORVANTIS_REALTIME_CLUSTER", d.realtime.cluster);
  text("KORVANTIS_ANALYTICS_API_KEY", d.analytics.api_key);
  text("KORVANTIS_ANALYTICS_HOST", d.analytics.host);
  text("KORVANTIS_UPDATER_ENDPOINT", d.updater.endpoint);
  text("KORVANTIS_UPDATER_PUBKEY", d.updater.pubkey);
  text("KORVANTIS_INSTAGRAM_LOGIN_URL", d.instagram.login_url);
  text("KORVANTIS_INSTAGRAM_DOMAIN", d.instagram.domain);
  list("KORVANTIS_INSTAGRAM_ORIGINS", d.instagram.origins);
  text("KORVANTIS_VAULT_ENVELOPE_SALT", d.vault.envelope_salt);
  text("KORVANTIS_VAULT_PASSWORD_PREFIX", d.vault.password_prefix);

  // Checked after the overrides, so an empty site URL is refused wherever it came from.
  auto site = parse_origin(d.site_url);
  if (!site || (site->scheme != "http" && site->scheme != "https"))
    throw std::invalid_argument("KORVANTIS_SITE_URL must be an http or https URL: \"" +
                                d.site_url + "\"");
  // The local object-storage host is spliced into the policy when the site is
  // on loopback; refuse anything that is not a plain host name or address.
  const std::string& local = d.object_storage.local_host;
  auto local_origin = parse_origin("http://" + local);
  if (!local.empty() && (!local_origin || local_origin->port ||
                         local.find_first_of("/?#") != std::string::npos))
    throw std::invalid_argument("KORVANTIS_OBJECT_STORAGE_LOCAL_HOST is not a host: \"" +
                                d.object_storage.local_host + "\"");
  return d;
}

const Deployment& deployment() {
  // If resolving throws, the static stays uninitialised and the next call tries again. Once it
  // succeeds, later changes to the environment have no effect.
  static const Deployment resolved = resolve_deployment(
      compiled_deployment_defaults(), [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Keeps an unset variable apart from an empty one, and a std::string must not be built
        // from a null pointer.
        if (!value) return std::nullopt;
        return std::string(value);
      });
  return resolved;
}

}  // namespace korvantis::config
