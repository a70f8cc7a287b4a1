/*
 * Pins down how a request is signed, by calling the signing functions directly without a service
 * or transport. Method, path, timestamp, nonce and body text go into a canonical form and from
 * there into the signature. Fixed inputs with known signatures guard the whole chain, while
 * separate tables cover the rules for body text and path, so a failure there points to the step
 * that changed. Nonces, UUIDs and timestamps are fresh each time and are checked for their form
 * only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "network_service.h"
#include "platform_base/request_signer.h"

using namespace korvantis;

namespace {
// Returns an optional so that table entries can mix bodies with std::nullopt, which stands for no
// body at all.
std::optional<std::vector<uint8_t>> body(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
}  // namespace

TEST(Signing, KnownAnswers) {
  // Expected values computed with an independent HMAC implementation.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::vector<uint8_t>> body;
    const char* signature;
  };
  // Timestamp and nonce are fixed in the call below, which makes the signatures repeatable. One
  // case has no body, the other signs its JSON text byte for byte.
  const Case cases[] = {
      {"GET", "/api/client/v1/drive/entries", std::nullopt,
       "3bdfd74f899d4fc03216b20d67326b5403c24d06a49651c15c855612d7f501df"},
      {"POST", "/api/client/v1/drive/folders", body(R"({"name":"A","parent_id":7})"),
       "86194a186a3d246bb609b8225d693709b3ba5aae198055217d592e9bc6b1d6a8"},
  };
  for (const auto& c : cases) {
    auto parts = signing::sign("test-signing-key-0123456789abcd", c.method, c.path, "1717158896789",
                               "0123456789abcdef0123456789abcdef", c.body);
    EXPECT_EQ(parts.signature, c.signature) << c.method;
  }
}

TEST(Signing, GoldenVectorsOfTheExtensionClient) {
  std::ifstream in(KORVANTIS_SIGNING_VECTORS);
  // The vectors are shared and may be absent, in which case the test is skipped rather than
  // failed.
  if (!in) GTEST_SKIP() << "no shared signing vectors at " << KORVANTIS_SIGNING_VECTORS;
  auto doc = nlohmann::json::parse(in);
  const std::string key = doc.at("key");
  int checked = 0;
  for (const auto& v : doc.at("vectors")) {
    if (v.value("client", "") != "extension") continue;
    auto url = parse_url(v.at("url").get<std::string>());
    ASSERT_TRUE(url) << v.at("name");
    std::optional<std::vector<uint8_t>> b;
    // A body that is missing or not a string, such as null, stays nullopt.
    if (v.contains("body") && v.at("body").is_string()) b = body(v.at("body").get<std::string>());
    // The timestamp may be a string or an integer in the file; an integer is signed as its decimal
    // text.
    auto parts = signing::sign(key, v.at("method").get<std::string>(), url->decoded_path,
                               v.at("timestamp").is_string() ? v.at("timestamp").get<std::string>()
                                                             : std::to_string(v.at("timestamp").get<int64_t>()),
                               v.at("nonce").get<std::string>(), b);
    // Compared from the earliest step to the last, so the first mismatch shows where the signing
    // went astray.
    EXPECT_EQ(parts.path, v.at("path")) << v.at("name");
    EXPECT_EQ(parts.canonical, v.at("canonical")) << v.at("name");
    EXPECT_EQ(parts.signature, v.at("signature")) << v.at("name");
    ++checked;
  }
  // Without this, a file holding vectors of other clients only would pass with nothing checked.
  EXPECT_GT(checked, 0) << "the vectors file holds no vector of the extension client";
}

TEST(Signing, BodyTextRules) {
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::vector<uint8_t>> body;
    std::string expected;
  };
  // Only the exact two bytes "{}" or "[]" count as empty; a space around or inside keeps the text
  // as it is. Bytes that are not valid UTF-8 give an empty text, including the overlong C0 AF. GET
  // and HEAD drop their body, whatever it holds.
  const Case cases[] = {
      {"no body", "POST", std::nullopt, ""},
      {"empty object", "POST", body("{}"), ""},
      {"empty array", "DELETE", body("[]"), ""},
      {"spaced empty object", "POST", body(" {} "), " {} "},
      {"object with space inside", "POST", body("{ }"), "{ }"},
      {"invalid UTF-8", "POST", std::vector<uint8_t>{'{', 0xff, '}'}, ""},
      {"overlong UTF-8", "POST", std::vector<uint8_t>{0xc0, 0xaf}, ""},
      {"GET with body", "GET", body(R"({"a":1})"), ""},
      {"HEAD with body", "HEAD", body(R"({"a":1})"), ""},
      {"UTF-8 text", "PUT", body("{\"name\":\"caf\xc3\xa9\"}"), "{\"name\":\"caf\xc3\xa9\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(signing::body_text(c.method, c.body), c.expected) << c.name;
}

TEST(Signing, PathAndMethodForms) {
  struct Case {
    const char* url;
    const char* path;
  };
  // The signed path leaves out the query, has its percent escapes decoded and loses a trailing
  // slash, but a URL without a path signs "/".
  const Case cases[] = {
      {"http://h/api/client/v1/drive/entries?page=1&folder=42", "/api/client/v1/drive/entries"},
      {"http://h/api/client/v1/drive/entries/", "/api/client/v1/drive/entries"},
      {"http://h/api/client/v1/a%20b", "/api/client/v1/a b"},
      {"http://h", "/"},
      {"http://h/api/client/v1/drive/entries/5/preview?thumbnail=true", "/api/client/v1/drive/entries/5/preview"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(signing::signed_path(url->decoded_path), c.path) << c.url;
  }
  EXPECT_EQ(signing::sign("k", "post", "/x", "1", "n", std::nullopt).method, "POST");
}

TEST(Signing, FreshValuesHaveTheirForms) {
  auto a = signing::new_nonce(), b = signing::new_nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(korvantis::testing::is_hex(a, false)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(korvantis::testing::is_upper_uuid(signing::new_uuid_upper()));
  const auto ms = signing::current_timestamp_ms();
  // Milliseconds since 1970 have had 13 digits since 2001, so a shorter text would suggest
  // seconds.
  EXPECT_GE(ms.size(), 13u);
  EXPECT_NE(ms[0], '0');
  EXPECT_TRUE(std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; })) << ms;
}
