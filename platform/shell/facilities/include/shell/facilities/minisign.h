// Verification of minisign signatures: public keys and signatures in their
// text form (or that text as Base64, as update manifests carry it), both the
// plain ("Ed") and the prehashed ("ED") algorithm, the key id and the trusted
// comment's global signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::facilities {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Accepts the key file's text, its Base64 form, or the bare key line.
std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& error);

// nullopt when `message` carries a valid signature of `key`; else the reason.
// On success `trusted_comment` holds the signed comment.
std::optional<std::string> minisign_verify(const MinisignKey& key, std::string_view signature_text,
                                           std::string_view message, std::string* trusted_comment = nullptr);

std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace shell::facilities
