// The browser sign-in loopback listener: a social sign-in ends with the
// browser being redirected to 127.0.0.1:<port>/?code=…&state=…; this module
// holds the one pending session, receives exactly one redirect on it, checks
// its state and answers the browser with a small page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvantis/runtime/guarded.h"
#include "korvantis/runtime/result.h"

namespace oauth_loopback {

using korvantis::Result;

// Owner of a listening TCP socket; closing it (or letting it go) frees the port.
class TcpListener {
 public:
  TcpListener() = default;
  explicit TcpListener(int fd) : fd_(fd) {}
  ~TcpListener() { close(); }
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();
  Result<std::uint16_t> local_port() const;

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 with a port chosen by the system, or the
// system's error text ("Address already in use (os error 98)").
Result<TcpListener> bind_loopback_listener();

struct PendingOAuth {
  std::string expected_state;
  TcpListener listener;
};

// PENDING_OAUTH: at most one pending sign-in. Held only to take, replace or
// drop the session, never while waiting.
korvantis::Guarded<std::optional<PendingOAuth>>& pending_oauth();

struct OAuthCallbackResult {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// {"code":…,"state":…,"error":…} in that order, null for an absent value.
nlohmann::ordered_json to_json(const OAuthCallbackResult& result);

// Limits of one wait. The defaults are the product's; tests shorten them.
struct WaitLimits {
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds deadline{120'000};  // since the wait began; equal still counts
  std::chrono::milliseconds io_timeout{5'000};  // reading the request line, and each write
  std::size_t max_request_bytes = 4096;
};

// Binds a new listener and stores it with `state` as the pending session,
// closing the listener of a session it replaces. Answers the port.
Result<std::uint16_t> prepare_oauth_loopback(std::string state);

// Takes the pending session and waits for one redirect on its listener.
Result<OAuthCallbackResult> wait_for_oauth_callback_blocking(const WaitLimits& limits = {});

// Drops a pending session (closing its listener); a running wait is not stopped.
Result<void> cancel_oauth_loopback();

// "+" → space, "%XX" → that byte, anything else unchanged; then UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string urlencoding_decode(std::string_view text);

// The pieces of one wait, exposed for tests.
OAuthCallbackResult parse_callback_request(std::string_view request);
bool states_match(std::string_view expected, std::string_view received);
std::string callback_page(bool failed);
std::string ok_response(bool failed);
extern const char kBadStateResponse[];

}  // namespace oauth_loopback
