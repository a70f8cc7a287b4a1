/*
 * Runs one blocking HTTP exchange through libcurl and reports the outcome as a value. An easy
 * handle is created for the call, configured from the request, performed once and freed on return,
 * so calls share no handle. Any complete response counts as answered, even a 500; judging the
 * status is left to the caller.
 */
#include "http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace korvantis::vesper::detail {
namespace {

// Exchanges run on several pool threads, so the global setup has to happen exactly once and before
// the first handle is created.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpExchange http_exchange(const HttpRequest& request) {
  ensure_curl_initialised();
  HttpExchange result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.outcome = HttpExchange::Outcome::client_failed;
    result.error = "failed to initialise the HTTP client";
    return result;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) {
    // On failure the append returns null and the old list stays valid and owned. On success it
    // usually returns the same head, so the pointer is released first; a plain reset would free
    // the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : request.headers) add_header(h);
  // The daemon answers at once; the 100-continue round trip only adds delay.
  if (request.has_body) add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // The bearer token is for the daemon only: never hand a loopback call to a
  // proxy from the environment, never follow a redirect elsewhere.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // The path is built segment by segment already; keep it exactly as sent.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.has_body) {
    // libcurl keeps this pointer without copying, so the request must outlive the transfer. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    result.outcome = HttpExchange::Outcome::send_failed;
    result.error = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') {
      result.error += ": ";
      result.error += errbuf;
    }
    // A transfer that broke off midway may have left part of a body; a failed outcome carries
    // none.
    result.body.clear();
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.outcome = HttpExchange::Outcome::answered;
  return result;
}

}  // namespace korvantis::vesper::detail
