#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fileprovider {

// Error domains. The domain decides what a code means: URL error -1000 is a
// bad URL, File Provider error -1000 is "not authenticated".
enum class ErrorDomain {
  file_provider,  // the framework's own errors (negative codes below)
  cocoa,          // file-system style errors of the system library (257: no read permission)
  url,            // transport errors of the URL loading layer
  decoding,       // an answer body that does not decode
  posix,          // errno values of local file operations
};

std::string_view domain_name(ErrorDomain domain);

namespace file_provider_code {
inline constexpr int64_t not_authenticated = -1000;
inline constexpr int64_t filename_collision = -1001;
inline constexpr int64_t sync_anchor_expired = -1002;
inline constexpr int64_t insufficient_quota = -1003;
inline constexpr int64_t server_unreachable = -1004;
inline constexpr int64_t no_such_item = -1005;
inline constexpr int64_t version_out_of_date = -1006;
inline constexpr int64_t directory_not_empty = -1007;
inline constexpr int64_t cannot_synchronize = -2005;
}  // namespace file_provider_code

namespace cocoa_code {
inline constexpr int64_t file_read_no_permission = 257;
inline constexpr int64_t feature_unsupported = 3328;
}  // namespace cocoa_code

namespace url_code {
inline constexpr int64_t cancelled = -999;
inline constexpr int64_t bad_url = -1000;
inline constexpr int64_t timed_out = -1001;
inline constexpr int64_t unsupported_url = -1002;
inline constexpr int64_t cannot_find_host = -1003;
inline constexpr int64_t cannot_connect_to_host = -1004;
inline constexpr int64_t network_connection_lost = -1005;
inline constexpr int64_t not_connected_to_internet = -1009;
inline constexpr int64_t bad_server_response = -1011;
inline constexpr int64_t user_authentication_required = -1013;
inline constexpr int64_t secure_connection_failed = -1200;
inline constexpr int64_t cannot_write_to_file = -3003;
}  // namespace url_code

// The user-info key of the human-readable description.
inline constexpr std::string_view localized_description_key = "NSLocalizedDescription";

using UserInfoValue = std::variant<int64_t, std::string>;

struct Error {
  ErrorDomain domain = ErrorDomain::file_provider;
  int64_t code = 0;
  std::map<std::string, UserInfoValue, std::less<>> user_info;

  static Error make(ErrorDomain domain, int64_t code) { return Error{domain, code, {}}; }
  static Error with_description(ErrorDomain domain, int64_t code, std::string description);

  std::optional<std::string> localized_description() const;
  std::optional<int64_t> integer_info(std::string_view key) const;
  // A line for logs: domain, code and the description when there is one.
  std::string describe() const;

  bool is(ErrorDomain d, int64_t c) const { return domain == d && code == c; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace fileprovider
