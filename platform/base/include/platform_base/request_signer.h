#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::signing {

// The pieces of one signed request. The canonical text is
// METHOD \n PATH \n TIMESTAMP \n NONCE \n sha256(BODY TEXT), keyed with the
// client signing key; headers are not part of it.
struct SignedParts {
  std::string method;     // upper case
  std::string path;       // "/" + decoded URL path without "/" at either end
  std::string timestamp;  // milliseconds since the epoch
  std::string nonce;      // 32 lower-case hex digits
  std::string body_hash;  // hex SHA-256 of the body text
  std::string canonical;
  std::string signature;  // hex HMAC-SHA256
};

std::string to_hex(const uint8_t* data, size_t size);
std::string sha256_hex(std::string_view text);
std::string hmac_sha256_hex(std::string_view key, std::string_view text);

std::string upper_method(std::string_view method);
// From a percent-decoded URL path.
std::string signed_path(std::string_view decoded_path);
// The text whose hash is signed: empty for GET/HEAD or no body; otherwise the
// body when it is valid UTF-8 and not exactly "{}" or "[]".
std::string body_text(std::string_view upper_method, const std::optional<std::vector<uint8_t>>& body);
bool is_valid_utf8(std::string_view text);

SignedParts sign(std::string_view key, std::string_view method, std::string_view decoded_path,
                 std::string_view timestamp, std::string_view nonce,
                 const std::optional<std::vector<uint8_t>>& body);

// Fresh values for one request.
std::string current_timestamp_ms();
std::string new_nonce();       // UUID without dashes, lower case
std::string new_uuid_upper();  // the 36-character form, upper case

}  // namespace korvantis::signing
