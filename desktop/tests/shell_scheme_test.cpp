// Serving the app scheme: policy header, nonce, content types, hosts.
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
  shell::AssetSource source() {
    shell::AssetSource s;
    s.lookup = [this](std::string_view path) -> std::optional<shell::Asset> {
      looked_up.emplace_back(path);
      if (path.ends_with(".js")) return shell::Asset{"export {}", "text/javascript; charset=utf-8"};
      if (path.ends_with(".png")) return shell::Asset{"\x89PNG", "image/png"};
      return shell::Asset{"<style nonce=\"@N@\">", "text/html; charset=utf-8"};
    };
    s.apply_nonce = [](std::string_view html, std::string_view nonce) {
      std::string out(html);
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
  const shell::SchemeAnswer b = shell::serve_request(source, "korvantis://localhost/drive/unknown");

  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(header(a, "Content-Type"), a.content_type);
  const std::string policy = header(a, "Content-Security-Policy");
  ASSERT_EQ(policy.rfind("style-src 'nonce-", 0), 0u);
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
  EXPECT_EQ(header(js, "Content-Security-Policy"), "style-src 'nonce-'");
  EXPECT_EQ(js.body, "export {}");
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(header(png, "Content-Security-Policy"), "<none>");
}

TEST(ShellScheme, OnlyOurHostIsServed) {
  FakeSource fake;
  const shell::AssetSource source = fake.source();
  for (const char* uri : {"korvantis://evil.example/index.html", "korvantis://localhost.evil/index.html"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(shell::serve_request(source, uri).status, 404);
  }
  EXPECT_TRUE(fake.looked_up.empty());
  EXPECT_EQ(shell::serve_request(source, "korvantis://localhost").status, 200);
  EXPECT_EQ(fake.looked_up.back(), "/");
}

TEST(ShellScheme, AppUrlsAreOursExactly) {
  EXPECT_EQ(shell::app_url("index.html?window=tray"), "korvantis://localhost/index.html?window=tray");
  EXPECT_TRUE(shell::is_app_url("korvantis://localhost/index.html"));
  for (const char* other : {"korvantis://localhost.evil/", "https://localhost/", "about:blank", "korvantis://localhost"}) {
    EXPECT_FALSE(shell::is_app_url(other)) << other;
  }
}

}  // namespace
