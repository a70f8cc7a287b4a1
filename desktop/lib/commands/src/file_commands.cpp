#include "korvantis/commands/file_commands.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/evp.h>

namespace korvantis::commands {
namespace {

// A single read request never asks for more than this.
constexpr std::size_t kMaxReadRequest = INT_MAX;
constexpr std::size_t kChecksumReaderBuffer = 256 * 1024;
constexpr std::size_t kChecksumWorkBuffer = 64 * 1024;
// What one turn on the blocking pool reads before the job lets others go first.
constexpr std::uint64_t kStepBytes = 16u << 20;
// Bytes are read and encoded in pieces of this size (a multiple of three, so
// every piece but the last encodes without padding), small enough to stay in
// the cache between the read and the encoding.
constexpr std::size_t kSlice = 3 * 64 * 1024;
// How much a file may hold beyond the length it reports. The kernel's own
// files are refused, but a file of another file system (a FUSE mount that
// does not know its sizes) may report 0 and still have content; without a
// bound it could fill any buffer or keep a checksum running for ever.
constexpr std::uint64_t kUnreportedAllowance = 1u << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

bool readable_kind(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

std::string not_regular(mode_t mode) { return std::string("not a regular file (") + kind_of(mode) + ")"; }

// The kernel's own file systems, whose files look regular but report a size
// that says nothing of their content: 0 or one page, for content of a few
// bytes, of hundreds of gigabytes (a process's page map) or without end. They
// are refused like the devices: nothing read from them is a user's file.
struct UntrustedSizeFs {
  decltype(statfs::f_type) magic;
  const char* kind;
};
constexpr UntrustedSizeFs kUntrustedSizeFilesystems[] = {
    {PROC_SUPER_MAGIC, "file on procfs"},       {SYSFS_MAGIC, "file on sysfs"},
    {DEBUGFS_MAGIC, "file on debugfs"},         {TRACEFS_MAGIC, "file on tracefs"},
    {SECURITYFS_MAGIC, "file on securityfs"},   {CGROUP_SUPER_MAGIC, "file on cgroupfs"},
    {CGROUP2_SUPER_MAGIC, "file on cgroupfs"},  {BPF_FS_MAGIC, "file on bpffs"},
};

// The kind of an open file whose size cannot be trusted, or nothing.
const char* untrusted_size_kind(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return nullptr;
  for (const auto& row : kUntrustedSizeFilesystems) {
    if (fs.f_type == row.magic) return row.kind;
  }
  return nullptr;
}

struct OpenFile {
  Fd fd;
  struct stat st {};
};

// Opens a path that comes straight from the page, for reading. Anything but a
// regular file is refused before it is opened: a FIFO would block open(2)
// until a writer came, a device may never end or have effects of its own when
// opened. A directory opens, so that reading it fails as reading a directory
// does (os error 21). The open never blocks, and the file is checked again
// once open in case something else took the path's place in between; only
// then can its file system be asked whether its size means anything.
Result<OpenFile> open_for_reading(const std::string& path, const std::string& failure_prefix) {
  if (path.find('\0') != std::string::npos) return err(failure_prefix + kNulInPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(failure_prefix + io_error_text(errno));
  if (!readable_kind(st.st_mode)) return err(failure_prefix + not_regular(st.st_mode));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(failure_prefix + io_error_text(errno));
  OpenFile file{Fd(fd), {}};
  if (::fstat(fd, &file.st) != 0) return err(failure_prefix + io_error_text(errno));
  if (!readable_kind(file.st.st_mode)) return err(failure_prefix + not_regular(file.st.st_mode));
  if (S_ISREG(file.st.st_mode)) {
    if (const char* kind = untrusted_size_kind(fd)) return err(failure_prefix + "not a regular file (" + kind + ")");
  }
  return file;
}

// read(2), retrying interruptions. Returns -1 with errno set on failure.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t want) {
  ssize_t n;
  do {
    n = ::read(fd, into, std::min(want, kMaxReadRequest));
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads until want bytes are in or the file ends; -1 with errno on failure.
ssize_t read_full(int fd, std::uint8_t* into, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = read_some(fd, into + got, want - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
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
  DigestCtx() = default;
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

std::size_t encoded_size(std::uint64_t bytes) { return static_cast<std::size_t>(4 * ((bytes + 2) / 3)); }

// Appends the base64 text of data to out.
void encode_into(std::string& out, const std::uint8_t* data, std::size_t size) {
  std::size_t at = out.size();
  out.resize(at + encoded_size(size));
  // EVP_EncodeBlock takes an int length: encode in pieces that are a multiple
  // of three bytes so that no padding appears in the middle.
  constexpr std::size_t kPiece = 3 * (1 << 24);
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(kPiece, size - done);
    at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                   data + done, static_cast<int>(n)));
    done += n;
  }
  out.resize(at);
}

// Base64 text built piece by piece; a piece that ends between two groups of
// three bytes leaves its last bytes for the next one.
class Base64Writer {
 public:
  void reserve(std::uint64_t bytes) { out_.reserve(encoded_size(bytes)); }
  void append(const std::uint8_t* data, std::size_t size) {
    while (pending_size_ > 0 && pending_size_ < 3 && size > 0) {
      pending_[pending_size_++] = *data++;
      --size;
    }
    if (pending_size_ == 3) {
      encode_into(out_, pending_, 3);
      pending_size_ = 0;
    }
    std::size_t whole = size / 3 * 3;
    encode_into(out_, data, whole);
    for (std::size_t i = whole; i < size; ++i) pending_[pending_size_++] = data[i];
  }
  std::string finish() {
    encode_into(out_, pending_, pending_size_);
    pending_size_ = 0;
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint8_t pending_[3] = {};
  std::size_t pending_size_ = 0;
};

// The bytes as they were read, for an answer that travels as a body.
class RawWriter {
 public:
  void reserve(std::uint64_t bytes) { out_.reserve(static_cast<std::size_t>(bytes)); }
  void append(const std::uint8_t* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }
  Json finish() { return Json::binary(std::move(out_)); }

 private:
  std::vector<std::uint8_t> out_;
};

std::uint64_t reported_length(const struct stat& st) { return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0; }

std::uint64_t bytes_after(const struct stat& st, std::uint64_t offset) {
  std::uint64_t length = reported_length(st);
  return length > offset ? length - offset : 0;
}

std::string holds_more_than_reported(const struct stat& st) {
  return "the file holds more than the " + std::to_string(reported_length(st)) + " bytes it reports";
}

// read_file_chunk as a job in steps. The answer's text is never larger than
// the bytes the file holds from the offset (or the small allowance for files
// that report no length), whatever size the caller asks for.
class ChunkRead {
 public:
  ChunkRead(ReadFileChunkArgs args, bool raw) : args_(std::move(args)) {
    if (raw) writer_.emplace<RawWriter>();
  }

  std::optional<Result<Json>> step() {
    try {
      if (!file_) {
        if (auto failed = start()) return failed;
        if (done_) return finish();
      }
      return read_some_more();
    } catch (const std::bad_alloc&) {
      return Result<Json>(err("Failed to read file chunk: " + io_error_text(ENOMEM)));
    }
  }

 private:
  // Opens and positions the file; an answer when that already ends the call.
  std::optional<Result<Json>> start() {
    auto opened = open_for_reading(args_.path, "Failed to open file: ");
    if (!opened) return Result<Json>(err(opened.error()));
    file_.emplace(std::move(opened).value());
    // An offset past the largest file position is refused as the system would.
    if (args_.offset > std::uint64_t(std::numeric_limits<off_t>::max())) {
      return Result<Json>(err("Failed to seek file: " + io_error_text(EINVAL)));
    }
    if (::lseek(file_->fd.get(), static_cast<off_t>(args_.offset), SEEK_SET) < 0) {
      return Result<Json>(err("Failed to seek file: " + io_error_text(errno)));
    }
    std::uint64_t reported = bytes_after(file_->st, args_.offset);
    limit_ = std::min(args_.size, std::max(reported, kUnreportedAllowance));
    std::visit([&](auto& w) { w.reserve(std::min(args_.size, reported)); }, writer_);
    done_ = args_.size == 0;
    return std::nullopt;
  }

  std::optional<Result<Json>> read_some_more() {
    thread_local std::unique_ptr<std::uint8_t[]> slice(new std::uint8_t[kSlice]);
    const int fd = file_->fd.get();
    std::uint64_t this_step = 0;
    while (this_step < kStepBytes) {
      if (got_ == limit_ && !raise_limit()) return finish_at_limit();
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, limit_ - got_));
      ssize_t n = read_full(fd, slice.get(), want);
      if (n < 0) return Result<Json>(err("Failed to read file chunk: " + io_error_text(errno)));
      std::visit([&](auto& w) { w.append(slice.get(), static_cast<std::size_t>(n)); }, writer_);
      got_ += static_cast<std::uint64_t>(n);
      this_step += static_cast<std::uint64_t>(n);
      if (static_cast<std::size_t>(n) < want) return finish();  // end of file
    }
    return std::nullopt;
  }

  // At the limit but short of the size asked for: the file may have grown
  // since it was opened. Reads on only as far as its length now says.
  bool raise_limit() {
    if (got_ == args_.size) return false;
    struct stat now {};
    if (::fstat(file_->fd.get(), &now) != 0) return false;
    std::uint64_t available = bytes_after(now, args_.offset);
    if (available <= got_) return false;
    limit_ = std::min(args_.size, available);
    return true;
  }

  // At the limit and short of the size asked for, where the file's length
  // says it ends: a file that still gives bytes holds more than it reports,
  // and a chunk cut there would pass for the whole rest of it.
  Result<Json> finish_at_limit() {
    if (got_ < args_.size) {
      std::uint8_t probe;
      if (read_some(file_->fd.get(), &probe, 1) > 0 && !raise_limit()) {
        struct stat now {};
        if (::fstat(file_->fd.get(), &now) != 0) now = file_->st;
        return err("Failed to read file chunk: " + holds_more_than_reported(now));
      }
    }
    return finish();
  }

  Result<Json> finish() {
    if (auto* raw = std::get_if<RawWriter>(&writer_)) return raw->finish();
    Json answer = Json::object();
    answer["$bytes"] = std::get<Base64Writer>(writer_).finish();
    return answer;
  }

  ReadFileChunkArgs args_;
  std::optional<OpenFile> file_;
  std::variant<Base64Writer, RawWriter> writer_;
  std::uint64_t limit_ = 0;
  std::uint64_t got_ = 0;
  bool done_ = false;
};

// compute_file_checksum as a job in steps, streaming the file in constant
// memory. A file that gives more than its length says (beyond the small
// allowance for files that report none) is not hashed to its end: it may
// have none.
class ChecksumRun {
 public:
  explicit ChecksumRun(std::string path) : path_(std::move(path)) {}

  std::optional<Result<std::string>> step() {
    if (!reader_) {
      auto opened = open_for_reading(path_, "Failed to open file for checksum: ");
      if (!opened) return Result<std::string>(err(opened.error()));
      allowed_ = std::max(reported_length(opened.value().st), kUnreportedAllowance);
      opened_ = opened.value().st;
      file_ = std::move(opened).value().fd;
      if (digest_.ctx == nullptr || EVP_DigestInit_ex(digest_.ctx, EVP_sha256(), nullptr) != 1) {
        return Result<std::string>(err("Failed to start SHA-256 digest"));
      }
      reader_.emplace(file_.get(), kChecksumReaderBuffer);
      work_.resize(kChecksumWorkBuffer);
    }
    for (std::uint64_t this_step = 0; this_step < kStepBytes;) {
      ssize_t n = reader_->read(work_.data(), work_.size());
      if (n < 0) return Result<std::string>(err("Failed to read file for checksum: " + io_error_text(errno)));
      if (n == 0) return finish();
      hashed_ += static_cast<std::uint64_t>(n);
      if (hashed_ > allowed_) {
        if (auto beyond = beyond_reported_length()) return Result<std::string>(err(*beyond));
      }
      if (EVP_DigestUpdate(digest_.ctx, work_.data(), static_cast<std::size_t>(n)) != 1) {
        return Result<std::string>(err("Failed to update SHA-256 digest"));
      }
      this_step += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  }

  // The file's status from its opening to its last byte; an error when it
  // changed meanwhile, since the hash may then hold a mix of two versions.
  Result<Json> status() const {
    bool changed = false;
    Result<struct stat> now = settled_status(changed);
    if (!now) return err(now.error());
    return Json{{"size", static_cast<std::uint64_t>(now.value().st_size)},
                {"mtime", static_cast<std::int64_t>(now.value().st_mtim.tv_sec) * 1000 +
                              now.value().st_mtim.tv_nsec / 1000000}};
  }

  Result<struct stat> settled_status(bool& changed) const {
    struct stat now {};
    if (::fstat(file_.get(), &now) != 0) return err("Failed to read file for checksum: " + io_error_text(errno));
    if (now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec) {
      changed = true;
      return err(std::string("Failed to read file for checksum: the file changed while it was read"));
    }
    return now;
  }

  int release_fd() { return file_.release(); }

 private:
  // Past what the file reported at the start: a file that grew since says so
  // in its length now; one that did not holds more than it reports.
  std::optional<std::string> beyond_reported_length() {
    struct stat now {};
    if (::fstat(file_.get(), &now) != 0) return "Failed to read file for checksum: " + io_error_text(errno);
    allowed_ = std::max(reported_length(now), kUnreportedAllowance);
    if (hashed_ <= allowed_) return std::nullopt;
    return "Failed to read file for checksum: " + holds_more_than_reported(now);
  }

  Result<std::string> finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_DigestFinal_ex(digest_.ctx, md, &md_len) != 1) return err("Failed to finish SHA-256 digest");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(md_len * 2);
    for (unsigned int i = 0; i < md_len; ++i) {
      hex.push_back(kHex[md[i] >> 4]);
      hex.push_back(kHex[md[i] & 0x0F]);
    }
    return hex;
  }

  std::string path_;
  Fd file_;
  struct stat opened_ {};
  DigestCtx digest_;
  std::optional<BufferedReader> reader_;
  std::vector<std::uint8_t> work_;
  std::uint64_t allowed_ = 0;
  std::uint64_t hashed_ = 0;
};

}  // namespace

std::string io_error_text(int error_number) {
  char buf[256];
  const char* message = ::strerror_r(error_number, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

Step read_file_chunk_command(const CallInfo& call, ReadFileChunkArgs args) {
  auto job = std::make_shared<ChunkRead>(std::move(args), call.by_route);
  return [job]() { return job->step(); };
}

Result<OpenedFile> open_file_for_reading(const std::string& path, const std::string& failure_prefix) {
  auto opened = open_for_reading(path, failure_prefix);
  if (!opened) return err(opened.error());
  OpenFile file = std::move(opened).value();
  return OpenedFile{file.fd.release(), file.st};
}

Result<HashedFile> hash_file_with_status(const std::string& path, bool& changed) {
  changed = false;
  ChecksumRun job(path);
  std::optional<Result<std::string>> outcome;
  while (!(outcome = job.step())) {
  }
  if (!*outcome) return err(outcome->error());
  Result<struct stat> status = job.settled_status(changed);
  if (!status) return err(status.error());
  return HashedFile{job.release_fd(), status.value(), std::move(*outcome).value()};
}

Step compute_file_checksum_command(const CallInfo&, ChecksumArgs args) {
  auto job = std::make_shared<ChecksumRun>(std::move(args.path));
  return [job, with_status = args.with_status]() -> std::optional<Result<Json>> {
    auto outcome = job->step();
    if (!outcome) return std::nullopt;
    if (!*outcome) return Result<Json>(err(outcome->error()));
    if (!with_status) return Result<Json>(Json(std::move(*outcome).value()));
    Result<Json> status = job->status();
    if (!status) return status;
    Json answer = std::move(status).value();
    answer["hash"] = std::move(*outcome).value();
    return Result<Json>(std::move(answer));
  };
}

}  // namespace korvantis::commands
