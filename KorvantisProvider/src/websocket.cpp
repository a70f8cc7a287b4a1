/*
 * Speaks the client side of the WebSocket protocol over a connection that libcurl has opened.
 * open() connects, sends the HTTP upgrade request, checks the answer and gives any bytes after its
 * head to the connection's Decoder. From then on receive() alternates between taking whole
 * messages out of the decoder and calling pull() to move socket bytes into it, while text and
 * pongs leave through encode_frame() and send_all(). The decoder keeps unread bytes and unfinished
 * fragments between calls, so frame borders need not match read borders.
 */
#include "websocket.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>

#include <mutex>

#include "error_mapper.h"
#include "network_service.h"

namespace korvantis::websocket {

namespace fp = fileprovider;

// The payload length takes the shortest of three forms: 5 bytes give a second byte of 0x85, 300
// bytes give 0xFE then 0x01 0x2C, and more than 65535 give 0xFF then eight bytes, high byte first.
std::string encode_frame(Opcode opcode, std::string_view payload, const std::array<uint8_t, 4>& mask) {
  std::string out;
  // The longest header is 14 bytes: two fixed ones, eight of extended length and four of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  const uint64_t n = payload.size();
  if (n < 126) {
    // The top bit of the length byte announces the mask, which the protocol demands of every
    // client frame.
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  for (uint8_t m : mask) out.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

// Bytes that next() has consumed are dropped here rather than there, so the buffer is shifted once
// per feed and not once per message.
void Decoder::feed(std::string_view bytes) {
  if (failed_) return;
  buffer_.erase(0, at_);
  at_ = 0;
  buffer_.append(bytes);
}

// Handles one frame per turn. at_ moves only when the whole payload is there, so a partial frame
// is parsed again from its first byte after the next feed(). An empty result means either that
// more bytes are needed or that the stream failed; failed() tells which.
std::optional<Message> Decoder::next() {
  while (!failed_) {
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data()) + at_;
    const size_t available = buffer_.size() - at_;
    if (available < 2) return std::nullopt;
    const bool fin = p[0] & 0x80;
    const auto opcode = static_cast<Opcode>(p[0] & 0x0F);
    const bool masked = p[1] & 0x80;
    uint64_t length = p[1] & 0x7F;
    size_t head = 2;
    // 126 and 127 are not lengths but markers for a 16-bit or 64-bit length that follows, high
    // byte first: 0x01 0x2C gives 300.
    if (length == 126) {
      if (available < 4) return std::nullopt;
      length = (uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (length == 127) {
      if (available < 10) return std::nullopt;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      head = 10;
    }
    std::array<uint8_t, 4> mask{};
    if (masked) {
      if (available < head + 4) return std::nullopt;
      for (int i = 0; i < 4; ++i) mask[i] = p[head + i];
      head += 4;
    }
    const bool control = static_cast<uint8_t>(opcode) & 0x08;
    const bool known = opcode == Opcode::continuation || opcode == Opcode::text || opcode == Opcode::binary ||
                       opcode == Opcode::close || opcode == Opcode::ping || opcode == Opcode::pong;
    // Reserved bits, unknown opcodes, long or fragmented control frames, a
    // continuation of nothing or a new message inside another: not this protocol.
    if ((p[0] & 0x70) || !known || (control && (!fin || length > 125)) ||
        (opcode == Opcode::continuation && !fragmented_) || (!control && opcode != Opcode::continuation && fragmented_) ||
        length > max_message_ || fragments_.size() + length > max_message_) {
      // The declared length is judged before its payload arrives, so an oversized frame fails at
      // once instead of filling the buffer. Testing the length alone first also keeps the sum with
      // the fragments from wrapping around.
      failed_ = true;
      return std::nullopt;
    }
    if (available - head < length) return std::nullopt;
    std::string payload(buffer_.data() + at_ + head, static_cast<size_t>(length));
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    at_ += head + static_cast<size_t>(length);
    // A control frame leaves before the fragment state is touched, so a ping between two fragments
    // does not disturb the message being joined.
    if (control) return Message{opcode, std::move(payload)};
    // Continuation frames carry no type of their own, so the first fragment's opcode is kept: text
    // "Hel" and a final continuation "lo" come out as one text message "Hello".
    if (opcode != Opcode::continuation) fragmented_ = opcode;
    fragments_ += payload;
    if (!fin) continue;
    Message whole{*fragmented_, std::move(fragments_)};
    // A moved-from string has an unspecified value; clearing it makes the next message start
    // empty.
    fragments_.clear();
    fragmented_.reset();
    return whole;
  }
  return std::nullopt;
}

namespace {

std::string base64(const unsigned char* data, size_t size) {
  // Every three bytes begun take four characters, so 16 bytes give 24 and 20 give 28. The NUL that
  // EVP_EncodeBlock() adds lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

CURL* handle(void* p) { return static_cast<CURL*>(p); }

fp::Error lost(std::string_view why) {
  return fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::network_connection_lost, std::string(why));
}

}  // namespace

// The key is hashed as the base64 text that was sent, not as the bytes it stands for. The 20-byte
// SHA-1 digest becomes 28 characters.
std::string accept_for(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64(digest, size);
}

// A Connection is returned only after the handshake has succeeded. The timeout counts separately
// for connecting and for the answer, so the call can last longer than one timeout.
fp::Result<std::unique_ptr<Connection>> Connection::open(const std::string& url, std::chrono::seconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLU* parsed = curl_url();
  if (!parsed || curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(parsed);
    return fp::Error::make(fp::ErrorDomain::url, fp::url_code::bad_url);
  }
  // A part the URL lacks comes back as an empty string, so the port is empty unless the URL names
  // one.
  auto part = [&](CURLUPart which) {
    char* out = nullptr;
    std::string s;
    if (curl_url_get(parsed, which, &out, 0) == CURLUE_OK && out) s = out;
    curl_free(out);
    return s;
  };
  const std::string host = part(CURLUPART_HOST), port = part(CURLUPART_PORT), path = part(CURLUPART_PATH),
                    query = part(CURLUPART_QUERY);
  curl_url_cleanup(parsed);

  CURL* curl = curl_easy_init();
  if (!curl) return lost("no connection handle");
  // From here the Connection owns the handle, and each early return below releases it.
  std::unique_ptr<Connection> connection(new Connection(curl));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The perform call then only connects, with TLS for https, and sends no HTTP request; the
  // handshake is written by hand through curl_easy_send().
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    return fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::cannot_connect_to_host,
                                       curl_easy_strerror(code));
  }

  // A fresh key for each handshake ties the server's answer to this request.
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  const std::string request = "GET " + (path.empty() ? std::string("/") : path) + (query.empty() ? "" : "?" + query) +
                              " HTTP/1.1\r\nHost: " + host + (port.empty() ? "" : ":" + port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!connection->send_all(request)) return lost("the opening handshake could not be sent");

  // The answer's head; bytes after it are already frames.
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + timeout;
  size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > 16384 || std::chrono::steady_clock::now() > until) return lost("no answer to the handshake");
    char buffer[4096];
    size_t n = 0;
    const CURLcode code = curl_easy_recv(curl, buffer, sizeof buffer, &n);
    // Nothing is readable yet. Waiting in slices of 200 ms lets the loop check its deadline again.
    if (code == CURLE_AGAIN) {
      curl_socket_t socket = CURL_SOCKET_BAD;
      curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket);
      pollfd pfd{socket, POLLIN, 0};
      ::poll(&pfd, 1, 200);
      continue;
    }
    if (code != CURLE_OK || n == 0) return lost("the connection closed during the handshake");
    answer.append(buffer, n);
  }
  const std::string head = answer.substr(0, end);
  if (!head.starts_with("HTTP/1.1 101")) {
    return fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::bad_server_response,
                                       head.substr(0, head.find("\r\n")));
  }
  // The server proves it read this handshake as one of this protocol.
  bool accepted = false;
  const std::string expected = accept_for(key);
  // `line` is the break before the next header, at first the one that ends the status line. The
  // last header has no break after it, since the head was cut there, and runs to the end.
  size_t line = head.find("\r\n");
  while (line != std::string::npos) {
    const size_t start = line + 2;
    line = head.find("\r\n", start);
    std::string_view header(head.data() + start, (line == std::string::npos ? head.size() : line) - start);
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    // Header names ignore case, but the base64 value must match exactly.
    if (equals_ignoring_case(header.substr(0, colon), "Sec-WebSocket-Accept") && value == expected) accepted = true;
  }
  if (!accepted) {
    return fp::Error::with_description(fp::ErrorDomain::url, fp::url_code::bad_server_response,
                                       "the handshake was not accepted");
  }
  // These bytes have already left the socket, so frames sent along with the answer would be lost
  // if they were not fed in here.
  connection->decoder_.feed(std::string_view(answer).substr(end + 4));
  return connection;
}

// The close frame gets a single attempt whose result is ignored, and the server's own close is not
// awaited, so a slow peer does not hold up destruction.
Connection::~Connection() {
  if (curl_) {
    std::array<uint8_t, 4> mask{};
    RAND_bytes(mask.data(), static_cast<int>(mask.size()));
    const std::string bye = encode_frame(Opcode::close, std::string("\x03\xE8", 2), mask);  // 1000: done
    size_t sent = 0;
    curl_easy_send(handle(curl_), bye.data(), bye.size(), &sent);
    curl_easy_cleanup(handle(curl_));
  }
}

// Sends everything or answers false. After false, part of a frame may already be out, so no
// further frame can follow on this connection. The 30 seconds cover the whole call, but are
// checked only while the socket takes no bytes.
bool Connection::send_all(std::string_view bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!bytes.empty()) {
    size_t sent = 0;
    const CURLcode code = curl_easy_send(handle(curl_), bytes.data(), bytes.size(), &sent);
    if (code == CURLE_AGAIN) {
      if (std::chrono::steady_clock::now() > until) return false;
      curl_socket_t socket = CURL_SOCKET_BAD;
      curl_easy_getinfo(handle(curl_), CURLINFO_ACTIVESOCKET, &socket);
      pollfd pfd{socket, POLLOUT, 0};
      ::poll(&pfd, 1, 200);
      continue;
    }
    if (code != CURLE_OK) return false;
    bytes.remove_prefix(sent);
  }
  return true;
}

bool Connection::send_text(std::string_view text) {
  std::array<uint8_t, 4> mask{};
  RAND_bytes(mask.data(), static_cast<int>(mask.size()));
  return send_all(encode_frame(Opcode::text, text, mask));
}

// Reads first and waits on the socket at most once, when libcurl has nothing to give. True means
// the connection still stands, not that bytes arrived.
bool Connection::pull(std::chrono::milliseconds wait) {
  bool waited = false;
  for (;;) {
    char buffer[16384];
    size_t n = 0;
    const CURLcode code = curl_easy_recv(handle(curl_), buffer, sizeof buffer, &n);
    if (code == CURLE_OK) {
      if (n == 0) return false;  // closed by the other side
      decoder_.feed(std::string_view(buffer, n));
      continue;  // TLS may hold more than the socket shows
    }
    if (code != CURLE_AGAIN) return false;
    if (waited) return true;
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(handle(curl_), CURLINFO_ACTIVESOCKET, &socket);
    pollfd pfd{socket, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return true;
    waited = true;
  }
}

// The deadline is fixed on entry, so pings and pongs handled on the way do not extend the wait.
// Messages already buffered are delivered before the socket is read, even when `wait` is zero.
Connection::Received Connection::receive(Message& out, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    while (auto message = decoder_.next()) {
      switch (message->opcode) {
        case Opcode::ping: {
          std::array<uint8_t, 4> mask{};
          RAND_bytes(mask.data(), static_cast<int>(mask.size()));
          if (!send_all(encode_frame(Opcode::pong, message->payload, mask))) return Received::closed;
          break;
        }
        case Opcode::pong:
          break;
        case Opcode::close:
          return Received::closed;
        default:
          out = std::move(*message);
          return Received::message;
      }
    }
    // A failed decoder also yields no message, so it must be told apart from one that merely needs
    // more bytes.
    if (decoder_.failed()) return Received::closed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Received::nothing;
    if (!pull(left)) return Received::closed;
  }
}

}  // namespace korvantis::websocket
