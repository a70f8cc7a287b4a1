/*
 * Tests the packed UI assets from three sides: the set embedded in the program, a small set built
 * by Fixture, and the packer run as a separate process. The embedded tests compare against the
 * files under KORVANTIS_UI_DIST, so the set must have been packed from that same build. Across
 * them, lookup stands for exact paths and serve for requests, which may carry a query or fall back
 * to another page. The nonce test follows one value through both the page and its header.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvantis/assets/assets.h"
#include "korvantis/config/csp.h"

namespace ka = korvantis::assets;
namespace kc = korvantis::config;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The size variable goes in as the buffer's capacity and comes back as the number of bytes
// written, which is why the vector is cut to it afterwards. An empty body still yields a non-empty
// stream.
std::vector<std::uint8_t> brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small table built in the test, for the fallback rules the real build has
// no files for.
struct Fixture {
  // Paths are in ascending byte order; the space in "/a b.txt" sorts before the "b" of
  // "/about.html".
  std::vector<std::pair<std::string, std::string>> files = {
      {"/a b.txt", "spaced"},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/empty.txt", ""},
      {"/index.html", "<p>entry</p>"},
  };
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<ka::AssetRecord> records;
  std::vector<std::string_view> about_hashes = {"'sha256-AAAA'"};
  std::vector<ka::PageScriptHashes> hashes;
  // Optional because it can only be constructed once the tables above are filled. Being declared
  // last it is destroyed first, so the data it was built from outlives it.
  std::optional<ka::AssetSet> set;

  Fixture() {
    for (const auto& [path, body] : files) streams.push_back(brotli(body));
    for (std::size_t i = 0; i < files.size(); ++i)
      records.push_back({files[i].first, streams[i], files[i].second.size()});
    hashes.push_back({"/about.html", about_hashes});
    set.emplace(records, hashes);
  }
};

}  // namespace

// Checks both directions: each built file must be found with its exact bytes, and the comparison
// of the lists catches packed paths that no longer have a file. Only the built list is sorted
// here, so paths() must itself come back in ascending order.
TEST(EmbeddedAssets, EveryFileOfTheBuildDecompressesToItsBytes) {
  const auto& set = ka::AssetSet::embedded();
  std::vector<std::string> built;
  for (const auto& e : fs::recursive_directory_iterator(KORVANTIS_UI_DIST)) {
    if (!e.is_regular_file()) continue;
    std::string path = "/" + fs::relative(e.path(), KORVANTIS_UI_DIST).generic_string();
    built.push_back(path);
    auto bytes = set.lookup(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_TRUE(*bytes == read_file(e.path())) << path;
  }
  std::sort(built.begin(), built.end());
  auto views = set.paths();
  std::vector<std::string> packed(views.begin(), views.end());
  EXPECT_EQ(packed, built);
}

TEST(EmbeddedAssets, LogoAndAppIconShareOneStream) {
  const auto& set = ka::AssetSet::embedded();
  const auto* logo = set.find("/logo.png");
  const auto* icon = set.find("/app-icon.png");
  ASSERT_TRUE(logo && icon);
  // Compares addresses, not contents, to prove that the bytes are stored once. A second pair of
  // identical files in the build would make the count size() - 2 and fail the next check.
  EXPECT_EQ(logo->stream.data(), icon->stream.data());
  EXPECT_EQ(set.distinct_streams(), set.size() - 1);  // the only duplicate in the build
  auto a = set.serve("/logo.png"), b = set.serve("/app-icon.png");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.content_type, "image/png");
  // Skips the first byte of the PNG signature, which is not a letter.
  EXPECT_EQ(a.body.substr(1, 3), "PNG");
}

TEST(EmbeddedAssets, RequestsThatYieldTheEntryPage) {
  const auto& set = ka::AssetSet::embedded();
  const std::string entry = *set.lookup("/index.html");
  // Queries and fragments are cut off before the search, and unknown paths get the entry page,
  // even a missing script. "/assets/../logo.png" is not resolved to the logo, although that file
  // exists.
  for (const char* request : {"", "/", "index.html", "/index.html?window=tray",
                              "index.html?window=tray#x", "/index.html#tray", "/nope",
                              "/assets/missing.js", "/assets/../logo.png", "/drive/folder/42"}) {
    SCOPED_TRACE(request);
    auto served = set.serve(request);
    EXPECT_EQ(served.path, "/index.html");
    EXPECT_TRUE(served.is_html);
    EXPECT_EQ(served.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(served.body, entry);
  }
}

TEST(EmbeddedAssets, EntryPageIsDarkBeforeAnyScriptAndCarriesThePlaceholder) {
  const std::string html = *ka::AssetSet::embedded().lookup("/index.html");
  EXPECT_THAT(html, HasSubstr(R"(<html lang="en" class="dark" style="background-color: #020617; color-scheme: dark;">)"));
  EXPECT_THAT(html, HasSubstr(R"(<style nonce="__KORVANTIS_STYLE_NONCE__">)"));
  EXPECT_THAT(html, HasSubstr("background-color: #020617 !important;"));
  EXPECT_THAT(html, HasSubstr("background: #020617 !important;"));
  EXPECT_THAT(html, HasSubstr(R"(<div id="app" class="h-full w-full bg-slate-950"></div>)"));
  // The style comes before the first script so the page is dark before it runs.
  EXPECT_LT(html.find("<style nonce"), html.find("<script"));
  auto script = html.find(R"(<script type="module" crossorigin src="/assets/index-)");
  ASSERT_NE(script, std::string::npos);
  // The tag must close on the line where it starts. If the ending is missing, find gives npos, the
  // largest value, and the check fails.
  EXPECT_LT(html.find(".js\"></script>", script), html.find('\n', script));
  // The entry page loads its script by src, so there is no inline script to hash.
  EXPECT_TRUE(ka::AssetSet::embedded().page_script_hashes("/index.html").empty());
}

// The header and the page must carry the same nonce, or the browser would not match the style
// element to it. The hashes are looked up by served.path, which is "/index.html" without the query
// of the request.
TEST(EmbeddedAssets, NonceOfTheHeaderIsTheNonceOfThePage) {
  const auto& set = ka::AssetSet::embedded();
  std::string nonce = kc::make_nonce();
  auto served = set.serve("/index.html?window=tray");
  std::string page = ka::substitute_style_nonce(served.body, nonce);
  std::string header = kc::content_security_policy(
      kc::compiled_deployment_defaults(), nonce, set.page_script_hashes(served.path));
  EXPECT_THAT(page, HasSubstr("<style nonce=\"" + nonce + "\">"));
  EXPECT_THAT(page, Not(HasSubstr(ka::kStyleNoncePlaceholder)));
  EXPECT_THAT(header, HasSubstr("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "';"));
  // The next answer gets another nonce; the stored page keeps its placeholder.
  std::string other = kc::make_nonce();
  EXPECT_NE(other, nonce);
  EXPECT_THAT(ka::substitute_style_nonce(set.serve("/").body, other), HasSubstr(other));
}

// An extensionless path can match its .html file or the index.html of its folder. A miss inside a
// folder goes to the root page, so "/docs/missing" does not give the docs page. The cut-off escape
// in "/a%2" matches no file, while the empty file counts as found and is served with an empty
// body.
TEST(AssetLookup, FallbackRules) {
  Fixture f;
  struct Case {
    const char* request;
    const char* path;
    const char* body;
  } cases[] = {
      {"/about", "/about.html", "<p>about</p>"},
      {"/about?x=1", "/about.html", "<p>about</p>"},
      {"/about.html", "/about.html", "<p>about</p>"},
      {"/docs", "/docs/index.html", "<p>docs</p>"},
      {"/docs/", "/docs/index.html", "<p>docs</p>"},
      {"/docs/missing", "/index.html", "<p>entry</p>"},
      {"/a%20b.txt", "/a b.txt", "spaced"},
      {"/a%2", "/index.html", "<p>entry</p>"},
      {"/empty.txt", "/empty.txt", ""},
      {"", "/index.html", "<p>entry</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = f.set->serve(c.request);
    EXPECT_EQ(served.path, c.path);
    EXPECT_EQ(served.body, c.body);
  }
  EXPECT_EQ(f.set->lookup("/about"), std::nullopt);  // lookup itself never falls back
  EXPECT_EQ(f.set->page_script_hashes("/about.html"), std::vector<std::string>{"'sha256-AAAA'"});
  EXPECT_TRUE(f.set->page_script_hashes("/index.html").empty());
}

TEST(AssetLookup, CorruptStreamIsReported) {
  std::vector<std::uint8_t> stream = brotli("some text that compresses");
  // The text is 25 bytes long, and the stated size has to fit: 24 throws although the stream is
  // intact, and half the stream throws although the size is right.
  EXPECT_EQ(ka::decompress(stream, 25), "some text that compresses");
  EXPECT_THROW(ka::decompress(stream, 24), std::runtime_error);
  stream.resize(stream.size() / 2);
  EXPECT_THROW(ka::decompress(stream, 25), std::runtime_error);
}

// Only the last extension counts, in either case: ".MJS" is a script and ".tar.zst" is unknown.
// The dot in "/dir.v2/file" belongs to the folder, so that file has no extension.
TEST(AssetLookup, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-x.js", "text/javascript; charset=utf-8"},
      {"/assets/worker.MJS", "text/javascript; charset=utf-8"},
      {"/assets/index-x.css", "text/css; charset=utf-8"},
      {"/assets/figtree.woff2", "font/woff2"},
      {"/logo.png", "image/png"},
      {"/mascot-sticker.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/assets/decoder.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"},
      {"/archive.tar.zst", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ka::content_type_for(c.path), c.type) << c.path;
}

TEST(AssetPacker, SharesIdenticalFilesAndHashesInlineScripts) {
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("korvantis-packer-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the packer starts.
  auto write = [&](const fs::path& p, std::string_view text) {
    std::ofstream(dir / p, std::ios::binary) << text;
  };
  write("index.html",
        "<html><head><style nonce=\"__KORVANTIS_STYLE_NONCE__\"></style>"
        "<script type=\"module\" src=\"/a.js\"></script></head></html>");
  write("page.html", "<script>console.log(1)</script><SCRIPT src=x.js></SCRIPT>");
  write("a.txt", "same");
  write("sub/b.txt", "same");
  fs::path out = dir / "out.cpp";
  std::string cmd = std::string(KORVANTIS_ASSET_PACKER) + " " + dir.string() + " " +
                    out.string() + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string generated = read_file(out);

  // Returns what follows kStream up to the comma: a record starting {"/a.txt", {kStream3, gives
  // "3". Two absent paths would both give "missing" and compare equal, hence the separate check
  // for that first.
  auto stream_of = [&](const std::string& path) {
    std::string key = "{\"" + path + "\", {kStream";
    auto at = generated.find(key);
    if (at == std::string::npos) return std::string("missing");
    at += key.size();
    return generated.substr(at, generated.find(',', at) - at);
  };
  EXPECT_NE(stream_of("/a.txt"), "missing");
  EXPECT_EQ(stream_of("/a.txt"), stream_of("/sub/b.txt"));
  EXPECT_NE(stream_of("/a.txt"), stream_of("/index.html"));
  EXPECT_THAT(generated,
              HasSubstr(R"({"/page.html", kHashes0})"));
  EXPECT_THAT(generated, HasSubstr("'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='"));
  // The search resumes 10 characters after the opening quote of the known hash, past its own
  // "sha256-", so any match would be a second hash. The upper-case tag with an unquoted src must
  // therefore count as external.
  EXPECT_EQ(generated.find("sha256-", generated.find("'sha256-Ciho") + 10), std::string::npos)
      << "only the inline script is hashed";

  // A build whose entry page lost the placeholder must not be packed.
  write("index.html", "<html><head><style></style></head></html>");
  EXPECT_NE(std::system(cmd.c_str()), 0);
  fs::remove_all(dir);
}
