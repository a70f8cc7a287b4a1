/*
 * Keeps secrets in a vector and answers as a keyring would, with one mutex taken by each member
 * function. add and store compare whole attribute sets, while find and remove go through matches,
 * where an absent service or access group is a wildcard. A status set by fail_with ends these four
 * operations after the call is counted but before items_ is touched.
 */
#include "secrets/fake_secret_store.h"

#include <algorithm>

namespace secrets {

// Not symmetric: a query with just account "a" matches an item with account "a" and group "g", but
// swapped around they do not match.
bool matches(const Attributes& query, const Attributes& item) {
  if (query.account != item.account) return false;
  if (query.service && query.service != item.service) return false;
  if (query.access_group && query.access_group != item.access_group) return false;
  return true;
}

Status FakeSecretStore::add(const Attributes& item, const std::vector<uint8_t>& data) {
  std::lock_guard lock(mutex_);
  ++write_calls_;
  if (failure_) return *failure_;
  for (auto& e : items_) {
    if (e.attributes == item) return duplicate_item;
  }
  items_.push_back({item, data});
  return success;
}

Status FakeSecretStore::store(const Attributes& item, const std::vector<uint8_t>& data) {
  std::lock_guard lock(mutex_);
  ++write_calls_;
  if (failure_) return *failure_;
  for (auto& e : items_) {
    if (e.attributes == item) {
      e.data = data;
      return success;
    }
  }
  items_.push_back({item, data});
  return success;
}

FindResult FakeSecretStore::find(const Attributes& query) {
  std::lock_guard lock(mutex_);
  ++find_calls_;
  if (failure_) return {*failure_, std::nullopt};
  for (auto& e : items_) {
    if (matches(query, e.attributes)) return {success, e.data};
  }
  return {item_not_found, std::nullopt};
}

Status FakeSecretStore::remove(const Attributes& query) {
  std::lock_guard lock(mutex_);
  ++write_calls_;
  if (failure_) return *failure_;
  auto before = items_.size();
  // Several items may go at once, so the size before and after tells whether anything matched.
  std::erase_if(items_, [&](const Entry& e) { return matches(query, e.attributes); });
  return items_.size() == before ? item_not_found : success;
}

void FakeSecretStore::fail_with(std::optional<Status> status) {
  std::lock_guard lock(mutex_);
  failure_ = status;
}

size_t FakeSecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

int FakeSecretStore::find_calls() const {
  std::lock_guard lock(mutex_);
  return find_calls_;
}

int FakeSecretStore::write_calls() const {
  std::lock_guard lock(mutex_);
  return write_calls_;
}

}  // namespace secrets
