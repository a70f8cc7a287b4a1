/*
 * Serves the page's file operations. A path is checked against the scope first, then the operation
 * runs on the calling thread and answers through the responder. Open files, line readers and
 * watches go into the shared resource table, and later calls name them by id without a new scope
 * check. Work on an open file passes through that file's queue, which a short-lived thread drains
 * in order, and closing it waits its turn there. Each watch has a thread of its own that emits
 * events until the watch is destroyed.
 */
#include "shell/facilities/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "arg.h"
#include "platform_base/write_all.h"
#include "resources.h"

namespace shell::facilities {
namespace fs = std::filesystem;

bool glob_match(const std::string& pattern, const std::string& path) {
  // Iterative matcher with backtracking on the last star; "**" may cross "/".
  size_t p = 0, s = 0, star_p = std::string::npos, star_s = 0;
  bool star_crosses = false;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_crosses = p + 1 < pattern.size() && pattern[p + 1] == '*';
      p += star_crosses ? 2 : 1;
      star_p = p;
      star_s = s;
    } else if (p < pattern.size() && (pattern[p] == path[s] || (pattern[p] == '?' && path[s] != '/'))) {
      ++p;
      ++s;
    } else if (star_p != std::string::npos && (star_crosses || path[star_s] != '/')) {
      p = star_p;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::string> FsScope::check(const std::string& path, std::string& error) const {
  if (path.empty() || path[0] != '/') {
    error = "The path must be absolute: " + path;
    return std::nullopt;
  }
  std::string lexical = fs::path(path).lexically_normal().string();
  if (lexical.size() > 1 && lexical.back() == '/') lexical.pop_back();
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and appends the rest, so a file
  // still to be created can be checked as well.
  std::string resolved = fs::weakly_canonical(lexical, ec).string();
  if (ec) resolved = lexical;
  if (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  const auto allowed = [&](const std::string& candidate) {
    for (const ScopePattern& s : allowed_) {
      std::string full = s.base.empty() ? s.pattern : s.base + "/" + s.pattern;
      // A folder whose contents are in scope is itself in scope.
      if (glob_match(full, candidate) || glob_match(full, candidate + "/")) return true;
    }
    return false;
  };
  // Both the path as given and where its links lead must be inside.
  if (!allowed(lexical) || !allowed(resolved)) {
    error = "Path not allowed by the file-system scope: " + path;
    return std::nullopt;
  }
  // The answer keeps its links; the resolved form serves the test alone. This is what lets lstat,
  // remove and trash act on a link itself.
  return lexical;
}

namespace {

// The default reads errno at the moment of the call, so a caller that closes or unlinks first must
// save the code and pass it in.
std::string os_error(const std::string& what, const std::string& path, int e = errno) {
  return what + " " + path + ": " + std::strerror(e);
}

// A time to the nanosecond as "seconds.nanoseconds": exact, and a text, since
// a number of nanoseconds since the epoch is past what the page's numbers hold.
std::string exact_time(const timespec& t) {
  char nanos[16];
  // The padding to nine digits matters: 5 seconds and 42 nanoseconds give "5.000000042", not
  // "5.42".
  std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(t.tv_nsec));
  return std::to_string(static_cast<std::int64_t>(t.tv_sec)) + "." + nanos;
}

// A folder's entries with each one's own (not followed) status, as one text:
// "name/kind/size/mtime" per entry, all joined by "/". No name holds a "/",
// so the text splits back unambiguously, and a walk of a large tree costs one
// exchange per folder, answered as a single string instead of thousands of
// values. Kind is "f" file, "d" folder, "l" link, "o" other; an entry whose
// status cannot be read has kind "?" and empty size and time. With `identity`
// each entry carries three more fields, "mtimeNs/ino/ctimeNs" (exact times,
// inode number), which tell a changed file from an unchanged one where a
// millisecond time and a size cannot; with `xattr` named, a last field holds
// that extended attribute of each entry (empty when unset, or when its value
// holds a "/" or a NUL).
std::optional<std::string> listing_with_status(const std::string& path, std::string& rows, bool identity = false,
                                               const std::string& xattr = "") {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return "cannot read the folder " + path + ": " + std::strerror(errno);
  const int fd = ::dirfd(dir);
  for (;;) {
    // readdir answers null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      const int e = errno;
      ::closedir(dir);
      if (e != 0) return "cannot read the folder " + path + ": " + std::strerror(e);
      return std::nullopt;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (!rows.empty()) rows += '/';
    rows.append(name);
    struct stat st {};
    // Relative to the open folder: no walk of the whole path for each entry.
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The slashes keep the number of fields the same as in a good row: name, "?", empty size and
      // empty time, then three more empty fields with identity and one more for the attribute. A
      // reader that splits by count would lose its place otherwise.
      rows += identity ? "/?/////" : "/?//";
      if (!xattr.empty()) rows += '/';
      continue;
    }
    const char* kind = S_ISREG(st.st_mode) ? "f" : S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "o";
    // Whole milliseconds: 1 second and 500000000 nanoseconds give 1500.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    rows += '/';
    rows += kind;
    rows += '/';
    rows += std::to_string(static_cast<std::uint64_t>(st.st_size));
    rows += '/';
    rows += std::to_string(mtime);
    if (identity) {
      rows += '/';
      rows += exact_time(st.st_mtim);
      rows += '/';
      rows += std::to_string(static_cast<std::uint64_t>(st.st_ino));
      rows += '/';
      rows += exact_time(st.st_ctim);
    }
    if (!xattr.empty()) {
      rows += '/';
      // An attribute value longer than these 64 bytes makes lgetxattr fail, and its field stays
      // empty like that of an unset one.
      char value[64];
      const std::string full = path + "/" + std::string(name);
      // Linux allows user attributes on regular files and folders only, so a link is not asked for
      // one.
      const ssize_t n = S_ISLNK(st.st_mode) ? -1 : ::lgetxattr(full.c_str(), xattr.c_str(), value, sizeof value);
      const std::string_view v(value, n > 0 ? static_cast<size_t>(n) : 0);
      if (v.find('/') == std::string_view::npos && v.find('\0') == std::string_view::npos) rows.append(v);
    }
  }
}

// Keeps the stream, and with it the reading position, between the page's calls for the next line.
struct LineReader {
  std::ifstream in;
};

// Owns the inotify descriptor, the pipe that stops the thread, and the thread itself. It may be
// destroyed half set up: descriptors still at -1 and a thread never started are skipped.
struct Watch {
  int fd = -1;
  int stop[2] = {-1, -1};
  std::thread thread;
  ~Watch() {
    // The byte makes the pipe readable and so wakes the thread from its endless poll. The join
    // must come before the closes, or the thread could poll descriptors that are closed or already
    // reused.
    if (stop[1] >= 0) (void)::write(stop[1], "x", 1);
    if (thread.joinable()) thread.join();
    for (int f : {fd, stop[0], stop[1]}) {
      if (f >= 0) ::close(f);
    }
  }
};

// An open file of the page's. Its operations run one at a time in the order
// the page asked for them, off the main thread: a download's next piece
// arrives while the last one is being written, and a slow disk holds up no
// window.
struct FileHandle {
  int fd = -1;
  // Guards `queue` and `draining`. The descriptor needs no lock, as the queued jobs use it one at
  // a time.
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  // True from the moment a job starts a drain thread until that thread finds the queue empty.
  bool draining = false;
  // Runs when the last shared owner lets go. The drain thread and the queued operations hold the
  // handle too, so the descriptor stays open until they have finished.
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// The first job on an idle file starts a thread, and jobs that arrive while it runs only join the
// queue: three quick writes share one thread if the first is still busy when the others come. An
// idle file costs no thread.
void run_in_order(const std::shared_ptr<FileHandle>& h, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(h->queue_mu);
    h->queue.push_back(std::move(job));
    if (h->draining) return;
    h->draining = true;
  }
  std::thread([h] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard<std::mutex> lock(h->queue_mu);
        if (h->queue.empty()) {
          // The empty queue is seen and the flag cleared under one lock. If the lock were dropped
          // in between, a job could be queued while the flag still promised a thread that is about
          // to leave.
          h->draining = false;
          return;
        }
        next = std::move(h->queue.front());
        h->queue.pop_front();
      }
      // Runs without the lock, so more jobs can be queued meanwhile. A job must let no exception
      // out, since one that escapes a thread ends the program.
      next();
    }
  }).detach();
}

// "isSymlink" can be true only for a status taken with lstat. "readonly" means that no write bit
// is set for owner, group or others: 0444 is read-only, 0644 is not. It does not say whether this
// process may write. "birthtime" is null because struct stat does not carry it.
Json file_info(const struct stat& st) {
  const auto ms = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  return Json{{"isFile", S_ISREG(st.st_mode)}, {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", S_ISLNK(st.st_mode)}, {"size", static_cast<std::uint64_t>(st.st_size)},
              {"mtime", ms(st.st_mtim)}, {"mtimeNs", exact_time(st.st_mtim)}, {"ctimeNs", exact_time(st.st_ctim)},
              {"atime", ms(st.st_atim)}, {"birthtime", nullptr},
              {"readonly", (st.st_mode & 0222) == 0}, {"dev", st.st_dev}, {"ino", st.st_ino},
              {"mode", st.st_mode}, {"nlink", st.st_nlink}, {"uid", st.st_uid}, {"gid", st.st_gid},
              {"rdev", st.st_rdev}, {"blksize", st.st_blksize}, {"blocks", st.st_blocks}};
}


// Appends to `out` and reads until the end instead of relying on the reported size, so files whose
// status gives size 0, as under /proc, are read in full too.
std::optional<std::string> read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot read", path);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt a read before any data came; that is no failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return os_error("cannot read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// A replaced file is written beside it and renamed over it, so a failure
// never leaves half a file behind.
std::optional<std::string> replace_file(const std::string& path, const std::string& data, std::optional<mode_t> mode) {
  struct stat old {};
  // The old status decides the mode set below when the caller names none: an existing file keeps
  // its permission bits, and a new one gets 0666 less the umask, so 0644 with a umask of 022. The
  // umask can only be read by setting it, hence the two calls.
  const bool existed = ::stat(path.c_str(), &old) == 0;
  std::string tmp = path + ".korvantis-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return os_error("cannot write", path);
  ::fchmod(fd, mode ? *mode : existed ? (old.st_mode & 07777) : (0666 & ~[] { mode_t m = umask(0); umask(m); return m; }()));
  // Flushing before the rename keeps the new name from pointing at data that has not reached the
  // disk.
  const bool ok = platform_base::write_all(fd, data) && ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // After a failed write the saved code counts; after a good one the failure is the rename's,
    // whose code is still in errno.
    const int err = ok ? errno : e;
    ::unlink(tmp.c_str());
    return os_error("cannot write", path, err);
  }
  return std::nullopt;
}

// Without "append" the whole file is replaced. "create" defaults to true, so a missing file is an
// error only when the page turns it off, and "createNew" refuses a file that exists.
std::optional<std::string> write_file(const std::string& path, const std::string& data, const Json& options) {
  const bool append = bool_arg(options, "append");
  const bool create = bool_arg(options, "create", true);
  const bool create_new = bool_arg(options, "createNew");
  std::optional<mode_t> mode;
  // The mask drops the file-type bits, so a mode taken from a stat answer can be passed back:
  // 0100644 becomes 0644.
  if (arg_at(options, "mode").is_number_unsigned()) mode = arg_at(options, "mode").get<mode_t>() & 07777;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (create_new && exists) return os_error("cannot write", path, EEXIST);
  if (!create && !exists) return os_error("cannot write", path, ENOENT);
  if (!append) return replace_file(path, data, mode);
  // Here the mode counts only if open creates the file, and the umask still cuts it; replace_file
  // sets a given mode exactly.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode ? *mode : 0666);
  if (fd < 0) return os_error("cannot write", path);
  const bool ok = platform_base::write_all(fd, data);
  const int e = errno;
  ::close(fd);
  if (!ok) return os_error("cannot write", path, e);
  return std::nullopt;
}

bool valid_utf8(const std::string& s) {
  // nlohmann's dump throws on a string that is not UTF-8, which makes it the test. Text must pass
  // it before it is answered, since a bad string could not be serialised.
  try {
    (void)Json(s).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs on the watch's own thread. The bare pointer holds because the destructor of Watch joins
// this thread before the object goes. `dirs` belongs to this loop alone and maps each inotify
// descriptor to its path, as an event carries only the descriptor and a name.
void watch_loop(AppHandle* app, std::uint64_t rid, Watch* w, std::map<int, std::string> dirs, bool recursive) {
  char buf[16384] __attribute__((aligned(alignof(struct inotify_event))));
  for (;;) {
    struct pollfd fds[2] = {{w->fd, POLLIN, 0}, {w->stop[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is looked at first, so events still waiting at a close are dropped.
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(w->fd, buf, sizeof buf);
    // The descriptor does not block, so a read that brings nothing just leads back to poll.
    if (n <= 0) continue;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      // Events vary in length: `len` counts the name together with its padding, and is 0 for an
      // event on the watched item itself.
      p += sizeof(struct inotify_event) + ev->len;
      auto it = dirs.find(ev->wd);
      if (it == dirs.end()) continue;
      std::string path = it->second;
      if (ev->len > 0) path += "/" + std::string(ev->name);
      std::string kind = "modify";
      // The later tests win over the earlier ones. A rename inside a watched folder arrives as two
      // events, "remove" for the old path and "create" for the new one; a file closed after
      // writing stays "modify".
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) kind = "create";
      if (ev->mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM)) kind = "remove";
      if (ev->mask & IN_ATTRIB) kind = "attributes";
      // inotify covers a single folder level, so a new subfolder needs its own watch before its
      // contents are reported.
      if (recursive && (ev->mask & IN_CREATE) && (ev->mask & IN_ISDIR)) {
        int wd = inotify_add_watch(w->fd, path.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVE | IN_ATTRIB | IN_CLOSE_WRITE);
        if (wd >= 0) dirs[wd] = path;
      }
      app->emit("fs-watch", Json{{"rid", rid}, {"kind", kind}, {"paths", Json::array({path})}});
    }
  }
}

}  // namespace

FacilityHandler resources_handler() {
  return [](AppHandle&, FacilityCall& call) {
    if (call.op != "close") return false;
    const Json& rid = arg_at(call.args, "rid");
    // A file is closed after the operations asked for before it: a download
    // that closes and renames its file never renames one still being written.
    if (auto file = resource_table().get<FileHandle>(call.args); file && resource_table().close(rid.get<std::uint64_t>())) {
      // The file has left the table, so later calls no longer find it; `file` keeps it alive here.
      // With nothing running the answer can go out at once.
      bool idle = false;
      {
        std::lock_guard<std::mutex> lock(file->queue_mu);
        idle = !file->draining;
      }
      if (idle) {
        call.responder->resolve(nullptr);
      } else {
        // The answer takes its place in the queue: with two writes pending, the page hears of the
        // close after both.
        run_in_order(file, [responder = call.responder] { responder->resolve(nullptr); });
      }
      return true;
    }
    // The type test comes first, because reading a number from a missing or mistyped id would
    // throw.
    if (!is_uint(rid) || !resource_table().close(rid.get<std::uint64_t>())) {
      call.responder->reject("Unknown resource id");
    } else {
      call.responder->resolve(nullptr);
    }
    return true;
  };
}

bool run_on_open_file(const Json& args, std::function<void(int fd)> job) {
  auto h = resource_table().get<FileHandle>(args);
  if (!h) return false;
  // The job holds the handle, so the descriptor stays open for it even if the page closes the file
  // meanwhile.
  run_in_order(h, [h, job = std::move(job)] { job(h->fd); });
  return true;
}

// One operation on an open file, answered through `r`.
void handle_op(FileHandle& h, const std::string& op, const Json& a, Responder& r) {
  // Runs as a job of the file's queue, so the shared file position needs no lock and a read asked
  // for after a seek starts where that seek left it.
  const auto fail = [&](const std::string& e) { r.reject(e); };
  const auto done = [&](std::optional<std::string> e, Json value = nullptr) {
    if (e) return fail(*e);
    r.resolve(std::move(value));
  };
  if (op == "fstat") {
    struct stat st {};
    if (::fstat(h.fd, &st) != 0) return fail(std::string("cannot stat: ") + std::strerror(errno));
    return done(std::nullopt, file_info(st));
  }
  if (op == "ftruncate") {
    const Json& len = arg_at(a, "len");
    // A missing or negative length counts as 0 and empties the file.
    if (::ftruncate(h.fd, is_uint(len) ? len.get<off_t>() : 0) != 0) {
      return fail(std::string("cannot truncate: ") + std::strerror(errno));
    }
    return done(std::nullopt);
  }
  if (op == "seek") {
    const Json& off = arg_at(a, "offset");
    const Json& whence = arg_at(a, "whence");
    // Without "whence" the offset counts from the start. With 2 it counts from the end: offset -10
    // in a file of 100 bytes answers position 90.
    const int w = whence.is_number_integer() ? whence.get<int>() : 0;
    if (!off.is_number_integer() || w < 0 || w > 2) return fail("seek needs an offset and a whence of 0, 1 or 2");
    off_t pos = ::lseek(h.fd, off.get<off_t>(), w == 0 ? SEEK_SET : w == 1 ? SEEK_CUR : SEEK_END);
    if (pos < 0) return fail(std::string("cannot seek: ") + std::strerror(errno));
    return done(std::nullopt, static_cast<std::int64_t>(pos));
  }
  if (op == "read") {
    const Json& len = arg_at(a, "len");
    if (!is_uint(len)) return fail("read needs a length");
    struct stat st {};
    ::fstat(h.fd, &st);
    // The buffer is capped so that a huge length cannot claim as much memory: asking for 1 GiB of
    // a 1000-byte file allocates 65536 bytes. That floor also serves files that report size 0, and
    // the case where fstat fails and leaves the size at 0.
    std::string buf(std::min<std::uint64_t>(len.get<std::uint64_t>(), std::max<off_t>(st.st_size, 1 << 16)), '\0');
    ssize_t n;
    do n = ::read(h.fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
    // Fewer bytes than asked for are a normal answer; for a length above 0, none at all means the
    // end of the file.
    buf.resize(static_cast<size_t>(n));
    return done(std::nullopt, bytes_answer(buf));
  }
  // What remains is "write", since fs_handler queues just the five operations named there.
  std::optional<std::string> data = bytes_arg(arg_at(a, "data"));
  if (!data) return fail("write needs bytes");
  if (!platform_base::write_all(h.fd, *data)) return fail(std::string("cannot write: ") + std::strerror(errno));
  return done(std::nullopt, data->size());
}

// Tests for operations on handles first, then those with two paths, then "watch", then those on
// one path. The result tells whether the operation is one of these: false leaves the call
// unanswered, true means it was answered or queued.
FacilityHandler fs_handler(std::shared_ptr<const FsScope> scope, std::shared_ptr<TrashService> trash) {
  return [scope, trash](AppHandle& app, FacilityCall& call) -> bool {
    Responder& r = *call.responder;
    const Json& a = call.args;
    const std::string& op = call.op;
    const Json& options = arg_at(a, "options");
    std::string error;
    // Every path of a call is checked before anything is done with any of them.
    const auto scoped = [&](const char* key) -> std::optional<std::string> {
      std::optional<std::string> p = scope->check(str_arg(a, key), error);
      return p;
    };
    // This and `done` return true even for an error, since a rejected call has been dealt with.
    const auto fail = [&](const std::string& e) {
      r.reject(e);
      return true;
    };
    const auto done = [&](std::optional<std::string> e, Json value = nullptr) {
      if (e) return fail(*e);
      r.resolve(std::move(value));
      return true;
    };

    // Operations on handles.
    if (op == "read" || op == "write" || op == "seek" || op == "fstat" || op == "ftruncate") {
      auto h = resource_table().get<FileHandle>(a);
      if (!h) return fail("Unknown file handle");
      // The arguments move into the job, and `a` refers to the same object, so nothing may read
      // `a` after this line. Operation name and responder are copied because the job can outlive
      // this call.
      run_in_order(h, [h, op, args = std::move(call.args), responder = call.responder] { handle_op(*h, op, args, *responder); });
      return true;
    }
    if (op == "read_text_file_lines_next") {
      auto reader = resource_table().get<LineReader>(a);
      if (!reader) return fail("Unknown line reader");
      std::string line;
      // The end of the file answers null, which keeps it apart from an empty line, answered as "".
      if (!std::getline(reader->in, line)) return done(std::nullopt, nullptr);
      // getline removes only the line feed, so a line ending in CR LF still carries the CR.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!valid_utf8(line)) return fail("The file is not valid UTF-8 text");
      return done(std::nullopt, line);
    }
    if (op == "unwatch") {
      const Json& rid = arg_at(a, "rid");
      // Only a watch: another handle's id must not close that handle.
      if (!resource_table().get<Watch>(a) || !resource_table().close(rid.get<std::uint64_t>())) return fail("Unknown watch");
      return done(std::nullopt);
    }

    if (op == "rename" || op == "copy_file") {
      std::optional<std::string> from = scoped(op == "rename" ? "oldPath" : "fromPath");
      if (!from) return fail(error);
      std::optional<std::string> to = scoped(op == "rename" ? "newPath" : "toPath");
      if (!to) return fail(error);
      if (op == "rename") {
        // rename works within one file system; across two it fails and the page gets that error.
        if (::rename(from->c_str(), to->c_str()) != 0) return fail(os_error("cannot rename", *from + " to " + *to));
        return done(std::nullopt);
      }
      std::string data;
      if (std::optional<std::string> e = read_whole(*from, data)) return fail(*e);
      struct stat st {};
      ::stat(from->c_str(), &st);
      // The copy is held in memory whole and put in place by a rename, so the target shows either
      // its old contents or all of the new ones. It takes over the source's permission bits.
      return done(replace_file(*to, data, st.st_mode & 07777));
    }
    if (op == "watch") {
      // A single path given as a string is treated as a list of one.
      const Json paths = arg_at(a, "paths").is_string() ? Json::array({arg_at(a, "paths")}) : arg_at(a, "paths");
      if (!paths.is_array() || paths.empty()) return fail("watch needs a list of paths");
      std::vector<std::string> checked;
      for (const Json& p : paths) {
        std::optional<std::string> path = p.is_string() ? scope->check(p.get<std::string>(), error) : std::nullopt;
        // `error` is still empty when the entry was not a string, as the scope was never asked.
        if (!path) return fail(error.empty() ? "watch needs a list of paths" : error);
        checked.push_back(*path);
      }
      const bool recursive = bool_arg(options, "recursive");
      auto w = std::make_shared<Watch>();
      w->fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      // On this and the later early returns the destructor of Watch closes whatever was opened; no
      // thread runs yet.
      if (w->fd < 0 || ::pipe2(w->stop, O_CLOEXEC) != 0) return fail(std::string("cannot watch: ") + std::strerror(errno));
      std::map<int, std::string> dirs;
      constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVE | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF;
      for (const std::string& path : checked) {
        int wd = inotify_add_watch(w->fd, path.c_str(), kMask);
        if (wd < 0) return fail(os_error("cannot watch", path));
        dirs[wd] = path;
        std::error_code ec;
        if (recursive && fs::is_directory(path, ec)) {
          for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
               !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // is_directory follows links, so links are ruled out separately; the walk does not
            // descend through them either.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
              int sub = inotify_add_watch(w->fd, it->path().c_str(), kMask);
              // A subfolder that cannot be watched is left out, whereas a path the page named
              // itself fails the whole call.
              if (sub >= 0) dirs[sub] = it->path().string();
            }
          }
        }
      }
      // The id must exist before the thread starts, because every event carries it. The page
      // learns it from the answer below.
      const std::uint64_t rid = resource_table().add(w);
      w->thread = std::thread(&watch_loop, &app, rid, w.get(), std::move(dirs), recursive);
      return done(std::nullopt, rid);
    }

    // Operations on one path.
    static const char* kPathOps[] = {"exists", "stat", "lstat", "mkdir", "remove", "trash", "read_dir", "read_file",
                                     "read_text_file", "read_text_file_lines", "write_file", "write_text_file",
                                     "truncate", "create", "open"};
    if (std::find_if(std::begin(kPathOps), std::end(kPathOps), [&](const char* o) { return op == o; }) ==
        std::end(kPathOps)) {
      return false;
    }
    std::optional<std::string> checked = scoped("path");
    if (!checked) return fail(error);
    const std::string& path = *checked;
    struct stat st {};
    // stat follows links, so a link whose target is gone answers false.
    if (op == "exists") return done(std::nullopt, ::stat(path.c_str(), &st) == 0);
    if (op == "stat" || op == "lstat") {
      if ((op == "stat" ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return fail(os_error("cannot stat", path));
      return done(std::nullopt, file_info(st));
    }
    if (op == "mkdir") {
      // The flag may stand beside the path or inside "options"; the one beside the path wins.
      const bool recursive = bool_arg(a, "recursive", bool_arg(options, "recursive"));
      std::error_code ec;
      // The recursive form accepts a folder that is already there, the plain mkdir reports it as
      // an error.
      if (recursive) {
        fs::create_directories(path, ec);
        if (ec) return fail("cannot create the folder " + path + ": " + ec.message());
      } else if (::mkdir(path.c_str(), 0777) != 0) {
        return fail(os_error("cannot create the folder", path));
      }
      return done(std::nullopt);
    }
    if (op == "remove") {
      // lstat looks at the item itself, so a link to a folder is unlinked and the folder behind it
      // stays.
      if (::lstat(path.c_str(), &st) != 0) return fail(os_error("cannot remove", path));
      if (S_ISDIR(st.st_mode) && bool_arg(a, "recursive", bool_arg(options, "recursive"))) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) return fail("cannot remove " + path + ": " + ec.message());
        return done(std::nullopt);
      }
      // Without "recursive" a folder goes only when it is empty, as rmdir refuses any other.
      if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return fail(os_error("cannot remove", path));
      return done(std::nullopt);
    }
    if (op == "trash") {
      // The item goes whole or not at all: the trash renames it into place.
      if (::lstat(path.c_str(), &st) != 0) return fail(os_error("cannot move to the trash", path));
      if (!trash) return fail("The trash is not available");
      return done(trash->trash(path));
    }
    if (op == "read_dir") {
      if (bool_arg(a, "withStatus", bool_arg(options, "withStatus"))) {
        std::string rows;
        const bool identity = bool_arg(a, "withIdentity", bool_arg(options, "withIdentity"));
        const std::string xattr = str_arg(a, "xattr");
        if (xattr.rfind("user.", 0) != 0 && !xattr.empty()) return fail("read_dir reads user attributes only");
        if (std::optional<std::string> e = listing_with_status(path, rows, identity, xattr)) return fail(*e);
        return done(std::nullopt, rows);
      }
      std::error_code ec;
      Json entries = Json::array();
      for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        const bool link = it->is_symlink(e2);
        // Folder and file are judged through a link here: a link to a folder has both
        // "isDirectory" and "isSymlink" set, while the listing with status calls it "l". A link
        // without a target is neither folder nor file.
        entries.push_back(Json{{"name", it->path().filename().string()},
                               {"isDirectory", it->is_directory(e2)},
                               {"isFile", it->is_regular_file(e2)},
                               {"isSymlink", link}});
      }
      // A failure partway ends the loop as well, so it is tested here and no partial listing is
      // answered.
      if (ec) return fail("cannot read the folder " + path + ": " + ec.message());
      return done(std::nullopt, entries);
    }
    if (op == "read_file" || op == "read_text_file") {
      std::string data;
      if (std::optional<std::string> e = read_whole(path, data)) return fail(*e);
      if (op == "read_file") return done(std::nullopt, bytes_answer(data));
      if (!valid_utf8(data)) return fail("The file is not valid UTF-8 text: " + path);
      return done(std::nullopt, data);
    }
    if (op == "read_text_file_lines") {
      auto reader = std::make_shared<LineReader>();
      reader->in.open(path, std::ios::binary);
      if (!reader->in) return fail(os_error("cannot read", path));
      // The file stays open under this id, and each later call takes one line from it.
      return done(std::nullopt, resource_table().add(reader));
    }
    if (op == "write_file" || op == "write_text_file") {
      std::optional<std::string> data;
      const Json& d = arg_at(a, "data");
      if (op == "write_text_file" && d.is_string()) data = d.get<std::string>();
      else if (op == "write_file") data = bytes_arg(d);
      if (!data) return fail(op == "write_file" ? "write_file needs bytes" : "write_text_file needs a text");
      return done(write_file(path, *data, options));
    }
    if (op == "truncate") {
      const Json& len = arg_at(a, "len");
      if (::truncate(path.c_str(), is_uint(len) ? len.get<off_t>() : 0) != 0) return fail(os_error("cannot truncate", path));
      return done(std::nullopt);
    }
    // create / open: a handle.
    int flags = O_CLOEXEC;
    if (op == "create") {
      // An existing file is emptied, not refused; "open" with "createNew" is the way to insist on
      // a new one.
      flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
      const bool read = bool_arg(options, "read", true), write = bool_arg(options, "write");
      const bool append = bool_arg(options, "append");
      // Reading defaults to on, so "write" alone opens for both; write-only needs "read" set to
      // false.
      flags |= (write || append) ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
      if (append) flags |= O_APPEND;
      if (bool_arg(options, "truncate")) flags |= O_TRUNC;
      if (bool_arg(options, "create")) flags |= O_CREAT;
      // O_EXCL makes the test for an existing file and the creation one step.
      if (bool_arg(options, "createNew")) flags |= O_CREAT | O_EXCL;
    }
    const Json& mode = arg_at(options, "mode");
    auto h = std::make_shared<FileHandle>();
    // The mode counts only when the file is created here, and the umask is taken off it.
    h->fd = ::open(path.c_str(), flags, is_uint(mode) ? mode.get<mode_t>() & 07777 : 0666);
    if (h->fd < 0) return fail(os_error("cannot open", path));
    return done(std::nullopt, resource_table().add(h));
  };
}

}  // namespace shell::facilities
