/*
 * Builds HMAC-SHA256 request signatures and the time stamps and identifiers that can go into them.
 * Signing normalises the method and path, hashes the body text, joins five fields with line feeds
 * and computes the keyed hash of the result. The pieces are returned beside the signature in the
 * form in which they were signed. Time stamp and nonce are passed in, so equal inputs give equal
 * signatures.
 */
#include "platform_base/request_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace korvantis::signing {

std::string to_hex(const uint8_t* data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &len);
  return to_hex(md, len);
}

// Changes only a to z, whatever the locale; other bytes pass through.
std::string upper_method(std::string_view method) {
  std::string out(method);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strips the slashes at both ends and puts one back in front: "//a/b/" becomes "/a/b", while ""
// and "/" both become "/". Slashes inside stay as they are.
std::string signed_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return "/" + std::string(path);
}

// The lead byte gives the number n of continuation bytes and the top bits of the code point; each
// continuation byte adds six more. The bytes C0 80 decode to 0 with n == 1 and are refused as
// overlong.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Picks the text that enters the body hash. A missing body, GET or HEAD, invalid UTF-8 and a bare
// "{}" or "[]" all count as empty and so share one hash. The method is compared in upper case,
// which is why sign passes the converted one.
std::string body_text(std::string_view method, const std::optional<std::vector<uint8_t>>& body) {
  if (method == "GET" || method == "HEAD" || !body) return {};
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (!is_valid_utf8(text) || text == "{}" || text == "[]") return {};
  return std::string(text);
}

SignedParts sign(std::string_view key, std::string_view method, std::string_view decoded_path,
                 std::string_view timestamp, std::string_view nonce, const std::optional<std::vector<uint8_t>>& body) {
  SignedParts parts;
  parts.method = upper_method(method);
  parts.path = signed_path(decoded_path);
  parts.timestamp = std::string(timestamp);
  parts.nonce = std::string(nonce);
  parts.body_hash = sha256_hex(body_text(parts.method, body));
  // The order of the fields and the single line feeds between them, with none at the end, are part
  // of what is signed; changing either changes the signature.
  parts.canonical = parts.method + "\n" + parts.path + "\n" + parts.timestamp + "\n" + parts.nonce + "\n" +
                    parts.body_hash;
  parts.signature = hmac_sha256_hex(key, parts.canonical);
  return parts;
}

std::string current_timestamp_ms() {
  using namespace std::chrono;
  // trunc drops what lies below a millisecond: 1.5009 seconds give "1500".
  const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  return std::to_string(static_cast<int64_t>(std::trunc(seconds * 1000.0)));
}

namespace {
// The two masks fix 6 of the 128 bits and leave 122 to the generator; a byte 0xAB at index 6
// becomes 0x4B.
std::array<uint8_t, 16> random_uuid() {
  std::array<uint8_t, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}
}  // namespace

// Gives 32 lower-case hex digits without dashes; the version digit stands at index 12.
std::string new_nonce() {
  auto b = random_uuid();
  return to_hex(b.data(), b.size());
}

std::string new_uuid_upper() {
  auto b = random_uuid();
  std::string hex = to_hex(b.data(), b.size());
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace korvantis::signing
