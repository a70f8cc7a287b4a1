// What the transfer policies read of an address, with curl's own parser, so
// that an address is checked exactly as it will be requested.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvantis::transfers::url_parts {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Parsed = std::unique_ptr<CURLU, UrlFree>;

std::string lower(std::string_view text);

// Null for an address curl does not take, or one holding white space.
Parsed parse(std::string_view address);

std::optional<std::string> part(CURLU* parsed, CURLUPart which, unsigned flags = 0);

// A user name or password in the address: never sent on.
bool has_credentials(CURLU* parsed);

// The address as it will be requested: curl's form of it, without a fragment.
std::optional<std::string> as_requested(CURLU* parsed);

}  // namespace korvantis::transfers::url_parts
