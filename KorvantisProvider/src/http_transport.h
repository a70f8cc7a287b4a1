#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileprovider/result.h"

namespace korvantis {

// A request body read from a file while it is sent, between bytes held in
// memory: uploads never hold a whole file. A file that turns out shorter than
// announced fails the request instead of sending fewer bytes.
struct StreamedBody {
  std::vector<uint8_t> head;
  std::filesystem::path file;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> tail;

  uint64_t size() const { return head.size() + length + tail.size(); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are set
  std::optional<std::vector<uint8_t>> body;
  std::optional<StreamedBody> stream;  // sent instead of `body` when set
  std::chrono::seconds timeout{60};

  // Setting a header replaces an earlier value of the same name.
  void set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  bool is_http = true;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;  // empty for downloads, whose body went to the file

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// Sends requests. Failures of the transport are URL-domain errors; an answer
// with any status is a response.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual fileprovider::Result<HttpResponse> send(const HttpRequest& request) = 0;
  // Streams the body into `destination` (created or truncated) instead of memory.
  virtual fileprovider::Result<HttpResponse> download(const HttpRequest& request,
                                                      const std::filesystem::path& destination) = 0;
  // Hands a successful answer's body to `receive` as it arrives (false stops
  // the transfer, which then ends with a "cancelled" error); the body of any
  // other answer is kept in the response. This default holds the whole body
  // first.
  using Receive = std::function<bool(long status, const char* data, size_t size)>;
  virtual fileprovider::Result<HttpResponse> stream(const HttpRequest& request, const Receive& receive);
};

// libcurl. Time-outs are idle time-outs: a transfer fails after `idle_timeout`
// without progress, however long it has run in all.
std::shared_ptr<HttpTransport> make_curl_transport(std::chrono::seconds idle_timeout);

// All bytes a streamed body would send (for tests and small checks); nothing when
// the file cannot be read to its announced length.
std::optional<std::vector<uint8_t>> read_streamed_body(const StreamedBody& body);

bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace korvantis
