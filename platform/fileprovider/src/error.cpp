/*
 * Builds errors that carry a domain, a code and a map of typed extras, and reads them back. The
 * description is kept in that map under a fixed key, not in a field of its own.
 */
#include "fileprovider/error.h"

namespace fileprovider {

std::string_view domain_name(ErrorDomain domain) {
  switch (domain) {
    case ErrorDomain::file_provider: return "file_provider";
    case ErrorDomain::cocoa: return "cocoa";
    case ErrorDomain::url: return "url";
    case ErrorDomain::decoding: return "decoding";
    case ErrorDomain::posix: return "posix";
  }
  // Reached only when the enum holds a value outside the named cases.
  return "unknown";
}

Error Error::with_description(ErrorDomain domain, int64_t code, std::string description) {
  Error e{domain, code, {}};
  e.user_info.emplace(std::string(localized_description_key), std::move(description));
  return e;
}

std::optional<std::string> Error::localized_description() const {
  auto it = user_info.find(localized_description_key);
  if (it == user_info.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// A key that is present but holds another type gives no value, just like an absent key; nothing is
// converted.
std::optional<int64_t> Error::integer_info(std::string_view key) const {
  auto it = user_info.find(key);
  if (it == user_info.end()) return std::nullopt;
  if (auto* v = std::get_if<int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::string Error::describe() const {
  std::string text = "Error Domain=";
  text += domain_name(domain);
  text += " Code=" + std::to_string(code);
  if (auto d = localized_description()) text += " \"" + *d + "\"";
  return text;
}

}  // namespace fileprovider
