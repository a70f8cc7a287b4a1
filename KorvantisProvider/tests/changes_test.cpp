// Folder creation, renames, moves, deletions and uploads, against a fake
// service that records every request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "error_mapper.h"
#include "extension.h"
#include "fakes.h"
#include "item.h"
#include "platform_base/request_signer.h"

using namespace korvantis;
using namespace korvantis::testing;
namespace fp = fileprovider;
namespace M = korvantis::FileProviderErrorMapper;
using nlohmann::json;

namespace {

const std::string kBase = "http://service.test/api/client/v1/";
// The tests recompute signatures with this key, so it has to be the one the service under test
// signs with.
const std::string kSigningKey = "test-signing-key-0123456789abcd";

// A URL outside the base is returned whole, so a PUT to storage shows up in the expected sequences
// with its full address.
std::string relative(const HttpRequest& r) {
  if (r.url.starts_with(kBase)) return r.url.substr(kBase.size());
  return r.url;
}

// Gives the body as text whether the request holds it in memory or streams it from a file. A
// stream that cannot be read gives a marker, so it is not mistaken for an empty body.
std::string body_of(const HttpRequest& r) {
  if (r.stream) {
    auto bytes = read_streamed_body(*r.stream);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
  }
  return r.body ? std::string(r.body->begin(), r.body->end()) : std::string();
}

// A service whose answers follow the request; the start answer of uploads and
// the name the finish gives the new entry are set by each test.
struct ScriptedService {
  // This start answer names no chunk size, so the client falls back to its own default.
  json init = {{"method", "chunked"}, {"upload_id", "up-1"}, {"endpoints", {{"upload", kBase + "drive/upload/chunk"}}}};
  std::string uploaded_name = "new.txt";
  std::map<std::string, HttpResponse> overrides;  // "METHOD relative" → answer

  fp::Result<HttpResponse> answer(const HttpRequest& r) {
    const std::string key = r.method + " " + relative(r);
    // Overrides come before the scripted answers, so a test can make one step fail and leave the
    // others working.
    if (auto it = overrides.find(key); it != overrides.end()) return it->second;
    const std::string path = relative(r);
    if (r.method == "POST" && path == "drive/folders") {
      auto body = json::parse(body_of(r));
      return json_response(200, R"({"data":)" + entry_json(100, body.at("name"), "folder") + "}");
    }
    if (r.method == "PUT" && path.starts_with("drive/entries/")) {
      auto body = json::parse(body_of(r));
      // A PUT that only moves an entry carries no name, and the answer then falls back to
      // uploaded_name.
      const std::string name = body.contains("name") ? body.at("name").get<std::string>() : uploaded_name;
      // "drive/entries/" has 14 characters, so "drive/entries/200" leaves 200 as the id.
      return json_response(200, entry_json(std::stoll(path.substr(14)), name));
    }
    if (r.method == "GET" && path.starts_with("drive/entries/")) {
      return json_response(200, R"({"data":)" + entry_json(std::stoll(path.substr(14)), "fetched.txt") + "}");
    }
    // The body is deliberately not JSON: a client that tried to parse the answer to a deletion
    // would fail here.
    if (r.method == "DELETE" && path == "drive/entries") return json_response(200, "not json at all");
    if (path == "drive/upload/init") return json_response(200, init.dump());
    // Id 200 differs from the ids the tests pass in, so a result shows whether it describes the
    // new entry or the old one.
    if (path == "drive/upload/finalize") return json_response(200, entry_json(200, uploaded_name));
    return json_response(200, "");  // chunks and storage PUTs
  }
};

// Puts the extension on top of a signed-in service with a scripted transport. Its helpers turn the
// extension's asynchronous calls into plain return values, so a test can make a call and then look
// at the recorded requests.
class ChangesTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    sign_in();
    extension = std::make_shared<KorvantisFileProviderExtension>(fp::Domain{"Korvantis", "Korvantis"}, service);
    // The handler reads `script` at each request, so a test can change the start answer or the
    // overrides between calls without installing a new handler.
    transport->set_handler([this](const HttpRequest& r) { return script.answer(r); });
  }

  std::filesystem::path file_of(const std::string& name, std::string bytes) {
    auto path = scratch / name;
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Makes a file of a given size without writing its contents: truncate() extends it with zeros.
  // Opening it first creates the file, which truncate() needs, and empties one left by an earlier
  // case.
  std::filesystem::path sparse_file(const std::string& name, off_t size) {
    auto path = scratch / name;
    std::ofstream(path, std::ios::binary).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  // Lists every request since the test began, so a test with several calls has to remember where
  // each one started.
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (const auto& r : transport->requests()) out.push_back(r.method + " " + relative(r));
    return out;
  }

  struct Outcome {
    fp::ItemPtr item;
    std::optional<fp::Error> error;
    fp::ProgressPtr progress;
  };

  // The completion handler writes into locals of this function, so it has to be awaited before
  // they are read. No creation may report fields still pending or ask for the contents to be
  // fetched again, which is checked here for all tests.
  Outcome create(std::shared_ptr<fp::ItemTemplate> t, std::optional<std::filesystem::path> contents) {
    Countdown done(1);
    Outcome out;
    out.progress = extension->create_item(t, fp::ItemFields::none, contents, {}, {},
                                          [&](fp::ItemPtr i, fp::ItemFields pending, bool fetch, auto e) {
                                            EXPECT_EQ(pending, fp::ItemFields::none);
                                            EXPECT_FALSE(fetch);
                                            out.item = i;
                                            out.error = e;
                                            done.hit();
                                          });
    EXPECT_TRUE(done.wait());
    settle(out.progress);
    return out;
  }

  // The progress reaches its end just after the completion handler.
  static void settle(const fp::ProgressPtr& progress) {
    // Polls for up to 200 times 10 ms, about two seconds, and then returns without failing; the
    // tests check the final count themselves.
    for (int i = 0; i < 200 && progress->completed_unit_count() != 100; ++i) usleep(10000);
  }

  // Parent and name are filled in whatever has changed, as in a full item, so `changed` alone
  // tells the extension which of them count.
  Outcome modify(const std::string& id, const fp::ItemIdentifier& parent, const std::string& name,
                 fp::ItemFields changed, std::optional<std::filesystem::path> contents = std::nullopt) {
    auto item = std::make_shared<fp::ItemTemplate>();
    item->identifier = fp::ItemIdentifier(id);
    item->parent = parent;
    item->name = name;
    Countdown done(1);
    Outcome out;
    out.progress = extension->modify_item(item, {}, changed, contents, {}, {},
                                          [&](fp::ItemPtr i, fp::ItemFields, bool, auto e) {
                                            out.item = i;
                                            out.error = e;
                                            done.hit();
                                          });
    EXPECT_TRUE(done.wait());
    settle(out.progress);
    return out;
  }

  // Sets no content type; the extension then uploads the item as a file.
  static std::shared_ptr<fp::ItemTemplate> file_template(const std::string& name, fp::ItemIdentifier parent) {
    auto t = std::make_shared<fp::ItemTemplate>();
    t->name = name;
    t->parent = std::move(parent);
    return t;
  }

  ScriptedService script;
  std::shared_ptr<KorvantisFileProviderExtension> extension;
};

}  // namespace

// Calls the service directly and checks method, path, body, bearer and signature of the one
// request each call makes. Results are discarded, since only what goes out matters here.
TEST_F(ChangesTest, RequestBodiesAndSignatures) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string method, path;
    json body;
  };
  // The rows fix when a parent is sent: "rename alone" passes parent 3 without the flag and it
  // stays out, while a missing parent with the flag becomes null. An update without changes and a
  // deletion of no entries still make a request each.
  const Case cases[] = {
      {"folder at the top level", [&] { (void)service->createFolder("New", std::nullopt); }, "POST", "drive/folders",
       {{"name", "New"}}},
      {"folder in folder 7", [&] { (void)service->createFolder(" spaced ", 7); }, "POST", "drive/folders",
       {{"name", " spaced "}, {"parent_id", 7}}},
      {"rename alone", [&] { (void)service->updateEntry(5, "b.txt", 3, false); }, "PUT", "drive/entries/5",
       {{"name", "b.txt"}}},
      {"move to folder 9", [&] { (void)service->updateEntry(5, std::nullopt, 9, true); }, "PUT", "drive/entries/5",
       {{"parent_id", 9}}},
      {"move to the top level", [&] { (void)service->updateEntry(5, std::nullopt, std::nullopt, true); }, "PUT",
       "drive/entries/5", {{"parent_id", nullptr}}},
      {"nothing to change", [&] { (void)service->updateEntry(5, std::nullopt, std::nullopt); }, "PUT",
       "drive/entries/5", json::object()},
      {"delete one", [&] { (void)service->deleteEntries({5}); }, "DELETE", "drive/entries", {{"ids", {5}}}},
      {"delete none still asks", [&] { (void)service->deleteEntries({}); }, "DELETE", "drive/entries",
       {{"ids", json::array()}}},
      {"start without type or parent", [&] { (void)service->initUpload("a", 0, std::nullopt, std::nullopt); }, "POST",
       "drive/upload/init", {{"filename", "a"}, {"size", 0}, {"is_vault", false}}},
      {"finish at the top level", [&] { (void)service->finalizeUpload("u", std::nullopt); }, "POST",
       "drive/upload/finalize", {{"upload_id", "u"}}},
  };
  for (const auto& c : cases) {
    const size_t before = transport->requests().size();
    c.call();
    auto all = transport->requests();
    // Exactly one new request must exist, or the checks below would look at that of an earlier
    // row.
    ASSERT_EQ(all.size(), before + 1) << c.name;
    const auto& r = all.back();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(relative(r), c.path) << c.name;
    // Comparing parsed JSON leaves the order of keys open.
    EXPECT_EQ(json::parse(body_of(r)), c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    // Timestamp and nonce differ from request to request, so they are taken from the headers sent.
    // The signed path starts after the host, and the body goes in as the bytes sent, not as JSON
    // written out anew.
    auto expected = signing::sign(kSigningKey, c.method, "/api/client/v1/" + c.path, *r.header("X-QX-Timestamp"),
                                  *r.header("X-QX-Nonce"), r.body);
    EXPECT_EQ(r.header("X-QX-Signature"), expected.signature) << c.name;
    EXPECT_EQ(r.header("Authorization"), "Bearer token-1") << c.name;
  }
}

// A created folder may come bare or wrapped in "data", but an update must come bare. A deletion
// depends on the status alone.
TEST_F(ChangesTest, AnswerForms) {
  const std::string entry = entry_json(8, "x", "folder");
  transport->set_handler([&](const HttpRequest&) { return json_response(200, R"({"data":)" + entry + "}"); });
  EXPECT_EQ(service->createFolder("x", std::nullopt).value().id, 8);
  EXPECT_FALSE(service->updateEntry(8, "x", std::nullopt).ok()) << "an update answers the bare entry only";
  transport->set_handler([&](const HttpRequest&) { return json_response(200, entry); });
  EXPECT_EQ(service->createFolder("x", std::nullopt).value().id, 8);
  EXPECT_EQ(service->updateEntry(8, "x", std::nullopt).value().id, 8);
  // An empty body, HTML and an empty object all count as success, because the status is 204.
  for (const char* body : {"", "<html>", "{}"}) {
    transport->set_handler([&](const HttpRequest&) { return json_response(204, body); });
    EXPECT_TRUE(service->deleteEntries({1}).ok()) << body;
  }
  transport->set_handler([](const HttpRequest&) { return json_response(404, ""); });
  EXPECT_EQ(service->deleteEntries({1}).error(), M::noSuchItem());
}

TEST_F(ChangesTest, ChunkFormLayout) {
  auto a = make_chunk_form("ab", 0);
  auto b = make_chunk_form("ab", 12);
  // The form adds 413 bytes around the three content bytes counted here, for a two-character
  // upload id and a one-digit index. Any change to a header line or line break of the form shifts
  // this sum.
  EXPECT_EQ(a.head.size() + 3 + a.tail.size(), 416u);
  EXPECT_EQ(b.head.size(), a.head.size() + 1) << "index 12 takes two digits";
  // Each form draws its own boundary, even for the same upload.
  EXPECT_NE(a.boundary, b.boundary);
  ASSERT_TRUE(a.boundary.starts_with("Boundary-"));
  // "Boundary-" has nine characters; the UUID follows.
  EXPECT_TRUE(is_upper_uuid(a.boundary.substr(9)));
  const std::string head(a.head.begin(), a.head.end()), tail(a.tail.begin(), a.tail.end());
  EXPECT_TRUE(head.starts_with("--" + a.boundary + "\r\n"));
  EXPECT_TRUE(head.ends_with("Content-Type: application/octet-stream\r\n\r\n"));
  // The line break in front of the closing boundary belongs to the delimiter, not to the chunk's
  // bytes.
  EXPECT_EQ(tail, "\r\n--" + a.boundary + "--\r\n");
}

TEST_F(ChangesTest, BearerGoesOnlyToTheServiceOrigin) {
  auto file = file_of("c.bin", "abc");
  struct Case {
    std::string url;
    bool authorised;
  };
  // Upper case in the host, an explicit port 80 for http and a different path still mean the same
  // origin. Another port, scheme or host does not, even with the same path.
  const Case cases[] = {
      {kBase + "drive/upload/chunk", true},
      {"http://SERVICE.test:80/elsewhere", true},
      {"http://service.test:8080/api/client/v1/drive/upload/chunk", false},
      {"https://service.test/api/client/v1/drive/upload/chunk", false},
      {"http://storage.test/api/client/v1/drive/upload/chunk", false},
  };
  for (const auto& c : cases) {
    // The upload succeeds in every row, so a foreign chunk URL is not refused; it only goes
    // without bearer and signature.
    ASSERT_TRUE(service->uploadChunk(c.url, "up", 0, {file, 0, 3}).ok()) << c.url;
    const auto r = transport->requests().back();
    EXPECT_EQ(r.header("Authorization").has_value(), c.authorised) << c.url;
    EXPECT_EQ(r.header("X-QX-Signature").has_value(), c.authorised) << c.url;
    EXPECT_TRUE(r.header("Content-Type")->starts_with("multipart/form-data; boundary=Boundary-")) << c.url;
  }
}

TEST_F(ChangesTest, DirectPutCarriesOnlyItsHeaders) {
  auto file = file_of("d.bin", "payload");
  ASSERT_TRUE(service->uploadDirectToS3("http://storage.test/o?sig=1", {{"Content-Type", "text/plain"}}, {file, 0, 7}).ok());
  const auto r = transport->requests().back();
  EXPECT_EQ(r.method, "PUT");
  // The whole header list is compared, so any header added to the given one fails the test.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(body_of(r), "payload");
  struct Case {
    long status;
    std::optional<fp::Error> error;
  };
  // A status without a mapping of its own is expected with its number both in the description and
  // in user_info. A 404 becomes noSuchItem instead.
  auto bad = fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::bad_server_response, "HTTP 500");
  bad.user_info.emplace("HTTPStatusCode", int64_t{500});
  for (const auto& c : {Case{200, std::nullopt}, Case{204, std::nullopt}, Case{404, M::noSuchItem()}, Case{500, bad}}) {
    transport->set_handler([&](const HttpRequest&) { return json_response(c.status, ""); });
    auto result = service->uploadDirectToS3("http://storage.test/o", {}, {file, 0, 7});
    // Turning the result into an optional error lets success and failure share one comparison;
    // error() is read only when there is one.
    EXPECT_EQ(result.ok() ? std::nullopt : std::optional<fp::Error>(result.error()), c.error) << c.status;
  }
  // The address bracket is never closed, so the text does not parse as a URL.
  EXPECT_EQ(service->uploadDirectToS3("http://[::1", {}, {file, 0, 7}).error().code, fp::url_code::bad_url);
}

// Each row scripts the answer to the start request and a file size, then lists the exact requests
// that must follow. A start answer the client cannot use has an empty list: no chunk, no storage
// PUT and no finish.
TEST_F(ChangesTest, UploadRoutineFollowsTheStartAnswer) {
  const auto bad_response = fp::Error::make(fp::ErrorDomain::url, fp::url_code::bad_server_response);
  const std::string chunk = kBase + "drive/upload/chunk";
  struct Case {
    const char* name;
    json init;
    off_t size;
    std::vector<std::string> expected;  // requests after the start
    std::vector<uint64_t> chunk_lengths;
    std::optional<fp::Error> error;
  };
  // With the default size, 12,000,000 bytes split into two chunks of 5,242,880 and a rest of
  // 1,514,240. Eight bytes in chunks of four give two chunks and no empty third, and an empty file
  // goes straight to the finish. A missing method works like "chunked", but "Chunked" is refused.
  const std::vector<Case> cases = {
      {"empty file sends no chunk", {{"upload_id", "u"}, {"endpoints", {{"upload", chunk}}}}, 0,
       {"POST drive/upload/finalize"}, {}, std::nullopt},
      {"default chunk size", {{"upload_id", "u"}, {"endpoints", {{"upload", chunk}}}}, 12'000'000,
       {"POST drive/upload/chunk", "POST drive/upload/chunk", "POST drive/upload/chunk", "POST drive/upload/finalize"},
       {5'242'880, 5'242'880, 1'514'240}, std::nullopt},
      {"exactly two chunks", {{"method", "chunked"}, {"upload_id", "u"}, {"chunkSize", 4}, {"endpoints", {{"upload", chunk}}}},
       8, {"POST drive/upload/chunk", "POST drive/upload/chunk", "POST drive/upload/finalize"}, {4, 4}, std::nullopt},
      {"chunk size zero", {{"upload_id", "u"}, {"chunkSize", 0}, {"endpoints", {{"upload", chunk}}}}, 8, {}, {},
       bad_response},
      {"negative chunk size", {{"upload_id", "u"}, {"chunkSize", -5}, {"endpoints", {{"upload", chunk}}}}, 8, {}, {},
       bad_response},
      {"no chunk endpoint", {{"upload_id", "u"}, {"endpoints", {{"status", chunk}}}}, 8, {}, {}, bad_response},
      {"method case matters", {{"method", "Chunked"}, {"upload_id", "u"}, {"endpoints", {{"upload", chunk}}}}, 8, {}, {},
       fp::Error::make(fp::ErrorDomain::url, fp::url_code::unsupported_url)},
      {"skipped", {{"skipped", true}, {"upload_id", "u"}}, 8, {}, {}, M::noSuchItem()},
      {"no upload id", {{"method", "s3-direct"}, {"url", "http://storage.test/o"}}, 8, {}, {}, bad_response},
      {"direct without headers", {{"method", "direct"}, {"upload_id", "u"}, {"url", "http://storage.test/o"}}, 8,
       {"PUT http://storage.test/o", "POST drive/upload/finalize"}, {}, std::nullopt},
      {"s3-direct without url", {{"method", "s3-direct"}, {"upload_id", "u"}}, 8, {}, {}, bad_response},
  };
  for (const auto& c : cases) {
    script.init = c.init;
    // The local name differs from the template's "report.txt", so the start request shows that the
    // name sent comes from the template.
    auto file = sparse_file("upload.txt", c.size);
    const size_t before = transport->requests().size();
    auto out = create(file_template("report.txt", fp::ItemIdentifier("42")), file);
    auto all = transport->requests();
    ASSERT_GT(all.size(), before) << c.name;
    // The first request after the remembered count is the start; the loop below collects those
    // that follow it.
    const auto& start = all[before];
    EXPECT_EQ(relative(start), "drive/upload/init") << c.name;
    EXPECT_EQ(json::parse(body_of(start)),
              (json{{"filename", "report.txt"}, {"size", c.size}, {"is_vault", false}, {"mime", "text/plain"}, {"parent_id", 42}}))
        << c.name;
    std::vector<std::string> after;
    std::vector<uint64_t> lengths;
    for (size_t i = before + 1; i < all.size(); ++i) {
      after.push_back(all[i].method + " " + relative(all[i]));
      // The length comes from the stream's description, so the chunk's bytes need not be read
      // here.
      if (relative(all[i]) == "drive/upload/chunk") lengths.push_back(all[i].stream->length);
      if (relative(all[i]) == "drive/upload/finalize") {
        EXPECT_EQ(json::parse(body_of(all[i])), (json{{"upload_id", "u"}, {"parent_id", 42}})) << c.name;
      }
    }
    EXPECT_EQ(after, c.expected) << c.name;
    EXPECT_EQ(lengths, c.chunk_lengths) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    // Success must give an item and failure must give none.
    EXPECT_EQ(out.item != nullptr, !c.error) << c.name;
    // The progress has to reach its end in the failing rows too, or a host showing it would wait
    // on.
    EXPECT_EQ(out.progress->completed_unit_count(), 100) << c.name;
  }
}

// Cuts the file's bytes back out of each multipart body, which shows that the offsets follow one
// another without gap or overlap.
TEST_F(ChangesTest, ChunksCarryTheFileInOrder) {
  script.init = {{"upload_id", "u"}, {"chunkSize", 4}, {"endpoints", {{"upload", kBase + "drive/upload/chunk"}}}};
  auto file = file_of("noext", "0123456789");
  auto out = create(file_template("digits.txt", fp::ItemIdentifier::root_container()), file);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.item->item_identifier().text(), "200") << "the new entry's id, not the template's";
  std::vector<std::string> parts;
  for (const auto& r : transport->requests()) {
    if (relative(r) == "drive/upload/init") {
      EXPECT_EQ(json::parse(body_of(r)), (json{{"filename", "digits.txt"}, {"size", 10}, {"is_vault", false}}))
          << "no type for a local file without an extension; no parent for the top level";
    }
    if (relative(r) != "drive/upload/chunk") continue;
    const std::string body = body_of(r);
    // "multipart/form-data; boundary=" has 30 characters, and the rest of the header value is the
    // boundary.
    const std::string boundary = r.header("Content-Type")->substr(30);
    const std::string marker = "filename=\"chunk\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const size_t start = body.find(marker) + marker.size();
    // The tail is the boundary plus eight characters: a line break and two dashes before it, two
    // dashes and a line break after it. Taking that off leaves only the chunk's bytes.
    parts.push_back(body.substr(start, body.size() - start - boundary.size() - 8));
  }
  // Ten bytes in chunks of four leave a last chunk of two.
  EXPECT_EQ(parts, (std::vector<std::string>{"0123", "4567", "89"}));
}

// A folder takes one request, with the parent left out at the top level. The id in the result is
// the one the service gave.
TEST_F(ChangesTest, CreateFoldersAndFiles) {
  auto folder = [](fp::ItemIdentifier parent, std::optional<fp::ContentType> type) {
    auto t = file_template("Photos", std::move(parent));
    t->type = type;
    return t;
  };
  auto out = create(folder(fp::ItemIdentifier::root_container(), fp::ContentType::folder()), std::nullopt);
  EXPECT_EQ(json::parse(body_of(transport->requests().back())), (json{{"name", "Photos"}}));
  EXPECT_EQ(out.item->item_identifier().text(), "100");
  create(folder(fp::ItemIdentifier("42"), fp::ContentType::folder()), std::nullopt);
  EXPECT_EQ(json::parse(body_of(transport->requests().back())), (json{{"name", "Photos"}, {"parent_id", 42}}));

  // Anything but the folder type itself is a file, which needs contents.
  const size_t before = transport->requests().size();
  // Both an unset type and a zip type count as files. Without contents they fail before any
  // request goes out, yet their progress still runs to 100.
  for (auto type : {std::optional<fp::ContentType>(), fp::ContentType::from_mime_type("application/zip", fp::ContentType::data())}) {
    out = create(folder(fp::ItemIdentifier::root_container(), type), std::nullopt);
    EXPECT_EQ(out.error, M::noSuchItem());
    EXPECT_EQ(out.progress->completed_unit_count(), 100);
  }
  EXPECT_EQ(transport->requests().size(), before);
}

// Checks which requests a set of changed fields leads to, and in what order. New contents make a
// new entry and remove the old one, so the returned item then has id 200 instead of 5.
TEST_F(ChangesTest, ModifyTurnsChangedFieldsIntoRequests) {
  using F = fp::ItemFields;
  auto contents = file_of("new.txt", "fresh");
  // The contents are five bytes, less than the default chunk size, so each upload has a single
  // chunk.
  const std::vector<std::string> upload = {"POST drive/upload/init", "POST drive/upload/chunk", "POST drive/upload/finalize"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    fp::ItemIdentifier parent;
    std::string filename;
    F changed;
    bool contents;
    std::string uploaded_name;  // what the service calls the new entry
    std::vector<std::string> expected;
    std::vector<json> updates;
    std::string result_id;
  };
  // Fields the service does not take lead to a plain fetch of the entry, and a rename with a move
  // shares one PUT. Given contents are uploaded even when no field is marked. A rename after the
  // upload comes last, when the old entry no longer holds the name; it is sent if the service
  // chose another name, or if the filename is marked as changed even though the name already fits.
  const std::vector<Case> cases = {
      {"dates only", fp::ItemIdentifier("3"), "a.txt", F::content_modification_date | F::tag_data, false, "",
       {"GET drive/entries/5"}, {}, "5"},
      {"rename", fp::ItemIdentifier("3"), "b.txt", F::filename, false, "", {"PUT drive/entries/5"},
       {{{"name", "b.txt"}}}, "5"},
      {"move", fp::ItemIdentifier("9"), "a.txt", F::parent_item_identifier, false, "", {"PUT drive/entries/5"},
       {{{"parent_id", 9}}}, "5"},
      {"move to the top level", fp::ItemIdentifier::root_container(), "a.txt", F::parent_item_identifier, false, "",
       {"PUT drive/entries/5"}, {{{"parent_id", nullptr}}}, "5"},
      {"rename and move at once", fp::ItemIdentifier("9"), "b.txt", F::filename | F::parent_item_identifier, false, "",
       {"PUT drive/entries/5"}, {{{"name", "b.txt"}, {"parent_id", 9}}}, "5"},
      {"contents named as the original", fp::ItemIdentifier("3"), "a.txt", F::contents, true, "a.txt",
       with(upload, {"DELETE drive/entries"}), {}, "200"},
      {"contents renamed back after the old entry went", fp::ItemIdentifier("3"), "a.txt", F::none, true,
       "a (1).txt", with(upload, {"DELETE drive/entries", "PUT drive/entries/200"}), {{{"name", "a.txt"}}}, "200"},
      {"contents with a new name", fp::ItemIdentifier("3"), "b.txt", F::contents | F::filename, true, "b.txt",
       with(upload, {"DELETE drive/entries", "PUT drive/entries/200"}), {{{"name", "b.txt"}}}, "200"},
  };
  for (const auto& c : cases) {
    script.uploaded_name = c.uploaded_name;
    const size_t before = transport->requests().size();
    auto out = modify("5", c.parent, c.filename, c.changed, c.contents ? std::optional(contents) : std::nullopt);
    // The description is only built when the assertion fails, so the missing error is not
    // dereferenced on success.
    ASSERT_FALSE(out.error) << c.name << ": " << out.error->describe();
    auto all = transport->requests();
    std::vector<std::string> got;
    std::vector<json> updates;
    for (size_t i = before; i < all.size(); ++i) {
      got.push_back(all[i].method + " " + relative(all[i]));
      // A PUT to object storage keeps its full URL and has no JSON body, so only those under
      // "drive/" are parsed.
      if (all[i].method == "PUT" && relative(all[i]).starts_with("drive/")) updates.push_back(json::parse(body_of(all[i])));
      if (all[i].method == "DELETE") {
        // The deletion must name the old entry and not the one just uploaded.
        EXPECT_EQ(json::parse(body_of(all[i])), (json{{"ids", {5}}})) << c.name;
      }
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(updates, c.updates) << c.name;
    EXPECT_EQ(out.item->item_identifier().text(), c.result_id) << c.name;
    EXPECT_EQ(out.progress->completed_unit_count(), 100) << c.name;
  }
}

// The old entry may be deleted only after the upload has finished; deleting it earlier would lose
// the file when a chunk fails, as it does here.
TEST_F(ChangesTest, FailedUploadKeepsTheOldEntry) {
  script.overrides["POST drive/upload/chunk"] = json_response(500, "");
  auto out = modify("5", fp::ItemIdentifier("3"), "a.txt", fp::ItemFields::contents, file_of("new.txt", "fresh"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(FileProviderErrorMapper::httpStatus(*out.error), 500);
  EXPECT_EQ(out.item, nullptr);
  // The whole recorded sequence is searched, so a deletion before the failing chunk would be found
  // as well.
  for (const auto& step : sequence()) EXPECT_FALSE(step.starts_with("DELETE")) << step;
  EXPECT_EQ(out.progress->completed_unit_count(), 100);

  // A file that shrinks while it is sent fails instead of uploading fewer bytes.
  script.overrides.clear();
  auto shrinking = file_of("shrink.txt", "0123456789");
  script.init = {{"upload_id", "u"}, {"chunkSize", 4}, {"endpoints", {{"upload", kBase + "drive/upload/chunk"}}}};
  transport->set_handler([&](const HttpRequest& r) {
    if (relative(r) == "drive/upload/init") {
      // The file is cut once its size of ten bytes has been announced. The first chunk, bytes 0 to
      // 3, still fits; the second wants bytes 4 to 7 and only byte 4 is left.
      EXPECT_EQ(::truncate(shrinking.c_str(), 5), 0);
    }
    // The handler reads each streamed body as a real transport would while sending, and reports a
    // failed read as an I/O error. The extension has to pass that error on.
    if (r.stream && !read_streamed_body(*r.stream)) return fp::Result<HttpResponse>(fp::Error::make(fp::ErrorDomain::posix, EIO));
    return script.answer(r);
  });
  out = modify("6", fp::ItemIdentifier("3"), "a.txt", fp::ItemFields::contents, shrinking);
  EXPECT_EQ(out.error, fp::Error::make(fp::ErrorDomain::posix, EIO));
}

// A move to the trash becomes a single deletion without an update. The returned item keeps its id
// and names the trash as its parent, though the service sent no entry back.
TEST_F(ChangesTest, MovingToTheTrashDeletes) {
  auto out = modify("5", fp::ItemIdentifier::trash_container(), "a.txt", fp::ItemFields::parent_item_identifier);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(sequence(), (std::vector<std::string>{"DELETE drive/entries"}));
  EXPECT_EQ(out.item->parent_item_identifier(), fp::ItemIdentifier::trash_container());
  EXPECT_EQ(out.item->item_identifier().text(), "5");
}

TEST_F(ChangesTest, DeleteAndRejections) {
  Countdown done(1);
  // Starting with an error means that an empty value afterwards can only come from the completion
  // handler.
  std::optional<fp::Error> error = M::serverUnreachable();
  // A leading plus sign is accepted, and the request carries the plain number 42.
  auto progress = extension->delete_item(fp::ItemIdentifier("+42"), {}, fp::DeleteItemOptions::recursive, {}, [&](auto e) {
    error = e;
    done.hit();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(error);
  EXPECT_EQ(json::parse(body_of(transport->requests().back())), (json{{"ids", {42}}}));
  settle(progress);
  EXPECT_EQ(progress->completed_unit_count(), 100);

  // Identifiers that name no entry are refused before the call returns.
  const size_t before = transport->requests().size();
  // The list covers the root container, a space inside, trailing letters, an empty text and a
  // number one above the largest signed 64-bit value.
  for (const char* id : {"NSFileProviderRootContainerItemIdentifier", "4 2", "12a", "", "9223372036854775808"}) {
    bool called = false;
    progress = extension->delete_item(fp::ItemIdentifier(id), {}, {}, {}, [&](auto e) {
      EXPECT_EQ(e, M::noSuchItem());
      called = true;
    });
    // Nothing is awaited here: the handler must have run before delete_item() returned.
    EXPECT_TRUE(called) << id;
    // A refused identifier leaves the progress at zero, unlike a call that was started and then
    // failed, which ends at 100.
    EXPECT_EQ(progress->completed_unit_count(), 0) << id;
    auto item = std::make_shared<fp::ItemTemplate>();
    item->identifier = fp::ItemIdentifier(id);
    called = false;
    progress = extension->modify_item(item, {}, fp::ItemFields::filename, std::nullopt, {}, {},
                                      [&](fp::ItemPtr i, fp::ItemFields, bool, auto e) {
                                        EXPECT_EQ(i, nullptr);
                                        EXPECT_EQ(e, M::noSuchItem());
                                        called = true;
                                      });
    EXPECT_TRUE(called) << id;
    EXPECT_EQ(progress->completed_unit_count(), 0) << id;
  }
  // No refused identifier may have caused a request, neither as a deletion nor as a rename.
  EXPECT_EQ(transport->requests().size(), before);

  // A failing service call hands its error over unchanged.
  transport->set_handler([](const HttpRequest&) { return json_response(403, ""); });
  // The first countdown has already run out and would not wait for this call.
  Countdown failed(1);
  progress = extension->delete_item(fp::ItemIdentifier("7"), {}, {}, {}, [&](auto e) {
    error = e;
    failed.hit();
  });
  ASSERT_TRUE(failed.wait());
  EXPECT_EQ(error, M::permissionDenied());
  settle(progress);
  EXPECT_EQ(progress->completed_unit_count(), 100);
}
