/*
 * Sends HTTP requests through libcurl, with a fresh easy handle for each one. send(), download()
 * and stream() differ in the Sink they prepare; perform() sets the options, runs the transfer and
 * turns failures into errors. During the transfer on_read() pulls an upload from a BodyReader,
 * while on_header() and on_body() store what arrives. An HTTP error status is not a failure here:
 * it comes back as a response, and judging it is left to the caller.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http_transport.h"

namespace korvantis {

namespace fp = fileprovider;

// Folds ASCII letters only, which suits header names and does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Replaces the value of a header already present, whatever its case, so setting "content-type"
// after "Content-Type" leaves one header, in its first spelling.
void HttpRequest::set_header(std::string name, std::string value) {
  for (auto& h : headers) {
    if (equals_ignoring_case(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.first, name)) return h.second;
  }
  return std::nullopt;
}

// Repeated headers are stored as separate entries; this gives the first.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.first, name)) return h.second;
  }
  return std::nullopt;
}

namespace {

// Reads a streamed body piece by piece: head, the file's range, tail.
class BodyReader {
 public:
  // Keeps a reference, so the body must outlive the reader.
  explicit BodyReader(const StreamedBody& body) : body_(body) {}
  ~BodyReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() {
    // Without file bytes nothing is opened, and read() never gets to its file branch.
    if (body_.length == 0) return true;
    fd_ = ::open(body_.file.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  // Bytes copied, 0 at the end, or nothing when the file ended early or failed.
  std::optional<size_t> read(uint8_t* out, size_t room) {
    // A call copies from one section at most. With a head of 100 bytes, a range of 1000 and a tail
    // of 50, a roomy buffer gets 100, then up to 1000, then 50, then 0.
    const uint64_t head = body_.head.size();
    const uint64_t file_end = head + body_.length;
    const uint64_t total = body_.size();
    if (position_ >= total) return 0;
    size_t n = 0;
    if (position_ < head) {
      n = static_cast<size_t>(std::min<uint64_t>(room, head - position_));
      std::memcpy(out, body_.head.data() + position_, n);
    } else if (position_ < file_end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(room, file_end - position_));
      ssize_t got;
      do {
        // The place in the file is worked out anew each time: offset 500, a head of 100 and
        // position 300 read from 700. A read interrupted by a signal is tried again.
        got = ::pread(fd_, out, want, static_cast<off_t>(body_.offset + (position_ - head)));
      } while (got < 0 && errno == EINTR);
      // Zero bytes here means the file is shorter than the promised range. That has to fail,
      // because the full length was already announced.
      if (got <= 0) return std::nullopt;
      n = static_cast<size_t>(got);
    } else {
      n = static_cast<size_t>(std::min<uint64_t>(room, total - position_));
      std::memcpy(out, body_.tail.data() + (position_ - file_end), n);
    }
    position_ += n;
    return n;
  }
  // Lets perform() tell a failed read of the file from other reasons for an aborted transfer.
  bool failed = false;

 private:
  const StreamedBody& body_;
  int fd_ = -1;
  uint64_t position_ = 0;
};

size_t on_read(char* out, size_t size, size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  auto n = reader->read(reinterpret_cast<uint8_t*>(out), size * count);
  if (!n) {
    reader->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

int64_t url_code_for(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return fp::url_code::bad_url;
    case CURLE_UNSUPPORTED_PROTOCOL: return fp::url_code::unsupported_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return fp::url_code::cannot_find_host;
    case CURLE_COULDNT_CONNECT: return fp::url_code::cannot_connect_to_host;
    case CURLE_OPERATION_TIMEDOUT: return fp::url_code::timed_out;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return fp::url_code::network_connection_lost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return fp::url_code::secure_connection_failed;
    case CURLE_ABORTED_BY_CALLBACK: return fp::url_code::cancelled;
    case CURLE_WRITE_ERROR: return fp::url_code::cannot_write_to_file;
    case CURLE_TOO_MANY_REDIRECTS: return -1007;
    // Codes not listed are reported as a lost connection.
    default: return fp::url_code::network_connection_lost;
  }
}

// Where the answer's body goes: to `file`, to `memory`, or to `receive` with `memory` as the place
// for answers outside 2xx. `curl` is there so that on_body() can ask for the status.
struct Sink {
  std::vector<uint8_t>* memory = nullptr;
  std::FILE* file = nullptr;
  bool file_failed = false;
  const HttpTransport::Receive* receive = nullptr;
  CURL* curl = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->receive) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only 2xx bodies reach the receiver; an error's text goes to memory, where the caller can
    // read it. Returning 0 when the receiver declines makes libcurl stop with CURLE_WRITE_ERROR.
    if (status >= 200 && status < 300) return (*sink->receive)(status, data, n) ? n : 0;
  }
  if (sink->file) {
    if (std::fwrite(data, 1, n, sink->file) != n) {
      sink->file_failed = true;
      return 0;
    }
    return n;
  }
  sink->memory->insert(sink->memory->end(), data, data + n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Each answer of a redirect chain starts again with its status line.
  if (line.starts_with("HTTP/")) {
    // Without this, headers of a redirect would be mixed with those of the final answer.
    headers->clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers comes here too. It has to report n as handled, since any
  // other count aborts the transfer.
  if (colon == std::string_view::npos) return n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
      s.remove_suffix(1);
    }
    return s;
  };
  // The split is at the first colon, so a value with colons of its own, such as a time, stays
  // whole.
  headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(std::chrono::seconds idle) : idle_(idle) {
    static std::once_flag once;
    // The global set-up must come before any handle is made and must not run twice at once, hence
    // call_once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  fp::Result<HttpResponse> send(const HttpRequest& request) override {
    HttpResponse response;
    Sink sink{&response.body, nullptr};
    return perform(request, sink, response);
  }

  fp::Result<HttpResponse> download(const HttpRequest& request, const std::filesystem::path& destination) override {
    // An existing file is emptied before the request starts. The body is written whatever the
    // status, so the file's content means something only together with the response's status.
    std::FILE* file = std::fopen(destination.c_str(), "wb");
    if (!file) return fp::Error::make(fp::ErrorDomain::url, fp::url_code::cannot_write_to_file);
    HttpResponse response;
    Sink sink{nullptr, file};
    auto result = perform(request, sink, response);
    // fclose writes out what is still buffered, so a full disk may show up only here. An earlier
    // error from the transfer is kept instead.
    if (std::fclose(file) != 0 && result.ok()) {
      return fp::Error::make(fp::ErrorDomain::url, fp::url_code::cannot_write_to_file);
    }
    return result;
  }

  fp::Result<HttpResponse> stream(const HttpRequest& request, const Receive& receive) override {
    HttpResponse response;
    Sink sink{&response.body, nullptr, false, &receive, nullptr};
    return perform(request, sink, response);
  }

 private:
  fp::Result<HttpResponse> perform(const HttpRequest& request, Sink& sink, HttpResponse& response) {
    CURL* curl = curl_easy_init();
    if (!curl) return fp::Error::make(fp::ErrorDomain::url, fp::url_code::network_connection_lost);
    sink.curl = curl;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // Keep libcurl from adding headers of its own that change what is sent.
    headers = curl_slist_append(headers, "Expect:");
    // A name with nothing after the colon removes the header; libcurl would otherwise label a
    // posted body as a URL-encoded form.
    if (!request.header("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two protocols, so an answer cannot lead the transfer to
    // another scheme such as file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
    // Keeps libcurl from using signals for its timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    // Idle, not total: the shorter of the request's and the session's limits.
    const long idle = static_cast<long>(std::min(idle_, request.timeout).count());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idle);
    // A transfer slower than 1 byte a second for `idle` seconds is timed out, while one that keeps
    // moving may take any length of time. With limits of 30 s and 60 s, `idle` is 30.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idle);
    const std::string method = request.method;
    std::optional<BodyReader> reader;
    if (request.stream) {
      reader.emplace(*request.stream);
      if (!reader->open()) {
        // errno is copied first because the clean-up calls may change it.
        const int e = errno;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return fp::Error::with_description(fp::ErrorDomain::posix, e, std::strerror(e));
      }
      // An upload with a known length: libcurl sends Content-Length, never chunked.
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      // UPLOAD alone would send PUT; this puts in the request's own method, so a streamed POST
      // works too.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &*reader);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.stream->size()));
    } else if (method == "GET" && !request.body) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Tells libcurl not to wait for a body that a HEAD answer never has.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (request.body) {
        // libcurl does not copy these bytes; they stay valid because the request outlives the
        // transfer. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      }
    }

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // The status has to be read before the handle is cleaned up.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The specific causes are tested before the general code, since libcurl reports just a write
    // error or an abort for them. A receiver that declined thus becomes "cancelled", and a file
    // that fell short becomes an I/O error.
    if (sink.file_failed) return fp::Error::make(fp::ErrorDomain::url, fp::url_code::cannot_write_to_file);
    if (sink.receive && code == CURLE_WRITE_ERROR) return fp::Error::make(fp::ErrorDomain::url, fp::url_code::cancelled);
    if (reader && reader->failed) {
      return fp::Error::with_description(fp::ErrorDomain::posix, EIO, "the file changed while it was being sent");
    }
    if (code != CURLE_OK) {
      return fp::Error::with_description(fp::ErrorDomain::url, url_code_for(code), curl_easy_strerror(code));
    }
    response.status = status;
    // `response` is a reference, so without the move the whole body would be copied.
    return std::move(response);
  }

  std::chrono::seconds idle_;
};

}  // namespace

// The fallback for transports without streaming of their own: the full answer is fetched first,
// then handed over in a single call. An empty body causes no call, and a 2xx body is cleared
// afterwards, so it is not delivered twice.
fp::Result<HttpResponse> HttpTransport::stream(const HttpRequest& request, const Receive& receive) {
  auto response = send(request);
  if (!response) return response;
  auto& r = response.value();
  if (r.status >= 200 && r.status < 300) {
    const bool kept_on = r.body.empty() || receive(r.status, reinterpret_cast<const char*>(r.body.data()), r.body.size());
    r.body.clear();
    if (!kept_on) return fp::Error::make(fp::ErrorDomain::url, fp::url_code::cancelled);
  }
  return response;
}

std::optional<std::vector<uint8_t>> read_streamed_body(const StreamedBody& body) {
  BodyReader reader(body);
  if (!reader.open()) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(body.size()));
  size_t at = 0;
  while (at < out.size()) {
    auto n = reader.read(out.data() + at, out.size() - at);
    // A short file gives nothing rather than a partial body. The test for 0 also keeps the loop
    // from running forever.
    if (!n || *n == 0) return std::nullopt;
    at += *n;
  }
  return out;
}

// The limit applies to each request, which may ask for a shorter one.
std::shared_ptr<HttpTransport> make_curl_transport(std::chrono::seconds idle_timeout) {
  return std::make_shared<CurlTransport>(idle_timeout);
}

}  // namespace korvantis
