#include "fileprovider/identifier.h"

#include <charconv>

namespace fileprovider {

const ItemIdentifier& ItemIdentifier::root_container() {
  static const ItemIdentifier id("NSFileProviderRootContainerItemIdentifier");
  return id;
}
const ItemIdentifier& ItemIdentifier::working_set() {
  static const ItemIdentifier id("NSFileProviderWorkingSetContainerItemIdentifier");
  return id;
}
const ItemIdentifier& ItemIdentifier::trash_container() {
  static const ItemIdentifier id("NSFileProviderTrashContainerItemIdentifier");
  return id;
}

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes "-" but not "+"; a lone sign or a sign followed by another
  // sign is not a number.
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so INT64_MIN stays in range.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace fileprovider
