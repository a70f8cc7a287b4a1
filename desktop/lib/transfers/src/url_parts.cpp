/*
 * Turns an address into a curl URL handle and copies its parts out as owned strings; parse comes
 * first, and the other helpers work on the handle it returns.
 */
#include "url_parts.h"

#include <algorithm>
#include <cctype>

namespace korvantis::transfers::url_parts {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Parsed parse(std::string_view address) {
  const std::string text(address);
  Parsed parsed(curl_url());
  if (!parsed || text.find_first_of(" \t\r\n") != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return parsed;
}

std::optional<std::string> part(CURLU* parsed, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  // curl allocates the text it returns, so it is copied and then given back with curl_free.
  if (curl_url_get(parsed, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool has_credentials(CURLU* parsed) {
  return part(parsed, CURLUPART_USER).has_value() || part(parsed, CURLUPART_PASSWORD).has_value();
}

// Removes the fragment from the handle itself, so a later part call no longer finds one.
std::optional<std::string> as_requested(CURLU* parsed) {
  (void)curl_url_set(parsed, CURLUPART_FRAGMENT, nullptr, 0);
  return part(parsed, CURLUPART_URL);
}

}  // namespace korvantis::transfers::url_parts
