#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "secrets/secret_store.h"

// One suite for every implementation of the store: the fake must behave as the
// real keyring does, or unit tests built on it prove nothing.
using StoreFactory = std::function<std::shared_ptr<secrets::SecretStore>()>;

class SecretStoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    store = GetParam()();
    // Start from nothing: earlier runs may have left items behind.
    for (const char* account : {"auth_token", "other"}) store->remove({std::nullopt, account, std::nullopt});
  }
  std::shared_ptr<secrets::SecretStore> store;
};
