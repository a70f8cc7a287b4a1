#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fileprovider/result.h"

namespace korvantis {

// Records of the service's answers, read strictly: a required key that is
// missing or null, or any value of another JSON type (optional keys included),
// fails the whole answer. Keys a record does not name are ignored.

struct DriveEntryDTO {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::optional<std::string> extension;
  std::optional<std::string> mime;
  std::optional<int64_t> size;
  std::optional<std::string> updatedAt;
  std::optional<int64_t> parentId;
  std::optional<int64_t> itemsCount;

  // The name shown in the file manager and used for local copies.
  std::string filename() const;

  static fileprovider::Result<DriveEntryDTO> decode(const nlohmann::json& value);
};

struct SingleEntryDTO {
  DriveEntryDTO data;
  static fileprovider::Result<SingleEntryDTO> decode(const nlohmann::json& value);
};

struct PaginatedEntries {
  std::vector<DriveEntryDTO> data;
  std::optional<int64_t> currentPage;
  std::optional<int64_t> lastPage;
  static fileprovider::Result<PaginatedEntries> decode(const nlohmann::json& value);
};

struct DriveDashboardDTO {
  std::optional<PaginatedEntries> entries;
  std::optional<std::vector<DriveEntryDTO>> folders;
  std::optional<std::vector<DriveEntryDTO>> files;

  // The page's entries when it has any, else the folders followed by the files.
  std::vector<DriveEntryDTO> allItems() const;

  static fileprovider::Result<DriveDashboardDTO> decode(const nlohmann::json& value);
};

struct UploadInitResponse {
  std::optional<std::string> method;
  std::optional<std::string> uploadId;
  std::optional<std::string> url;
  std::optional<int64_t> chunkSize;
  std::optional<int64_t> totalChunks;
  std::optional<int64_t> partSize;
  std::optional<int64_t> totalParts;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::map<std::string, std::string>> endpoints;
  std::optional<bool> skipped;

  static fileprovider::Result<UploadInitResponse> decode(const nlohmann::json& value);
};

// The signed-in account: {"data": {...}} as the user endpoint answers.
struct AccountDTO {
  int64_t id = 0;
  std::optional<int64_t> storageLimit;  // nothing: no limit
  int64_t usedStorage = 0;

  static fileprovider::Result<AccountDTO> decode(const nlohmann::json& value);
};

// Where the service's broadcast channel is, from the client settings' block of
// the driver they name. Nothing in `appKey` (or a channel turned off): there is none.
struct BroadcastEndpointDTO {
  bool enabled = false;
  std::string appKey;
  std::string host;  // empty: the service's own host
  std::optional<int64_t> port;
  bool tls = true;

  static fileprovider::Result<BroadcastEndpointDTO> decode(const nlohmann::json& value);
};

// Parses a whole answer body and decodes it as T. A body that is not JSON is a
// decoding error like any other.
template <typename T>
fileprovider::Result<T> decode_body(std::string_view body);

// The text after the last "." of the last path component; empty when there is
// none or the component starts with its only dot.
std::string path_extension(std::string_view name);

}  // namespace korvantis
