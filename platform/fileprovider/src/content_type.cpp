/*
 * Maps file name extensions and MIME types to content types and back through one constant table. A
 * content type is carried as a lower-case MIME string, so equality and conformance come down to
 * comparing strings. The two factory functions normalise their input before they build a type, and
 * the getters then look the stored string up without normalising it again. A MIME type without a
 * table row is still accepted; it simply has no preferred extension.
 */
#include "fileprovider/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace fileprovider {
namespace {

// The built-in type table. One row per media type: the preferred extension
// first, then the other extensions that name the same type. Every type here
// conforms to the plain data type; only the folder type does not.
struct TypeRow {
  // Must be written in lower case: from_mime_type() lowers its key and row_for_mime() compares
  // exactly.
  std::string_view mime;
  // Lower case and without the dot. Slot 0 must be filled, because preferred_filename_extension()
  // returns it unchecked; an empty string pads the unused slots and is skipped in the search.
  std::array<std::string_view, 4> extensions;
};

// The row count is part of the type, so adding a row means raising it as well. Rows are searched
// from the top: if an extension stood in two rows, the upper one would win.
constexpr std::array<TypeRow, 48> kTable{{
    {"text/plain", {"txt", "text", "log", ""}},
    {"text/markdown", {"md", "markdown", "", ""}},
    {"text/csv", {"csv", "", "", ""}},
    {"text/html", {"html", "htm", "", ""}},
    {"text/css", {"css", "", "", ""}},
    {"text/xml", {"xml", "", "", ""}},
    {"text/rtf", {"rtf", "", "", ""}},
    {"text/javascript", {"js", "mjs", "", ""}},
    {"application/json", {"json", "", "", ""}},
    {"application/pdf", {"pdf", "", "", ""}},
    {"application/zip", {"zip", "", "", ""}},
    {"application/gzip", {"gz", "tgz", "", ""}},
    {"application/x-tar", {"tar", "", "", ""}},
    {"application/x-7z-compressed", {"7z", "", "", ""}},
    {"application/x-bzip2", {"bz2", "", "", ""}},
    {"application/vnd.rar", {"rar", "", "", ""}},
    {"application/msword", {"doc", "", "", ""}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx", "", "", ""}},
    {"application/vnd.ms-excel", {"xls", "", "", ""}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx", "", "", ""}},
    {"application/vnd.ms-powerpoint", {"ppt", "", "", ""}},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx", "", "", ""}},
    {"application/vnd.oasis.opendocument.text", {"odt", "", "", ""}},
    {"application/vnd.oasis.opendocument.spreadsheet", {"ods", "", "", ""}},
    {"application/epub+zip", {"epub", "", "", ""}},
    {"application/x-apple-diskimage", {"dmg", "", "", ""}},
    {"application/vnd.android.package-archive", {"apk", "", "", ""}},
    {"image/jpeg", {"jpeg", "jpg", "jpe", ""}},
    {"image/png", {"png", "", "", ""}},
    {"image/gif", {"gif", "", "", ""}},
    {"image/webp", {"webp", "", "", ""}},
    {"image/heic", {"heic", "", "", ""}},
    {"image/heif", {"heif", "", "", ""}},
    {"image/tiff", {"tiff", "tif", "", ""}},
    {"image/bmp", {"bmp", "", "", ""}},
    {"image/svg+xml", {"svg", "", "", ""}},
    {"image/vnd.microsoft.icon", {"ico", "", "", ""}},
    {"audio/mpeg", {"mp3", "", "", ""}},
    {"audio/mp4", {"m4a", "", "", ""}},
    {"audio/wav", {"wav", "", "", ""}},
    {"audio/flac", {"flac", "", "", ""}},
    {"audio/ogg", {"ogg", "oga", "", ""}},
    {"video/mp4", {"mp4", "m4v", "", ""}},
    {"video/quicktime", {"mov", "qt", "", ""}},
    {"video/x-msvideo", {"avi", "", "", ""}},
    {"video/x-matroska", {"mkv", "", "", ""}},
    {"video/webm", {"webm", "", "", ""}},
    {"font/ttf", {"ttf", "", "", ""}},
}};

constexpr std::string_view kFolder = "inode/directory";
constexpr std::string_view kData = "application/octet-stream";

// The cast to unsigned char matters, since std::tolower is undefined for negative values other
// than EOF, which a plain char above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const TypeRow* row_for_mime(std::string_view mime) {
  for (const auto& row : kTable) {
    if (row.mime == mime) return &row;
  }
  return nullptr;
}

}  // namespace

ContentType ContentType::folder() { return ContentType(std::string(kFolder)); }
ContentType ContentType::data() { return ContentType(std::string(kData)); }

// Expects the extension without its dot, in any case: "JPG" becomes "jpg", is found in the second
// slot of the JPEG row and gives "image/jpeg". An unknown extension gives no value rather than the
// plain data type.
std::optional<ContentType> ContentType::from_filename_extension(std::string_view extension,
                                                                const ContentType& conforming_to) {
  if (extension.empty() || conforming_to != data()) return std::nullopt;
  const std::string ext = lower(extension);
  for (const auto& row : kTable) {
    for (auto e : row.extensions) {
      if (!e.empty() && e == ext) return ContentType(std::string(row.mime));
    }
  }
  return std::nullopt;
}

std::optional<ContentType> ContentType::from_mime_type(std::string_view mime,
                                                       const ContentType& conforming_to) {
  if (conforming_to != data()) return std::nullopt;
  // Parameters are cut off first, so " Text/HTML ; charset=utf-8" becomes "Text/HTML" here and
  // "text/html" once lowered. Without a semicolon, find() returns npos and substr() keeps the
  // whole text.
  std::string_view essence = trim(mime.substr(0, mime.find(';')));
  if (essence.empty() || essence.find('/') == std::string_view::npos) return std::nullopt;
  const std::string key = lower(essence);
  if (key == kFolder) return std::nullopt;  // a folder does not conform to data
  return ContentType(key);
}

std::optional<std::string> ContentType::preferred_filename_extension() const {
  if (const TypeRow* row = row_for_mime(identifier_)) return std::string(row->extensions[0]);
  return std::nullopt;
}

std::optional<std::string> ContentType::preferred_mime_type() const {
  if (identifier_ == kFolder) return std::nullopt;
  return identifier_;
}

// The hierarchy has one level: "text/csv" conforms to itself and to plain data, but not to
// "text/plain". The folder type conforms only to itself.
bool ContentType::conforms_to(const ContentType& other) const {
  if (*this == other) return true;
  return other.identifier_ == kData && identifier_ != kFolder;
}

}  // namespace fileprovider
