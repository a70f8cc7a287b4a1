#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace secrets {

// Status numbers follow the keychain's conventions so callers can report a
// familiar code: 0 is success, negatives are failures.
using Status = int32_t;
inline constexpr Status success = 0;
inline constexpr Status param_error = -50;
inline constexpr Status user_canceled = -128;
inline constexpr Status not_available = -25291;       // no secret service reachable
inline constexpr Status duplicate_item = -25299;
inline constexpr Status item_not_found = -25300;
inline constexpr Status interaction_not_allowed = -25308;  // store locked
inline constexpr Status internal_error = -26276;

// Attributes of a generic-password item. In a query an absent attribute matches
// any value (and items without that attribute); when storing, an absent
// attribute is not set on the item.
struct Attributes {
  std::optional<std::string> service;
  std::string account;
  std::optional<std::string> access_group;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

struct FindResult {
  Status status = item_not_found;
  std::optional<std::vector<uint8_t>> data;  // set when status is success
};

// A keychain-like store of small secrets. Values are never logged by any
// implementation.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Adds an item; an item with exactly the same attributes is a duplicate.
  virtual Status add(const Attributes& item, const std::vector<uint8_t>& data) = 0;
  // Replaces the data of the item with exactly these attributes, adding it when missing.
  virtual Status store(const Attributes& item, const std::vector<uint8_t>& data) = 0;
  // The data of one matching item (the first found when several match).
  virtual FindResult find(const Attributes& query) = 0;
  // Deletes every matching item; item_not_found when none matched.
  virtual Status remove(const Attributes& query) = 0;
};

// The store of this desktop session (the Secret Service over D-Bus).
std::shared_ptr<SecretStore> default_store();

}  // namespace secrets
