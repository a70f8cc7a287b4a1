/*
 * Strips Unicode white space from both ends of UTF-8 text without copying: the result is a view
 * into the caller's buffer and is valid only as long as that is. A single matcher knows the
 * characters by their bytes, and the search from the back reuses it.
 */
#include "platform_base/unicode_space.h"

namespace platform_base {

namespace {

// Length of the white-space character that starts at `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    auto b1 = static_cast<unsigned char>(s[1]);
    auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                             // U+2000–200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Tries the last one, two and three bytes; the match must fill the whole suffix. After "a" C2 A0,
// the suffix A0 matches nothing, but C2 A0 matches with length 2.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len : {1u, 2u, 3u}) {
    if (s.size() >= len && space_at_front(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace platform_base
