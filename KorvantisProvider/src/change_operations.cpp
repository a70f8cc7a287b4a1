// The service calls that change the drive: folders, renames and moves,
// deletions, and the four steps of an upload.
#include <curl/curl.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "error_mapper.h"
#include "network_service.h"
#include "platform_base/request_signer.h"

namespace korvantis {

namespace fp = fileprovider;
using nlohmann::json;

namespace {

fp::Error bad_url() { return fp::Error::make(fp::ErrorDomain::url, fp::url_code::bad_url); }

// The view borrows the body's bytes, so the response must stay alive while the view is in use.
std::string_view text_of(const std::vector<uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// What the JSON writer reports for a value it cannot write (a text that is
// not UTF-8); nothing is sent then.
fp::Error unwritable(const std::exception& e) {
  return fp::Error::with_description(fp::ErrorDomain::cocoa, 4866, e.what());
}

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Gives nothing when the text does not parse or lacks a host or a known port, so such a URL never
// equals another origin.
std::optional<Origin> origin_of(const std::string& text) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
      char* v = nullptr;
      if (curl_url_get(h, p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
      std::string s(v);
      curl_free(v);
      return s;
    };
    auto scheme = get(CURLUPART_SCHEME, 0);
    auto host = get(CURLUPART_HOST, 0);
    // The default port is filled in, so an https URL without a port and one with :443 have the
    // same origin.
    auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) {
      // Host names ignore case, but the comparison in Origin does not. The cast matters because
      // tolower is undefined for negative char values.
      for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out = Origin{*scheme, *host, *port};
    }
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace

// Builds only the text around the chunk. The chunk's bytes are streamed from the file between head
// and tail, so they are never held in memory here.
ChunkForm make_chunk_form(const std::string& uploadId, int64_t index) {
  ChunkForm form;
  form.boundary = "Boundary-" + signing::new_uuid_upper();
  const std::string dashes = "--" + form.boundary + "\r\n";
  append(form.head, dashes);
  append(form.head, "Content-Disposition: form-data; name=\"upload_id\"\r\n\r\n");
  append(form.head, uploadId);
  append(form.head, "\r\n");
  append(form.head, dashes);
  append(form.head, "Content-Disposition: form-data; name=\"index\"\r\n\r\n");
  append(form.head, std::to_string(index));
  append(form.head, "\r\n");
  append(form.head, dashes);
  // This part comes last because head has to end exactly where the file's bytes begin.
  append(form.head, "Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n");
  append(form.head, "Content-Type: application/octet-stream\r\n\r\n");
  // The line break in front of the closing boundary belongs to the delimiter, not to the chunk, so
  // the stored data does not grow by two bytes.
  append(form.tail, "\r\n--" + form.boundary + "--\r\n");
  return form;
}

// A URL that cannot be read counts as foreign, which makes uploadChunk() send it a plain request.
bool FileProviderNetworkService::isServiceOrigin(const std::string& url) const {
  auto service = origin_of(baseUrl());
  auto other = origin_of(url);
  return service && other && *service == *other;
}

// `relative` is joined to the base URL as it stands, so the base must end in a slash and
// `relative` must not start with one.
fp::Result<HttpResponse> FileProviderNetworkService::sendJson(const std::string& relative, const std::string& method,
                                                              const json& body) const {
  auto url = parse_url(baseUrl() + relative);
  if (!url) return bad_url();
  std::string text;
  try {
    // dump() throws on text that is not UTF-8, for instance in a file name. Catching it here turns
    // that into an error result before any request is made.
    text = body.dump();
  } catch (const json::exception& e) {
    return unwritable(e);
  }
  auto request = authorizedRequest(url->text, method, std::vector<uint8_t>(text.begin(), text.end()));
  request.set_header("Content-Type", "application/json");
  auto response = deps_.transport->send(request);
  if (!response) return response.error();
  // A response that fails validation ends here as an error, so the callers decode bodies of
  // accepted responses only.
  if (auto check = validateHTTPResponse(response.value()); !check) return check.error();
  return response;
}

fp::Result<DriveEntryDTO> FileProviderNetworkService::createFolder(const std::string& name,
                                                                   std::optional<int64_t> parentId) const {
  json body = {{"name", name}};
  // Without a parent the field is left out altogether, not sent as null.
  if (parentId) body["parent_id"] = *parentId;
  auto response = sendJson("drive/folders", "POST", body);
  if (!response) return response.error();
  const auto text = text_of(response.value().body);
  // The answer may hold the entry under a wrapper or bare. The wrapped form is tried first; if
  // neither fits, the error comes from the bare form.
  if (auto wrapped = decode_body<SingleEntryDTO>(text)) return wrapped.value().data;
  return decode_body<DriveEntryDTO>(text);
}

fp::Result<DriveEntryDTO> FileProviderNetworkService::updateEntry(int64_t entryId,
                                                                  const std::optional<std::string>& name,
                                                                  std::optional<int64_t> parentId,
                                                                  bool parentIdPresent) const {
  json body = json::object();
  if (name) body["name"] = *name;
  // Absent and null mean different things here. With parentIdPresent false the field is left out
  // and parentId is ignored; with it true, an empty parentId sends null and 7 sends 7. A plain
  // rename therefore sends just the name.
  if (parentIdPresent) body["parent_id"] = parentId ? json(*parentId) : json(nullptr);
  auto response = sendJson("drive/entries/" + std::to_string(entryId), "PUT", body);
  if (!response) return response.error();
  return decode_body<DriveEntryDTO>(text_of(response.value().body));
}

fp::Result<void> FileProviderNetworkService::deleteEntries(const std::vector<int64_t>& entryIds) const {
  // The inner braces form a key and value pair, so ids 4 and 9 are sent as {"ids":[4,9]}. An empty
  // list is still sent, as an empty array.
  auto response = sendJson("drive/entries", "DELETE", json{{"ids", entryIds}});
  if (!response) return response.error();
  return {};
}

fp::Result<UploadInitResponse> FileProviderNetworkService::initUpload(const std::string& filename, int64_t size,
                                                                      const std::optional<std::string>& mime,
                                                                      std::optional<int64_t> parentId) const {
  json body = {{"filename", filename}, {"size", size}, {"is_vault", false}};
  // An unknown type is left out of the request, as a missing parent is, so the service never sees
  // null for either.
  if (mime) body["mime"] = *mime;
  if (parentId) body["parent_id"] = *parentId;
  auto response = sendJson("drive/upload/init", "POST", body);
  if (!response) return response.error();
  return decode_body<UploadInitResponse>(text_of(response.value().body));
}

fp::Result<void> FileProviderNetworkService::uploadChunk(const std::string& urlStr, const std::string& uploadId,
                                                         int64_t index, const FileRange& chunkData) const {
  auto url = parse_url(urlStr);
  if (!url) return bad_url();
  // Signed as a form is: over the empty body text.
  HttpRequest request;
  // Only a URL on the service's own origin gets a request from authorizedRequest(). For another
  // host the request is built by hand, so nothing that function adds for the account goes there.
  if (isServiceOrigin(url->text)) {
    request = authorizedRequest(url->text, "POST");
  } else {
    request.url = url->text;
    request.method = "POST";
    request.set_header("Accept", "application/json");
  }
  auto form = make_chunk_form(uploadId, index);
  // The boundary named here must be the one make_chunk_form() wrote into head and tail, or the
  // receiver cannot split the parts. It is new for each chunk.
  request.set_header("Content-Type", "multipart/form-data; boundary=" + form.boundary);
  // Sends `length` bytes of the file from `offset`, framed by the form's text. head and tail are
  // moved out, so the form cannot be used again for a retry.
  request.stream = StreamedBody{std::move(form.head), chunkData.file, chunkData.offset, chunkData.length,
                                std::move(form.tail)};
  auto response = deps_.transport->send(request);
  if (!response) return response.error();
  return validateHTTPResponse(response.value());
}

fp::Result<void> FileProviderNetworkService::uploadDirectToS3(const std::string& urlStr,
                                                              const std::map<std::string, std::string>& headers,
                                                              const FileRange& contentData) const {
  auto url = parse_url(urlStr);
  if (!url) return bad_url();
  HttpRequest request;
  request.url = url->text;
  request.method = "PUT";
  // This can shorten the idle limit but not extend it, as the curl transport takes the smaller of
  // this and its own.
  request.timeout = std::chrono::seconds(60);
  // The caller's headers are the only ones set, and authorizedRequest() is not involved, so the
  // account's authorisation stays out of this request.
  for (const auto& [name, value] : headers) request.set_header(name, value);
  // Head and tail are empty, so the body is exactly the file's range with no form around it.
  request.stream = StreamedBody{{}, contentData.file, contentData.offset, contentData.length, {}};
  auto response = deps_.transport->send(request);
  if (!response) return response.error();
  return validateHTTPResponse(response.value());
}

fp::Result<DriveEntryDTO> FileProviderNetworkService::finalizeUpload(const std::string& uploadId,
                                                                     std::optional<int64_t> parentId) const {
  // The id ties this call to the earlier steps, so it has to be the one the chunks were sent with.
  json body = {{"upload_id", uploadId}};
  if (parentId) body["parent_id"] = *parentId;
  auto response = sendJson("drive/upload/finalize", "POST", body);
  if (!response) return response.error();
  return decode_body<DriveEntryDTO>(text_of(response.value().body));
}

}  // namespace korvantis
