// Serving the app scheme: policy header, nonce, content types, hosts, and the
// bridge route's bodies and answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <shell/scheme.h>

namespace {

using ::testing::Contains;
using ::testing::Pair;

std::string header(const shell::SchemeAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

struct FakeSource {
  std::vector<std::string> looked_up;
  // The lookup captures `this` to record paths, so the FakeSource must outlive the AssetSource and
  // stay where it is.
  shell::AssetSource source() {
    shell::AssetSource s;
    s.lookup = [this](std::string_view path) -> std::optional<shell::Asset> {
      looked_up.emplace_back(path);
      if (path.ends_with(".js")) return shell::Asset{"export {}", "text/javascript; charset=utf-8"};
      if (path.ends_with(".png")) return shell::Asset{"\x89PNG", "image/png"};
      // Any path without a known ending gets the HTML page, which is why "/drive/unknown" is
      // answered as a page too.
      return shell::Asset{"<style nonce=\"@N@\">", "text/html; charset=utf-8"};
    };
    s.apply_nonce = [](std::string_view html, std::string_view nonce) {
      std::string out(html);
      // The placeholder must be present: with find() returning npos, replace() would throw. The
      // HTML handed out by the lookup contains it once.
      out.replace(out.find("@N@"), 3, nonce);
      return out;
    };
    s.policy = [](std::string_view nonce) { return "style-src 'nonce-" + std::string(nonce) + "'"; };
    return s;
  }
};

TEST(ShellScheme, HtmlAnswersCarryAFreshNonceInBothPolicyAndPage) {
  FakeSource fake;
  const shell::AssetSource source = fake.source();
  const shell::SchemeAnswer a = shell::serve_request(source, "korvantis://localhost/index.html?window=tray#x");
  // A second page request, made only to show that its policy, and so its nonce, differs from the
  // first.
  const shell::SchemeAnswer b = shell::serve_request(source, "korvantis://localhost/drive/unknown");

  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(header(a, "Content-Type"), a.content_type);
  const std::string policy = header(a, "Content-Security-Policy");
  ASSERT_EQ(policy.rfind("style-src 'nonce-", 0), 0u);
  // The prefix is 17 characters long; taking size - 18 characters after it also drops the closing
  // quote.
  const std::string nonce = policy.substr(17, policy.size() - 18);
  EXPECT_GE(nonce.size(), 22u);
  EXPECT_EQ(a.body, "<style nonce=\"" + nonce + "\">");
  EXPECT_NE(header(b, "Content-Security-Policy"), policy);
  // The query and fragment stay with the page; the lookup sees the path only.
  EXPECT_EQ(fake.looked_up, (std::vector<std::string>{"/index.html", "/drive/unknown"}));
}

TEST(ShellScheme, ScriptsCarryThePolicyAndTheirTypeTwice) {
  FakeSource fake;
  const shell::AssetSource source = fake.source();
  const shell::SchemeAnswer js = shell::serve_request(source, "korvantis://localhost/assets/worker.js");
  const shell::SchemeAnswer png = shell::serve_request(source, "korvantis://localhost/logo.png");

  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
  EXPECT_THAT(js.headers, Contains(Pair("Content-Type", "text/javascript; charset=utf-8")));
  // A script carries the policy without a generated nonce, while the image below gets no policy
  // header at all.
  EXPECT_EQ(header(js, "Content-Security-Policy"), "style-src 'nonce-'");
  EXPECT_EQ(js.body, "export {}");
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(header(png, "Content-Security-Policy"), "<none>");
}

TEST(ShellScheme, OnlyOurHostIsServed) {
  FakeSource fake;
  const shell::AssetSource source = fake.source();
  // The second address begins with our host name, so a mere prefix comparison would let it
  // through.
  for (const char* uri : {"korvantis://evil.example/index.html", "korvantis://localhost.evil/index.html"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(shell::serve_request(source, uri).status, 404);
  }
  // Refusal must come before the lookup, not after it.
  EXPECT_TRUE(fake.looked_up.empty());
  EXPECT_EQ(shell::serve_request(source, "korvantis://localhost").status, 200);
  // An address without a path is looked up as "/".
  EXPECT_EQ(fake.looked_up.back(), "/");
}

TEST(ShellScheme, AppUrlsAreOursExactly) {
  EXPECT_EQ(shell::app_url("index.html?window=tray"), "korvantis://localhost/index.html?window=tray");
  EXPECT_TRUE(shell::is_app_url("korvantis://localhost/index.html"));
  // The last entry lacks the slash after the host. serve_request answers that form, but is_app_url
  // does not accept it.
  for (const char* other : {"korvantis://localhost.evil/", "https://localhost/", "about:blank", "korvantis://localhost"}) {
    EXPECT_FALSE(shell::is_app_url(other)) << other;
  }
}

// Builds a route body: the message length as four bytes, highest first, then the JSON message,
// then the raw bytes. A message of 300 characters (0x012C) starts with 00 00 01 2C. Each cast
// keeps only the low eight bits of its shifted value.
std::string framed(const std::string& message, const std::string& bytes = "") {
  const auto n = static_cast<std::uint32_t>(message.size());
  std::string body{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return body + message + bytes;
}

TEST(ShellBridgeRoute, TheBodyTakesTheMarkedArgumentAsBinary) {
  // The length is given because the text starts with a zero byte, at which the plain constructor
  // would stop. The seven bytes are 0, 1, 255, a space and "raw".
  const std::string bytes("\0\x01\xff raw", 7);
  std::string error;
  auto message = shell::bridge_route_message(
      framed(R"({"plugin":"fs","op":"write","args":{"rid":3,"data":{"$body":true}}})", bytes), error);
  ASSERT_TRUE(message) << error;
  const auto& data = (*message)["args"]["data"];
  // The marker object is replaced by a binary value, not a string, so bytes that are not valid
  // text survive; its neighbour "rid" stays as sent.
  ASSERT_TRUE(data.is_binary());
  EXPECT_EQ(std::string(data.get_binary().begin(), data.get_binary().end()), bytes);
  EXPECT_EQ((*message)["args"]["rid"], 3);

  // No bytes and no marker: an ordinary message.
  message = shell::bridge_route_message(
      framed(R"({"cmd":"read_file_chunk","args":{"path":"/a","offset":0,"size":4}})"), error);
  ASSERT_TRUE(message) << error;
  EXPECT_EQ((*message)["cmd"], "read_file_chunk");
}

TEST(ShellBridgeRoute, MalformedBodiesAreRefused) {
  struct Case {
    std::string body;
    const char* why;
  };
  const std::string two_markers = R"({"cmd":"x","args":{"a":{"$body":true},"b":{"$body":true}}})";
  // The third row announces 0x40 = 64 message bytes with only two following. The "stray" row has
  // bytes but no marker to take them, and the last has two markers for one run of bytes.
  const Case cases[] = {
      {"", "too short"},
      {std::string("\0\0\0", 3), "too short"},
      {std::string("\0\0\0\x40{}", 6), "longer than the body"},
      {framed("not json"), "expected {cmd, args}"},
      {framed("[1,2]"), "expected {cmd, args}"},
      {framed(R"({"cmd":"x","args":{}})", "stray"), "no argument takes the body"},
      {framed(two_markers, "b"), "more than one argument"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(shell::bridge_route_message(c.body, error)) << c.why;
    // `why` serves both as the label of a failure and as text the reported error must contain.
    EXPECT_THAT(error, ::testing::HasSubstr(c.why));
  }
}

TEST(ShellBridgeRoute, ByteAnswersGoRawAndOthersAsJson) {
  // The "$bytes" member is base64 and leaves decoded: four characters become the three bytes 0, 1
  // and 255.
  auto bytes = shell::bridge_route_answer(nlohmann::json{{"$bytes", "AAH/"}});
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\0\x01\xff", 3));

  auto value = shell::bridge_route_answer(nlohmann::json{{"size", 4}, {"name", "ö"}});
  EXPECT_EQ(value.content_type, "application/json");
  // Compared after parsing, so key order and the way "ö" is escaped do not matter.
  EXPECT_EQ(nlohmann::json::parse(value.body), (nlohmann::json{{"size", 4}, {"name", "ö"}}));

  auto refused = shell::bridge_route_refusal("Command x not allowed by ACL");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, "Command x not allowed by ACL");
  // Text that is not base64 turns the answer into a refusal, not an empty success.
  EXPECT_EQ(shell::bridge_route_answer(nlohmann::json{{"$bytes", "@@"}}).status, 422);

  // A binary value (a range read for the route) leaves as it is, unencoded.
  auto binary = shell::bridge_route_answer(nlohmann::json::binary({0, 1, 255}));
  EXPECT_EQ(binary.content_type, "application/octet-stream");
  EXPECT_TRUE(binary.body.empty());
  // Binary values travel in `bytes` and leave `body` empty, whereas decoded "$bytes" text arrives
  // in `body`; a sender has to handle both.
  EXPECT_EQ(binary.bytes, (std::vector<std::uint8_t>{0, 1, 255}));
}

TEST(ShellBridgeRoute, OnlyTheAppsOwnOriginOrNoneGetsThrough) {
  // A null pointer means that no origin was given, which is allowed; the empty string in the list
  // below is a given origin and is refused.
  EXPECT_TRUE(shell::bridge_route_origin_allowed(nullptr));
  EXPECT_TRUE(shell::bridge_route_origin_allowed("korvantis://localhost"));
  for (const char* other : {"null", "http://127.0.0.1:8787", "korvantis://localhost.evil", "korvantis://other",
                            "KORVANTIS://LOCALHOST", ""}) {
    EXPECT_FALSE(shell::bridge_route_origin_allowed(other)) << other;
  }
}

}  // namespace
