/*
 * Drives the image facility through its handler, by operation name and JSON arguments, and checks
 * the answers. Images are made from raw pixels, PNG bytes or a path; the id that comes back is
 * then passed to "size", "rgba" or the resource table's "close". The fixture gives each test a
 * temporary root in which only the "home" folder is within the file scope, so refusals can be
 * tried beside it. PNG input is encoded by libpng during the test, and damaged or oversized
 * variants are derived from such a file.
 */
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <shell/facilities/fs.h>
#include <shell/facilities/image.h>
#include <shell/facilities/minisign.h>

#include "facility_test_app.h"

namespace {

namespace fs = std::filesystem;
using facility_test::Answer;
using facility_test::TestApp;
using shell::Json;
using namespace shell::facilities;

// A PNG file of the given pixels (format: PNG_FORMAT_RGBA, PNG_FORMAT_GRAY, ...).
std::string encode_png(const std::string& pixels, std::uint32_t w, std::uint32_t h, std::uint32_t format) {
  // libpng's simplified interface expects a zeroed structure with the version filled in before any
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer the call writes no image and only reports in size how much room is needed;
  // the second call then fills a buffer of that length.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second call sets size to the bytes really written, so the string is cut to that.
  out.resize(size);
  return out;
}

// The same file with other dimensions in its header (and a matching checksum).
std::string with_header_size(std::string png, std::uint32_t w, std::uint32_t h) {
  // Writes v with the highest byte first, as PNG stores its numbers: 100000 is 0x000186a0 and
  // becomes 00 01 86 a0.
  const auto put = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(16, w);  // signature (8), length (4), "IHDR" (4)
  put(20, h);
  // The checksum of a PNG chunk covers its type and data but not its length: 4 + 13 = 17 bytes
  // from offset 12, which puts the checksum itself at 29. If it did not match, the file could be
  // refused as damaged before its size was looked at.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put(29, static_cast<std::uint32_t>(crc));
  return png;
}

// Binary data travels in JSON as an object with the single key "$bytes" holding base64 text.
Json bytes(const std::string& b) { return Json{{"$bytes", base64_encode(b)}}; }

// The length is given because the data contains zero bytes, at which a plain C string would end.
// The alpha values vary, and the third pixel is blue with alpha 0, so a conversion that loses
// colour under transparency would show.
const std::string kPixels("\xff\x00\x00\xff" "\x00\xff\x00\x80" "\x00\x00\xff\x00"
                          "\x10\x20\x30\x40" "\x00\x00\x00\xff" "\xff\xff\xff\xff", 24);  // 3 x 2

class ImageFacility : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvantis-image-XXXXXX";
    root = fs::path(mkdtemp(tmpl));
    inside = root / "home";
    fs::create_directories(inside);
    // The pattern allows everything below "home" and nothing else, so root / "outside" is out of
    // scope.
    scope = std::make_shared<FsScope>(std::vector<ScopePattern>{{inside.string(), "**"}});
    handler = image_handler(scope);
  }
  void TearDown() override { fs::remove_all(root); }
  Answer op(const std::string& name, Json args) { return facility_test::call(handler, app, "image", name, std::move(args)); }
  // Runs an operation that should create an image and returns its id. EXPECT does not stop the
  // test, so a failed call falls back to the id 0.
  std::uint64_t made(const std::string& name, Json args) {
    Answer a = op(name, std::move(args));
    EXPECT_TRUE(a.taken);
    EXPECT_TRUE(a.responder->value().has_value()) << a.error();
    return a.responder->value().value_or(Json(0)).get<std::uint64_t>();
  }
  // Gives an empty string if the answer is not an object, has no "$bytes" or does not decode, so
  // the comparison fails instead of throwing.
  std::string rgba_of(std::uint64_t rid) {
    Json v = op("rgba", {{"rid", rid}}).value();
    return v.is_object() ? base64_decode(v.value("$bytes", "")).value_or("") : "";
  }
  // The stream is a temporary that closes at the end of the statement, so the data is in the file
  // before the next operation reads it.
  void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

  fs::path root, inside;
  std::shared_ptr<FsScope> scope;
  shell::FacilityHandler handler;
  TestApp app;
};

TEST_F(ImageFacility, EveryWayOfMakingAnImageGivesTheSamePixelsAndSize) {
  const std::string png = encode_png(kPixels, 3, 2, PNG_FORMAT_RGBA);
  write(inside / "icon.png", png);
  // The raw pixels are passed once as "$bytes" and once as an array of numbers, and "new" has to
  // take both forms.
  const std::uint64_t rids[] = {
      made("new", {{"rgba", bytes(kPixels)}, {"width", 3}, {"height", 2}}),
      made("new", {{"rgba", Json(std::vector<unsigned char>(kPixels.begin(), kPixels.end()))},
                   {"width", 3}, {"height", 2}}),
      made("from_bytes", {{"bytes", bytes(png)}}),
      made("from_path", {{"path", (inside / "icon.png").string()}}),
  };
  for (std::uint64_t rid : rids) {
    EXPECT_EQ(op("size", {{"rid", rid}}).value(), (Json{{"width", 3}, {"height", 2}})) << rid;
    EXPECT_EQ(rgba_of(rid), kPixels) << rid;
  }
}

TEST_F(ImageFacility, DecodesOtherPngKindsToRgba) {
  // Grey without alpha becomes opaque RGBA.
  const std::string grey("\x00\x80\xff\x40", 4);
  // The fallback to an empty image lets the checks below fail normally instead of reading an
  // optional that holds nothing.
  auto decoded = [&] {
    std::string error;
    auto image = decode_png(encode_png(grey, 2, 2, PNG_FORMAT_GRAY), error);
    EXPECT_TRUE(image) << error;
    return image.value_or(RgbaImage{});
  }();
  EXPECT_EQ(decoded.width, 2u);
  // Each grey value is repeated for red, green and blue and followed by ff: 80 becomes 80 80 80
  // ff.
  EXPECT_EQ(decoded.rgba, std::string("\x00\x00\x00\xff\x80\x80\x80\xff\xff\xff\xff\xff\x40\x40\x40\xff", 16));
}

TEST_F(ImageFacility, RefusesBadInputWithAReason) {
  const std::string png = encode_png(kPixels, 3, 2, PNG_FORMAT_RGBA);
  fs::create_directories(root / "outside");
  write(root / "outside" / "icon.png", png);
  // The link's own path lies under "home" and fits the pattern, so only resolving it reveals that
  // the file is outside the scope.
  fs::create_directory_symlink(root / "outside", inside / "link");
  write(inside / "notes.txt", "not an image");
  fs::create_directory(inside / "folder");
  // Opening a pipe to read normally blocks until a writer comes, so a handler that simply opened
  // it could hang the test.
  ASSERT_EQ(mkfifo((inside / "pipe").c_str(), 0600), 0);
  // Sizes are checked in stages. A width of 8193 * 8192 fails the first check of the arguments,
  // while 8192 * 8 = 65536 passes it and is refused because 65536 x 8192 pixels are too many in
  // all. Both cases send no pixels, so the second also shows that the total is checked before the
  // byte count. For 2 x 2 pixels 16 bytes are needed, and kPixels has 24.
  struct Case {
    const char* name;
    const char* op;
    Json args;
    std::string error;  // a part of the error text
  } cases[] = {
      {"new without pixels", "new", {{"width", 1}, {"height", 1}}, "needs rgba bytes, a width and a height"},
      {"new with zero width", "new", {{"rgba", bytes("")}, {"width", 0}, {"height", 1}}, "needs rgba bytes"},
      {"new with a negative height", "new", {{"rgba", bytes("")}, {"width", 1}, {"height", -1}}, "needs rgba bytes"},
      {"new with pixels of another size", "new", {{"rgba", bytes(kPixels)}, {"width", 2}, {"height", 2}},
       "do not fit the size: 24 bytes for 2 x 2 pixels"},
      {"new beyond the largest image", "new", {{"rgba", bytes("")}, {"width", 8193 * 8192}, {"height", 8192}},
       "needs rgba bytes"},
      {"new too large in all", "new", {{"rgba", bytes("")}, {"width", 8192 * 8}, {"height", 8192}}, "too large"},
      {"bytes that are no image", "from_bytes", {{"bytes", bytes("GIF89a....")}}, "cannot be decoded"},
      {"no bytes", "from_bytes", {{"bytes", "iVBORw0KGgo="}}, "needs the bytes of an image file"},
      {"a cut-off file", "from_bytes", {{"bytes", bytes(png.substr(0, png.size() / 2))}}, "cannot be decoded"},
      {"a header claiming a huge image", "from_bytes", {{"bytes", bytes(with_header_size(png, 100000, 100000))}},
       "too large: 100000 x 100000"},
      {"a relative path", "from_path", {{"path", "icon.png"}}, "must be absolute"},
      {"a path outside the scope", "from_path", {{"path", (root / "outside" / "icon.png").string()}}, "not allowed"},
      {"a link leading outside", "from_path", {{"path", (inside / "link" / "icon.png").string()}}, "not allowed"},
      {"a missing file", "from_path", {{"path", (inside / "none.png").string()}}, "No such file or directory"},
      {"a text file", "from_path", {{"path", (inside / "notes.txt").string()}}, "cannot be decoded"},
      {"a folder", "from_path", {{"path", (inside / "folder").string()}}, "not a file"},
      {"a named pipe", "from_path", {{"path", (inside / "pipe").string()}}, "not a file"},
      {"size of no image", "size", {{"rid", 987654}}, "Unknown image"},
      {"rgba without an id", "rgba", Json::object(), "Unknown image"},
  };
  for (const Case& c : cases) {
    Answer a = op(c.op, c.args);
    // Refusing an input still counts as taking the operation; only a name the handler does not
    // know is left untaken, as with "crop" below.
    ASSERT_TRUE(a.taken) << c.name;
    EXPECT_NE(a.error().find(c.error), std::string::npos) << c.name << ": " << a.error();
  }
  EXPECT_FALSE(op("crop", Json::object()).taken);
}

TEST_F(ImageFacility, ImagesShareTheResourceTableWithoutMixingKinds) {
  // One pixel takes four bytes, so this is the smallest image with a valid size.
  const std::uint64_t rid = made("new", {{"rgba", bytes(std::string(4, '\x7f'))}, {"width", 1}, {"height", 1}});
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(image_resource(rid), nullptr);
  EXPECT_EQ(image_resource(rid)->rgba, std::string(4, '\x7f'));

  // The file facility neither reads from nor stops an image.
  shell::FacilityHandler files = fs_handler(scope);
  // The id exists in the table but belongs to an image, so the lookup has to check the kind of
  // entry as well as the number.
  EXPECT_EQ(facility_test::call(files, app, "fs", "read", {{"rid", rid}, {"len", 4}}).error(), "Unknown file handle");
  EXPECT_EQ(facility_test::call(files, app, "fs", "unwatch", {{"rid", rid}}).error(), "Unknown watch");
  EXPECT_EQ(op("size", {{"rid", rid}}).value(), (Json{{"width", 1}, {"height", 1}}));

  // A file handle's id is no image, and closing frees the image.
  write(inside / "f", "x");
  Json handle = facility_test::call(files, app, "fs", "open", {{"path", (inside / "f").string()}}).value();
  EXPECT_EQ(op("size", {{"rid", handle}}).error(), "Unknown image");
  // Both kinds draw their ids from one table, so two live entries cannot have the same number.
  EXPECT_NE(handle.get<std::uint64_t>(), rid);
  EXPECT_TRUE(facility_test::call(resources_handler(), app, "resources", "close", {{"rid", rid}}).responder->value());
  EXPECT_EQ(op("size", {{"rid", rid}}).error(), "Unknown image");
  EXPECT_EQ(image_resource(rid), nullptr);
  // The table is reached without the fixture and outlives it, so the file handle is closed here
  // too.
  EXPECT_TRUE(facility_test::call(resources_handler(), app, "resources", "close", {{"rid", handle}}).responder->value());
}

TEST_F(ImageFacility, WithoutAScopeNoFileIsRead) {
  write(inside / "icon.png", encode_png(kPixels, 3, 2, PNG_FORMAT_RGBA));
  // The file is a valid image that the fixture's own handler could read, so the refusal comes from
  // the null scope alone.
  Answer a = facility_test::call(image_handler(nullptr), app, "image", "from_path",
                                 {{"path", (inside / "icon.png").string()}});
  EXPECT_EQ(a.error(), "Image files cannot be read in this build");
}

}  // namespace
