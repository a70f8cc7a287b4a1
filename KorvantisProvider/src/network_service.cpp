/*
 * Talks to the drive service over HTTP: finds the stored token and base address, builds signed
 * requests, sends them through the transport and turns answers into records, files or errors. Most
 * calls follow one path: parse_url on the base address plus a relative path, authorizedRequest,
 * the transport, validateHTTPResponse, then decode_body. Token and address are looked up again for
 * each request rather than cached, so a changed login or server takes effect on the next call.
 * Downloads differ in that the body goes to a file or a callback instead of memory.
 */
#include "network_service.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "appgroup/plist_file.h"
#include "error_mapper.h"
#include "platform_base/request_signer.h"

namespace korvantis {

namespace fp = fileprovider;

namespace {

// Owns the curl handle for one scope, so the early returns in parse_url release it too. The handle
// is null when curl could not allocate it, and must be checked before use.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

fp::Error bad_url() { return fp::Error::make(fp::ErrorDomain::url, fp::url_code::bad_url); }

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  // Copied before curl_free, since the text belongs to curl's allocator.
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

// Yields the address as curl writes it back, plus the percent-decoded path used for signing. A
// given query replaces any query already in the text. If the path cannot be read, "/" stands in;
// if the address cannot, there is no result.
std::optional<ParsedUrl> parse_url(const std::string& text, const std::optional<std::string>& query) {
  UrlHandle url;
  if (!url.h || curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (query && curl_url_set(url.h, CURLUPART_QUERY, query->c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto full = part(url.h, CURLUPART_URL, 0);
  auto path = part(url.h, CURLUPART_PATH, CURLU_URLDECODE);
  if (!full) return std::nullopt;
  return ParsedUrl{*full, path.value_or("/")};
}

namespace {

// Counts an empty text as absent, so that a blank entry in one store does not end the search
// through the others.
std::optional<std::string> present_text(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

std::optional<std::string> text_in(const appgroup::Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto* s = it->second.as_string(); s && !s->empty()) return *s;
  return std::nullopt;
}

fp::Error posix_error(int code) {
  return fp::Error::with_description(fp::ErrorDomain::posix, code, std::strerror(code));
}

}  // namespace

FileProviderNetworkService::FileProviderNetworkService()
    : FileProviderNetworkService([] {
        // Gathers the real environment, stores, secret store and transport, then delegates to the
        // other constructor, which accepts any set of them.
        Dependencies d;
        d.configuration = ProviderConfiguration::fromEnvironment();
        d.stores = std::make_shared<const appgroup::GroupStores>(appgroup::GroupStores::from_environment());
        d.secrets = secrets::default_store();
        d.transport = make_curl_transport(d.configuration.idleTimeout);
        return d;
      }()) {}

// The order of the groups is the search order for the token and the base address: the first one
// holding a value wins.
FileProviderNetworkService::FileProviderNetworkService(Dependencies dependencies)
    : deps_(std::move(dependencies)), groups_{appGroupId, appgroup::plain_group} {}

// Lists candidate files in the order they are tried. They need not exist, and a group without a
// container gives an empty list.
std::vector<std::filesystem::path> FileProviderNetworkService::propertyListsOf(const std::string& group) const {
  auto container = deps_.stores->container_for_group(group);
  if (!container) return {};
  return {*container / "auth.plist", *container / "Library" / "Preferences" / (group + ".plist"),
          *container / (group + ".plist")};
}

// Searches each group's suite, then its property list files, and the keychain last. Within one
// place the main key beats the fallback key, but a fallback found in an earlier place still beats
// the main key in a later one.
std::optional<std::string> FileProviderNetworkService::authToken() const {
  const std::string fallbackKey = "auth_token_fallback";
  for (const auto& group : groups_) {
    if (auto suite = deps_.stores->open_suite(group)) {
      if (auto t = present_text(suite->string_for_key(tokenKey))) return t;
      if (auto t = present_text(suite->string_for_key(fallbackKey))) return t;
    }
    for (const auto& file : propertyListsOf(group)) {
      if (auto d = appgroup::read_plist(file)) {
        if (auto t = text_in(*d, tokenKey)) return t;
        if (auto t = text_in(*d, fallbackKey)) return t;
      }
    }
  }
  // The shared access group is asked first, then the keychain without naming a group.
  if (auto t = present_text(getFromKeychain(keychainAccessGroup))) return t;
  return present_text(getFromKeychain(std::nullopt));
}

// Any failure, from no secret store to a lookup error, reads as no token. Bytes that are not UTF-8
// are refused as well, because the result is used as text in a header.
std::optional<std::string> FileProviderNetworkService::getFromKeychain(
    const std::optional<std::string>& accessGroup) const {
  if (!deps_.secrets) return std::nullopt;
  auto found = deps_.secrets->find(secrets::Attributes{std::nullopt, tokenKey, accessGroup});
  if (found.status != secrets::success || !found.data) return std::nullopt;
  std::string text(found.data->begin(), found.data->end());
  if (!signing::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string FileProviderNetworkService::baseUrl() const {
  std::optional<std::string> stored;
  for (const auto& group : groups_) {
    if (auto suite = deps_.stores->open_suite(group)) {
      stored = present_text(suite->string_for_key(apiBaseUrlKey));
      if (stored) break;
    }
    for (const auto& file : propertyListsOf(group)) {
      if (auto d = appgroup::read_plist(file)) {
        stored = text_in(*d, apiBaseUrlKey);
        // Leaves only the loop over files; the second check after it ends the loop over groups.
        // Without that one, the next group's lookup would overwrite the value just found.
        if (stored) break;
      }
    }
    if (stored) break;
  }
  // Callers append paths such as "user" with no slash in between, so the normalised address has to
  // end in one.
  return appgroup::normalize_api_base_url(stored.value_or(deps_.configuration.defaultBaseUrl));
}

// Builds a request carrying the token, if there is one, and a signature. Timestamp and nonce are
// made anew on each call, so build a new request for a repeat instead of keeping an old one.
HttpRequest FileProviderNetworkService::authorizedRequest(const std::string& url, const std::string& method,
                                                          std::optional<std::vector<uint8_t>> httpBody) const {
  HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(60);
  request.method = method;
  request.set_header("Accept", "application/json");
  // The body moves into the request before signing, so the signature below must read request.body;
  // httpBody is already moved from.
  if (httpBody) request.body = std::move(httpBody);
  if (auto token = authToken()) request.set_header("Authorization", "Bearer " + *token);

  const std::string timestamp = signing::current_timestamp_ms();
  const std::string nonce = signing::new_nonce();
  auto parsed = parse_url(url);
  // Signs the decoded path without host or query, together with method, timestamp, nonce and body.
  // Changing the method, path or body after this point would leave the signature not matching the
  // request.
  const auto parts = signing::sign(deps_.configuration.desktopSigningSecret, method,
                                   parsed ? parsed->decoded_path : std::string("/"), timestamp, nonce, request.body);
  request.set_header("X-QX-Client", "desktop");
  request.set_header("X-QX-Timestamp", parts.timestamp);
  request.set_header("X-QX-Nonce", parts.nonce);
  request.set_header("X-QX-Signature", parts.signature);
  return request;
}

fp::Result<void> FileProviderNetworkService::validateHTTPResponse(const HttpResponse& response) {
  if (!response.is_http) return FileProviderErrorMapper::serverUnreachable();
  const bool rejected = FileProviderErrorMapper::isAttestationRejection(response.header("X-QX-Error"));
  // The shared mapper decides first, with the rejection header taken into account; 404 and the
  // generic error apply only to statuses it leaves open.
  if (auto e = FileProviderErrorMapper::errorForHTTPStatus(response.status, rejected)) return *e;
  if (response.status == 404) return FileProviderErrorMapper::noSuchItem();
  if (response.status >= 200 && response.status < 300) return {};
  fp::Error e = fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::bad_server_response,
                                            "HTTP " + std::to_string(response.status));
  // Keeps the numeric status with the error, so that callers need not read it out of the
  // description.
  e.user_info.emplace(std::string(FileProviderErrorMapper::httpStatusCodeKey), static_cast<int64_t>(response.status));
  return e;
}

// The relative path may bring its own query, as the thumbnail call does. On success the whole
// response is returned with its status already checked.
fp::Result<HttpResponse> FileProviderNetworkService::get(const std::string& relative) const {
  auto url = parse_url(baseUrl() + relative);
  if (!url) return bad_url();
  auto response = deps_.transport->send(authorizedRequest(url->text, "GET"));
  if (!response) return response.error();
  if (auto check = validateHTTPResponse(response.value()); !check) return check.error();
  return response;
}

fp::Result<DriveDashboardDTO> FileProviderNetworkService::listEntries(std::optional<int64_t> folderId,
                                                                      int64_t page) const {
  // Without a token the call ends here and no request is sent.
  if (!authToken()) return FileProviderErrorMapper::notAuthenticated();
  std::string query = "page=" + std::to_string(page);
  // Page 2 of folder 7 asks for "page=2&folder=7"; without a folder id the parameter is left out
  // entirely.
  if (folderId) query += "&folder=" + std::to_string(*folderId);
  auto url = parse_url(baseUrl() + "drive/entries", query);
  if (!url) return bad_url();
  auto response = deps_.transport->send(authorizedRequest(url->text, "GET"));
  if (!response) return response.error();
  if (auto check = validateHTTPResponse(response.value()); !check) return check.error();
  const auto& body = response.value().body;
  return decode_body<DriveDashboardDTO>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

fp::Result<DriveEntryDTO> FileProviderNetworkService::getEntry(int64_t entryId) const {
  auto response = get("drive/entries/" + std::to_string(entryId));
  if (!response) return response.error();
  const auto& body = response.value().body;
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // Accepts the entry either wrapped in "data" or bare. If both readings fail, the caller sees the
  // error of the bare one.
  if (auto wrapped = decode_body<SingleEntryDTO>(text)) return wrapped.value().data;
  return decode_body<DriveEntryDTO>(text);
}

fp::Result<std::vector<uint8_t>> FileProviderNetworkService::downloadThumbnail(int64_t entryId) const {
  auto response = get("drive/entries/" + std::to_string(entryId) + "/preview?thumbnail=true");
  if (!response) return response.error();
  // Moved out to avoid copying the image; the response is not used afterwards.
  return std::move(response.value().body);
}

// Makes a name fit for a single path component of at most max_bytes bytes, keeping the extension
// where possible. With a limit of 218, a 300-byte name ending in ".pdf" keeps its first 214 bytes
// plus the 4 of the suffix.
std::string safe_local_name(const std::string& filename, size_t max_bytes) {
  std::string name = filename;
  for (char& c : name) {
    if (c == '/' || c == ':' || c == '\0') c = '_';
  }
  if (name.size() <= max_bytes) return name;
  std::string ext = path_extension(name);
  // An extension that would fill half the limit or more is dropped, so most of the room stays with
  // the name itself.
  std::string suffix = ext.empty() || ext.size() + 1 >= max_bytes / 2 ? std::string() : "." + ext;
  // The name is longer than max_bytes here, so name[keep] is always a valid position. The loop
  // steps back over UTF-8 continuation bytes, which may make the result a few bytes shorter than
  // the limit.
  size_t keep = max_bytes - suffix.size();
  // Cut on a character boundary so the shortened name stays valid UTF-8.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + suffix;
}

fp::Result<std::filesystem::path> FileProviderNetworkService::downloadFile(int64_t entryId,
                                                                           const std::string& filename) const {
  auto url = parse_url(baseUrl() + "drive/entries/" + std::to_string(entryId) + "/download");
  if (!url) return bad_url();
  std::error_code ec;
  const auto temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) return posix_error(ec.value());

  // The body streams into a private file of our own, never into memory.
  std::string staging = (temp_dir / "korvantis-download-XXXXXX").string();
  // mkstemp creates the file and writes the final name into staging, which is why the string is
  // not const. The descriptor is closed at once because the transport is given the path.
  int fd = ::mkstemp(staging.data());
  if (fd < 0) return posix_error(errno);
  ::close(fd);
  // Every failing exit after this point must call it, or the staging file stays behind in the
  // temporary directory.
  auto discard = [&] { ::unlink(staging.c_str()); };

  auto response = deps_.transport->download(authorizedRequest(url->text, "GET"), staging);
  if (!response) {
    discard();
    return response.error();
  }
  // An error status can still have written its body to the staging file, so that file goes before
  // the error is returned.
  if (auto check = validateHTTPResponse(response.value()); !check) {
    discard();
    return check.error();
  }
  // A file name is at most 255 bytes; the UUID and its hyphen take 37.
  const auto destination = temp_dir / (signing::new_uuid_upper() + "-" + safe_local_name(filename, 255 - 37));
  std::filesystem::remove(destination, ec);
  // Both paths lie in the same directory, so the finished file appears under its final name in one
  // step and is never seen half written.
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    // Saved first, because the unlink in discard may change errno.
    const int err = errno;
    discard();
    return posix_error(err);
  }
  // From here the file belongs to the caller; nothing in this class's download path deletes it
  // later.
  return destination;
}

fp::Result<void> FileProviderNetworkService::downloadRange(
    int64_t entryId, uint64_t offset, std::optional<uint64_t> length,
    const std::function<bool(const char* data, size_t size)>& receive) const {
  // Zero bytes cannot be written as a range, since the last position would lie before the first.
  if (length && *length == 0) return {};
  auto url = parse_url(baseUrl() + "drive/entries/" + std::to_string(entryId) + "/download");
  if (!url) return bad_url();
  HttpRequest request = authorizedRequest(url->text, "GET");
  // The end of a range is inclusive: offset 100 with length 50 asks for "bytes=100-149". Without a
  // length, "bytes=100-" runs to the end of the file.
  request.set_header("Range", "bytes=" + std::to_string(offset) + "-" +
                                  (length ? std::to_string(offset + *length - 1) : std::string()));
  // These values live across the chunks of one transfer: skip counts the leading bytes still to
  // drop, left the bytes still to deliver.
  bool first = true, satisfied = false;
  uint64_t skip = 0;
  std::optional<uint64_t> left = length;
  auto response = deps_.transport->stream(request, [&](long status, const char* data, size_t size) {
    if (first) {
      first = false;
      if (status != 206) skip = offset;  // the whole file came
    }
    // With offset 100, a full answer in chunks of 64 bytes drops all of the first chunk and 36 of
    // the second, then passes on the remaining 28.
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip, size));
    data += skipped;
    size -= skipped;
    skip -= skipped;
    // Caps the last chunk, so receive never gets more than the requested length.
    if (left) size = static_cast<size_t>(std::min<uint64_t>(size, *left));
    // A receiver that returns false stops the transfer while satisfied is still false, so an error
    // the transport then reports is passed on.
    if (size > 0 && !receive(data, size)) return false;
    if (left) {
      *left -= size;
      satisfied = *left == 0;
      return !satisfied;
    }
    return true;
  });
  if (!response) {
    // Stopping the transfer once enough bytes have come can itself be reported as a failure;
    // satisfied tells that wanted stop from a real one.
    if (satisfied) return {};
    return response.error();
  }
  if (auto check = validateHTTPResponse(response.value()); !check) return check.error();
  return {};
}

fp::Result<AccountDTO> FileProviderNetworkService::fetchAccount() const {
  // Checked ahead of get, which would otherwise send the request without an Authorization header.
  if (!authToken()) return FileProviderErrorMapper::notAuthenticated();
  auto response = get("user");
  if (!response) return response.error();
  const auto& body = response.value().body;
  return decode_body<AccountDTO>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Unlike the account call, this one asks for no token first, so the settings can also be requested
// while signed out.
fp::Result<BroadcastEndpointDTO> FileProviderNetworkService::fetchBroadcastEndpoint() const {
  auto response = get("settings");
  if (!response) return response.error();
  const auto& body = response.value().body;
  return decode_body<BroadcastEndpointDTO>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

fp::Result<std::string> FileProviderNetworkService::authorizeChannel(const std::string& socketId,
                                                                     const std::string& channel) const {
  if (!authToken()) return FileProviderErrorMapper::notAuthenticated();
  auto response = sendJson("broadcasting/auth", "POST", {{"socket_id", socketId}, {"channel_name", channel}});
  if (!response) return response.error();
  const auto& body = response.value().body;
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  // Text that is not JSON comes back from the parser as a discarded value, which is not an object,
  // so this one test covers it along with a missing or mistyped key.
  if (!parsed.is_object() || !parsed.contains("auth") || !parsed.at("auth").is_string()) {
    return fp::Error::with_description(fp::ErrorDomain::decoding, 4864, "key 'auth': expected a string");
  }
  return parsed.at("auth").get<std::string>();
}

}  // namespace korvantis
