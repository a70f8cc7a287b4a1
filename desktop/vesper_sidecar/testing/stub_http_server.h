// A scripted HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for
// tests: each request is answered by a handler, recorded, and the connection
// closed. Answers can be delayed, streamed slowly, or withheld entirely.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesper_testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Accept and read the request but never answer (until the server stops).
  bool silent = false;
  // Streams the body after the headers: `write` returns false once the client
  // is gone or the server is stopping.
  std::function<void(const std::function<bool(const std::string&)>& write)> stream;
};

class StubHttpServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  explicit StubHttpServer(Handler handler);
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const;
  void stop();

  // Sleeps up to `d`, returning early (false) when the server stops.
  bool pause(std::chrono::milliseconds d);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<std::thread> workers_;
  std::vector<StubRequest> requests_;
};

// A plausible reason phrase for a scripted status line.
std::string reason_for(int status);

}  // namespace vesper_testing
