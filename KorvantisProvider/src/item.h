#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileprovider/item.h"
#include "models.h"

namespace korvantis {

// One entry of the drive as the system sees it; fixed at creation.
class FileProviderItem final : public fileprovider::Item {
 public:
  FileProviderItem(fileprovider::ItemIdentifier identifier, fileprovider::ItemIdentifier parentIdentifier,
                   std::string name, bool isDirectory, std::optional<std::string> mimeType,
                   std::optional<int64_t> size, std::optional<fileprovider::Date> modificationDate);
  explicit FileProviderItem(const DriveEntryDTO& dto);

  // The drive's top level, made once and shared by the whole process.
  static const std::shared_ptr<const FileProviderItem>& rootItem();

  fileprovider::ItemIdentifier item_identifier() const override { return identifier_; }
  fileprovider::ItemIdentifier parent_item_identifier() const override { return parentIdentifier_; }
  std::string filename() const override { return name_; }
  fileprovider::ItemCapabilities capabilities() const override;
  std::optional<fileprovider::ContentType> content_type() const override;
  std::optional<int64_t> document_size() const override;
  std::optional<fileprovider::Date> content_modification_date() const override { return modificationDate_; }
  fileprovider::ItemVersion item_version() const override;

  bool isDirectory() const { return isDirectory_; }
  const std::optional<std::string>& mimeType() const { return mimeType_; }

 private:
  fileprovider::ItemIdentifier identifier_;
  fileprovider::ItemIdentifier parentIdentifier_;
  std::string name_;
  bool isDirectory_;
  std::optional<std::string> mimeType_;
  std::optional<int64_t> size_;
  std::optional<fileprovider::Date> modificationDate_;
};

// RFC 3339 internet date-time: YYYY-MM-DDTHH:MM:SS, optional fraction, then Z
// or ±HH:MM. With require_fraction the fraction must be there; without it, it
// must not.
std::optional<fileprovider::Date> parse_internet_date_time(std::string_view text, bool require_fraction);
// Tries the form with fractional seconds first, then the one without.
std::optional<fileprovider::Date> parse_update_time(std::string_view text);
// Shortest round-trip decimal of the seconds, always with a fraction ("1717158896.0").
std::string version_text(const std::optional<fileprovider::Date>& date);

}  // namespace korvantis
