#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fileprovider {

// A content type, named by its media type ("image/png"). Two types stand apart:
// folder ("inode/directory") and the plain data type every file conforms to
// ("application/octet-stream"). Lookups answer from a fixed built-in table (see
// content_type.cpp), so results do not depend on what the machine has installed.
class ContentType {
 public:
  static ContentType folder();
  static ContentType data();

  // The type for a file-name extension (case-insensitive), when the table knows
  // one that conforms to `conforming_to` (only data is supported as a parent).
  static std::optional<ContentType> from_filename_extension(std::string_view extension,
                                                            const ContentType& conforming_to);
  // The type for a media type (case-insensitive, parameters ignored). A media type
  // the table does not know still names a type that conforms to data, like an
  // unknown dynamic type would; an empty text names none.
  static std::optional<ContentType> from_mime_type(std::string_view mime,
                                                   const ContentType& conforming_to);

  const std::string& identifier() const { return identifier_; }
  std::optional<std::string> preferred_filename_extension() const;
  std::optional<std::string> preferred_mime_type() const;
  bool conforms_to(const ContentType& other) const;

  friend bool operator==(const ContentType&, const ContentType&) = default;

 private:
  explicit ContentType(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string identifier_;
};

}  // namespace fileprovider
