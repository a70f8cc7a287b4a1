// A file's bytes to and from object storage with libcurl, streamed between the
// file and the socket: a range of a local file PUT to a pre-signed address, or
// an object GET into an open file, in order. Nothing holds more than curl's
// own buffers, whatever the file's size; the caller's thread does the work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvantis::transfers {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Shared between a transfer and whoever may stop it.
struct TransferControl {
  std::atomic<bool> cancelled{false};
  // The body bytes moved so far, at most ten times a second.
  std::function<void(std::uint64_t bytes)> on_progress;
};

enum class Failure {
  none,       // storage answered (any status)
  network,    // no answer, or an answer cut short
  cancelled,  // stopped through the control
  changed,    // the local file is not the one the upload expected, or ended early
  read,       // the local file could not be read
  write,      // the downloaded bytes could not be written
};

struct TransferOutcome {
  Failure failure = Failure::none;
  std::string message;  // what went wrong, for a failure
  long status = 0;
  // The answer's headers the transfer steps read (etag, content-length,
  // content-range, content-type, retry-after), names in lower case.
  Headers headers;
  // The body of an answer that is not a success (a storage error), cut at
  // 64 KiB; a service's answer whole.
  std::string body;
  std::uint64_t bytes = 0;  // body bytes sent, or written to the file
};

// What the upload expects the local file to be; a file that differs, at the
// start or once the range is sent, fails the transfer as changed.
struct ExpectedFile {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime_ms;
  // The modification time to the nanosecond, when the caller knows it so.
  std::optional<std::int64_t> mtime_ns;
};

// PUTs `size` bytes of the open file `fd` from `offset` to `url`. A read that
// ends before `size` bytes fails the transfer (the file shrank) rather than
// sending a short part.
TransferOutcome put_file_range(const std::string& url, const Headers& headers, int fd, std::uint64_t offset,
                               std::uint64_t size, const ExpectedFile& expected, TransferControl& control);

// POSTs `body` (JSON text) to the service and keeps its answer whole (up to
// 8 MiB), whatever its status: the caller reads a service's answers, errors
// included. The caller has checked the address and made the headers.
TransferOutcome post_json(const std::string& url, const Headers& headers, const std::string& body,
                          TransferControl& control);

// GETs `url` and writes a successful answer's body to `fd` in order; an answer
// that is not a success writes nothing (its body comes back instead).
TransferOutcome get_into_file(const std::string& url, const Headers& headers, int fd, TransferControl& control);

}  // namespace korvantis::transfers
