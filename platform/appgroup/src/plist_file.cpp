/*
 * Converts between files and Value trees, with libplist nodes as the step between. Reading goes
 * from bytes to nodes to values and gives up on the whole file when one node cannot be converted.
 * Writing goes from values to nodes to XML text, which then replaces the target file. Nodes and
 * buffers from the library are C allocations, released either by hand or through PlistPtr.
 */
#include "appgroup/plist_file.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform_base/read_small_file.h"
#include "platform_base/write_all.h"

namespace appgroup {
namespace {

// Property lists count time from 2001-01-01T00:00:00Z.
constexpr double kPlistEpochOffset = 978307200.0;

// Frees a whole tree from its root, so it must own roots only; a child belongs to its parent.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Copies a node and all below it, and leaves the node itself to the caller. The depth is 0 at the
// root and grows by one per container, so level 64 still passes and level 65 fails. One failing
// child fails the whole conversion, so no partly filled tree is handed out.
std::optional<Value> to_value(plist_t node, int depth) {
  if (depth > 64) return std::nullopt;  // refuse pathological nesting
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      // The library hands over its own allocation, which is copied before it is freed; a null
      // pointer becomes an empty text.
      std::string out = s ? s : "";
      std::free(s);
      return Value(std::move(out));
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // This format keeps negative integers as their two's complement.
      return Value(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Data out(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
      std::free(bytes);
      return Value(std::move(out));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(PlistDate{sec + usec / 1e6 + kPlistEpochOffset});
    }
    case PLIST_ARRAY: {
      Array out;
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto v = to_value(plist_array_get_item(node, i), depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      Dictionary out;
      plist_dict_iter it = nullptr;
      // The iterator is a separate allocation, so both ways out of the loop have to free it.
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null item marks the end of the dictionary. The key is a new allocation at each step
        // and is freed on this path as well.
        if (!item) {
          std::free(key);
          break;
        }
        auto v = to_value(item, depth + 1);
        std::string k = key ? key : "";
        std::free(key);
        if (!v) {
          std::free(it);
          return std::nullopt;
        }
        // If a key came twice, emplace would keep the first value.
        out.emplace(std::move(k), std::move(*v));
      }
      std::free(it);
      return Value(std::move(out));
    }
    // Node kinds that Value has no alternative for, such as UIDs, end here and make the whole file
    // unreadable.
    default:
      return std::nullopt;
  }
}

// Declared ahead because it and dictionary_node call each other for nested values.
plist_t to_node(const Value& value);

plist_t dictionary_node(const Dictionary& d) {
  plist_t node = plist_new_dict();
  // The parent takes ownership of each new child, so only the root is left to free.
  for (const auto& [k, v] : d) plist_dict_set_item(node, k.c_str(), to_node(v));
  return node;
}

plist_t to_node(const Value& value) {
  struct Visitor {
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    // The cast keeps all 64 bits: -7 becomes 18446744073709551609, and the opposite cast in
    // to_value makes it -7 again.
    plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(const Data& d) const {
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    plist_t operator()(const PlistDate& d) const {
      // Rounding down keeps the fraction from being negative for times before 2001: a relative
      // time of -1.25 becomes -2 seconds and 750000 microseconds.
      double rel = d.seconds_since_1970 - kPlistEpochOffset;
      double whole = std::floor(rel);
      return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((rel - whole) * 1e6));
    }
    plist_t operator()(const Array& a) const {
      plist_t node = plist_new_array();
      for (const auto& v : a) plist_array_append_item(node, to_node(v));
      return node;
    }
    plist_t operator()(const Dictionary& d) const { return dictionary_node(d); }
  };
  return std::visit(Visitor{}, value.storage);
}

}  // namespace

std::optional<Dictionary> read_plist(const std::filesystem::path& path) {
  // Only a small regular file: a store that is a FIFO, a device or a folder
  // is passed over like a missing one.
  std::optional<std::string> read = platform_base::read_small_file(path.string());
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  // The parser takes a 32-bit length, so a larger size is refused before the cast could cut it.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  // From here on each return frees the tree.
  PlistPtr owner(root);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  auto value = to_value(root, 0);
  if (!value) return std::nullopt;
  return std::get<Dictionary>(std::move(value->storage));
}

bool create_private_directories(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  // Parents come first, since mkdir creates one level at a time. The recursion ends at an existing
  // folder, at a relative path of one part, or at the root folder, which is its own parent.
  if (path.has_parent_path() && path.parent_path() != path && !create_private_directories(path.parent_path())) {
    return false;
  }
  // Another process may have created the folder since the check above, so EEXIST is accepted here;
  // the last check then refuses a file of that name.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(path, ec);
}

bool write_plist_atomic(const std::filesystem::path& path, const Dictionary& dictionary) {
  if (!create_private_directories(path.parent_path())) return false;
  PlistPtr root(dictionary_node(dictionary));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  if (!xml) return false;
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return platform_base::replace_private_file(path.string(), text);
}

}  // namespace appgroup
