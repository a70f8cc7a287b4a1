/*
 * Makes byte strings valid UTF-8 and words the errors for embedded NUL bytes and errno values. The
 * functions keep no state between calls and need no order. Lengths come from the string views, so
 * input may hold NULs or end inside a character.
 */
#include "platform_sync/text.h"

#include <cstring>

namespace platform_sync {

std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    // These bounds hold for the second byte only: 0xE0 and 0xF0 raise lo to refuse overlong forms,
    // 0xED lowers hi to refuse surrogates, and 0xF4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      auto c = static_cast<unsigned char>(s[j]);
      bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      // One replacement stands for the whole accepted prefix: E2 82 41 becomes U+FFFD and then
      // "A", because j stops on 41 and the loop reads it afresh.
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::optional<std::size_t> nul_position(std::string_view text) {
  auto pos = text.find('\0');
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::optional<std::string> nul_error(std::string_view text) {
  if (auto pos = nul_position(text)) {
    return "nul byte found in provided data at position: " + std::to_string(*pos);
  }
  return std::nullopt;
}

std::string os_error_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) +
         ")";
}

}  // namespace platform_sync
