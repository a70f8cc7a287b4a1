/*
 * Turns a JavaScriptCore value into an nlohmann JSON tree by walking it recursively. json_of_value
 * starts the walk at depth 0, convert branches on the value's type, and the array and object
 * helpers call convert again one level deeper for each kept element. A false from any level goes
 * straight up and becomes nullopt, so a half-built tree never reaches the caller.
 */
#include "jsc_json.h"

#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace shell::gtk {
namespace {

using Json = nlohmann::json;

// Deeper than any message of ours; also where a cycle stops.
constexpr int kMaxDepth = 128;

struct Unref {
  void operator()(JSCValue* v) const { g_object_unref(v); }
};
using ValuePtr = std::unique_ptr<JSCValue, Unref>;

// Numbers as a JSON parse would type them: whole numbers as integers
// (unsigned when not negative), everything else as a double; NaN and the
// infinities are null, as JSON.stringify writes them.
Json number_of(double d) {
  if (!std::isfinite(d)) return nullptr;
  if (d == std::floor(d) && std::fabs(d) < 1e21) {
    // The bound is 2^64, exclusive, because casting a double outside the target range is
    // undefined; 2^64 itself falls through and stays a double. -0 passes d >= 0 and becomes
    // unsigned 0.
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    // -2^63 stays a double although it would fit: JavaScript writes it as -9223372036854776000,
    // which overflows int64 when parsed.
    if (d < 0 && d > -9223372036854775808.0) return static_cast<std::int64_t>(d);
  }
  return d;
}

bool convert(JSCValue* v, int depth, Json& out);

// Values JSON.stringify leaves out of an object.
bool skipped_in_object(JSCValue* v) { return jsc_value_is_undefined(v) || jsc_value_is_function(v); }

bool convert_array(JSCValue* v, int depth, Json& out) {
  ValuePtr length(jsc_value_object_get_property(v, "length"));
  const double n = length ? jsc_value_to_double(length.get()) : 0;
  out = Json::array();
  for (guint i = 0; i < static_cast<guint>(n); i++) {
    ValuePtr item(jsc_value_object_get_property_at_index(v, i));
    Json element;
    if (!item || skipped_in_object(item.get())) {
      element = nullptr;
    } else if (!convert(item.get(), depth + 1, element)) {
      return false;
    }
    out.push_back(std::move(element));
  }
  return true;
}

bool convert_object(JSCValue* v, int depth, Json& out) {
  out = Json::object();
  gchar** names = jsc_value_object_enumerate_properties(v);
  // No list means no enumerable properties, so the result stays {}.
  if (names == nullptr) return true;
  bool ok = true;
  // A failed member ends the loop through ok rather than a return, so the name list is still
  // freed.
  for (gchar** name = names; ok && *name != nullptr; name++) {
    ValuePtr member(jsc_value_object_get_property(v, *name));
    if (!member || skipped_in_object(member.get())) continue;
    Json element;
    ok = convert(member.get(), depth + 1, element);
    if (ok) out[*name] = std::move(element);
  }
  g_strfreev(names);
  return ok;
}

bool convert(JSCValue* v, int depth, Json& out) {
  if (depth > kMaxDepth) return false;
  if (jsc_value_is_undefined(v) || jsc_value_is_null(v)) {
    out = nullptr;
  } else if (jsc_value_is_boolean(v)) {
    out = static_cast<bool>(jsc_value_to_boolean(v));
  } else if (jsc_value_is_number(v)) {
    out = number_of(jsc_value_to_double(v));
  } else if (jsc_value_is_string(v)) {
    // Read as bytes with a length, since a C string would end at an embedded NUL.
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const char* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    out = std::string(data != nullptr ? data : "", size);
    if (bytes != nullptr) g_bytes_unref(bytes);
  } else if (jsc_value_is_array(v)) {
    return convert_array(v, depth, out);
  } else if (jsc_value_is_function(v)) {
    out = nullptr;
  } else if (jsc_value_is_object(v)) {
    return convert_object(v, depth, out);
  } else {
    out = nullptr;
  }
  return true;
}

}  // namespace

std::optional<Json> json_of_value(JSCValue* value) {
  Json out;
  if (value == nullptr || !convert(value, 0, out)) return std::nullopt;
  return out;
}

}  // namespace shell::gtk
