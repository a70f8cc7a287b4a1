// Reading the page's arguments: missing or mistyped values fall back to a default.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell::facilities {

inline const nlohmann::json& arg_at(const nlohmann::json& args, const char* key) {
  static const nlohmann::json none;
  if (!args.is_object()) return none;
  auto it = args.find(key);
  return it == args.end() ? none : *it;
}

// A non-negative integer, whether the JSON reader typed it signed or not.
inline bool is_uint(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0);
}

inline std::string str_arg(const nlohmann::json& args, const char* key, std::string fallback = {}) {
  const nlohmann::json& v = arg_at(args, key);
  return v.is_string() ? v.get<std::string>() : fallback;
}

inline bool bool_arg(const nlohmann::json& args, const char* key, bool fallback = false) {
  const nlohmann::json& v = arg_at(args, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

}  // namespace shell::facilities
