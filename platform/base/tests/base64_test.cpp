/*
 * Checks encoding and decoding against known texts, random round trips and malformed input.
 */
#include "platform_base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64, KnownTextsBothWays) {
  // RFC 4648's vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(platform_base::base64_encode(plain), encoded);
    EXPECT_EQ(platform_base::base64_decode(encoded), std::optional<std::string>(plain)) << encoded;
  }
  // These bits split into 0, 15, 63 and 62, which covers the last two characters of the alphabet.
  // The explicit length keeps the leading zero byte.
  EXPECT_EQ(platform_base::base64_encode(std::string("\0\xff\xfe", 3)), "AP/+");
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
  // The fixed seed makes a failure repeatable. Lengths 0 to 299 meet each remainder modulo 3 a
  // hundred times.
  std::mt19937 random(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    EXPECT_EQ(platform_base::base64_decode(platform_base::base64_encode(bytes)), std::optional<std::string>(bytes)) << n;
  }
}

TEST(Base64, LineBreaksAreSkippedAndMalformedTextRefused) {
  EXPECT_EQ(platform_base::base64_decode("Zm9v\r\nYmFy\n"), std::optional<std::string>("foobar"));
  EXPECT_EQ(platform_base::base64_decode(" Zm8 = "), std::optional<std::string>("fo"));
  // Covers missing or surplus padding, data after padding, spare bits that are set, and foreign
  // characters such as '-' and '_'.
  for (const char* bad : {"Zm9", "Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zh==", "Zm9=", "====", "Zm-v", "Zm_v"}) {
    EXPECT_EQ(platform_base::base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
