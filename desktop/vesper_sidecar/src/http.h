// A minimal loopback HTTP exchange over libcurl for the daemon calls.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvantis::vesper::detail {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  bool has_body = false;
  // Covers the whole exchange, connect to last body byte.
  std::chrono::milliseconds timeout{10000};
};

struct HttpExchange {
  enum class Outcome { answered, client_failed, send_failed };
  Outcome outcome = Outcome::send_failed;
  // The client's description of the failure (client_failed, send_failed).
  std::string error;
  long status = 0;
  std::string body;
};

HttpExchange http_exchange(const HttpRequest& request);

}  // namespace korvantis::vesper::detail
