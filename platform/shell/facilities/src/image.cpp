/*
 * Turns raw RGBA bytes, PNG bytes or a PNG file into images that the page holds by number. In
 * image_handler, the operations new, from_bytes and from_path end in keep, which stores an
 * immutable image in the shared resource table and resolves with its id; rgba and size look that
 * id up again. A file goes through the scope's check, then read_file, then decode_png. Raw and PNG
 * input both meet the pixel limit before an image is stored.
 */
#include "shell/facilities/image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arg.h"
#include "resources.h"

namespace shell::facilities {
namespace {

constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

// Sets error whenever it answers no value. A complete read closes the descriptor inside the loop,
// while every other outcome after the open falls through to the close at the end.
std::optional<std::string> read_file(const std::string& path, std::string& error) {
  // Non-blocking, so that a named pipe cannot hold the caller at open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::string data;
  // Tested on the open descriptor and not on the path, so the file that was checked is the file
  // that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot read " + path + ": not a file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    error = "The image file is too large: " + path;
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal can interrupt read() before any byte arrives; that is no failure, so the read is
      // repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        break;
      }
      if (n == 0) {
        ::close(fd);
        return data;
      }
      // A file that grows while being read is still bounded.
      if (data.size() + static_cast<size_t>(n) > kMaxFileBytes) {
        error = "The image file is too large: " + path;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return std::nullopt;
}

// A positive integer no larger than a side of the largest image.
std::optional<std::uint32_t> side_arg(const Json& args, const char* key) {
  const Json& v = arg_at(args, key);
  // The bound is tested on the 64-bit value, before the narrowing to 32 bits.
  if (!is_uint(v) || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > kMaxImagePixels) return std::nullopt;
  return v.get<std::uint32_t>();
}

}  // namespace

// Uses libpng's simplified API in its two steps: the begin call reads the header, the finish call
// decodes the pixels. The struct must be zeroed and carry the version before the first step.
std::optional<RgbaImage> decode_png(std::string_view bytes, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    error = std::string("The image cannot be decoded: ") + image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  // The header's size is checked before anything that large is allocated.
  if (static_cast<std::uint64_t>(image.width) * image.height > kMaxImagePixels) {
    error = "The image is too large: " + std::to_string(image.width) + " x " + std::to_string(image.height);
    png_image_free(&image);
    return std::nullopt;
  }
  // Set after the begin call, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it. Grey and palette images are converted to four bytes a pixel, so 2 x 3
  // pixels take 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.assign(PNG_IMAGE_SIZE(image), '\0');
  // A row stride of 0 means tightly packed rows. On success libpng releases its own state here, so
  // the way out below needs no png_image_free.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    error = std::string("The image cannot be decoded: ") + image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::shared_ptr<const RgbaImage> image_resource(std::uint64_t rid) {
  return resource_table().get<const RgbaImage>(Json{{"rid", rid}});
}

// The handler answers true once it has dealt with an operation, even by rejecting it, and false
// for an operation it does not know. A null scope turns off from_path alone.
FacilityHandler image_handler(std::shared_ptr<const FsScope> scope) {
  return [scope](AppHandle&, FacilityCall& call) {
    Responder& r = *call.responder;
    const Json& a = call.args;
    const std::string& op = call.op;
    const auto keep = [&](RgbaImage image) {
      r.resolve(resource_table().add(std::make_shared<const RgbaImage>(std::move(image))));
      return true;
    };
    const auto fail = [&](const std::string& e) {
      r.reject(e);
      return true;
    };
    if (op == "new") {
      std::optional<std::string> rgba = bytes_arg(arg_at(a, "rgba"));
      std::optional<std::uint32_t> width = side_arg(a, "width"), height = side_arg(a, "height");
      if (!rgba || !width || !height) return fail("A new image needs rgba bytes, a width and a height");
      const std::uint64_t pixels = static_cast<std::uint64_t>(*width) * *height;
      if (pixels > kMaxImagePixels) return fail("The image is too large");
      // Four bytes for each pixel, with no padding: 2 x 3 needs exactly 24 bytes, and both shorter
      // and longer input is refused.
      if (rgba->size() != pixels * 4) {
        return fail("The rgba bytes do not fit the size: " + std::to_string(rgba->size()) + " bytes for " +
                    std::to_string(*width) + " x " + std::to_string(*height) + " pixels");
      }
      return keep(RgbaImage{std::move(*rgba), *width, *height});
    }
    if (op == "from_bytes" || op == "from_path") {
      std::string error;
      std::optional<std::string> bytes;
      if (op == "from_bytes") {
        bytes = bytes_arg(arg_at(a, "bytes"));
        if (!bytes) return fail("from_bytes needs the bytes of an image file");
      } else {
        if (!scope) return fail("Image files cannot be read in this build");
        // The path that the check answers is the one opened, not the text the page sent.
        std::optional<std::string> path = scope->check(str_arg(a, "path"), error);
        if (!path) return fail(error);
        bytes = read_file(*path, error);
        if (!bytes) return fail(error);
      }
      std::optional<RgbaImage> image = decode_png(*bytes, error);
      if (!image) return fail(error);
      return keep(std::move(*image));
    }
    if (op == "rgba" || op == "size") {
      std::shared_ptr<const RgbaImage> image = resource_table().get<const RgbaImage>(a);
      if (!image) return fail("Unknown image");
      if (op == "rgba") {
        r.resolve(bytes_answer(image->rgba));
      } else {
        r.resolve(Json{{"width", image->width}, {"height", image->height}});
      }
      return true;
    }
    return false;
  };
}

}  // namespace shell::facilities
