/*
 * Checks how a file provider item derives its parent, size, version, content type and name from
 * plain values. A small helper makes a minimal entry, a test changes the fields it cares about and
 * builds the item, and version_of reads the version back as text. No service or transport takes
 * part. The root item is fetched from several threads at once to show that they share one object.
 */
#include <gtest/gtest.h>

#include <thread>

#include "item.h"

using namespace korvantis;
namespace fp = fileprovider;

namespace {
// Optional fields stay unset, so a test sees the fallback for whatever it does not fill in.
DriveEntryDTO entry(std::string name, std::string type = "file") {
  DriveEntryDTO e;
  e.id = 1234;
  e.name = std::move(name);
  e.type = std::move(type);
  return e;
}
std::string version_of(const FileProviderItem& item) {
  auto v = item.item_version();
  // Both versions must carry the same bytes, so the one string returned stands for either.
  EXPECT_EQ(v.content_version, v.metadata_version);
  return std::string(v.content_version.begin(), v.content_version.end());
}
}  // namespace

TEST(Item, FromEntry) {
  auto e = entry("a.txt");
  e.size = 10;
  FileProviderItem top(e);
  EXPECT_EQ(top.item_identifier().text(), "1234");
  // An entry without a parent id belongs directly to the root.
  EXPECT_EQ(top.parent_item_identifier(), fp::ItemIdentifier::root_container());
  EXPECT_EQ(top.document_size(), 10);
  EXPECT_EQ(fp::raw(top.capabilities()), 63u);

  e.parentId = 7;
  EXPECT_EQ(FileProviderItem(e).parent_item_identifier().text(), "7");

  auto folder = entry("Docs", "folder");
  // A size is set on purpose: a folder must not report it.
  folder.size = 4096;
  FileProviderItem f(folder);
  EXPECT_FALSE(f.document_size());
  EXPECT_EQ(f.content_type(), fp::ContentType::folder());
  EXPECT_EQ(fp::raw(f.capabilities()), 63u);

  // The type is compared with its case, so "Folder" is treated as a file.
  FileProviderItem capital(entry("Docs", "Folder"));
  EXPECT_FALSE(capital.isDirectory());
  // An unknown size stays empty and is not reported as 0.
  EXPECT_FALSE(FileProviderItem(entry("nosize.bin")).document_size());

  auto named = entry("Report");
  named.extension = "pdf";
  EXPECT_EQ(FileProviderItem(named).filename(), "Report.pdf");  // the display name, not the raw one
}

TEST(Item, DatesAndVersions) {
  struct Case {
    const char* updated;
    const char* version;
  };
  // 12:34:56Z on that day is 1717158896 seconds after the epoch, and 14:34:56+02:00 is the same
  // instant. Fractions are cut to three digits, so .123456789 becomes .123, while whole seconds
  // get ".0". A space in place of T, a missing zone, an empty fraction, 30 February or trailing
  // text makes the date unreadable and gives "1".
  const Case cases[] = {
      {"2024-05-31T12:34:56Z", "1717158896.0"},
      {"2024-05-31T12:34:56.789Z", "1717158896.789"},
      {"2024-05-31T12:34:56.7Z", "1717158896.7"},
      {"2024-05-31T12:34:56.123456789Z", "1717158896.123"},
      {"2024-05-31T14:34:56+02:00", "1717158896.0"},
      {"2024-05-31 12:34:56", "1"},
      {"2024-05-31T12:34:56", "1"},
      {"2024-05-31T12:34:56.Z", "1"},
      {"2024-02-30T12:00:00Z", "1"},
      {"2024-05-31T12:34:56Zjunk", "1"},
      {"", "1"},
  };
  for (const auto& c : cases) {
    auto e = entry("x.txt");
    e.updatedAt = c.updated;
    FileProviderItem item(e);
    EXPECT_EQ(version_of(item), c.version) << c.updated;
    // Version and date go together: a fallback version means that no modification date is reported
    // either.
    EXPECT_EQ(item.content_modification_date().has_value(), std::string(c.version) != "1") << c.updated;
  }
  // Covers a date that was never set, as opposed to the empty string in the table.
  EXPECT_EQ(version_of(FileProviderItem(entry("x"))), "1");
}

TEST(Item, ContentTypes) {
  struct Case {
    const char* name;
    std::optional<std::string> mime;
    const char* type;
  };
  // A known extension in the name wins over the MIME type, so archive.zip stays a zip despite
  // image/png, and its case does not matter. An unknown or missing extension falls back to the
  // MIME type, and without one to application/octet-stream.
  const Case cases[] = {
      {"report", "application/pdf", "application/pdf"},
      {"archive.zip", "image/png", "application/zip"},
      {"photo.JPG", std::nullopt, "image/jpeg"},
      {"thing.unknownext", "text/plain", "text/plain"},
      {"blob", "application/octet-stream", "application/octet-stream"},
      {"blob", std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    FileProviderItem item(fp::ItemIdentifier("1"), fp::ItemIdentifier::root_container(), c.name, false, c.mime,
                          std::nullopt, std::nullopt);
    EXPECT_EQ(item.content_type()->identifier(), c.type) << c.name;
  }
}

TEST(Item, RootIsOneSharedFolder) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and no lock is needed.
  std::vector<const FileProviderItem*> seen(8);
  // The index is captured by value because the loop goes on changing i while the threads run.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = FileProviderItem::rootItem().get(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  const auto& root = *FileProviderItem::rootItem();
  EXPECT_EQ(root.filename(), "Korvantis");
  EXPECT_TRUE(root.isDirectory());
  EXPECT_EQ(fp::raw(root.capabilities()), 63u);
  EXPECT_EQ(root.item_identifier(), fp::ItemIdentifier::root_container());
  // The root is its own parent, so code that walks upwards has to stop there.
  EXPECT_EQ(root.parent_item_identifier(), fp::ItemIdentifier::root_container());
}
