#include "korvantis/commands/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/evp.h>

namespace korvantis::commands {
namespace {

// A single read request never asks for more than this.
constexpr std::size_t kMaxReadRequest = INT_MAX;
// Size of the read that checks for bytes beyond the length a file reported.
constexpr std::size_t kProbeSize = 64 * 1024;
constexpr std::size_t kChecksumReaderBuffer = 256 * 1024;
constexpr std::size_t kChecksumWorkBuffer = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// open(2) of a path that may come straight from the page: one whole path,
// read-only, never inherited by children.
int open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// read(2), retrying interruptions. Returns -1 with errno set on failure.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t want) {
  ssize_t n;
  do {
    n = ::read(fd, into, std::min(want, kMaxReadRequest));
  } while (n < 0 && errno == EINTR);
  return n;
}

// A reader with its own buffer in front of the file: small requests are served
// from one large read.
class BufferedReader {
 public:
  BufferedReader(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

  ssize_t read(std::uint8_t* into, std::size_t want) {
    if (pos_ == filled_) {
      if (want >= buffer_.size()) return read_some(fd_, into, want);
      ssize_t n = read_some(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      pos_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(want, filled_ - pos_);
    std::memcpy(into, buffer_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

// A byte buffer that grows without zero-filling and keeps its memory between
// calls, so that reading the pieces of a large file does not fault in fresh
// pages for every piece.
class ChunkBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

  // Makes room for n bytes, keeping the first keep bytes.
  void grow(std::size_t n, std::size_t keep) {
    if (n <= capacity_) return;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  void release() {
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// A blocking thread keeps the buffer of its last read up to this size.
constexpr std::size_t kKeptBufferLimit = 32u << 20;

// Reads up to size bytes from the file position into buffer; answers how many.
Result<std::size_t> read_range(int fd, std::uint64_t size, ChunkBuffer& buffer) {
  // The buffer starts at what the file says lies beyond the position (nothing
  // for files that report no length, such as those under /proc) and grows only
  // as bytes actually arrive, so a size far beyond the file reserves nothing.
  std::uint64_t initial = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    std::uint64_t left = (pos >= 0 && st.st_size > pos) ? std::uint64_t(st.st_size - pos) : 0;
    initial = std::min(size, left);
  }
  std::size_t limit = static_cast<std::size_t>(initial);
  buffer.grow(limit, 0);
  std::size_t got = 0;
  for (;;) {
    if (got == limit) {
      if (got == size) break;
      // Full, yet fewer than asked: the file may hold more than it said. Probe
      // with a small read before growing, so the usual last piece of a file
      // costs one empty read and no reallocation.
      std::uint8_t probe[kProbeSize];
      ssize_t n = read_some(fd, probe, std::size_t(std::min<std::uint64_t>(sizeof probe, size - got)));
      if (n < 0) return err("Failed to read file chunk: " + io_error_text(errno));
      if (n == 0) break;
      limit = static_cast<std::size_t>(
          std::min<std::uint64_t>(size, std::max<std::uint64_t>(2 * std::uint64_t(got), got + n)));
      buffer.grow(limit, got);
      std::memcpy(buffer.data() + got, probe, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      continue;
    }
    ssize_t n = read_some(fd, buffer.data() + got, limit - got);
    if (n < 0) return err("Failed to read file chunk: " + io_error_text(errno));
    if (n == 0) break;  // end of file
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::size_t> read_chunk_into(const std::string& path, std::uint64_t offset, std::uint64_t size,
                                    ChunkBuffer& buffer) {
  if (path.find('\0') != std::string::npos) return err(std::string("Failed to open file: ") + kNulInPath);
  Fd fd(open_read_only(path));
  if (fd.get() < 0) return err("Failed to open file: " + io_error_text(errno));
  // An offset past the largest file position is refused as the system would.
  if (offset > std::uint64_t(std::numeric_limits<off_t>::max())) {
    return err("Failed to seek file: " + io_error_text(EINVAL));
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return err("Failed to seek file: " + io_error_text(errno));
  }
  if (size == 0) return std::size_t{0};
  try {
    return read_range(fd.get(), size, buffer);
  } catch (const std::bad_alloc&) {
    return err("Failed to read file chunk: " + io_error_text(ENOMEM));
  }
}

}  // namespace

std::string io_error_text(int error_number) {
  char buf[256];
  const char* message = ::strerror_r(error_number, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::vector<std::uint8_t>> read_file_chunk(const std::string& path, std::uint64_t offset,
                                                  std::uint64_t size) {
  ChunkBuffer buffer;
  auto got = read_chunk_into(path, offset, size, buffer);
  if (!got) return err(got.error());
  return std::vector<std::uint8_t>(buffer.data(), buffer.data() + got.value());
}

Result<std::string> compute_file_checksum(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return err(std::string("Failed to open file for checksum: ") + kNulInPath);
  }
  Fd fd(open_read_only(path));
  if (fd.get() < 0) return err("Failed to open file for checksum: " + io_error_text(errno));

  BufferedReader reader(fd.get(), kChecksumReaderBuffer);
  std::vector<std::uint8_t> work(kChecksumWorkBuffer);
  DigestCtx digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
    return err("Failed to start SHA-256 digest");
  }
  for (;;) {
    ssize_t n = reader.read(work.data(), work.size());
    if (n < 0) return err("Failed to read file for checksum: " + io_error_text(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(digest.ctx, work.data(), static_cast<std::size_t>(n)) != 1) {
      return err("Failed to update SHA-256 digest");
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(digest.ctx, md, &md_len) != 1) return err("Failed to finish SHA-256 digest");

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0F]);
  }
  return hex;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.resize(4 * ((size + 2) / 3));
  // EVP_EncodeBlock takes an int length: encode in pieces that are a multiple
  // of three bytes so that no padding appears in the middle.
  constexpr std::size_t kPiece = 3 * (1 << 24);
  std::size_t written = 0;
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(kPiece, size - done);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data + done,
                        static_cast<int>(n)));
    done += n;
  }
  out.resize(written);
  return out;
}

Json bytes_answer(const std::uint8_t* data, std::size_t size) {
  Json answer = Json::object();
  answer["$bytes"] = base64_encode(data, size);
  return answer;
}

Result<Json> read_file_chunk_command(const CallInfo&, ReadFileChunkArgs args) {
  thread_local ChunkBuffer buffer;
  auto got = read_chunk_into(args.path, args.offset, args.size, buffer);
  Result<Json> answer = got ? Result<Json>(bytes_answer(buffer.data(), got.value())) : err(got.error());
  if (buffer.capacity() > kKeptBufferLimit) buffer.release();
  return answer;
}

Result<Json> compute_file_checksum_command(const CallInfo&, PathArgs args) {
  auto digest = compute_file_checksum(args.path);
  if (!digest) return err(digest.error());
  return Json(std::move(digest).value());
}

}  // namespace korvantis::commands
