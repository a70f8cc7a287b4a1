// The page's bridge messages read straight from the engine's values.
#pragma once

#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace shell::gtk {

// The value as the JSON the page meant, with no text in between: a large
// string (such as a write's base64 bytes) costs one copy instead of a JSON
// text written and parsed again.
// Gives what JSON.stringify and a parse would for the plain values a page sends
// (numbers, strings, booleans, null, arrays, objects; undefined and functions
// dropped from objects and null in arrays); nullopt where JSON.stringify would
// fail (a cycle) or nesting is deeper than the limit.
std::optional<nlohmann::json> json_of_value(JSCValue* value);

}  // namespace shell::gtk
