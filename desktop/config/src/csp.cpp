/*
 * Assembles the Content-Security-Policy text and makes the nonces and script hashes that go into
 * it. Nonces and hashes are checked before they are spliced in, because a stray quote, space or
 * semicolon would change the meaning of the policy. The deployment adds connect sources only when
 * its site URL is on loopback. A script's hash has to be computed before the policy is built,
 * since it is passed in as an argument.
 */
#include "korvantis/config/csp.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "korvantis/config/app_config.h"
#include "korvantis/config/page_config.h"

namespace korvantis::config {

namespace {

// Every 3 input bytes, or part of them, give 4 characters: 16 bytes become 24 and 32 become 44.
// EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
std::string base64(const unsigned char* data, std::size_t len) {
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Checks the alphabet only, including the URL-style '-' and '_'; length and padding are not looked
// at.
bool is_base64_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
  });
}

bool is_hash_source(std::string_view s) {
  for (std::string_view prefix : {"'sha256-", "'sha384-", "'sha512-"}) {
    // The extra 1 is the closing quote, so "'sha256-'" with nothing between is refused.
    if (s.size() > prefix.size() + 1 && s.substr(0, prefix.size()) == prefix && s.back() == '\'')
      return is_base64_text(s.substr(prefix.size(), s.size() - prefix.size() - 1));
  }
  return false;
}

std::string with_port(const Origin& o) {
  std::string out = o.host;
  if (o.port) out += ":" + std::to_string(*o.port);
  return out;
}

}  // namespace

std::vector<std::string> loopback_connect_sources(const Deployment& deployment) {
  auto site = parse_origin(deployment.site_url);
  if (!site || !is_loopback_host(site->host)) return {};
  std::vector<std::string> sources;
  bool secure = site->scheme == "https";
  sources.push_back(site->scheme + "://" + with_port(*site));
  sources.push_back((secure ? "wss://" : "ws://") + with_port(*site));
  if (std::string storage = local_object_storage_origin(deployment); !storage.empty())
    sources.push_back(storage);
  return sources;
}

std::string content_security_policy(const Deployment& deployment, std::string_view nonce,
                                    const std::vector<std::string>& script_hashes) {
  if (!nonce.empty() && !is_base64_text(nonce))
    throw std::invalid_argument("content security policy: the nonce is not base64 text");
  for (const auto& h : script_hashes)
    if (!is_hash_source(h))
      throw std::invalid_argument("content security policy: not a hash source: " + h);

  std::string script_src = "script-src 'self'";
  for (const auto& h : script_hashes) script_src += " " + h;

  std::string connect_src = "connect-src 'self' https: http://localhost:* ws://* wss://*";
  for (const auto& s : loopback_connect_sources(deployment)) connect_src += " " + s;

  std::string style_src = "style-src 'self' 'unsafe-inline'";
  // Browsers that support nonces ignore 'unsafe-inline' in a directive that carries one, so
  // passing a nonce blocks inline style elements without it.
  if (!nonce.empty()) style_src += " 'nonce-" + std::string(nonce) + "'";

  return "default-src 'self'; " + script_src + "; " + connect_src +
         "; img-src 'self' blob: data: https: http:; media-src 'self' blob: https: http:; " +
         style_src + "; font-src 'self' data: https:;";
}

// Uses the process's deployment, so the first call may read the environment and throw if a value
// there is unusable.
std::string content_security_policy(std::string_view nonce,
                                    const std::vector<std::string>& script_hashes) {
  return content_security_policy(config::deployment(), nonce, script_hashes);
}

// Hashes the exact bytes given. The browser hashes the script as delivered, so even a changed
// space or line end afterwards stops it from running.
std::string script_hash(std::string_view script_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script_text.data()), script_text.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string make_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("content security policy: the random generator failed");
  return base64(bytes, sizeof bytes);
}

}  // namespace korvantis::config
