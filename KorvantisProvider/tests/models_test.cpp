/*
 * Pins down which JSON answers the drive models accept, which they refuse, and what is derived
 * from them afterwards. The tables of bad input need just a yes or no and go through the decodes
 * helper, while tests that look at values or errors call decode_body themselves. The later tests
 * cover the display name built from name, extension and MIME type, and the order in which a
 * listing returns its items.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models.h"

using namespace korvantis;
namespace fp = fileprovider;

namespace {
// T cannot be deduced from the argument, so callers name the model. The decoded value and the
// error are both dropped.
template <typename T>
bool decodes(const std::string& body) {
  return decode_body<T>(body).ok();
}
}  // namespace

TEST(Models, StrictDecodingFailures) {
  struct Case {
    const char* name;
    bool listing;  // decode as a listing, else as an entry
    std::string body;
  };
  // Types are not converted: a number in quotes is refused for an integer field.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. In a listing, a single
  // entry without a type fails the whole answer, so the valid entry beside it is lost too.
  const Case cases[] = {
      {"id as string", false, R"({"id":"12","name":"a","type":"file"})"},
      {"size as string", false, R"({"id":1,"name":"a","type":"file","size":"10"})"},
      {"missing name", false, R"({"id":1,"type":"file"})"},
      {"null name", false, R"({"id":1,"name":null,"type":"file"})"},
      {"missing type", false, R"({"id":1,"name":"a"})"},
      {"name as number", false, R"({"id":1,"name":5,"type":"file"})"},
      {"parent_id as bool", false, R"({"id":1,"name":"a","type":"file","parent_id":true})"},
      {"mime as object", false, R"({"id":1,"name":"a","type":"file","mime":{}})"},
      {"fractional id", false, R"({"id":1.5,"name":"a","type":"file"})"},
      {"size past 64 bits", false, R"({"id":1,"name":"a","type":"file","size":9223372036854775808})"},
      {"size far past 64 bits", false, R"({"id":1,"name":"a","type":"file","size":1e300})"},
      {"huge literal", false, R"({"id":1,"name":"a","type":"file","size":99999999999999999999999999999})"},
      {"not an object", false, R"([1,2,3])"},
      {"not JSON", false, "<html>oops</html>"},
      {"empty body", false, ""},
      {"truncated", false, R"({"id":1,"name":"a")"},
      {"invalid UTF-8 in a string", false, "{\"id\":1,\"name\":\"\xff\",\"type\":\"file\"}"},
      {"one bad entry fails the listing", true,
       R"({"entries":{"data":[{"id":1,"name":"a","type":"file"},{"id":2,"name":"b"}]}})"},
      {"page without data", true, R"({"entries":{"current_page":1}})"},
      {"folders not a list", true, R"({"folders":{"id":1}})"},
      {"string id inside files", true, R"({"files":[{"id":"3","name":"c","type":"file"}]})"},
      {"listing is an array", true, R"([])"},
  };
  for (const auto& c : cases) {
    // The model is a template argument and cannot be picked from a table row directly, hence the
    // flag.
    const bool ok = c.listing ? decodes<DriveDashboardDTO>(c.body) : decodes<DriveEntryDTO>(c.body);
    EXPECT_FALSE(ok) << c.name;
  }
  auto e = decode_body<DriveEntryDTO>(R"({"id":"12","name":"a","type":"file"})");
  ASSERT_FALSE(e);
  // A wrong type must be reported as a decoding error, not just as some failure.
  EXPECT_EQ(e.error().domain, fp::ErrorDomain::decoding);
}

TEST(Models, AcceptedForms) {
  // A null size counts as absent, and 5.0 is taken as the integer 5, whereas 1.5 was refused
  // above. The id is the smallest 64-bit value.
  auto e = decode_body<DriveEntryDTO>(
      R"({"id":-9223372036854775808,"name":"a","type":"file","size":null,"parent_id":5.0,"hash":"x","caps":{"a":1}})");
  ASSERT_TRUE(e) << e.error().describe();
  EXPECT_EQ(e.value().id, INT64_MIN);
  EXPECT_FALSE(e.value().size);
  EXPECT_EQ(e.value().parentId, 5);
  // The largest size that fits, one below the value refused in the table.
  auto big = decode_body<DriveEntryDTO>(R"({"id":1,"name":"a","type":"file","size":9223372036854775807})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big.value().size, INT64_MAX);
  // A listing may lack all of its parts, but a single entry must have real data.
  EXPECT_TRUE(decodes<DriveDashboardDTO>("{}"));
  EXPECT_FALSE(decodes<SingleEntryDTO>(R"({"data":null})"));
}

TEST(Models, DeeplyNestedAnswerFailsWithoutCrashing) {
  // 100000 nested arrays would exhaust the stack of a parser that recurses once per level.
  std::string body = R"({"id":1,"name":"a","type":"file","extra":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  EXPECT_TRUE(decodes<DriveEntryDTO>(body));  // the unknown key is ignored
  // These brackets are never closed, so the depth is the same but the text is incomplete.
  EXPECT_FALSE(decodes<DriveEntryDTO>(std::string(100000, '[')));
}

TEST(Models, UploadInitStrictness) {
  // An id given as a number, a flag given as text and one header value that is not a string each
  // fail the whole answer.
  EXPECT_FALSE(decodes<UploadInitResponse>(R"({"upload_id":12})"));
  EXPECT_FALSE(decodes<UploadInitResponse>(R"({"skipped":"yes"})"));
  EXPECT_FALSE(decodes<UploadInitResponse>(R"({"headers":{"a":"b","c":1}})"));
  auto u = decode_body<UploadInitResponse>(R"({"chunk_size":5,"upload_id":"u","endpoints":{"upload":"http://x"}})");
  ASSERT_TRUE(u);
  // The chunk_size key neither fills chunkSize nor makes the decoding fail.
  EXPECT_FALSE(u.value().chunkSize);
  EXPECT_EQ(u.value().endpoints->at("upload"), "http://x");
}

TEST(Models, DisplayFilename) {
  struct Case {
    const char* name;
    const char* type;
    std::optional<std::string> extension;
    std::optional<std::string> mime;
    const char* expected;
  };
  // An extension is added when the name has none of its own: Report with PDF becomes Report.PDF,
  // while photo.JPG ignores png. ARCHIVE has no dot, so it still gets .archive, and the leading
  // dot of .bashrc does not count as an extension. An empty extension is treated as missing, and
  // then the MIME type supplies one if it is known. Folders keep their name, but "Folder" is
  // handled as a file.
  const Case cases[] = {
      {"Report", "file", "PDF", std::nullopt, "Report.PDF"},
      {"photo.JPG", "file", "png", std::nullopt, "photo.JPG"},
      {"ARCHIVE", "file", "archive", std::nullopt, "ARCHIVE.archive"},
      {"data.TAR", "file", "gz", std::nullopt, "data.TAR"},
      {"x.Tar", "file", std::nullopt, std::nullopt, "x.Tar"},
      {"notes", "file", std::nullopt, "text/plain", "notes.txt"},
      {"notes", "file", "", "text/plain", "notes.txt"},
      {"blob", "file", "", "application/x-unknown-thing", "blob"},
      {"blob", "file", std::nullopt, "", "blob"},
      {"plain", "file", std::nullopt, std::nullopt, "plain"},
      {"a.b", "folder", "txt", "text/plain", "a.b"},
      {"Docs", "folder", "pdf", std::nullopt, "Docs"},
      {"Docs", "Folder", "pdf", std::nullopt, "Docs.pdf"},
      {".bashrc", "file", "txt", std::nullopt, ".bashrc.txt"},
      {"my.report", "file", "report", std::nullopt, "my.report"},
  };
  for (const auto& c : cases) {
    DriveEntryDTO e;
    e.name = c.name;
    e.type = c.type;
    e.extension = c.extension;
    e.mime = c.mime;
    EXPECT_EQ(e.filename(), c.expected) << c.name << " / " << c.type;
  }
}

TEST(Models, AllItems) {
  // The page is present but empty, so the separate lists are used, with folders ahead of files.
  auto mixed = decode_body<DriveDashboardDTO>(
      R"({"entries":{"data":[]},"folders":[{"id":1,"name":"f","type":"folder"}],
          "files":[{"id":2,"name":"a","type":"file"},{"id":3,"name":"b","type":"file"}]})");
  ASSERT_TRUE(mixed);
  std::vector<int64_t> ids;
  for (auto& e : mixed.value().allItems()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));

  // As soon as the page holds entries it is used alone, and the folder with id 1 is left out.
  auto paged = decode_body<DriveDashboardDTO>(
      R"({"entries":{"data":[{"id":9,"name":"x","type":"file"}],"current_page":1,"last_page":2},
          "folders":[{"id":1,"name":"f","type":"folder"}]})");
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged.value().allItems().size(), 1u);
  EXPECT_EQ(paged.value().allItems()[0].id, 9);
  // An answer without any list yields no items and is not an error.
  EXPECT_TRUE(decode_body<DriveDashboardDTO>("{}").value().allItems().empty());
}
