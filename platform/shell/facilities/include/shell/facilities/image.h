// Images for the page's tray and menu icons: made from RGBA pixels, from the
// bytes of a PNG file or from a PNG file on disk, held as resources (closed
// with "resources|close") and read back as RGBA pixels and a size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <shell/builder.h>

#include "shell/facilities/fs.h"

namespace shell::facilities {

struct RgbaImage {
  std::string rgba;  // width * height * 4 bytes, rows top to bottom, not premultiplied
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest image accepted, in pixels (a file's header may claim any size).
inline constexpr std::uint64_t kMaxImagePixels = 8192ull * 8192ull;

// Decodes a PNG file's bytes to 8-bit RGBA; nullopt with `error` set when the
// bytes are not a PNG, are damaged, or the image is larger than allowed.
std::optional<RgbaImage> decode_png(std::string_view bytes, std::string& error);

// The image facility. Paths of from_path are checked against `scope`.
FacilityHandler image_handler(std::shared_ptr<const FsScope> scope);

// The image behind a resource id, for the facilities that take an icon.
std::shared_ptr<const RgbaImage> image_resource(std::uint64_t rid);

}  // namespace shell::facilities
