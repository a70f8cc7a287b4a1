#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appgroup/group_stores.h"
#include "configuration.h"
#include "fileprovider/result.h"
#include "http_transport.h"
#include "models.h"
#include <nlohmann/json_fwd.hpp>
#include "secrets/secret_store.h"

namespace korvantis {

// The provider's one client of the service. Its configuration is fixed at
// creation; the token and the base URL are looked up afresh for every request,
// so a sign-in or sign-out of the desktop app applies to the next one.
class FileProviderNetworkService {
 public:
  struct Dependencies {
    ProviderConfiguration configuration;
    std::shared_ptr<const appgroup::GroupStores> stores;
    std::shared_ptr<secrets::SecretStore> secrets;
    std::shared_ptr<HttpTransport> transport;
  };

  FileProviderNetworkService();  // the real stores, the session keyring and libcurl
  explicit FileProviderNetworkService(Dependencies dependencies);

  const std::string appGroupId = appgroup::prefixed_group;
  const std::string keychainAccessGroup = appgroup::prefixed_group;
  const std::string tokenKey = "auth_token";
  const std::string apiBaseUrlKey = "api_base_url";

  std::optional<std::string> authToken() const;
  std::string baseUrl() const;

  fileprovider::Result<DriveDashboardDTO> listEntries(std::optional<int64_t> folderId, int64_t page = 1) const;
  fileprovider::Result<DriveEntryDTO> getEntry(int64_t entryId) const;
  // The local copy lies in the temporary folder; it belongs to the caller.
  fileprovider::Result<std::filesystem::path> downloadFile(int64_t entryId, const std::string& filename) const;
  fileprovider::Result<std::vector<uint8_t>> downloadThumbnail(int64_t entryId) const;
  // Bytes of a file from `offset` on (all that follow, or `length` of them),
  // handed to `receive` as they arrive; `receive` answers false to stop, which
  // ends the call with a "cancelled" error. A service that ignores the range
  // sends the whole file: the bytes before `offset` are then skipped.
  fileprovider::Result<void> downloadRange(int64_t entryId, uint64_t offset, std::optional<uint64_t> length,
                                           const std::function<bool(const char* data, size_t size)>& receive) const;

  // Changes that move no contents. Bodies are compact JSON; the bytes sent are
  // the bytes signed.
  fileprovider::Result<DriveEntryDTO> createFolder(const std::string& name, std::optional<int64_t> parentId) const;
  // parentId is sent only with parentIdPresent; then a missing parent is JSON null (the top level).
  fileprovider::Result<DriveEntryDTO> updateEntry(int64_t entryId, const std::optional<std::string>& name,
                                                  std::optional<int64_t> parentId,
                                                  bool parentIdPresent = false) const;
  // The service moves the entries to its trash; the answer body is not read.
  fileprovider::Result<void> deleteEntries(const std::vector<int64_t>& entryIds) const;

  // A part of a local file that a request sends while it reads it.
  struct FileRange {
    std::filesystem::path file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  fileprovider::Result<UploadInitResponse> initUpload(const std::string& filename, int64_t size,
                                                      const std::optional<std::string>& mime,
                                                      std::optional<int64_t> parentId) const;
  // One multipart form per chunk. The bearer and the signature go only to the
  // service's own origin; a chunk URL elsewhere gets neither.
  fileprovider::Result<void> uploadChunk(const std::string& urlStr, const std::string& uploadId, int64_t index,
                                         const FileRange& chunkData) const;
  // A plain PUT to object storage with exactly the given headers: no bearer, no signature.
  fileprovider::Result<void> uploadDirectToS3(const std::string& urlStr,
                                              const std::map<std::string, std::string>& headers,
                                              const FileRange& contentData) const;
  fileprovider::Result<DriveEntryDTO> finalizeUpload(const std::string& uploadId,
                                                     std::optional<int64_t> parentId) const;

  // The account, with its storage limit and use.
  fileprovider::Result<AccountDTO> fetchAccount() const;
  // Where the broadcast channel is, from the client settings.
  fileprovider::Result<BroadcastEndpointDTO> fetchBroadcastEndpoint() const;
  // The signature that lets the socket `socketId` subscribe to `channel`.
  fileprovider::Result<std::string> authorizeChannel(const std::string& socketId, const std::string& channel) const;

  // Whether a URL has the scheme, host and port of the service's base URL.
  bool isServiceOrigin(const std::string& url) const;

  // The signed request for a parsed URL (see platform_base/request_signer.h for the form).
  HttpRequest authorizedRequest(const std::string& url, const std::string& method = "GET",
                                std::optional<std::vector<uint8_t>> httpBody = std::nullopt) const;
  static fileprovider::Result<void> validateHTTPResponse(const HttpResponse& response);

  const ProviderConfiguration& configuration() const { return deps_.configuration; }

 private:
  std::optional<std::string> getFromKeychain(const std::optional<std::string>& accessGroup) const;
  std::vector<std::filesystem::path> propertyListsOf(const std::string& group) const;
  fileprovider::Result<HttpResponse> get(const std::string& relative) const;
  fileprovider::Result<HttpResponse> sendJson(const std::string& relative, const std::string& method,
                                              const nlohmann::json& body) const;

  Dependencies deps_;
  const std::vector<std::string> groups_;
};

struct ParsedUrl {
  std::string text;          // the URL as it is sent
  std::string decoded_path;  // percent-decoded path, without query
};
// Absolute URL text; `query`, when given, replaces the URL's query. Text that
// is not a URL gives nothing.
std::optional<ParsedUrl> parse_url(const std::string& text, const std::optional<std::string>& query = std::nullopt);

// The multipart form around one chunk: what comes before its bytes and after.
struct ChunkForm {
  std::string boundary;  // "Boundary-" and an upper-case random UUID
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;
};
ChunkForm make_chunk_form(const std::string& uploadId, int64_t index);

// The name a downloaded copy is stored under: "/", ":" and NUL become "_", and
// a name too long for one path component is shortened, keeping its extension.
std::string safe_local_name(const std::string& filename, size_t max_bytes);

}  // namespace korvantis
