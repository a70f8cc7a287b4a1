/*
 * Turns the JSON arguments of a call into typed values, or into one error text that names the key
 * and the command. Each getter first asks required or optional for the value, then checks its JSON
 * type and range before it writes to the output. The first failure is kept in failure_, and later
 * reads then fail at once, so a decoder can read its keys in sequence and report the first bad
 * one. The reader keeps a pointer to the arguments, not a copy, so they must outlive it.
 */
#include "korvantis/commands/args.h"

#include <limits>

namespace korvantis::commands {
namespace {

// Includes the value itself for scalars but only the kind for arrays and objects, so a large
// argument does not end up in the error text. Strings come out quoted and escaped.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean ") + (v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer " + v.dump();
    case Json::value_t::number_float:
      return "floating point " + v.dump();
    case Json::value_t::string:
      // Replacement keeps a caller's invalid UTF-8 from breaking the answer.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      break;
  }
  // Reached only for a discarded value; the other types return inside the switch.
  return "an unreadable value";
}

constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kUnsigned = "a non-negative integer";
constexpr std::string_view kU32 = "an integer from 0 to 4294967295";

}  // namespace

// For a value of the wrong JSON type: the text 7 where a boolean is due gives: invalid type:
// string "7", expected a boolean.
std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// For a number of the right type outside its range: -1 read by u64 gives: invalid value: integer
// -1, expected a non-negative integer.
std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

// Arguments that are not an object leave object_ null: required keys are then reported missing and
// optional ones count as absent.
ArgReader::ArgReader(std::string_view command, const Json& args, bool bytes_payload)
    : command_(command), object_(args.is_object() ? &args : nullptr), bytes_payload_(bytes_payload) {}

// Returns false so that a getter can record the failure and leave in one statement.
bool ArgReader::fail(std::string_view key, std::string reason) {
  failure_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
  return false;
}

// An explicit null counts as present here, so the getter rejects it as an invalid type rather than
// as a missing key.
const Json* ArgReader::required(std::string_view key) {
  if (failure_) return nullptr;
  if (bytes_payload_) {
    fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return nullptr;
  }
  if (object_ != nullptr) {
    auto it = object_->find(key);
    if (it != object_->end()) return &*it;
  }
  fail(key, "command " + command_ + " missing required key " + std::string(key));
  return nullptr;
}

// Null means either absent or failed, so callers must test failure_ before they take it as absent.
// An explicit null counts as absent, but a bytes payload fails even for an optional key.
const Json* ArgReader::optional(std::string_view key) {
  if (failure_) return nullptr;
  if (bytes_payload_) {
    fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return nullptr;
  }
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool ArgReader::text(std::string_view key, std::string& out) {
  const Json* v = required(key);
  if (v == nullptr) return false;
  if (!v->is_string()) return fail(key, invalid_type(*v, kString));
  out = v->get<std::string>();
  return true;
}

bool ArgReader::boolean(std::string_view key, bool& out) {
  const Json* v = required(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return fail(key, invalid_type(*v, kBoolean));
  out = v->get<bool>();
  return true;
}

// The unsigned test comes first because the library's is_number_integer is also true for unsigned
// values, and one above the signed 64-bit maximum would not survive the signed read. A float such
// as 5.0 is refused as an invalid type.
bool ArgReader::u64(std::string_view key, std::uint64_t& out) {
  const Json* v = required(key);
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return true;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n < 0) return fail(key, invalid_value(*v, kUnsigned));
    out = static_cast<std::uint64_t>(n);
    return true;
  }
  return fail(key, invalid_type(*v, kUnsigned));
}

// Returns true with out untouched when the key is absent or null; false means only that the read
// failed.
bool ArgReader::optional_text(std::string_view key, std::optional<std::string>& out) {
  const Json* v = optional(key);
  if (failure_) return false;
  if (v == nullptr) return true;
  if (!v->is_string()) return fail(key, invalid_type(*v, kString));
  out = v->get<std::string>();
  return true;
}

// The range is checked before narrowing: 4294967295 passes, while 4294967296 is refused instead of
// wrapping to 0.
bool ArgReader::optional_u32(std::string_view key, std::optional<std::uint32_t>& out) {
  const Json* v = optional(key);
  if (failure_) return false;
  if (v == nullptr) return true;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > kMax) return fail(key, invalid_value(*v, kU32));
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return fail(key, invalid_value(*v, kU32));
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return fail(key, invalid_type(*v, kU32));
}

// An absent or null key leaves out as it was, so the caller must set the default beforehand.
bool ArgReader::optional_boolean(std::string_view key, bool& out) {
  const Json* v = optional(key);
  if (failure_) return false;
  if (v == nullptr) return true;
  if (!v->is_boolean()) return fail(key, invalid_type(*v, kBoolean));
  out = v->get<bool>();
  return true;
}

// Takes a value of whatever JSON type and copies it, so the result does not depend on the
// arguments' lifetime.
bool ArgReader::optional_json(std::string_view key, std::optional<Json>& out) {
  const Json* v = optional(key);
  if (failure_) return false;
  if (v != nullptr) out = *v;
  return true;
}

}  // namespace korvantis::commands
