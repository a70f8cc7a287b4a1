/*
 * States the behaviour a store must show, as tests that run against whatever store the fixture's
 * factory makes. They reach it only through the SecretStore interface, and the fixture first
 * clears the accounts used here. Between them they cover exact matching on writes, wildcard
 * matching on queries, byte-for-byte data and the status of an empty removal.
 */
#include "conformance.h"

namespace {

using secrets::Attributes;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const Attributes kShared{std::nullopt, "auth_token", "K3R8W2Q7L5.group.io.korvantis"};
// Stored, this is a separate item from kShared; used as a query, it matches both.
const Attributes kUngrouped{std::nullopt, "auth_token", std::nullopt};

}  // namespace

TEST_P(SecretStoreConformance, StoreReplacesOnlyTheExactItem) {
  ASSERT_EQ(store->store(kShared, bytes("first")), secrets::success);
  ASSERT_EQ(store->store(kShared, bytes("second")), secrets::success);
  ASSERT_EQ(store->store(kUngrouped, bytes("loose")), secrets::success);

  auto grouped = store->find(kShared);
  ASSERT_EQ(grouped.status, secrets::success);
  EXPECT_EQ(grouped.data, bytes("second"));
  EXPECT_EQ(store->add(kShared, bytes("again")), secrets::duplicate_item);

  // Removing the grouped item leaves the one without a group, which a query
  // without a group still finds.
  EXPECT_EQ(store->remove(kShared), secrets::success);
  EXPECT_EQ(store->find(kShared).status, secrets::item_not_found);
  auto any = store->find(kUngrouped);
  ASSERT_EQ(any.status, secrets::success);
  EXPECT_EQ(any.data, bytes("loose"));
}

TEST_P(SecretStoreConformance, QueriesMatchOnGivenAttributesOnly) {
  const Attributes with_service{"io.korvantis", "auth_token", "group.io.korvantis"};
  ASSERT_EQ(store->add(with_service, bytes("svc")), secrets::success);
  // Groups compare as whole strings, so the shorter "group.io.korvantis" does not satisfy
  // kShared's prefixed one.
  EXPECT_EQ(store->find(kShared).status, secrets::item_not_found);  // other group
  EXPECT_EQ(store->find(kUngrouped).data, bytes("svc"));
  EXPECT_EQ(store->find({std::nullopt, "other", std::nullopt}).status, secrets::item_not_found);
  EXPECT_EQ(store->find({"elsewhere", "auth_token", std::nullopt}).status, secrets::item_not_found);
}

TEST_P(SecretStoreConformance, BinaryAndEmptyDataSurvive) {
  // The zero byte would cut the value short if it were handled as a C string, and 0xff is not
  // valid UTF-8.
  const std::vector<uint8_t> binary{0xff, 0x00, 0xfe, 0x80};
  ASSERT_EQ(store->store(kShared, binary), secrets::success);
  EXPECT_EQ(store->find(kShared).data, binary);
  ASSERT_EQ(store->store(kShared, {}), secrets::success);
  auto empty = store->find(kShared);
  EXPECT_EQ(empty.status, secrets::success);
  // Empty data must come back as a present, empty vector, not as nullopt.
  EXPECT_EQ(empty.data, std::vector<uint8_t>{});
}

TEST_P(SecretStoreConformance, RemovingNothingIsNotFound) {
  EXPECT_EQ(store->remove(kShared), secrets::item_not_found);
}
