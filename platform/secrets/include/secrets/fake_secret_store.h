#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "secrets/secret_store.h"

namespace secrets {

// An in-memory store for tests, with a way to make the next calls fail.
class FakeSecretStore final : public SecretStore {
 public:
  Status add(const Attributes& item, const std::vector<uint8_t>& data) override;
  Status store(const Attributes& item, const std::vector<uint8_t>& data) override;
  FindResult find(const Attributes& query) override;
  Status remove(const Attributes& query) override;

  // Every call answers this status until cleared (nullopt).
  void fail_with(std::optional<Status> status);
  size_t size() const;
  int find_calls() const;
  // Calls that change the store: add, store and remove.
  int write_calls() const;

 private:
  struct Entry {
    Attributes attributes;
    std::vector<uint8_t> data;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> items_;
  std::optional<Status> failure_;
  int find_calls_ = 0;
  int write_calls_ = 0;
};

bool matches(const Attributes& query, const Attributes& item);

}  // namespace secrets
