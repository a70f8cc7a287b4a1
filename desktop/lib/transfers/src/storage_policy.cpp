/*
 * Decides which addresses and headers may go to object storage. The deployment's configuration
 * supplies the local origin and the host suffixes, and an address is parsed once, tested against
 * them, and handed back in the form to request. Headers are judged one at a time by name and
 * value. No state is shared between calls, and a refusal comes with a text saying why.
 */
#include "korvantis/transfers/storage_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "korvantis/config/deployment.h"
#include "korvantis/config/page_config.h"
#include "url_parts.h"

namespace korvantis::transfers {
namespace {

using url_parts::lower;
using url_parts::part;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The names that mark object storage or a delivery host, as the page reads them.
bool is_storage_host(std::string_view host, const std::vector<std::string>& suffixes) {
  // An empty suffix is passed over because ends_with is true for an empty tail, which would let
  // every host through.
  for (const std::string& suffix : suffixes) {
    if (!suffix.empty() && ends_with(host, lower(suffix))) return true;
  }
  return host.find(".s3.") != std::string_view::npos || host.find(".s3-") != std::string_view::npos ||
         host.find(".cdn.") != std::string_view::npos || host.substr(0, 4) == "cdn.";
}

// all_of is true for an empty name, hence the separate test. Only ASCII from 33 to 126 outside the
// separators passes, so a space, a colon or a UTF-8 byte is refused.
bool is_token(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 32 && c < 127 && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
  });
}

}  // namespace

StoragePolicy storage_policy(const config::Deployment& deployment) {
  return StoragePolicy{config::local_object_storage_origin(deployment), deployment.object_storage.host_suffixes};
}

std::optional<std::string> allowed_storage_url(const StoragePolicy& policy, std::string_view url,
                                               std::string& refusal) {
  const std::string text(url);
  refusal = "Object storage cannot be reached at " + text + ": ";
  url_parts::Parsed parsed = url_parts::parse(text);
  if (!parsed) {
    refusal += "not a valid address";
    return std::nullopt;
  }
  const std::string scheme = lower(part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = lower(part(parsed.get(), CURLUPART_HOST).value_or(""));
  const std::string port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  if (scheme != "https" && scheme != "http") {
    refusal += "only http and https addresses go to object storage";
    return std::nullopt;
  }
  if (url_parts::has_credentials(parsed.get())) {
    refusal += "an address with a user name or password is not sent";
    return std::nullopt;
  }
  const bool local = !policy.local_origin.empty() && lower(policy.local_origin) == scheme + "://" + host + ":" + port;
  if (!local && scheme == "http") {
    refusal += "object storage is reached over https only";
    return std::nullopt;
  }
  if (!local && !is_storage_host(host, policy.host_suffixes)) {
    refusal += "the host is not one of the deployment's object-storage hosts";
    return std::nullopt;
  }
  std::optional<std::string> normalised = url_parts::as_requested(parsed.get());
  if (!normalised) {
    refusal += "not a valid address";
    return std::nullopt;
  }
  // put takes any text left here as a refusal, so the prefix set at the top has to go.
  refusal.clear();
  return normalised;
}

std::optional<std::string> refused_header(std::string_view name, std::string_view value) {
  const std::string key = lower(name);
  if (!is_token(key)) return "The header name \"" + std::string(name) + "\" is not valid";
  // The length 3 is given because the literal holds a NUL, where a plain C string would end.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "The value of the header " + std::string(name) + " holds a line break";
  }
  static constexpr std::array<std::string_view, 9> kNamed = {
      "content-type", "content-md5",   "content-encoding", "content-disposition", "content-language",
      "cache-control", "expires", "range", "if-match"};
  // The key is in lower case by now: X-Amz-Acl passes by its prefix, while Authorization matches
  // nothing and is refused.
  const bool named = std::find(kNamed.begin(), kNamed.end(), key) != kNamed.end();
  if (named || key.substr(0, 6) == "x-amz-" || key.substr(0, 7) == "x-goog-") return std::nullopt;
  return "The header " + std::string(name) + " is not sent to object storage";
}

}  // namespace korvantis::transfers
