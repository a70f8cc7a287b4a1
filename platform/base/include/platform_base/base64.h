#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform_base {

// Standard Base64 with padding. Bytes that cross the web view's bridge travel
// in this form, so both directions run at memory speed.
std::string base64_encode(std::string_view bytes);

// The bytes of a padded Base64 text; spaces, tabs and line breaks between
// characters are skipped. nullopt for any other character, a missing or
// misplaced padding, or bits left over after the last byte.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace platform_base
