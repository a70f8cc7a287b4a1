// The app's own URL scheme: korvantis://localhost/<path>. Serving is kept free
// of any toolkit so that its rules are tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

inline constexpr std::string_view kScheme = "korvantis";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "korvantis://localhost";

struct Asset {
  std::string bytes;         // decompressed
  std::string content_type;  // e.g. "text/html; charset=utf-8"
};

// The application's embedded files and page policy, handed to the shell.
struct AssetSource {
  // Lookup with the fallback rules applied (an unknown path yields the entry page).
  std::function<std::optional<Asset>(std::string_view path)> lookup;
  // Puts the answer's nonce into an HTML page's style placeholder.
  std::function<std::string(std::string_view html, std::string_view nonce)> apply_nonce;
  // The Content-Security-Policy header value for an answer with this nonce.
  std::function<std::string(std::string_view nonce)> policy;
};

struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  // Bytes of a binary answer, sent after `body` (which is then empty): kept in
  // the vector they were read into, so they are never copied on the way out.
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A fresh, unguessable nonce (base64 of 16 random bytes).
std::string new_nonce();

// The absolute URL of a path of the app scheme ("index.html" -> korvantis://localhost/index.html).
std::string app_url(std::string_view path);

// True when `uri` is a page of the app scheme (scheme and host exactly ours).
bool is_app_url(std::string_view uri);

// Answers one request of the app scheme. `uri` is the full request URI.
SchemeAnswer serve_request(const AssetSource& source, std::string_view uri);

// Bridge calls that carry file bytes go as POSTs to this path of the app
// scheme, so the bytes travel as a request or answer body instead of as text
// inside a script message. They are checked as bridge messages are.
//
// Request body: the message's JSON text as UTF-8, preceded by its length as
// 4 bytes big-endian, then the raw bytes of the one argument whose value in
// the message is {"$body": true}. The answer: 200 with the raw bytes of a byte
// answer (application/octet-stream) or the JSON text of any other value
// (application/json); 422 with the error text when the call was refused.
// Calls by the route may answer bytes as a binary value (a file's range read
// for an upload), sent as the body just as they are.
inline constexpr std::string_view kBridgeRoutePath = "/.bridge";

// Whether a route request's Origin header (null when it has none) lets it
// through: only the app's own pages, or a request that names no origin (the
// page's same-origin reads). Another origin, "null" included, is refused.
bool bridge_route_origin_allowed(const char* origin);

// The message of a bridge-route body, the marked argument holding the bytes
// as a binary value; nullopt with `error` set when the body is malformed.
std::optional<nlohmann::json> bridge_route_message(std::string_view body, std::string& error);

// The answer of a call that was resolved with `value`, or refused with `error`.
SchemeAnswer bridge_route_answer(nlohmann::json value);
SchemeAnswer bridge_route_refusal(std::string_view error);

}  // namespace shell
