/*
 * Answers the page's requests for the app's own files and converts bridge messages between raw
 * bodies and JSON. serve_request checks the host, asks the asset source for the path, then adds a
 * policy to pages and scripts. On the bridge side, bridge_route_message decodes a call, and its
 * result goes back through bridge_route_answer or, on failure, bridge_route_refusal. Nothing is
 * kept between calls.
 */
#include "shell/scheme.h"

#include <openssl/rand.h>

#include "platform_base/base64.h"

#include <array>
#include <stdexcept>

namespace shell {
namespace {

// The type must end where the match ends, or be followed by ";" or a space: "text/html;
// charset=utf-8" matches "text/html", but "text/html5" does not. The comparison is case-sensitive.
bool starts_with_type(std::string_view content_type, std::string_view type) {
  return content_type.substr(0, type.size()) == type &&
         (content_type.size() == type.size() || content_type[type.size()] == ';' ||
          content_type[type.size()] == ' ');
}

}  // namespace

// Encodes 16 fresh random bytes. The exception passes through serve_request uncaught, so the
// caller of either must be ready for it.
std::string new_nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // A predictable nonce would defeat the policy; refuse to serve instead.
    throw std::runtime_error("no random source for the page nonce");
  }
  return platform_base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Leading slashes are removed so that exactly one follows the origin: "a.js" and "//a.js" give the
// same URL, and an empty path gives the root.
std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(kOrigin);
  url += '/';
  url += path;
  return url;
}

bool is_app_url(std::string_view uri) {
  // The slash is part of the prefix, so a longer host name that merely begins with the origin does
  // not match. The bare origin without a slash does not match either.
  const std::string prefix = std::string(kOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

SchemeAnswer serve_request(const AssetSource& source, std::string_view uri) {
  SchemeAnswer answer;
  const std::string scheme_prefix = std::string(kScheme) + "://";
  std::string_view rest = uri;
  if (rest.substr(0, scheme_prefix.size()) == scheme_prefix) rest.remove_prefix(scheme_prefix.size());
  // The host ends at the first of these characters. With none of them, the whole rest is the host
  // and the path is empty.
  const size_t slash = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (host != kHost || !source.lookup) {
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Not found";
    answer.headers.emplace_back("Content-Type", answer.content_type);
    return answer;
  }
  // The lookup sees only the path: "/app.js?v=2" is looked up as "/app.js", and an empty path as
  // "/".
  if (const size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::string request_path = path.empty() ? std::string("/") : std::string(path);

  std::optional<Asset> asset = source.lookup(request_path);
  if (!asset) {
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Not found";
    answer.headers.emplace_back("Content-Type", answer.content_type);
    return answer;
  }
  answer.content_type = asset->content_type;
  // WebKit's module check reads the response's type, fetch() reads the header:
  // both must carry it.
  answer.headers.emplace_back("Content-Type", asset->content_type);
  const bool html = starts_with_type(asset->content_type, "text/html");
  const bool script = starts_with_type(asset->content_type, "text/javascript") ||
                      starts_with_type(asset->content_type, "application/javascript");
  if (html || script) {
    // Scripts carry the policy too: a worker takes its policy from its own script.
    const std::string nonce = html ? new_nonce() : std::string();
    // The policy and the body must get the same nonce, or the browser would block the page's
    // nonced scripts. Plain scripts pass an empty one.
    if (source.policy) answer.headers.emplace_back("Content-Security-Policy", source.policy(nonce));
    answer.body = html && source.apply_nonce ? source.apply_nonce(asset->bytes, nonce) : std::move(asset->bytes);
  } else {
    answer.body = std::move(asset->bytes);
  }
  // A stored page would bring its old nonce back, while each HTML answer is meant to have a new
  // one.
  if (html) answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

}  // namespace shell

namespace shell {
namespace {

// Only exactly {"$body": true} counts; with another key beside it, or with false, the value is an
// ordinary argument.
bool is_body_marker(const nlohmann::json& v) {
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.find("$body");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The body is a four-byte big-endian length, that many bytes of JSON, then raw bytes. Lengths
// bytes 0, 0, 1, 2 mean 258 bytes of JSON. The raw bytes replace the one argument marked as taking
// them; error is written only when nullopt is returned.
std::optional<nlohmann::json> bridge_route_message(std::string_view body, std::string& error) {
  if (body.size() < 4) {
    error = "Invalid bridge message: the body is too short";
    return std::nullopt;
  }
  // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
  // spoil the length.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
  const std::size_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // Subtracting is sound because the size is at least 4 here, whereas 4 + length could wrap where
  // size_t has 32 bits.
  if (length > body.size() - 4) {
    error = "Invalid bridge message: the message is longer than the body";
    return std::nullopt;
  }
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json message = nlohmann::json::parse(body.substr(4, length), nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    error = "Invalid bridge message: expected {cmd, args} or {plugin, op, args}";
    return std::nullopt;
  }
  const std::string_view bytes = body.substr(4 + length);
  auto args = message.find("args");
  // Points into message, which must not gain or lose elements before the assignment below. Only
  // direct members of args are examined, so a nested marker stays as it is.
  nlohmann::json* marked = nullptr;
  if (args != message.end() && args->is_object()) {
    for (auto& [key, value] : args->items()) {
      if (!is_body_marker(value)) continue;
      if (marked != nullptr) {
        error = "Invalid bridge message: more than one argument takes the body";
        return std::nullopt;
      }
      marked = &value;
    }
  }
  // Refused so that data is not silently lost. The reverse is accepted: a marker without bytes
  // becomes an empty binary value.
  if (marked == nullptr && !bytes.empty()) {
    error = "Invalid bridge message: no argument takes the body";
    return std::nullopt;
  }
  if (marked != nullptr) {
    *marked = nlohmann::json::binary(nlohmann::json::binary_t::container_type(bytes.begin(), bytes.end()));
  }
  return message;
}

// A null origin passes; any other must equal kOrigin exactly.
bool bridge_route_origin_allowed(const char* origin) { return origin == nullptr || std::string_view(origin) == kOrigin; }

SchemeAnswer bridge_route_answer(nlohmann::json value) {
  SchemeAnswer answer;
  answer.headers.emplace_back("Cache-Control", "no-store");
  if (value.is_binary()) {
    answer.content_type = "application/octet-stream";
    // The cast reaches the plain vector inside the JSON binary type, so the bytes are moved, not
    // copied. They go into bytes, while the other answers fill body.
    answer.bytes = std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
    return answer;
  }
  // The text form of binary data: {"$bytes": "aGk="} is sent as the two bytes "hi". A second key
  // makes it ordinary JSON.
  if (value.is_object() && value.size() == 1 && value.begin().key() == "$bytes" && value.begin()->is_string()) {
    std::optional<std::string> bytes = platform_base::base64_decode(value.begin()->get_ref<const std::string&>());
    if (!bytes) return bridge_route_refusal("answer could not be converted for the page");
    answer.content_type = "application/octet-stream";
    answer.body = std::move(*bytes);
    return answer;
  }
  try {
    // dump throws on a string that is not valid UTF-8; the page then gets a refusal with the
    // reason.
    answer.body = value.dump();
  } catch (const std::exception& e) {
    return bridge_route_refusal(e.what());
  }
  answer.content_type = "application/json";
  return answer;
}

SchemeAnswer bridge_route_refusal(std::string_view error) {
  SchemeAnswer answer;
  answer.status = 422;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = std::string(error);
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

}  // namespace shell
