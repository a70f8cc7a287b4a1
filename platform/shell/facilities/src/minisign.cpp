/*
 * Reads minisign public keys and checks minisign signatures with libsodium. A caller gets a key
 * from parse_minisign_key and passes it to minisign_verify with the signature text and the
 * message. Both take the text either plain or wrapped once more in Base64, which unwrap removes
 * before lines_of splits it. Verification covers the message first and the trusted comment second,
 * and answers no value only when both hold.
 */
#include "shell/facilities/minisign.h"

#include <sodium.h>

#include "platform_base/base64.h"

#include <cstring>
#include <vector>

namespace shell::facilities {
namespace {

// The views point into the caller's text, which must outlive them. Blank lines are dropped and a
// trailing carriage return is cut, so "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Manifests carry the whole text Base64-encoded; the files themselves do not.
std::string unwrap(std::string_view text, std::string_view marker) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && starts_with(text.substr(start), marker)) return std::string(text);
  if (std::optional<std::string> decoded = base64_decode(text)) {
    // Decoded text counts only if it begins with the marker. A bare key line is valid Base64 too,
    // but decodes to binary, so it is handed back unchanged for the parser.
    if (starts_with(*decoded, marker)) return *decoded;
  }
  return std::string(text);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) { return platform_base::base64_decode(text); }

std::string base64_encode(std::string_view bytes) { return platform_base::base64_encode(bytes); }

std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& error) {
  const std::string unwrapped = unwrap(text, "untrusted comment:");
  std::vector<std::string_view> lines = lines_of(unwrapped);
  if (!lines.empty() && starts_with(lines[0], "untrusted comment:")) lines.erase(lines.begin());
  // The comment line is optional, but exactly one line must remain after it.
  if (lines.size() != 1) {
    error = "The update public key is not a minisign public key";
    return std::nullopt;
  }
  std::optional<std::string> raw = base64_decode(lines[0]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    error = "The update public key is not a minisign Ed25519 public key";
    return std::nullopt;
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<std::string> minisign_verify(const MinisignKey& key, std::string_view signature_text,
                                           std::string_view message, std::string* trusted_comment) {
  // sodium_init answers 1 when it has run before, so only a negative value is a failure and
  // calling it for each check is fine.
  if (sodium_init() < 0) return "The signature check is not available";
  const std::string text = unwrap(signature_text, "untrusted comment:");
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: ")) {
    return "The update signature is not a minisign signature";
  }
  std::optional<std::string> sig = base64_decode(lines[1]);
  std::optional<std::string> global = base64_decode(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return "The update signature is not a minisign signature";
  }
  const std::string algorithm = sig->substr(0, 2);
  // "Ed" signs the message itself, "ED" its 64-byte BLAKE2b hash.
  if (algorithm != "Ed" && algorithm != "ED") return "The update signature uses an unknown algorithm";
  // The key id only gives a clearer message for a wrong key; the proof is the signature check
  // below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return "The update was signed with another key than the configured one";
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc;
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.public_key.data());
  }
  if (rc != 0) return "The update's signature does not match its content";
  // The trusted comment is signed together with the signature itself.
  const std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  // The signed bytes are the 64 of the signature followed by the comment without its prefix, so
  // the comment "v1" makes 66 bytes.
  std::string signed_part(sig->data() + 10, crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.public_key.data()) != 0) {
    return "The update signature's trusted comment has been tampered with";
  }
  // Written only after both signatures hold, so a refused signature leaves the caller's string
  // untouched.
  if (trusted_comment) *trusted_comment = std::string(comment);
  return std::nullopt;
}

}  // namespace shell::facilities
