// The capture's text rules: trimming, the cookie domain check, the URL check
// and the title message.
#include <gtest/gtest.h>

#include <string>

#include "korvantis/web_import_auth/capture.h"

namespace korvantis::web_import_auth {
namespace {

// Checks two functions against one table: is_blank has to be true for exactly those inputs that
// trim reduces to an empty string.
TEST(WebImportAuthText, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split after a hex escape because an escape takes in every hex digit that
  // follows: "\xA0abc" would be read as one oversized escape, since a, b and c are hex digits.
  // Keep the split when adding rows.
  const Case cases[] = {
      {"  123  ", "123"},
      {"\t\r\n x \n", "x"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},   // no-break space, ideographic space
      {"\xE2\x80\x83" "a b" "\xE2\x80\xA8", "a b"},  // em space, line separator
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},   // letters with accents stay
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},     // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},               // malformed bytes stop the trim
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(is_blank(c.in), c.out.empty()) << "input: " << c.in;
  }
}

TEST(WebImportAuthText, CookieDomainBelongsToTheSiteOrItsSubdomains) {
  struct Case {
    const char* domain;
    bool matches;
  };
  const Case cases[] = {
      {"example.com", true},       {".example.com", true},      {"..example.com", true},
      {"www.example.com", true},   {".www.example.com", true},  {"i.example.com", true},
      {"", true},                  {".", true},                 {"WWW.Example.COM", true},
      {"notexample.com", false},   {"example.com.evil", false}, {"other.org", false},
      {"example.co", false},       {"xexample.com", false},     {"com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cookie_domain_matches(c.domain, "example.com"), c.matches) << "domain: '" << c.domain << "'";
  }
}

TEST(WebImportAuthText, JarKeepsNonBlankValuesUntrimmedAndTheLastOfAName) {
  CookieJar jar;
  put_cookie(jar, {"sessionid", "   ", "example.com"});
  put_cookie(jar, {"csrftoken", "", "example.com"});
  // Blank values create no entry at all, so an empty jar means that no usable cookie has been
  // seen.
  EXPECT_TRUE(jar.empty());
  put_cookie(jar, {"sessionid", " abc ", "example.com"});
  // Blankness is judged on the trimmed text, but the value is stored with its spaces, exactly as
  // it was received.
  EXPECT_EQ(jar.at("sessionid"), " abc ");
  // The jar is keyed by name alone: the same name from another domain replaces the earlier value
  // instead of standing beside it.
  put_cookie(jar, {"sessionid", "def", "www.example.com"});
  put_cookie(jar, {"sessionid", "\t", "www.example.com"});  // blank: leaves the earlier value
  EXPECT_EQ(jar.at("sessionid"), "def");
}

TEST(WebImportAuthText, UrlCheckAcceptsAbsoluteUrlsAndDescribesTheRest) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: valid
  };
  // Without a scheme the text counts as relative, and "1http" is no scheme because one must start
  // with a letter. Port 99999 is above the limit of 65535, and "8o" ends in a letter, not a zero.
  // "about:blank" passes although it has no host, so the host rule does not cover every scheme.
  const Case cases[] = {
      {"https://www.example.com/accounts/login/", nullptr},
      {"http://127.0.0.1:8080/accounts/login/?next=%2F", nullptr},
      {"http://[::1]:9/", nullptr},
      {"https://user@www.example.com/", nullptr},
      {"about:blank", nullptr},
      {"", "relative URL without a base"},
      {"/accounts/login/", "relative URL without a base"},
      {"www.example.com/accounts/login/", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https:///www.example.com/", nullptr},  // extra slashes are read past, as browsers do
      {"https://:443/", "empty host"},
      {"https://example.com:99999/", "invalid port number"},
      {"https://example.com:8o/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://exa mple.com/", "invalid character in URL"},
      {"https://example.com/\n", "invalid character in URL"},
      {"https://exa%mple.com/", "invalid domain character"},
  };
  for (const Case& c : cases) {
    auto error = url_error(c.url);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.url << ": " << error.value_or("");
    } else {
      EXPECT_EQ(error.value_or("(valid)"), c.error) << c.url;
    }
  }
}

TEST(WebImportAuthText, TitleMessageFillsOnlyNonBlankTextMembers) {
  struct Case {
    std::string title;
    bool accepted;
    std::optional<std::string> username, avatar, user_id;
  };
  const std::optional<std::string> none;
  // A title is accepted when it starts with the exact, case-sensitive prefix and the rest parses
  // as JSON. So "[1,2]" is accepted but fills nothing, while a cut-off object or an empty rest is
  // refused. The number 12345 is not text, so the earlier user id stays. A space just inside the
  // raw string's parenthesis is part of the title.
  const Case cases[] = {
      {R"(QX_AUTH:{"username":" alice ","avatar_url":" https://cdn/a.jpg ","user_id":" 42 "})", true, "alice",
       "https://cdn/a.jpg", "42"},
      {R"(QX_AUTH:{"username":"alice","avatar_url":"","user_id":null})", true, "alice", none, "from-cookie"},
      {R"(QX_AUTH:{"username":"alice","avatar_url":null,"user_id":12345})", true, "alice", none, "from-cookie"},
      {R"(QX_AUTH:{"username":"   ","avatar_url":"   ","user_id":"  "})", true, none, none, "from-cookie"},
      {R"(QX_AUTH:[1,2])", true, none, none, "from-cookie"},
      {R"(QX_AUTH:{"username":)", false, none, none, "from-cookie"},
      {R"(QX_AUTH:)", false, none, none, "from-cookie"},
      {R"(qx_auth:{"username":"alice"})", false, none, none, "from-cookie"},
      {R"( QX_AUTH:{"username":"alice"})", false, none, none, "from-cookie"},
      {"Sign in to Instagram — Korvantis", false, none, none, "from-cookie"},
  };
  for (const Case& c : cases) {
    AccountDetails details;
    // Seeded to show that a message without a usable id leaves the known one alone; in this table
    // only the first row, with " 42 ", replaces it.
    details.user_id = "from-cookie";
    EXPECT_EQ(read_title_message(c.title, details), c.accepted) << c.title;
    EXPECT_EQ(details.username, c.username) << c.title;
    EXPECT_EQ(details.avatar_url, c.avatar) << c.title;
    EXPECT_EQ(details.user_id, c.user_id) << c.title;
  }
}

TEST(WebImportAuthText, AnswerCarriesTheJarAndNullsForUnknownFields) {
  // Unknown details must appear as null members rather than be left out, so the answer has the
  // same keys whatever was found.
  const Json answer = capture_answer({{"sessionid", "s"}, {"csrftoken", "c"}}, AccountDetails{"alice", {}, {}});
  EXPECT_EQ(answer, Json::parse(R"({"cookies":{"sessionid":"s","csrftoken":"c"},"account_username":"alice",
                                    "account_avatar_url":null,"provider_user_id":null})"));
}

TEST(WebImportAuthText, ScriptCarriesTheAppIdAndReportsThroughTheTitle) {
  // The id is placed between single quotes in the script, so characters outside the plain ones are
  // dropped first. In the last check "1'; alert(1); '" loses its quotes, semicolons, spaces and
  // parentheses and becomes "1alert1".
  const std::string script = sign_in_script("936619743392459");
  EXPECT_NE(script.find("'X-IG-App-ID': '936619743392459'"), std::string::npos);
  EXPECT_NE(script.find("'QX_AUTH:' + JSON.stringify"), std::string::npos);
  EXPECT_NE(script.find("/api/v1/accounts/current_user/?edit=true"), std::string::npos);
  // A setting cannot break out of the script's string.
  EXPECT_NE(sign_in_script("1'; alert(1); '").find("'X-IG-App-ID': '1alert1'"), std::string::npos);
}

}  // namespace
}  // namespace korvantis::web_import_auth
