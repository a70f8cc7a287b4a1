/*
 * Exercises the provider's network service end to end against the fakes: where it finds its token
 * and base URL, how it signs a request, how it judges an answer, and how listing, lookup,
 * thumbnail and download calls behave. Every test runs on ServiceFixture under an alias that only
 * groups test names. A test arranges state by writing to the shared stores or keychain, or by
 * replacing the transport's handler, then calls the service and compares the result with the
 * requests the transport recorded. Stored state is changed while one service object lives on, so
 * these tests also demand that it reads its settings anew for each call.
 */
#include <gtest/gtest.h>


#include "appgroup/plist_file.h"
#include "error_mapper.h"
#include "fakes.h"
#include "platform_base/request_signer.h"

using namespace korvantis;
using namespace korvantis::testing;
namespace fp = fileprovider;
namespace M = korvantis::FileProviderErrorMapper;
using appgroup::Dictionary;

namespace {
// The token cases below fix the order of the two groups: a value in the kPrefixed suite wins over
// one in the kPlain suite.
const std::string kPrefixed = appgroup::prefixed_group;
const std::string kPlain = appgroup::plain_group;
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

using TokenLookup = ServiceFixture;

// Each case fills one or more places and names the value that must win. Where two places are
// filled they hold different texts, so the result tells which place was read.
TEST_F(TokenLookup, PrecedenceOfPlaces) {
  // An ASSERT inside a lambda leaves only the lambda. After a failed write the case still goes on
  // to its EXPECT, so the first failure reported is the one to look at.
  auto suite_set = [&](const std::string& group, const std::string& key, appgroup::Value v) {
    auto s = stores->open_suite(group);
    s->set_object(key, std::move(v));
    ASSERT_TRUE(s->synchronize());
  };
  auto container = [&](const std::string& g) { return *stores->container_for_group(g); };
  // A group of nullopt stores the item outside the app group, which the "loose" case uses to reach
  // the service's second keychain query.
  auto keychain = [&](const std::optional<std::string>& group, std::vector<uint8_t> data) {
    ASSERT_EQ(secret->store({std::nullopt, "auth_token", group}, data), secrets::success);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", [] {}, std::nullopt},
      {"plain suite beats keychain",
       [&] {
         suite_set(kPlain, "auth_token", "suite");
         keychain(kPrefixed, bytes("keychain"));
       },
       "suite"},
      {"prefixed suite beats plain suite",
       [&] {
         suite_set(kPlain, "auth_token", "plain");
         suite_set(kPrefixed, "auth_token", "prefixed");
       },
       "prefixed"},
      {"empty token falls back within the suite",
       [&] {
         // An empty auth_token counts as missing, and the same suite's auth_token_fallback is
         // tried before any file. The container's auth.plist holds "file" to prove that order: the
         // answer has to be "fallback".
         suite_set(kPrefixed, "auth_token", "");
         suite_set(kPrefixed, "auth_token_fallback", "fallback");
         ASSERT_TRUE(appgroup::write_plist_atomic(container(kPrefixed) / "auth.plist", {{"auth_token", "file"}}));
       },
       "fallback"},
      {"number in a suite reads as its text", [&] { suite_set(kPlain, "auth_token", int64_t{123}); }, "123"},
      {"number in a property list is skipped for that file's fallback",
       [&] {
         // Types are treated differently by place. The suite case above turns the integer 123 into
         // "123", while the integer 5 in a property list is passed over and the fallback "fb" of
         // that same file is taken.
         ASSERT_TRUE(appgroup::write_plist_atomic(container(kPlain) / "auth.plist",
                                                  {{"auth_token", int64_t{5}}, {"auth_token_fallback", "fb"}}));
       },
       "fb"},
      {"files in order: auth.plist first",
       [&] {
         // The file that should lose is written first and the winner second, with both in the same
         // container. The names decide, so "first" from auth.plist is returned although the
         // group's own .plist also has a token.
         ASSERT_TRUE(appgroup::write_plist_atomic(container(kPlain) / (kPlain + ".plist"), {{"auth_token", "third"}}));
         ASSERT_TRUE(appgroup::write_plist_atomic(container(kPlain) / "auth.plist", {{"auth_token", "first"}}));
       },
       "first"},
      {"keychain outside the group is found by the second query", [&] { keychain(std::nullopt, bytes("loose")); },
       "loose"},
      {"keychain data that is not UTF-8 is no token", [&] { keychain(kPrefixed, {0xff, 0xfe}); }, std::nullopt},
      {"empty keychain data is no token", [&] { keychain(kPrefixed, {}); }, std::nullopt},
      {"only white space is still a token", [&] { suite_set(kPrefixed, "auth_token", " "); }, " "},
  };
  for (const auto& c : cases) {
    // Wipes the suites and property lists of the case before, since every case shares one store
    // root.
    std::filesystem::remove_all(stores->root());
    // The removal names no group but has to reach items stored under kPrefixed as well. If
    // "keychain" from the second case survived, the "loose" case would find it first.
    for (const char* account : {"auth_token"}) secret->remove({std::nullopt, account, std::nullopt});
    c.arrange();
    EXPECT_EQ(service->authToken(), c.expected) << c.name;
  }
}

// Checks two steps in turn: which stored api_base_url is chosen, and how the chosen text is turned
// into a URL ending in /api/client/v1/.
TEST_F(TokenLookup, BaseUrlPlacesAndNormalisation) {
  auto suite_set = [&](const std::string& group, appgroup::Value v) {
    auto s = stores->open_suite(group);
    s->set_object("api_base_url", std::move(v));
    ASSERT_TRUE(s->synchronize());
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  // Trimming comes before the client path is added. It covers Unicode white space too: the bytes
  // C2 A0 are a no-break space and E2 80 A9 a paragraph separator. A value of white space alone
  // does not bring back the default; it becomes empty and yields just "/api/client/v1/". A URL
  // that already ends in the client path gains only the closing slash, so the path is not doubled.
  const std::vector<Case> cases = {
      {"default", [] {}, "http://service.test/api/client/v1/"},
      {"suite beats a list of the same group",
       [&] {
         // Both places of one group hold a URL, so the result shows that the suite is asked before
         // auth.plist.
         ASSERT_TRUE(appgroup::write_plist_atomic(*stores->container_for_group(kPrefixed) / "auth.plist",
                                                  {{"api_base_url", "http://file"}}));
         suite_set(kPrefixed, "http://suite");
       },
       "http://suite/api/client/v1/"},
      {"trimmed then normalised", [&] { suite_set(kPlain, " http://h:1\n"); }, "http://h:1/api/client/v1/"},
      {"trimmed of Unicode white space", [&] { suite_set(kPlain, "\xC2\xA0http://h:1\xE2\x80\xA9"); },
       "http://h:1/api/client/v1/"},
      {"only white space", [&] { suite_set(kPlain, "   "); }, "/api/client/v1/"},
      {"ends in the client path", [&] { suite_set(kPlain, "http://h/api/client/v1"); }, "http://h/api/client/v1/"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(stores->root());
    c.arrange();
    EXPECT_EQ(service->baseUrl(), c.expected) << c.name;
  }
}

using Requests = ServiceFixture;

// Covers a signed-in request and then an anonymous one. The token decides only whether
// Authorization is present; the signature is there in both.
TEST_F(Requests, SignedHeadersInOrder) {
  sign_in("tok");
  auto r = service->authorizedRequest("http://service.test/api/client/v1/drive/folders", "post", bytes("{}"));
  std::vector<std::string> names;
  for (auto& h : r.headers) names.push_back(h.first);
  // Comparing the whole list of names fixes the order and also catches a header that is added or
  // lost.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization", "X-QX-Client", "X-QX-Timestamp", "X-QX-Nonce",
                                             "X-QX-Signature"}));
  EXPECT_EQ(r.method, "post");  // kept as given, signed upper case
  EXPECT_EQ(r.body, bytes("{}"));  // sent unchanged, signed as empty
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("X-QX-Client"), "desktop");
  // Timestamp and nonce differ for each request, so they are read back from its headers and signed
  // again here. Passing no body matches the "{}" that was sent, because both have an empty text
  // for signing.
  auto expected = signing::sign("test-signing-key-0123456789abcd", "POST", "/api/client/v1/drive/folders",
                                *r.header("X-QX-Timestamp"), *r.header("X-QX-Nonce"), std::nullopt);
  EXPECT_EQ(r.header("X-QX-Signature"), expected.signature);

  ASSERT_EQ(appgroup::handover::clear_handed_over_credentials(*stores, *secret, ""), 0);
  auto anonymous = service->authorizedRequest("http://service.test/api/client/v1/drive/entries/1");
  EXPECT_FALSE(anonymous.header("Authorization"));
  EXPECT_TRUE(anonymous.header("X-QX-Signature"));
}

// Table of answer statuses and the error each must become, with an optional x-qx-error marker.
// Statuses from 200 to 299 are good whatever the exact number.
TEST_F(Requests, AnswerCheck) {
  struct Case {
    long status;
    std::optional<std::string> marker;
    std::optional<fp::Error> expected;  // nullopt: good
  };
  // Builds the general error for a status without a meaning of its own. For 500 it has the
  // description "HTTP 500" and HTTPStatusCode 500 in user_info.
  auto bad = [](long s) {
    auto e = fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::bad_server_response,
                                         "HTTP " + std::to_string(s));
    e.user_info.emplace("HTTPStatusCode", int64_t{s});
    return e;
  };
  // The marker matters only for 403: "unauthentic_client" turns a refusal of permission into
  // notAuthenticated, any other text or none leaves permissionDenied. A 401 is notAuthenticated
  // whatever the marker says, and a 404 stays noSuchItem even with it. A redirect such as 302
  // counts as a bad response.
  const Case cases[] = {
      {200, std::nullopt, std::nullopt},
      {204, std::nullopt, std::nullopt},
      {299, std::nullopt, std::nullopt},
      {401, "anything", M::notAuthenticated()},
      {403, "unauthentic_client", M::notAuthenticated()},
      {403, std::nullopt, M::permissionDenied()},
      {403, "other", M::permissionDenied()},
      {404, "unauthentic_client", M::noSuchItem()},
      {500, std::nullopt, bad(500)},
      {409, std::nullopt, bad(409)},
      {302, std::nullopt, bad(302)},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    if (c.marker) r.headers.emplace_back("x-qx-error", *c.marker);
    auto result = FileProviderNetworkService::validateHTTPResponse(r);
    if (c.expected) {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error(), *c.expected) << c.status;
    } else {
      EXPECT_TRUE(result) << c.status;
    }
  }
  // An answer that is not HTTP has no status worth judging, so is_http alone has to lead to
  // serverUnreachable.
  HttpResponse not_http;
  not_http.is_http = false;
  EXPECT_EQ(FileProviderNetworkService::validateHTTPResponse(not_http).error(), M::serverUnreachable());
}

using Operations = ServiceFixture;

// A listing without a token must fail before anything is sent, which the empty request list
// proves. After signing in, the four calls show how the query is built.
TEST_F(Operations, ListingQueriesAndTokenCheck) {
  auto none = service->listEntries(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), M::notAuthenticated());
  EXPECT_TRUE(transport->requests().empty());

  sign_in();
  transport->set_handler([](const HttpRequest&) { return json_response(200, "{}"); });
  ASSERT_TRUE(service->listEntries(std::nullopt));
  ASSERT_TRUE(service->listEntries(42));
  ASSERT_TRUE(service->listEntries(42, 0));
  ASSERT_TRUE(service->listEntries(std::nullopt, -3));
  auto urls = transport->requests();
  ASSERT_EQ(urls.size(), 4u);
  // The page defaults to 1 and is passed on as given, so 0 and -3 reach the service unclamped. The
  // folder parameter follows the page and is left out when no folder is named.
  EXPECT_EQ(urls[0].url, "http://service.test/api/client/v1/drive/entries?page=1");
  EXPECT_EQ(urls[1].url, "http://service.test/api/client/v1/drive/entries?page=1&folder=42");
  EXPECT_EQ(urls[2].url, "http://service.test/api/client/v1/drive/entries?page=0&folder=42");
  EXPECT_EQ(urls[3].url, "http://service.test/api/client/v1/drive/entries?page=-3");
}

// Unlike listEntries, getEntry does not check for a token first. The error is the same
// notAuthenticated in both, so the count of one sent request is what shows that it came from the
// 401 answer.
TEST_F(Operations, EntryLookupWithoutTokenStillAsks) {
  transport->set_handler([](const HttpRequest&) { return json_response(401, ""); });
  auto e = service->getEntry(7);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), M::notAuthenticated());
  ASSERT_EQ(transport->requests().size(), 1u);
  EXPECT_FALSE(transport->requests()[0].header("Authorization"));
}

TEST_F(Operations, EntryAnswerForms) {
  struct Case {
    std::string body;
    bool ok;
  };
  // An entry may come wrapped in "data" or bare. An id given as text, or an array at the top, is a
  // decoding error rather than an empty entry.
  const Case cases[] = {
      {R"({"data":)" + entry_json(7, "a") + "}", true},
      {entry_json(7, "a"), true},
      {R"({"data":{"id":"7"}})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's c, so it must be replaced in each round before the next
    // call and not used after the loop.
    transport->set_handler([&](const HttpRequest&) { return json_response(200, c.body); });
    auto e = service->getEntry(7);
    EXPECT_EQ(e.ok(), c.ok) << c.body;
    if (e) {
      EXPECT_EQ(e.value().id, 7);
    } else {
      EXPECT_EQ(e.error().domain, fp::ErrorDomain::decoding);
    }
  }
}

// Each download must land in its own file under the temporary directory, named by a fresh
// upper-case UUID, a hyphen and a cleaned form of the given name.
TEST_F(Operations, DownloadsGoToTheirOwnFiles) {
  sign_in();
  // The entry id in the URL selects the answer: id 404 is refused, every other id gets "contents".
  transport->set_handler([](const HttpRequest& r) {
    if (r.url.find("/404/") != std::string::npos) return json_response(404, "gone");
    return json_response(200, "contents");
  });
  struct Case {
    std::string name;
    std::string stored;
  };
  // Slash, colon and NUL each become an underscore, and an empty name stays empty. The NUL case
  // passes its length of 5, since the literal would otherwise end at the NUL. The long name is cut
  // to 218 bytes with its extension kept, 214 letters and ".pdf"; with the 37 bytes of UUID and
  // hyphen that makes 255, the usual limit for a file name.
  const Case cases[] = {
      {"a/b:c.txt", "a_b_c.txt"},
      {"", ""},
      {std::string("nul\0x", 5), "nul_x"},
      {std::string(300, 'n') + ".pdf", std::string(218 - 4, 'n') + ".pdf"},
  };
  for (const auto& c : cases) {
    auto path = service->downloadFile(1, c.name);
    ASSERT_TRUE(path) << path.error().describe();
    const std::string leaf = path.value().filename().string();
    // Guards the index and substr calls below. Exactly 37 is allowed, as for the empty name, where
    // substr(37) gives an empty text.
    ASSERT_GE(leaf.size(), 37u);
    EXPECT_TRUE(is_upper_uuid(leaf.substr(0, 36))) << leaf;
    EXPECT_EQ(leaf[36], '-');
    EXPECT_EQ(leaf.substr(37), c.stored);
    EXPECT_EQ(path.value().parent_path(), scratch / "tmp");
    std::ifstream in(path.value());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "contents");
  }
  // The same entry and name twice must not share a path, or the second download would overwrite
  // the first.
  auto a = service->downloadFile(1, "same.txt"), b = service->downloadFile(1, "same.txt");
  EXPECT_NE(a.value(), b.value());

  const size_t before = files_in_tmp();
  auto missing = service->downloadFile(404, "x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), M::noSuchItem());
  EXPECT_EQ(files_in_tmp(), before);  // nothing left behind by a refused download
}

// An empty preview with status 200 is a success with no bytes, and it is fetched here without a
// token.
TEST_F(Operations, ThumbnailsAndBadBaseUrl) {
  transport->set_handler([](const HttpRequest&) { return json_response(200, ""); });
  auto thumb = service->downloadThumbnail(5);
  ASSERT_TRUE(thumb);
  EXPECT_TRUE(thumb.value().empty());
  EXPECT_EQ(transport->requests().back().url, "http://service.test/api/client/v1/drive/entries/5/preview?thumbnail=true");

  // listEntries refuses to run without a token, so signing in leaves the base URL as the cause of
  // failure for all four calls.
  sign_in();
  // A stored base URL that is not a URL (space in the host).
  auto s = stores->open_suite(kPrefixed);
  s->set_object("api_base_url", "http://bad host/");
  ASSERT_TRUE(s->synchronize());
  // The thumbnail request is already recorded, so the check at the end compares with this count
  // instead of zero.
  const auto sent = transport->requests().size();
  const fp::Error errors[] = {service->getEntry(1).error(), service->listEntries(1).error(),
                              service->downloadFile(1, "a").error(), service->downloadThumbnail(1).error()};
  for (const auto& error : errors) {
    EXPECT_TRUE(error.is(fp::ErrorDomain::url, fp::url_code::bad_url)) << error.describe();
  }
  EXPECT_EQ(transport->requests().size(), sent);
}

// Changes the stored credentials between calls on one service object. A token kept from an earlier
// call would show up in the second request or let the third one through.
TEST_F(Operations, HandOverAndSignOutApplyToTheNextRequest) {
  transport->set_handler([](const HttpRequest&) { return json_response(200, "{}"); });
  sign_in("first");
  ASSERT_TRUE(service->listEntries(std::nullopt));
  sign_in("second");
  ASSERT_TRUE(service->listEntries(std::nullopt));
  ASSERT_EQ(appgroup::handover::clear_handed_over_credentials(*stores, *secret, ""), 0);
  // The refused listing sends nothing, which is why only two requests are counted below.
  EXPECT_EQ(service->listEntries(std::nullopt).error(), M::notAuthenticated());
  auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer first");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer second");
}

using RangedDownload = ServiceFixture;

// The reader must receive the same bytes whether the service honours the Range header with 206 or
// sends the whole file with 200, in which case the client skips and cuts by itself.
TEST_F(RangedDownload, AsksForTheRangeAndCopesWithAServiceThatSendsTheWholeFile) {
  sign_in();
  const std::string file = "0123456789abcdefghij";
  struct Case {
    const char* name;
    long status;  // what the service answers
    uint64_t offset;
    std::optional<uint64_t> length;
    // The last byte in a Range header is inclusive: offset 5 and length 3 ask for 5 + 3 - 1 = 7,
    // so "bytes=5-7". The file has 20 bytes, so the case at offset 18 with length 4 asks for 18-21
    // but receives only the last two, "ij".
    std::string range_header, received;
  } cases[] = {
      {"to the end, honoured", 206, 5, std::nullopt, "bytes=5-", file.substr(5)},
      {"a block, honoured", 206, 5, 3, "bytes=5-7", file.substr(5, 3)},
      {"range ignored: the bytes before are skipped", 200, 5, std::nullopt, "bytes=5-", file.substr(5)},
      {"range ignored with a length: the rest is cut", 200, 18, 4, "bytes=18-21", file.substr(18)},
      {"range ignored, a block in the middle", 200, 2, 3, "bytes=2-4", file.substr(2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->set_handler([&](const HttpRequest&) -> fp::Result<HttpResponse> {
      HttpResponse r;
      r.status = c.status;
      // Acts out both kinds of service: 206 carries only the wanted slice, 200 the file from its
      // first byte.
      std::string body = c.status == 206 ? file.substr(c.offset, c.length.value_or(std::string::npos)) : file;
      r.body.assign(body.begin(), body.end());
      return r;
    });
    std::string received;
    // Appends each piece, so the test does not depend on how the body is divided between calls.
    auto result = service->downloadRange(7, c.offset, c.length, [&](const char* d, size_t n) {
      received.append(d, n);
      return true;
    });
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().describe());
    EXPECT_EQ(received, c.received);
    const auto sent = transport->requests().back();
    EXPECT_EQ(sent.header("Range"), c.range_header);
    EXPECT_TRUE(sent.header("Authorization").has_value()) << "signed like every request of the client";
  }
  // An error answer is an error, and none of its body reaches the reader.
  transport->set_handler([&](const HttpRequest&) -> fp::Result<HttpResponse> { return json_response(404, "{}"); });
  std::string received;
  auto missing = service->downloadRange(7, 0, std::nullopt, [&](const char* d, size_t n) {
    received.append(d, n);
    return true;
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), M::noSuchItem());
  EXPECT_EQ(received, "");
}
