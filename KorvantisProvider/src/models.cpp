/*
 * Decodes the service's JSON answers into plain records and works out the names under which
 * entries are shown. Control enters at decode_body, which parses the text and hands the value to
 * the record's decode; that runs its field readers inside guarded. The readers throw DecodeFailure
 * as soon as a value does not fit, and guarded turns it into an error result, so callers get
 * either a complete record or one error. New readers should be called only from within guarded, or
 * their exceptions would reach the caller.
 */
#include "models.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "fileprovider/content_type.h"

namespace korvantis {

namespace fp = fileprovider;
using nlohmann::json;

namespace {

// Raised inside a decode and turned into its error at the top; never escapes.
struct DecodeFailure {
  std::string message;
};

// Marked noreturn because callers such as as_int64 end with it and return no value on that path.
[[noreturn]] void fail(std::string_view key, std::string_view what) {
  throw DecodeFailure{"key '" + std::string(key) + "': " + std::string(what)};
}

// Treats a null value like an absent key, so the optional readers give nothing for both. The
// pointer refers into the given object and is valid only as long as that object lives unchanged.
const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void require_object(const json& value, std::string_view what) {
  if (!value.is_object()) throw DecodeFailure{std::string(what) + ": expected an object"};
}

int64_t as_int64(const json& v, std::string_view key) {
  // The unsigned case must come first: is_number_integer is also true for unsigned values, and
  // reading one above 9223372036854775807 as signed would wrap to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(key, "number out of range");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // A whole number written with a fraction or exponent (5.0, 1e3) still counts.
    double d = v.get<double>();
    // The upper bound is exclusive because 2^63 is exactly representable as a double but not as
    // int64_t, while -2^63 fits both. Casting a value outside this range would be undefined
    // behaviour.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      fail(key, "expected a whole number within 64 bits");
    }
    return static_cast<int64_t>(d);
  }
  fail(key, "expected a number");
}

std::optional<int64_t> optional_int(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  return as_int64(*v, key);
}

int64_t required_int(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) fail(key, "missing");
  return as_int64(*v, key);
}

std::optional<std::string> optional_string(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

std::string required_string(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) fail(key, "missing");
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

std::optional<bool> optional_bool(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, "expected a boolean");
  return v->get<bool>();
}

std::optional<std::map<std::string, std::string>> optional_map(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) fail(key, "expected an object");
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null inside the map fails the decode, unlike a null in place of the whole map, which
    // counts as absent.
    if (!it.value().is_string()) fail(key, "expected string values");
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Only id, name and type are required. The first field that does not fit ends the decode, so the
// error names one key even when several are wrong.
DriveEntryDTO entry_from(const json& o) {
  require_object(o, "entry");
  DriveEntryDTO e;
  e.id = required_int(o, "id");
  e.name = required_string(o, "name");
  e.type = required_string(o, "type");
  e.size = optional_int(o, "size");
  e.extension = optional_string(o, "extension");
  e.mime = optional_string(o, "mime");
  e.updatedAt = optional_string(o, "updated_at");
  e.parentId = optional_int(o, "parent_id");
  e.itemsCount = optional_int(o, "items_count");
  return e;
}

// One bad element fails the whole list; nothing is skipped. The error then names the key inside
// that element, not its position.
std::vector<DriveEntryDTO> entries_from(const json& v, std::string_view key) {
  if (!v.is_array()) fail(key, "expected an array");
  std::vector<DriveEntryDTO> out;
  out.reserve(v.size());
  for (const auto& element : v) out.push_back(entry_from(element));
  return out;
}

std::optional<std::vector<DriveEntryDTO>> optional_entries(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  return entries_from(*v, key);
}

PaginatedEntries page_from(const json& o) {
  require_object(o, "entries");
  PaginatedEntries p;
  // An empty array is a valid page, but a missing or null one is an error, so a malformed answer
  // is not mistaken for an empty folder.
  const json* data = member(o, "data");
  if (!data) fail("data", "missing");
  p.data = entries_from(*data, "data");
  p.currentPage = optional_int(o, "current_page");
  p.lastPage = optional_int(o, "last_page");
  return p;
}

// T has to be given explicitly, since it appears only in the return type; the value from f
// converts to a result. Only decode failures and the JSON library's exceptions are caught; others,
// such as running out of memory, pass through.
template <typename T, typename F>
fp::Result<T> guarded(F&& f) {
  try {
    return f();
  } catch (const DecodeFailure& failure) {
    return fp::Error::with_description(fp::ErrorDomain::decoding, 4864, failure.message);
  } catch (const json::exception& e) {
    return fp::Error::with_description(fp::ErrorDomain::decoding, 4864, e.what());
  }
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay as they are and the locale
// has no influence.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string path_extension(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives nothing, while
  // "a/b.tar.gz" gives "gz". A trailing dot, as in "name.", also gives an empty text.
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// Adds an extension only to files whose name has none. The record's own extension is tried first,
// then the one preferred for its MIME type; if neither helps, the name stays bare. "report" with
// extension "PDF" becomes "report.PDF", keeping the given case.
std::string DriveEntryDTO::filename() const {
  if (type == "folder") return name;
  if (!path_extension(name).empty()) return name;
  if (extension && !extension->empty()) {
    const std::string suffix = "." + ascii_lower(*extension);
    const std::string lowered = ascii_lower(name);
    // Catches names that path_extension reports as having no extension although they already end
    // in it: ".pdf" with extension "PDF" stays ".pdf" instead of becoming ".pdf.PDF".
    if (lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return name;
    }
    return name + "." + *extension;
  }
  if (mime) {
    auto type_for_mime = fp::ContentType::from_mime_type(*mime, fp::ContentType::data());
    if (type_for_mime) {
      if (auto ext = type_for_mime->preferred_filename_extension()) return name + "." + *ext;
    }
  }
  return name;
}

std::vector<DriveEntryDTO> DriveDashboardDTO::allItems() const {
  // An empty page falls through to the separate lists, so an answer that carries both an empty
  // page and filled folders still shows the folders.
  if (entries && !entries->data.empty()) return entries->data;
  std::vector<DriveEntryDTO> out;
  if (folders) out.insert(out.end(), folders->begin(), folders->end());
  if (files) out.insert(out.end(), files->begin(), files->end());
  return out;
}

fp::Result<DriveEntryDTO> DriveEntryDTO::decode(const json& value) {
  return guarded<DriveEntryDTO>([&] { return entry_from(value); });
}

fp::Result<SingleEntryDTO> SingleEntryDTO::decode(const json& value) {
  return guarded<SingleEntryDTO>([&] {
    require_object(value, "answer");
    const json* data = member(value, "data");
    if (!data) fail("data", "missing");
    return SingleEntryDTO{entry_from(*data)};
  });
}

fp::Result<PaginatedEntries> PaginatedEntries::decode(const json& value) {
  return guarded<PaginatedEntries>([&] { return page_from(value); });
}

fp::Result<DriveDashboardDTO> DriveDashboardDTO::decode(const json& value) {
  return guarded<DriveDashboardDTO>([&] {
    require_object(value, "answer");
    DriveDashboardDTO d;
    // All three parts are optional, so an object with none of them decodes to an empty dashboard
    // rather than an error.
    if (const json* e = member(value, "entries")) d.entries = page_from(*e);
    d.folders = optional_entries(value, "folders");
    d.files = optional_entries(value, "files");
    return d;
  });
}

fp::Result<UploadInitResponse> UploadInitResponse::decode(const json& value) {
  return guarded<UploadInitResponse>([&] {
    require_object(value, "answer");
    UploadInitResponse u;
    u.method = optional_string(value, "method");
    u.url = optional_string(value, "url");
    u.headers = optional_map(value, "headers");
    u.endpoints = optional_map(value, "endpoints");
    u.skipped = optional_bool(value, "skipped");
    u.uploadId = optional_string(value, "upload_id");
    // The keys mix two spellings, chunkSize and partSize beside total_chunks and total_parts; each
    // must match exactly, as an unknown spelling would just leave its field empty.
    u.chunkSize = optional_int(value, "chunkSize");
    u.totalChunks = optional_int(value, "total_chunks");
    u.partSize = optional_int(value, "partSize");
    u.totalParts = optional_int(value, "total_parts");
    return u;
  });
}

fp::Result<AccountDTO> AccountDTO::decode(const json& value) {
  return guarded<AccountDTO>([&] {
    require_object(value, "answer");
    const json* data = member(value, "data");
    if (!data) fail("data", "missing");
    require_object(*data, "data");
    AccountDTO a;
    a.id = required_int(*data, "id");
    a.storageLimit = optional_int(*data, "storage_limit");
    // Missing usage counts as zero, whereas a missing limit stays empty so that it can be told
    // apart from a limit of 0.
    a.usedStorage = optional_int(*data, "used_storage").value_or(0);
    return a;
  });
}

fp::Result<BroadcastEndpointDTO> BroadcastEndpointDTO::decode(const json& value) {
  return guarded<BroadcastEndpointDTO>([&] {
    require_object(value, "answer");
    // The record starts out disabled and only the last step can enable it, so each early return
    // below means there is no channel.
    BroadcastEndpointDTO b;
    const json* broadcast = member(value, "broadcast");
    if (!broadcast) return b;
    require_object(*broadcast, "broadcast");
    // A block that names no driver is read as reverb.
    const std::string driver = optional_string(*broadcast, "driver").value_or("reverb");
    // Only the channel protocol these drivers share is spoken here.
    if (driver != "reverb" && driver != "pusher") return b;
    // The driver's name is also the key of its own settings block.
    const json* block = member(*broadcast, driver);
    if (!block) return b;
    require_object(*block, driver);
    b.appKey = optional_string(*block, "app_key").value_or("");
    b.host = optional_string(*block, "host").value_or("");
    b.port = optional_int(*block, "port");
    // Only the exact text "http" turns TLS off; a missing or different scheme keeps it on.
    b.tls = optional_string(*block, "scheme").value_or("https") != "http";
    if (driver == "pusher" && b.host.empty()) {
      // The hosted service: its cluster names the host.
      const auto cluster = optional_string(*block, "cluster").value_or("");
      // Cluster "eu" gives "ws-eu.pusher.com". With neither host nor cluster the channel stays
      // disabled, even though the key was read.
      if (!cluster.empty()) b.host = "ws-" + cluster + ".pusher.com";
      else return b;
    }
    // The switch sits beside the driver's name, not in its block, and defaults to on; an empty key
    // still disables the channel.
    b.enabled = optional_bool(*broadcast, "enabled").value_or(true) && !b.appKey.empty();
    return b;
  });
}

template <typename T>
fp::Result<T> decode_body(std::string_view body) {
  // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
  // This matters because the parse runs outside guarded.
  json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_discarded()) {
    return fp::Error::with_description(fp::ErrorDomain::decoding, 3840, "The answer is not valid JSON.");
  }
  return T::decode(parsed);
}

// The header only declares the template, so each record type used by other sources needs a line
// here; without it the program fails to link.
template fp::Result<DriveEntryDTO> decode_body<DriveEntryDTO>(std::string_view);
template fp::Result<SingleEntryDTO> decode_body<SingleEntryDTO>(std::string_view);
template fp::Result<PaginatedEntries> decode_body<PaginatedEntries>(std::string_view);
template fp::Result<DriveDashboardDTO> decode_body<DriveDashboardDTO>(std::string_view);
template fp::Result<UploadInitResponse> decode_body<UploadInitResponse>(std::string_view);
template fp::Result<AccountDTO> decode_body<AccountDTO>(std::string_view);
template fp::Result<BroadcastEndpointDTO> decode_body<BroadcastEndpointDTO>(std::string_view);

}  // namespace korvantis
