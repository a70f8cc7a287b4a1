#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileprovider/result.h"

namespace korvantis::websocket {

enum class Opcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// One whole frame as a client sends it: final, masked with `mask`.
std::string encode_frame(Opcode opcode, std::string_view payload, const std::array<uint8_t, 4>& mask);

struct Message {
  Opcode opcode = Opcode::text;
  std::string payload;
};

// The server's bytes as whole messages: fragments are joined, control frames
// between them come out as they arrive. A stream that breaks the framing rules
// or a message over the limit leaves the decoder failed for good.
class Decoder {
 public:
  explicit Decoder(size_t max_message = size_t{1} << 20) : max_message_(max_message) {}
  void feed(std::string_view bytes);
  std::optional<Message> next();
  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  size_t at_ = 0;
  std::optional<Opcode> fragmented_;
  std::string fragments_;
  size_t max_message_;
  bool failed_ = false;
};

// What the server must answer in Sec-WebSocket-Accept for the client's key.
std::string accept_for(std::string_view key);

// A socket opened by the opening handshake on http(s)://host[:port]/path, with
// libcurl's TLS where the URL says https. Pings are answered inside receive().
class Connection {
 public:
  static fileprovider::Result<std::unique_ptr<Connection>> open(const std::string& url,
                                                                std::chrono::seconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send_text(std::string_view text);
  enum class Received { message, nothing, closed };
  // Waits at most `wait` for the next text or binary message.
  Received receive(Message& out, std::chrono::milliseconds wait);

 private:
  explicit Connection(void* curl) : curl_(curl) {}
  bool send_all(std::string_view bytes);
  // Reads what has arrived; false when the connection is gone.
  bool pull(std::chrono::milliseconds wait);

  void* curl_;
  Decoder decoder_;
};

}  // namespace korvantis::websocket
