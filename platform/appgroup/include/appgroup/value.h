/*
 * Holds one property-list value as a variant, so the alternative in use is the type that gets
 * written and read back. Arrays and dictionaries hold further values, which makes a whole file one
 * tree. The as_ accessors convert nothing and answer a null pointer when another type is held.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace appgroup {

struct Value;
using Dictionary = std::map<std::string, Value>;
using Array = std::vector<Value>;
using Data = std::vector<uint8_t>;

struct PlistDate {
  double seconds_since_1970 = 0;
  friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

// One property-list value. Types are kept exactly: a number stored as an
// integer reads back as an integer, never as a text.
struct Value {
  using Storage = std::variant<std::string, int64_t, double, bool, Data, PlistDate, Array, Dictionary>;
  Storage storage;

  Value() : storage(std::string()) {}
  Value(std::string s) : storage(std::move(s)) {}
  // Without this overload a string literal would turn into a bool, because a pointer converts to
  // bool more readily than to std::string.
  Value(const char* s) : storage(std::string(s)) {}
  Value(int64_t i) : storage(i) {}
  // A plain int would otherwise be ambiguous between the integer, real and bool overloads.
  Value(int i) : storage(static_cast<int64_t>(i)) {}
  Value(double d) : storage(d) {}
  Value(bool b) : storage(b) {}
  Value(Data d) : storage(std::move(d)) {}
  Value(PlistDate d) : storage(d) {}
  Value(Array a) : storage(std::move(a)) {}
  Value(Dictionary d) : storage(std::move(d)) {}

  const std::string* as_string() const { return std::get_if<std::string>(&storage); }
  const int64_t* as_integer() const { return std::get_if<int64_t>(&storage); }
  const double* as_real() const { return std::get_if<double>(&storage); }

  friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace appgroup
