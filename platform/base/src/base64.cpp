/*
 * Converts bytes to padded base64 and back. Both directions share one alphabet: the decoder's
 * lookup table is built from it at compile time, so the two cannot drift apart. Encoding sizes its
 * output up front and refuses no input. Decoding runs quickly over plain groups of four, then
 * hands the rest, from the first unusual group on, to a strict loop that skips white space and
 * answers nullopt for malformed text.
 */
#include "platform_base/base64.h"

#include <array>
#include <cstdint>

namespace platform_base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The three markers lie above 63, the highest digit value, so a single comparison with 64 tells
// data from everything else.
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kSpace = 0xfe;
constexpr std::uint8_t kPad = 0xfd;

constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSpace;
  t['='] = kPad;
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. The
  // loops below write through a raw pointer and rely on this size.
  std::string out((n + 2) / 3 * 4, '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  // An upper bound, cut to the real length at the end, because white space and padding yield no
  // bytes.
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  std::uint32_t group = 0;
  int filled = 0;  // characters of the current group of four
  int pads = 0;
  // Fast path: whole groups of four plain characters, as every long text is.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  for (; at + 4 <= text.size(); at += 4) {
    const std::uint8_t a = kDecode[in[at]], b = kDecode[in[at + 1]], c = kDecode[in[at + 2]], d = kDecode[in[at + 3]];
    // A marker in any of the four places lifts the OR to 64 or more. The group is then left
    // unread, and the slow loop starts again at its first character.
    if ((a | b | c | d) >= 64) break;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  for (unsigned char c : text.substr(at)) {
    const std::uint8_t v = kDecode[c];
    if (v < 64) {
      if (pads > 0) return std::nullopt;  // data after padding
      group = (group << 6) | v;
      if (++filled == 4) {
        *o++ = static_cast<char>(group >> 16);
        *o++ = static_cast<char>(group >> 8);
        *o++ = static_cast<char>(group);
        group = 0;
        filled = 0;
      }
    } else if (v == kSpace) {
      continue;
    } else if (v == kPad) {
      // "xx==" or "xxx=": padding only completes a group of two or three.
      if (filled + pads < 2 || filled + pads >= 4) return std::nullopt;
      ++pads;
    } else {
      return std::nullopt;
    }
  }
  if (pads > 0) {
    if (filled + pads != 4) return std::nullopt;
    if (filled == 2) {
      // Two characters carry 12 bits, 8 of them data. "Zh==" gives 0x661, whose low four bits are
      // not zero, while "Zg==" gives 0x660 and decodes to 0x66, "f".
      if (group & 0xf) return std::nullopt;  // bits beyond the last byte
      *o++ = static_cast<char>(group >> 4);
    } else {
      if (group & 0x3) return std::nullopt;
      *o++ = static_cast<char>(group >> 10);
      *o++ = static_cast<char>(group >> 2);
    }
  } else if (filled != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace platform_base
