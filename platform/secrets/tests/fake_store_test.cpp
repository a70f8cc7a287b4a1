/*
 * Runs the shared conformance suite on a new FakeSecretStore for each test, and checks that an
 * injected status reaches callers.
 */
#include "conformance.h"
#include "secrets/fake_secret_store.h"

INSTANTIATE_TEST_SUITE_P(Fake, SecretStoreConformance,
                         ::testing::Values(StoreFactory([] { return std::make_shared<secrets::FakeSecretStore>(); })));

TEST(FakeSecretStore, InjectedFailureAnswersEveryCall) {
  secrets::FakeSecretStore store;
  store.fail_with(secrets::interaction_not_allowed);
  EXPECT_EQ(store.store({std::nullopt, "auth_token", std::nullopt}, {1}), secrets::interaction_not_allowed);
  EXPECT_EQ(store.find({std::nullopt, "auth_token", std::nullopt}).status, secrets::interaction_not_allowed);
  store.fail_with(std::nullopt);
  // Zero shows that the failed store call added nothing.
  EXPECT_EQ(store.size(), 0u);
}
