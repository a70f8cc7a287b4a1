#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appgroup/group_stores.h"
#include "configuration.h"
#include "fileprovider/result.h"
#include "http_transport.h"
#include "models.h"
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

  // The signed request for a parsed URL (see request_signer.h for the form).
  HttpRequest authorizedRequest(const std::string& url, const std::string& method = "GET",
                                std::optional<std::vector<uint8_t>> httpBody = std::nullopt) const;
  static fileprovider::Result<void> validateHTTPResponse(const HttpResponse& response);

  const ProviderConfiguration& configuration() const { return deps_.configuration; }

 private:
  std::optional<std::string> getFromKeychain(const std::optional<std::string>& accessGroup) const;
  std::vector<std::filesystem::path> propertyListsOf(const std::string& group) const;
  fileprovider::Result<HttpResponse> get(const std::string& relative) const;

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

// The name a downloaded copy is stored under: "/", ":" and NUL become "_", and
// a name too long for one path component is shortened, keeping its extension.
std::string safe_local_name(const std::string& filename, size_t max_bytes);

}  // namespace korvantis
