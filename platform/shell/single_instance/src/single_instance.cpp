/*
 * Elects one process per folder and passes later launches on to it. In acquire a non-blocking lock
 * on a file decides the winner, not the socket, which may be stale. The winner becomes a Primary,
 * whose thread accepts connections; a loser calls hand_over, which sends one line of JSON with
 * argv and cwd and waits for the line "ok". Both sides compare the peer's user id with their own
 * and give the exchange a deadline. The last two functions park the winner's Instance for the
 * whole process, so that it can be released before a relaunch.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace shell::single_instance {
namespace {

// read_line checks this limit of 1048576 bytes after each chunk, so its buffer can pass it by at
// most one 4096-byte read.
constexpr size_t kMaxMessage = 1 << 20;
// Covers a whole exchange, not each read or write: the deadline is computed once and handed down.
constexpr auto kPeerTimeout = std::chrono::seconds(5);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder must be ours and closed to everybody else: a folder that another
// user could write to would let them stand in for the running instance.
bool private_dir(const std::string& dir, std::string& error) {
  // An existing folder is normal after an earlier launch; the checks below decide whether it is
  // acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text(("cannot create " + dir).c_str());
    return false;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test even when
  // its target is a folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    error = errno_text(("cannot inspect " + dir).c_str());
    return false;
  }
  // Mode 0700 & 077 is 0 and passes; 0750 & 077 is 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    error = dir + " is not a private folder of this user";
    return false;
  }
  return true;
}

// Refuses a path that would fill sun_path completely, because the memset supplies the terminating
// NUL: with Linux's 108 bytes, 107 characters is the longest that fits.
bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// SO_PEERCRED is filled in by the kernel, so the user id does not depend on anything the peer
// sends.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// The remaining time is recomputed on each pass, so interrupted polls do not extend the deadline.
// True can also mean a hang-up or socket error, which the caller's send or recv then reports.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process. A short send is continued from `done`.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the first line feed.
bool read_line(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // The stream ended before a line feed, so the message is incomplete and counts as a failure.
    if (n == 0) return false;
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return true;
    }
    if (out.size() > kMaxMessage) return false;
  }
}

class Primary final : public Instance {
 public:
  Primary(int lock_fd, int listen_fd, std::string socket_path, std::function<void(Handover)> on_second)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)), on_second_(std::move(on_second)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~Primary() override { release(); }

  // The order matters: the thread is woken and joined before the descriptors it polls are closed,
  // and the lock goes last, so no successor can bind the socket path before the old file is
  // unlinked. Repeated calls do nothing. Must not run on the listener thread, for example from
  // on_second_, since it joins that thread.
  void release() override {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int rc = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listening socket, so a release wins over a connection that is already
      // waiting.
      if (wake_[0] >= 0 && (p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  // Malformed input closes the connection without an answer, which the sender reports as a failed
  // hand-over. The "ok" goes out before on_second_ runs, so the later launch does not wait for the
  // callback.
  void handle(int fd) {
    if (!peer_is_us(fd)) return;  // another user may not steer this instance
    const auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    std::string line;
    if (!read_line(fd, line, deadline)) return;
    Handover h;
    try {
      const nlohmann::json msg = nlohmann::json::parse(line);
      for (const auto& a : msg.at("argv")) h.argv.push_back(a.get<std::string>());
      h.cwd = msg.at("cwd").get<std::string>();
    } catch (const std::exception&) {
      return;
    }
    (void)write_all(fd, "ok\n", deadline);
    if (on_second_) on_second_(std::move(h));
  }

  std::mutex mu_;
  bool released_ = false;
  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::string socket_path_;
  std::function<void(Handover)> on_second_;
  std::thread thread_;
};

bool hand_over(const std::string& socket_path, const Handover& self, std::string& error) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) {
    error = "socket path too long";
    return false;
  }
  nlohmann::json msg{{"argv", self.argv}, {"cwd", self.cwd}};
  // Indent -1 keeps the text on one line, and JSON escapes line feeds inside strings, so the final
  // "\n" is the only one. Arguments that are not valid UTF-8 get replacement characters; the
  // default handler would throw.
  const std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The running instance may still be starting its listener.
  const auto give_up = std::chrono::steady_clock::now() + kPeerTimeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno_text("socket");
      return false;
    }
    // Only connecting is retried, every 50 ms. Once connected, a failed exchange is final.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const bool ok = peer_is_us(fd) && write_all(fd, text, give_up) && [&] {
        std::string ack;
        return read_line(fd, ack, give_up) && ack == "ok";
      }();
      ::close(fd);
      if (ok) return true;
      error = "the running instance did not take the arguments";
      return false;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > give_up) {
      error = errno_text("cannot reach the running instance");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::mutex g_process_mu;
// The slot is allocated once and not deleted, so static destruction at exit does not run the
// Instance's destructor, which would join its thread.
std::unique_ptr<Instance>& process_instance() {
  static auto* slot = new std::unique_ptr<Instance>();
  return *slot;
}

}  // namespace

// Hashes HOME byte by byte, wrapping at 64 bits, into a fixed 16-digit suffix, so a long home path
// cannot lengthen the socket path. An unset HOME hashes like an empty one. A runtime folder that
// is relative, not ours or open to others is passed over for /tmp.
std::string default_dir() {
  // One instance per user and home folder: the web storage lives under the
  // home folder, so two homes are two separate profiles.
  const char* home = std::getenv("HOME");
  std::uint64_t h = 1469598103934665603ull;
  for (const char* p = home != nullptr ? home : ""; *p != '\0'; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  }
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(h));
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
      return std::string(runtime) + "/korvantis-" + suffix;
    }
  }
  return "/tmp/korvantis-" + std::to_string(::getuid()) + "-" + suffix;
}

Acquired acquire(const std::string& dir, const Handover& self, std::function<void(Handover)> on_second) {
  Acquired out;
  if (!private_dir(dir, out.error)) return out;
  const std::string lock_path = dir + "/instance.lock";
  const std::string socket_path = dir + "/instance.sock";
  // O_CLOEXEC matters because a flock belongs to the open file description: a program started with
  // an inherited descriptor would keep the lock held.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    out.error = errno_text(("cannot open " + lock_path).c_str());
    return out;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) {
      out.error = errno_text("cannot lock the instance file");
      return out;
    }
    out.handed_over = hand_over(socket_path, self, out.error);
    return out;
  }
  // We hold the lock, so a socket left behind belongs to an instance that died.
  ::unlink(socket_path.c_str());
  sockaddr_un addr{};
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || !fill_address(socket_path, addr) ||
      ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 8) != 0) {
    out.error = errno_text("cannot listen for later launches");
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return out;
  }
  ::chmod(socket_path.c_str(), 0600);
  out.primary = std::make_unique<Primary>(lock_fd, listen_fd, socket_path, std::move(on_second));
  return out;
}

void hold_for_process(std::unique_ptr<Instance> instance) {
  std::lock_guard lock(g_process_mu);
  process_instance() = std::move(instance);
}

// Takes the instance out under the mutex but releases it outside, since release waits for the
// listener thread and whatever callback that is running.
void release_for_process() {
  std::unique_ptr<Instance> instance;
  {
    std::lock_guard lock(g_process_mu);
    instance = std::move(process_instance());
  }
  if (instance) instance->release();
}

}  // namespace shell::single_instance
