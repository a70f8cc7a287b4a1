#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fileprovider {

// Identifies an item for the system. Special containers have fixed texts that
// never collide with the decimal ids that providers usually give their items.
class ItemIdentifier {
 public:
  ItemIdentifier() = default;
  explicit ItemIdentifier(std::string text) : text_(std::move(text)) {}

  static const ItemIdentifier& root_container();
  static const ItemIdentifier& working_set();
  static const ItemIdentifier& trash_container();

  const std::string& text() const { return text_; }
  bool is_root() const { return *this == root_container(); }

  friend bool operator==(const ItemIdentifier&, const ItemIdentifier&) = default;
  friend auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;

 private:
  std::string text_;
};

// The whole text as a signed 64-bit decimal: an optional sign and digits only,
// no spaces, within range. Anything else (special containers included) is not one.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

}  // namespace fileprovider
