#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileprovider/content_type.h"
#include "fileprovider/identifier.h"

namespace fileprovider {

// What the user may do with an item. Some members share a bit: reading a file
// and enumerating a folder are one permission, as are writing and adding.
enum class ItemCapabilities : uint32_t {
  none = 0,
  allows_reading = 1 << 0,
  allows_content_enumerating = 1 << 0,
  allows_writing = 1 << 1,
  allows_adding_sub_items = 1 << 1,
  allows_reparenting = 1 << 2,
  allows_renaming = 1 << 3,
  allows_trashing = 1 << 4,
  allows_deleting = 1 << 5,
};
constexpr ItemCapabilities operator|(ItemCapabilities a, ItemCapabilities b) {
  return static_cast<ItemCapabilities>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr uint32_t raw(ItemCapabilities c) { return static_cast<uint32_t>(c); }

// Which properties of an item a change touches.
enum class ItemFields : uint32_t {
  none = 0,
  contents = 1 << 0,
  filename = 1 << 1,
  parent_item_identifier = 1 << 2,
  last_used_date = 1 << 3,
  tag_data = 1 << 4,
  favorite_rank = 1 << 5,
  creation_date = 1 << 6,
  content_modification_date = 1 << 7,
  file_system_flags = 1 << 8,
  extended_attributes = 1 << 9,
  type_and_creator = 1 << 10,
};
constexpr ItemFields operator|(ItemFields a, ItemFields b) {
  return static_cast<ItemFields>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has(ItemFields set, ItemFields f) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(f)) != 0;
}

struct ItemVersion {
  std::vector<uint8_t> content_version;
  std::vector<uint8_t> metadata_version;
  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// A point in time as seconds since 1970-01-01T00:00:00Z.
struct Date {
  double seconds_since_1970 = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// An item as the system sees it. Items are immutable and shared between threads.
class Item {
 public:
  virtual ~Item() = default;
  virtual ItemIdentifier item_identifier() const = 0;
  virtual ItemIdentifier parent_item_identifier() const = 0;
  virtual std::string filename() const = 0;
  virtual ItemCapabilities capabilities() const = 0;
  // Absent when the provider gives no type; the host then guesses from the name.
  virtual std::optional<ContentType> content_type() const { return std::nullopt; }
  virtual std::optional<int64_t> document_size() const { return std::nullopt; }
  virtual std::optional<Date> content_modification_date() const { return std::nullopt; }
  virtual ItemVersion item_version() const = 0;
};

using ItemPtr = std::shared_ptr<const Item>;

// A plain item value: what the host passes as a template when it asks the
// provider to create something.
class ItemTemplate final : public Item {
 public:
  ItemIdentifier identifier;
  ItemIdentifier parent;
  std::string name;
  std::optional<ContentType> type;
  std::optional<int64_t> size;
  std::optional<Date> modified;

  ItemIdentifier item_identifier() const override { return identifier; }
  ItemIdentifier parent_item_identifier() const override { return parent; }
  std::string filename() const override { return name; }
  ItemCapabilities capabilities() const override { return ItemCapabilities::none; }
  std::optional<ContentType> content_type() const override { return type; }
  std::optional<int64_t> document_size() const override { return size; }
  std::optional<Date> content_modification_date() const override { return modified; }
  ItemVersion item_version() const override { return {}; }
};

}  // namespace fileprovider
