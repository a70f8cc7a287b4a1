/*
 * Provides the one resource table shared by the whole process and converts bytes between C++
 * strings and the JSON forms used with the page.
 */
#include "resources.h"

#include "shell/facilities/minisign.h"

namespace shell::facilities {

ResourceTable& resource_table() {
  static auto* t = new ResourceTable();  // never destroyed: watch threads may outlive static teardown
  return *t;
}

std::optional<std::string> bytes_arg(const nlohmann::json& v) {
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  if (v.is_object() && v.contains("$bytes") && v["$bytes"].is_string()) return base64_decode(v["$bytes"].get<std::string>());
  if (v.is_array()) {
    std::string out;
    for (const nlohmann::json& b : v) {
      // One bad element refuses the whole array, while an empty array gives an empty string and
      // not a missing value.
      if (!is_uint(b) || b.get<unsigned long long>() > 255) return std::nullopt;
      out += static_cast<char>(b.get<unsigned>());
    }
    return out;
  }
  return std::nullopt;
}

nlohmann::json bytes_answer(const std::string& bytes) { return nlohmann::json{{"$bytes", base64_encode(bytes)}}; }

}  // namespace shell::facilities
