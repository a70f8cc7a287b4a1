/*
 * Turns decoded drive entries into file provider items and derives their rights, content type,
 * size and version. An entry passes through the constructor that takes a record, which makes its
 * numbers into identifier text and its time text into a date; the getters then work from those
 * stored fields alone. The date parser feeds both the modification date and, through version_text,
 * the item's version, so a change in how dates are read or printed also changes versions.
 */
#include "item.h"

#include <charconv>
#include <chrono>

namespace korvantis {

namespace fp = fileprovider;

FileProviderItem::FileProviderItem(fp::ItemIdentifier identifier, fp::ItemIdentifier parentIdentifier, std::string name,
                                   bool isDirectory, std::optional<std::string> mimeType, std::optional<int64_t> size,
                                   std::optional<fp::Date> modificationDate)
    : identifier_(std::move(identifier)),
      parentIdentifier_(std::move(parentIdentifier)),
      name_(std::move(name)),
      isDirectory_(isDirectory),
      mimeType_(std::move(mimeType)),
      size_(size),
      modificationDate_(modificationDate) {}

// An entry without a parent id hangs directly under the root container. Update time text that
// cannot be parsed gives an item without a date rather than an error.
FileProviderItem::FileProviderItem(const DriveEntryDTO& dto)
    : FileProviderItem(fp::ItemIdentifier(std::to_string(dto.id)),
                       dto.parentId ? fp::ItemIdentifier(std::to_string(*dto.parentId))
                                    : fp::ItemIdentifier::root_container(),
                       dto.filename(), dto.type == "folder", dto.mime, dto.size,
                       dto.updatedAt ? parse_update_time(*dto.updatedAt) : std::nullopt) {}

const std::shared_ptr<const FileProviderItem>& FileProviderItem::rootItem() {
  // The function-local static is initialised once even when several threads arrive together. The
  // root names itself as its parent, so code that walks up the parents must stop at the root
  // identifier.
  static const std::shared_ptr<const FileProviderItem> root = std::make_shared<const FileProviderItem>(
      fp::ItemIdentifier::root_container(), fp::ItemIdentifier::root_container(), "Korvantis", true, std::nullopt,
      std::nullopt, std::nullopt);
  return root;
}

fp::ItemCapabilities FileProviderItem::capabilities() const {
  using C = fp::ItemCapabilities;
  if (isDirectory_) {
    return C::allows_reading | C::allows_content_enumerating | C::allows_adding_sub_items | C::allows_renaming |
           C::allows_deleting | C::allows_trashing | C::allows_reparenting;
  }
  return C::allows_reading | C::allows_writing | C::allows_renaming | C::allows_deleting | C::allows_trashing |
         C::allows_reparenting;
}

std::optional<fp::ContentType> FileProviderItem::content_type() const {
  if (isDirectory_) return fp::ContentType::folder();
  const auto data = fp::ContentType::data();
  const std::string ext = path_extension(name_);
  if (!ext.empty()) {
    // The file name extension wins over the MIME type, which is consulted only when the name
    // yields no type; generic data is the last resort.
    if (auto t = fp::ContentType::from_filename_extension(ext, data)) return t;
  }
  if (mimeType_) {
    auto t = fp::ContentType::from_mime_type(*mimeType_, data);
    if (t && *t != data) return t;
  }
  return data;
}

std::optional<int64_t> FileProviderItem::document_size() const {
  // A folder reports no size even if its record carried one.
  if (isDirectory_) return std::nullopt;
  return size_;
}

fp::ItemVersion FileProviderItem::item_version() const {
  // Both parts of the version get the same bytes, taken from the modification date alone.
  const std::string text = version_text(modificationDate_);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  return fp::ItemVersion{bytes, bytes};
}

namespace {

// Reads exactly count decimal digits at pos. It checks the length itself and leaves out untouched
// on failure, so out may be read only after a true result.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<fp::Date> parse_internet_date_time(std::string_view s, bool require_fraction) {
  int year, month, day, hour, minute, second;
  // The test for 19 characters comes before the fixed positions are indexed, so a short text fails
  // without reading past its end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    if (!require_fraction) return std::nullopt;
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    const size_t count = pos - start;
    if (count == 0 || count > 9) return std::nullopt;
    // Millisecond precision; further digits are cut off.
    for (size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < count ? s[start + i] - '0' : 0);
  } else if (require_fraction) {
    return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Needs the full ±HH:MM form; the length test guards the look at the colon.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 2024-05-31T14:34:56+02:00 is day 19874, so 1717113600 +
  // 52496 - 7200 = 1717158896.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // One division of an exact integer keeps the decimal value's nearest double.
  return fp::Date{static_cast<double>(seconds * 1000 + millis) / 1000.0};
}

std::optional<fp::Date> parse_update_time(std::string_view text) {
  if (auto d = parse_internet_date_time(text, true)) return d;
  return parse_internet_date_time(text, false);
}

std::string version_text(const std::optional<fp::Date>& date) {
  // Date texts always contain a dot, so "1" can never equal the version of a dated item.
  if (!date) return "1";
  char buffer[64];
  // A whole number such as 1717158896 prints without a dot and gets ".0" below; a value that does
  // not fit the buffer becomes "0.0".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, date->seconds_since_1970, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("0");
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace korvantis
