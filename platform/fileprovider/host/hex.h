#pragma once

#include <string>
#include <string_view>

namespace fileprovider::host {

// Lower-case hexadecimal of bytes: how identifiers and versions become safe file names and words.
inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace fileprovider::host
