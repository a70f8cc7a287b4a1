#include "korvantis/transfers/storage_http.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "korvantis/commands/file_commands.h"

namespace korvantis::transfers {
namespace {

// curl's buffers are the only ones a transfer has: the bytes go from the file
// straight into the upload buffer, and from the receive buffer straight to the
// file.
constexpr long kUploadBuffer = 512 * 1024;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kServiceBodyLimit = 8 * 1024 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

std::string os_error(int e) { return std::strerror(e); }

// Easy handles are kept for the next transfer: a reset handle keeps its open
// connections, so parts after the first reuse them instead of connecting anew.
class HandlePool {
 public:
  CURL* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* curl = idle_.back();
        idle_.pop_back();
        curl_easy_reset(curl);
        return curl;
      }
    }
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
  }
  void give(CURL* curl) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kKept) {
      idle_.push_back(curl);
      return;
    }
    curl_easy_cleanup(curl);
  }

 private:
  static constexpr std::size_t kKept = 12;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& pool() {
  static auto* p = new HandlePool();  // never destroyed: transfers may still run at exit
  return *p;
}

std::int64_t mtime_ms(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// nullopt when the open file is what the upload expects.
std::optional<std::string> differs(int fd, const ExpectedFile& expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot stat the file: " + os_error(errno);
  if (expected.size && static_cast<std::uint64_t>(st.st_size) != *expected.size) {
    return "the file's size is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(*expected.size);
  }
  if (expected.mtime_ms && mtime_ms(st) != *expected.mtime_ms) return "the file was modified";
  if (expected.mtime_ns &&
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != *expected.mtime_ns) {
    return "the file was modified";
  }
  return std::nullopt;
}

struct Job {
  CURL* curl = nullptr;
  TransferControl* control = nullptr;
  TransferOutcome outcome;
  std::chrono::steady_clock::time_point last_report{};
  std::uint64_t reported = 0;
  // Upload side.
  int in = -1;
  std::uint64_t offset = 0, size = 0, sent = 0;
  bool short_read = false;
  int read_errno = 0;
  // Download side.
  int out = -1;
  int write_errno = 0;
};

long status_of(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool success(long status) { return status >= 200 && status < 300; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::string_view line(data, size * count);
  // Each response (a "100 Continue" first, say) starts its own set.
  if (line.substr(0, 5) == "HTTP/") {
    job->outcome.headers.clear();
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name != "etag" && name != "content-length" && name != "content-range" && name != "content-type" &&
      name != "retry-after") {
    return size * count;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  job->outcome.headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

// The bytes of the range, read straight into curl's upload buffer.
size_t on_read(char* into, size_t size, size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::uint64_t left = job->size - job->sent;
  if (left == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  ssize_t n;
  do {
    n = ::pread(job->in, into, want, static_cast<off_t>(job->offset + job->sent));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    job->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
  if (n == 0) {
    // The file ended before the range did: it shrank since the upload began.
    job->short_read = true;
    return CURL_READFUNC_ABORT;
  }
  job->sent += static_cast<std::uint64_t>(n);
  return static_cast<size_t>(n);
}

// An answer's body kept in the outcome up to `Limit` bytes, the rest read and dropped.
template <std::size_t Limit>
size_t keep_answer(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::size_t room = Limit - std::min(Limit, job->outcome.body.size());
  job->outcome.body.append(data, std::min(room, size * count));
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::size_t total = size * count;
  if (!success(status_of(job->curl))) return keep_answer<kErrorBodyLimit>(data, size, count, user);
  for (std::size_t done = 0; done < total;) {
    const ssize_t n = ::write(job->out, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      job->write_errno = n < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  job->outcome.bytes += total;
  return total;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* job = static_cast<Job*>(user);
  if (job->control->cancelled.load()) return 1;
  const std::uint64_t moved = static_cast<std::uint64_t>(job->in >= 0 ? up : down);
  const auto now = std::chrono::steady_clock::now();
  if (job->control->on_progress && moved != job->reported && now - job->last_report >= kProgressEvery) {
    job->last_report = now;
    job->reported = moved;
    job->control->on_progress(moved);
  }
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The options every transfer shares; the address is one the policy let through.
void common_options(Job& job, const std::string& url, curl_slist* headers, char* error) {
  CURL* curl = job.curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could lead anywhere; pre-signed addresses are never redirected.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A connection that moves nothing for two minutes is taken as lost.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &job);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &job);
}

std::unique_ptr<curl_slist, SlistFree> header_list(const Headers& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  return std::unique_ptr<curl_slist, SlistFree>(list);
}

TransferOutcome finish(Job& job, CURLcode rc, const char* error) {
  TransferOutcome& out = job.outcome;
  if (rc == CURLE_OK) {
    out.status = status_of(job.curl);
    if (job.in >= 0) out.bytes = job.sent;
    return std::move(out);
  }
  out.headers.clear();
  out.body.clear();
  if (job.short_read) {
    out.failure = Failure::changed;
    out.message = "the file ended before its range was read";
  } else if (job.read_errno != 0) {
    out.failure = Failure::read;
    out.message = "Failed to read file chunk: " + commands::io_error_text(job.read_errno);
  } else if (job.write_errno != 0) {
    out.failure = Failure::write;
    out.message = "cannot write: " + os_error(job.write_errno);
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && job.control->cancelled.load()) {
    out.failure = Failure::cancelled;
    out.message = "Transfer cancelled";
  } else {
    out.failure = Failure::network;
    out.message = error[0] != '\0' ? error : curl_easy_strerror(rc);
  }
  return std::move(out);
}

class Handle {
 public:
  Handle() : curl_(pool().take()) {}
  ~Handle() {
    if (curl_ != nullptr) pool().give(curl_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

TransferOutcome failed(Failure kind, std::string message) {
  TransferOutcome out;
  out.failure = kind;
  out.message = std::move(message);
  return out;
}

}  // namespace

// Invariant: a user's file goes up only as the file the upload expects, and a
// part read while the file changed is never reported as sent.
TransferOutcome put_file_range(const std::string& url, const Headers& headers, int fd, std::uint64_t offset,
                               std::uint64_t size, const ExpectedFile& expected, TransferControl& control) {
  if (control.cancelled.load()) return failed(Failure::cancelled, "Transfer cancelled");
  // A folder opens as read_file_chunk opens it, but reading it fails: it is
  // refused with that error before storage hears of it.
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return failed(Failure::read, "Failed to read file chunk: " + commands::io_error_text(EISDIR));
  }
  if (auto why = differs(fd, expected)) return failed(Failure::changed, *why);
  Handle handle;
  if (handle.get() == nullptr) return failed(Failure::network, "cannot start a transfer");
  Job job;
  job.curl = handle.get();
  job.control = &control;
  job.in = fd;
  job.offset = offset;
  job.size = size;
  char error[CURL_ERROR_SIZE] = {0};
  auto list = header_list(headers);
  common_options(job, url, list.get(), error);
  curl_easy_setopt(job.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(job.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(job.curl, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(job.curl, CURLOPT_READDATA, &job);
  curl_easy_setopt(job.curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  // The answer to a PUT is a storage error at most: kept, never written anywhere.
  curl_easy_setopt(job.curl, CURLOPT_WRITEFUNCTION, &keep_answer<kErrorBodyLimit>);
  curl_easy_setopt(job.curl, CURLOPT_WRITEDATA, &job);
  const CURLcode rc = curl_easy_perform(job.curl);
  TransferOutcome out = finish(job, rc, error);
  if (out.failure == Failure::none) {
    // Bytes that were read while the file changed are not the file's bytes.
    if (auto why = differs(fd, expected)) return failed(Failure::changed, *why);
    if (success(out.status)) out.body.clear();
  }
  return out;
}

TransferOutcome post_json(const std::string& url, const Headers& headers, const std::string& body,
                          TransferControl& control) {
  if (control.cancelled.load()) return failed(Failure::cancelled, "Transfer cancelled");
  Handle handle;
  if (handle.get() == nullptr) return failed(Failure::network, "cannot start a transfer");
  Job job;
  job.curl = handle.get();
  job.control = &control;
  char error[CURL_ERROR_SIZE] = {0};
  auto list = header_list(headers);
  common_options(job, url, list.get(), error);
  curl_easy_setopt(job.curl, CURLOPT_POST, 1L);
  curl_easy_setopt(job.curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(job.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(job.curl, CURLOPT_WRITEFUNCTION, &keep_answer<kServiceBodyLimit>);
  curl_easy_setopt(job.curl, CURLOPT_WRITEDATA, &job);
  const CURLcode rc = curl_easy_perform(job.curl);
  return finish(job, rc, error);
}

// Invariant: downloaded bytes go only into the file the page created for them
// (under its temporary name), never to a path the core chooses, so a user's
// file is replaced only by the page's rename of a complete download.
TransferOutcome get_into_file(const std::string& url, const Headers& headers, int fd, TransferControl& control) {
  if (control.cancelled.load()) return failed(Failure::cancelled, "Transfer cancelled");
  Handle handle;
  if (handle.get() == nullptr) return failed(Failure::network, "cannot start a transfer");
  Job job;
  job.curl = handle.get();
  job.control = &control;
  job.out = fd;
  char error[CURL_ERROR_SIZE] = {0};
  auto list = header_list(headers);
  common_options(job, url, list.get(), error);
  curl_easy_setopt(job.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(job.curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(job.curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(job.curl, CURLOPT_WRITEDATA, &job);
  const CURLcode rc = curl_easy_perform(job.curl);
  return finish(job, rc, error);
}

}  // namespace korvantis::transfers
