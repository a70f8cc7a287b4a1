/*
 * Receives the redirect that ends a browser sign-in. prepare_oauth_loopback binds a port and
 * stores the listener with the expected state in one guarded slot;
 * wait_for_oauth_callback_blocking moves that session out, polls for a connection, reads the
 * request line, compares the state and answers with a page or a 400. The slot's lock is not held
 * during the wait, so a new session can be prepared meanwhile. Prepare must come before wait, and
 * each wait uses its session up, whether it succeeds or fails. Sockets belong to owner objects, so
 * the early error returns close them too.
 */
#include "oauth_loopback/oauth_loopback.h"

#include "platform_sync/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace oauth_loopback {

namespace {

using platform_sync::os_error_text;
using platform_sync::utf8_lossy;
using Clock = std::chrono::steady_clock;

// Owner of an accepted connection.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, because two owners of one descriptor would close it twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Splits the milliseconds into the two fields of timeval: 1500 becomes 1 second and 500000
// microseconds. A zero timeout means waiting without limit to the kernel.
void set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool set_nonblocking(int fd, bool on) {
  // The present flags are read first so that only O_NONBLOCK changes and the others survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Writes everything or gives up quietly: the browser's side of the answer is
// best effort.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, so the view shrinks by what was taken and the loop
    // goes on. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a send
    // time-out also ends the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the answer cleanly. Closing a socket that still holds unread request
// bytes (the headers after the request line) makes the kernel send a reset,
// and the browser may then drop the page it was sent; so finish writing,
// read what is left for a moment, then close.
void finish_answer(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[1024];
  // One limit for the whole drain, not for each read, so a browser that keeps sending cannot
  // extend it beyond about 250 ms.
  auto until = Clock::now() + std::chrono::milliseconds(250);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Reads until the first line feed, at most `max` bytes, within `budget` in
// all. A request line split over several segments is thus read whole. Fails
// only when nothing arrived (time-out or error).
Result<std::string> read_request_line(int fd, std::size_t max, std::chrono::milliseconds budget) {
  std::string data;
  data.reserve(max);
  char buf[4096];
  auto until = Clock::now() + budget;
  // The result may hold bytes after the line feed, or no line feed at all when the limit, the
  // time-out or the end of the stream comes first. parse_callback_request copes with both.
  while (data.size() < max && data.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // A spent budget becomes 0, which makes poll return at once; a negative number would make it
    // wait without limit.
    int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (!data.empty()) break;
      return korvantis::err("Failed to read HTTP request: " + os_error_text(errno));
    }
    if (r == 0) {
      if (!data.empty()) break;
      return korvantis::err("Failed to read HTTP request: " + os_error_text(EAGAIN));
    }
    // Caps the read so that data never grows past max: with 4000 of 4096 bytes held, at most 96
    // more are taken.
    std::size_t want = std::min(sizeof buf, max - data.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!data.empty()) break;
      return korvantis::err("Failed to read HTTP request: " + os_error_text(errno));
    }
    // If the peer closes without sending anything, the result is an empty string, not an error;
    // the caller then finds no state in it and answers 400.
    if (n == 0) break;  // the peer finished sending
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

const char kBadStateResponse[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Invalid OAuth state";

std::string urlencoding_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
      ++i;
    } else if (c == '%') {
      // At the very end of the text i + 1 equals the size, which substr accepts, so a trailing "%"
      // gives an empty piece and is copied as it stands.
      std::string_view taken = text.substr(i + 1, 2);
      if (taken.size() == 2) {
        int h = hex_value(static_cast<unsigned char>(taken[0]));
        int l = hex_value(static_cast<unsigned char>(taken[1]));
        if (h >= 0 && l >= 0) {
          bytes.push_back(static_cast<char>(h * 16 + l));
          i += 3;
          continue;
        }
      }
      // A malformed escape is copied together with the characters taken after it, and those are
      // not looked at again: "%+a" stays "%+a", its plus not turned into a space.
      bytes.push_back('%');
      bytes.append(taken);
      i += 1 + taken.size();
    } else {
      bytes.push_back(c);
      ++i;
    }
  }
  // UTF-8 is checked only after all escapes are decoded, because one character may be spread over
  // several of them, as in "%C3%A9".
  return utf8_lossy(bytes);
}

// For "GET /?code=abc&state=x%2B1 HTTP/1.1" the target is "/?code=abc&state=x%2B1", the code "abc"
// and the state "x+1". The method and the path are not checked.
OAuthCallbackResult parse_callback_request(std::string_view request) {
  // The views below all point into this string, so it has to stay alive and unchanged until the
  // values are decoded.
  std::string text = utf8_lossy(request);
  std::string_view line(text);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // The second word of the request line is the target.
  std::string_view target;
  std::size_t pos = 0;
  for (int word = 0; word < 2; ++word) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    // A line with fewer than two words leaves the target empty, and the result then has no values.
    if (word == 1) target = line.substr(start, pos - start);
  }
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);

  OAuthCallbackResult result;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    // An empty query still yields one empty piece, whose key matches nothing. Splitting happens
    // before decoding, so an escaped "&" or "=" stays part of its value.
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    std::string_view key = piece, value;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      key = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    // A repeated key overwrites the earlier value, so "state=a&state=b" gives "b". A key without
    // "=" or with nothing after it is present but empty, which differs from absent.
    if (key == "code") {
      result.code = urlencoding_decode(value);
    } else if (key == "state") {
      result.state = urlencoding_decode(value);
    } else if (key == "error") {
      result.error = urlencoding_decode(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return result;
}

bool states_match(std::string_view expected, std::string_view received) {
  // An empty expected state would accept any redirect that carries "state=".
  if (expected.empty() || expected.size() != received.size()) return false;
  // Differences are gathered over the full length instead of stopping at the first, so the time
  // taken does not tell how many leading characters matched. Only a length mismatch returns early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(received[i]);
  }
  return diff == 0;
}

// The page is built from fixed texts alone; nothing from the request enters it, so no HTML
// escaping is needed. The icon is given as UTF-8 bytes, in line with the declared charset.
std::string callback_page(bool failed) {
  const char* icon = failed ? "\xE2\x9C\x95" : "\xE2\x9C\x93";
  const char* colour = failed ? "#f43f5e" : "#38bdf8";
  const char* title = failed ? "Authentication Failed" : "Authentication Complete";
  const char* message =
      failed ? "An error occurred during authentication. You can close this window and try again."
             : "You have successfully authenticated with Korvantis. You can close this browser "
               "window and return to the app.";
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += title;
  page += "</title>\n<style>\n";
  page +=
      "body { font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, sans-serif; "
      "background: #0f172a; color: #f8fafc; display: flex; align-items: center; "
      "justify-content: center; height: 100vh; margin: 0; }\n";
  page +=
      ".card { background: #1e293b; border: 1px solid #334155; border-radius: 16px; "
      "padding: 36px 32px; max-width: 420px; width: 100%; text-align: center; "
      "box-shadow: 0 10px 25px -5px rgba(0, 0, 0, 0.5); }\n";
  page += "h2 { color: ";
  page += colour;
  page += "; margin: 0 0 12px; font-size: 20px; font-weight: 600; }\n";
  page += "p { color: #94a3b8; font-size: 14px; line-height: 1.5; margin: 0; }\n";
  page += "</style>\n</head>\n<body>\n<div class=\"card\">\n<h2>";
  page += icon;
  page += " ";
  page += title;
  page += "</h2>\n<p>";
  page += message;
  page += "</p>\n</div>\n</body>\n</html>\n";
  return page;
}

// The status is 200 even for a failed sign-in, and only the page differs. Content-Length counts
// bytes, which is what size() gives, so the multi-byte icon is measured correctly.
std::string ok_response(bool failed) {
  std::string page = callback_page(failed);
  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Length: " +
      std::to_string(page.size()) +
      "\r\n"
      "Connection: close\r\n"
      "\r\n";
  out += page;
  return out;
}

nlohmann::ordered_json to_json(const OAuthCallbackResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    j[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  put("code", r.code);
  put("state", r.state);
  put("error", r.error);
  return j;
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed before the new one is taken over; the self-assignment check
    // keeps that from closing the very socket being assigned.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TcpListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit call, do nothing; the
    // system may have given the old number to another file by then.
    fd_ = -1;
  }
}

Result<std::uint16_t> TcpListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, so the real port has to be asked for afterwards. It
  // arrives in network byte order.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return korvantis::err(os_error_text(errno));
  }
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

Result<TcpListener> bind_loopback_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return korvantis::err(os_error_text(errno));
  // Ownership starts here, so the error return below closes the socket. The error text is built
  // before that close can change errno.
  TcpListener listener(fd);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    return korvantis::err(os_error_text(errno));
  }
  // The socket is already listening, so a browser that connects before the wait begins is queued
  // by the kernel and accepted later.
  return listener;
}

korvantis::Guarded<std::optional<PendingOAuth>>& pending_oauth() {
  // Allocated once and not deleted, so a thread still using it during process exit does not meet a
  // destroyed object.
  static auto* pending = new korvantis::Guarded<std::optional<PendingOAuth>>();
  return *pending;
}

Result<std::uint16_t> prepare_oauth_loopback(std::string state) {
  auto bound = bind_loopback_listener();
  if (!bound) return korvantis::err("Failed to bind loopback TCP port: " + bound.error());
  TcpListener listener = std::move(bound).value();
  // The port is read while the listener is still local, and the slot is touched last: if any
  // earlier step fails, a session already pending stays as it was.
  auto port = listener.local_port();
  if (!port) return korvantis::err("Failed to get local port: " + port.error());
  auto guard = pending_oauth().lock();
  if (!guard) return korvantis::err(guard.error());  // the new listener closes here
  // Assigning drops (and closes) the listener of a session still pending.
  *guard.value() = PendingOAuth{std::move(state), std::move(listener)};
  return port.value();
}

Result<void> cancel_oauth_loopback() {
  auto guard = pending_oauth().lock();
  if (!guard) return korvantis::err(guard.error());
  guard.value()->reset();
  return {};
}

Result<OAuthCallbackResult> wait_for_oauth_callback_blocking(const WaitLimits& limits) {
  std::optional<PendingOAuth> taken;
  {
    auto guard = pending_oauth().lock();
    if (!guard) return korvantis::err(guard.error());
    // Moving from an optional leaves it engaged, so the reset is needed; otherwise a second wait
    // would find a hollow session with a closed listener. The scope ends the lock before the
    // waiting starts.
    taken = std::move(*guard.value());
    guard.value()->reset();
  }
  if (!taken) return korvantis::err("No active OAuth loopback session found");
  PendingOAuth session = std::move(*taken);
  const int lfd = session.listener.fd();

  // accept has to return at once when nobody has connected, or the loop below could not check its
  // deadline.
  if (!set_nonblocking(lfd, true)) {
    return korvantis::err("Failed to set non-blocking mode: " + os_error_text(errno));
  }

  const auto start = Clock::now();
  int cfd = -1;
  while (true) {
    cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd >= 0) break;
    // errno is saved before other calls can change it.
    int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
      return korvantis::err("TCP accept error: " + os_error_text(e));
    }
    // Checked only after an accept that brought nothing, so a connection already queued is taken
    // even past the deadline. With the defaults the loop looks about every 100 ms for 120 seconds.
    if (Clock::now() - start > limits.deadline) {
      return korvantis::err("OAuth sign-in timed out. Please try again.");
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }
  Connection conn(cfd);
  session.listener.close();  // one connection per wait

  // These time-outs apply to blocking calls, so the connection is put in blocking mode just after;
  // they keep a silent browser from holding a read or write forever.
  set_socket_timeout(cfd, SO_RCVTIMEO, limits.io_timeout);
  set_socket_timeout(cfd, SO_SNDTIMEO, limits.io_timeout);
  (void)set_nonblocking(cfd, false);

  auto request = read_request_line(cfd, limits.max_request_bytes, limits.io_timeout);
  if (!request) return korvantis::err(request.error());

  OAuthCallbackResult result = parse_callback_request(request.value());
  // The state is compared before code or error is used, and a missing state is treated like a
  // wrong one.
  if (!result.state || !states_match(session.expected_state, *result.state)) {
    write_all(cfd, kBadStateResponse);
    finish_answer(cfd);
    return korvantis::err("Invalid OAuth state: possible CSRF or expired session");
  }
  // An error reported in the redirect still counts as a completed wait: the browser gets the
  // failure page, and the caller must look at the error field of a successful result.
  write_all(cfd, ok_response(result.error.has_value()));
  finish_answer(cfd);
  return result;
}

}  // namespace oauth_loopback
