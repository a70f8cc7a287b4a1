#pragma once

#include <mutex>

#include "secrets/secret_store.h"

namespace secrets {

// Items live in the Secret Service under the schema "io.korvantis.SharedCredential"
// with the string attributes service, account and access_group. Only items of
// that schema ever match, so a query without an access group cannot read another
// program's secrets.
class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore();
  Status add(const Attributes& item, const std::vector<uint8_t>& data) override;
  Status store(const Attributes& item, const std::vector<uint8_t>& data) override;
  FindResult find(const Attributes& query) override;
  Status remove(const Attributes& query) override;

 private:
  Status create(const Attributes& item, const std::vector<uint8_t>& data, bool replace_exact);
  std::mutex mutex_;
};

}  // namespace secrets
