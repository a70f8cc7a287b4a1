// korvantis-provider-host: loads a provider plug-in and serves its domain as a
// FUSE file system at a mount point, until it is told to stop (SIGTERM,
// SIGINT, or the end of its lifeline), then unmounts. SIGUSR1 asks for failed
// sends to be tried again now.
//
// It speaks the kernel's inode-based protocol: every call names the inode it
// is about, so a file whose name was removed while it is open is still
// served, whatever is asked of it.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "drive_fs.h"
#include "fileprovider/host_launcher.h"
#include "fileprovider/plugin.h"

namespace fs = std::filesystem;
using fileprovider::host::Attributes;
using fileprovider::host::DriveFs;

namespace {

// What the kernel may keep without asking again: a second, on top of what
// the host itself remembers (and drops when it hears of changes).
constexpr double kKernelKeeps = 1.0;

DriveFs* drive(fuse_req_t req) { return static_cast<DriveFs*>(fuse_req_userdata(req)); }

void fill_stat(const Attributes& a, struct stat* st) {
  static const uid_t uid = getuid();
  static const gid_t gid = getgid();
  std::memset(st, 0, sizeof *st);
  st->st_ino = a.ino;
  st->st_mode = (a.folder ? S_IFDIR : S_IFREG) | (a.mode & 07777);
  st->st_nlink = a.links;
  st->st_size = a.size;
  st->st_blksize = 4096;
  st->st_blocks = (a.size + 511) / 512;
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_mtim.tv_sec = static_cast<time_t>(a.modified.seconds);
  st->st_mtim.tv_nsec = static_cast<long>(a.modified.nanoseconds);
  st->st_ctim = st->st_mtim;
  st->st_atim = st->st_mtim;
}

fuse_entry_param entry_of(const Attributes& a) {
  fuse_entry_param e{};
  e.ino = a.ino;
  fill_stat(a, &e.attr);
  e.attr_timeout = kKernelKeeps;
  e.entry_timeout = kKernelKeeps;
  return e;
}

void reply(fuse_req_t req, int result) { fuse_reply_err(req, -result); }

void reply_attr(fuse_req_t req, int result, const Attributes& a) {
  if (result != 0) return reply(req, result);
  struct stat st;
  fill_stat(a, &st);
  fuse_reply_attr(req, &st, kKernelKeeps);
}

void reply_entry(fuse_req_t req, int result, const Attributes& a) {
  if (result != 0) return reply(req, result);
  const fuse_entry_param e = entry_of(a);
  fuse_reply_entry(req, &e);
}

void ll_init(void*, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Attributes a;
  reply_entry(req, drive(req)->lookup(parent, name, a), a);
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
  drive(req)->forget(ino, count);
  fuse_reply_none(req);
}

void ll_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) drive(req)->forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Attributes a;
  reply_attr(req, drive(req)->getattr(ino, a), a);
}

void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  DriveFs::Changes changes;
  if (to_set & FUSE_SET_ATTR_SIZE) changes.size = attr->st_size;
  if (to_set & FUSE_SET_ATTR_MODE) changes.mode = attr->st_mode & 07777;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    changes.modified = true;
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    changes.modified = true;
    changes.time = fileprovider::host::Timestamp{attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec};
  }
  // Owners are not kept by the service; accepting them keeps copies that
  // preserve attributes from failing. Access times are not kept either.
  Attributes a;
  reply_attr(req, drive(req)->setattr(ino, fi ? std::optional<uint64_t>(fi->fh) : std::nullopt, changes, a), a);
}

void ll_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t handle = 0;
  if (int r = drive(req)->opendir(ino, handle); r != 0) return reply(req, r);
  fi->fh = handle;
  fuse_reply_open(req, fi);
}

void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  std::vector<std::pair<std::string, Attributes>> entries;
  if (int r = drive(req)->readdir(fi->fh, offset != 0, entries); r != 0) return reply(req, r);
  std::vector<char> buffer(size);
  size_t used = 0;
  struct stat st {};
  // "." and ".." first, then the entries; an offset counts them all.
  const size_t count = entries.size() + 2;
  for (size_t i = static_cast<size_t>(offset); i < count; ++i) {
    const char* name;
    if (i < 2) {
      std::memset(&st, 0, sizeof st);
      st.st_ino = i == 0 ? ino : 1;
      st.st_mode = S_IFDIR;
      name = i == 0 ? "." : "..";
    } else {
      fill_stat(entries[i - 2].second, &st);
      name = entries[i - 2].first.c_str();
    }
    const size_t n = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, static_cast<off_t>(i + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void ll_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { reply(req, drive(req)->releasedir(fi->fh)); }

// What a folder holds is on the service or in the write-back store's journal,
// which fsync of any file of it makes durable.
void ll_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { reply(req, 0); }

void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t handle = 0;
  bool direct = false;
  if (int r = drive(req)->open(ino, fi->flags, handle, direct); r != 0) return reply(req, r);
  fi->fh = handle;
  fi->direct_io = direct ? 1 : 0;
  if (fuse_reply_open(req, fi) != 0) drive(req)->release(handle);  // the opener is gone
}

void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  uint64_t handle = 0;
  Attributes a;
  if (int r = drive(req)->create(parent, name, fi->flags, mode, handle, a); r != 0) return reply(req, r);
  fi->fh = handle;
  const fuse_entry_param e = entry_of(a);
  if (fuse_reply_create(req, &e, fi) != 0) drive(req)->release(handle);
}

void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  const int n = drive(req)->read(fi->fh, buffer.data(), size, offset);
  if (n < 0) return reply(req, n);
  fuse_reply_buf(req, buffer.data(), static_cast<size_t>(n));
}

// Written bytes go from the kernel's request straight into the file's bytes
// in the write-back store (spliced where the kernel allows), without a copy
// of our own.
void ll_write_buf(fuse_req_t req, fuse_ino_t, fuse_bufvec* buffer, off_t offset, fuse_file_info* fi) {
  int64_t at = offset;
  std::shared_ptr<void> keep;
  const int fd = drive(req)->begin_write(fi->fh, at, keep);
  if (fd < 0) return reply(req, fd);
  fuse_bufvec into = FUSE_BUFVEC_INIT(fuse_buf_size(buffer));
  into.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  into.buf[0].fd = fd;
  into.buf[0].pos = at;
  const ssize_t n = fuse_buf_copy(&into, buffer, FUSE_BUF_SPLICE_NONBLOCK);
  if (n < 0) return reply(req, static_cast<int>(n));
  drive(req)->wrote(fi->fh);
  fuse_reply_write(req, static_cast<size_t>(n));
}

void ll_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  reply(req, drive(req)->fallocate(fi->fh, mode, offset, length));
}
void ll_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) { reply(req, drive(req)->fsync(fi->fh)); }
void ll_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { reply(req, drive(req)->release(fi->fh)); }

void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Attributes a;
  reply_entry(req, drive(req)->mkdir(parent, name, mode, a), a);
}
void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { reply(req, drive(req)->unlink(parent, name)); }
void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { reply(req, drive(req)->rmdir(parent, name)); }
void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
               unsigned int flags) {
  reply(req, drive(req)->rename(parent, name, new_parent, new_name, flags));
}

// The account's storage, as the service counts it.
void ll_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  uint64_t total = 0, free = 0;
  if (drive(req)->storage(total, free)) {
    st.f_blocks = total / st.f_frsize;
    st.f_bfree = st.f_bavail = free / st.f_frsize;
  } else {
    // Nothing known: a size that stops no copy.
    st.f_blocks = st.f_bfree = st.f_bavail = 1ull << 30;
  }
  st.f_files = st.f_ffree = 1ull << 20;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

int usage() {
  std::cerr << "usage: korvantis-provider-host --plugin LIB --mount DIR [--domain ID] [--display-name NAME]\n"
               "         [--cache DIR] [--data DIR] [--cache-limit-mb N] [--timeout SECONDS] [--upload-delay-ms N]\n"
               "         [--ready-fd N] [--lifeline-fd N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin_path, mount_point, domain_id = "Korvantis", display_name = "Korvantis", cache, data;
  uint64_t cache_limit_mb = 1024;
  long timeout_s = 120;
  long upload_delay_ms = 3000;
  int ready_fd = -1, lifeline_fd = -1;
  if (const char* p = std::getenv("KORVANTIS_FP_PLUGIN")) plugin_path = p;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--plugin" && (value = next())) plugin_path = value;
    else if (arg == "--mount" && (value = next())) mount_point = value;
    else if (arg == "--domain" && (value = next())) domain_id = value;
    else if (arg == "--display-name" && (value = next())) display_name = value;
    else if (arg == "--cache" && (value = next())) cache = value;
    else if (arg == "--data" && (value = next())) data = value;
    else if (arg == "--upload-delay-ms" && (value = next())) upload_delay_ms = std::strtol(value, nullptr, 10);
    else if (arg == "--cache-limit-mb" && (value = next())) cache_limit_mb = std::strtoull(value, nullptr, 10);
    else if (arg == "--timeout" && (value = next())) timeout_s = std::strtol(value, nullptr, 10);
    else if (arg == "--ready-fd" && (value = next())) ready_fd = std::atoi(value);
    else if (arg == "--lifeline-fd" && (value = next())) lifeline_fd = std::atoi(value);
    else return usage();
  }
  if (plugin_path.empty() || mount_point.empty() || timeout_s <= 0 || upload_delay_ms < 0) return usage();

  // Stop requests are taken by one thread of our own, which unmounts; every
  // other thread (the provider's and the drive's, started below) keeps them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto plugin = fileprovider::load_plugin(plugin_path);
  if (!plugin) {
    std::cerr << "[Korvantis] Cannot load the provider: " << plugin.error().describe() << "\n";
    return 1;
  }
  auto extension = plugin.value().create(fileprovider::Domain{domain_id, display_name});

  using fileprovider::host::default_host_folder;
  const fs::path cache_root = cache.empty() ? default_host_folder("XDG_CACHE_HOME", ".cache", domain_id) : fs::path(cache);
  const fs::path data_root = data.empty() ? default_host_folder("XDG_DATA_HOME", ".local/share", domain_id) : fs::path(data);
  fileprovider::host::DriveSettings settings;
  settings.cache_dir = cache_root / "contents";
  settings.data_dir = data_root;
  settings.cache_limit_bytes = cache_limit_mb * 1024 * 1024;
  settings.call_timeout = std::chrono::seconds(timeout_s);
  settings.upload_delay = std::chrono::milliseconds(upload_delay_ms);
  std::error_code ec;
  fs::remove_all(cache_root / "staging", ec);  // left by hosts that sent each file as it was closed
  // Times kept by hosts that kept them beside the cache move to the data folder.
  if (fs::exists(cache_root / "times", ec) && !fs::exists(data_root / "times", ec)) {
    fs::create_directories(data_root, ec);
    fs::rename(cache_root / "times", data_root / "times", ec);
    if (ec) fs::copy_file(cache_root / "times", data_root / "times", ec);
  }
  std::unique_ptr<DriveFs> drive_fs;
  try {
    drive_fs = std::make_unique<DriveFs>(extension, settings);
  } catch (const std::exception& e) {
    std::cerr << "[Korvantis] Cannot prepare the drive's folders at " << cache_root << " and " << data_root << ": "
              << e.what() << "\n";
    return 1;
  }

  fuse_lowlevel_ops ops{};
  ops.init = ll_init;
  ops.lookup = ll_lookup;
  ops.forget = ll_forget;
  ops.forget_multi = ll_forget_multi;
  ops.getattr = ll_getattr;
  ops.setattr = ll_setattr;
  ops.opendir = ll_opendir;
  ops.readdir = ll_readdir;
  ops.releasedir = ll_releasedir;
  ops.fsyncdir = ll_fsyncdir;
  ops.open = ll_open;
  ops.create = ll_create;
  ops.read = ll_read;
  ops.write_buf = ll_write_buf;
  ops.fallocate = ll_fallocate;
  // No flush: every write is in the write-back store when it returns, so a
  // close has nothing to hand over. Without the operation the kernel sends
  // none, and a close costs no round trip.
  ops.fsync = ll_fsync;
  ops.release = ll_release;
  ops.mkdir = ll_mkdir;
  ops.unlink = ll_unlink;
  ops.rmdir = ll_rmdir;
  ops.rename = ll_rename;
  ops.statfs = ll_statfs;

  std::string options = "fsname=korvantis-" + domain_id + ",subtype=korvantis";
  for (size_t i = std::string("fsname=").size(); i < options.size() - std::string(",subtype=korvantis").size(); ++i) {
    if (options[i] == ',' || options[i] == '\\') options[i] = '_';
  }
  const char* fuse_argv[] = {argv[0], "-o", options.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, drive_fs.get());
  fuse_opt_free_args(&args);
  if (!session) {
    std::cerr << "[Korvantis] Cannot create the file system\n";
    return 1;
  }
  fileprovider::host::set_mount_point_writable(mount_point, true);  // mounting over a folder asks for the right to write it
  if (fuse_session_mount(session, mount_point.c_str()) != 0) {
    fileprovider::host::set_mount_point_writable(mount_point, false);
    std::cerr << "[Korvantis] Cannot mount the drive at " << mount_point << "\n";
    fuse_session_destroy(session);
    return 1;
  }

  std::thread stopper([&] {
    for (;;) {
      if (lifeline_fd >= 0) {
        pollfd p{lifeline_fd, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r > 0) {
          char c;
          if (read(lifeline_fd, &c, 1) <= 0) break;  // whoever started us has gone
        }
      }
      timespec wait{0, lifeline_fd >= 0 ? 0 : 200'000'000};
      const int sig = sigtimedwait(&signals, nullptr, &wait);
      if (sig == SIGUSR1) {
        drive_fs->retry_now();
        continue;
      }
      if (sig > 0) break;
      if (fuse_session_exited(session)) return;
    }
    fuse_session_exit(session);
    // Ends the loop: the kernel closes the session once the mount is gone.
    fuse_session_unmount(session);
  });

  if (ready_fd >= 0) {
    (void)!write(ready_fd, "ready\n", 6);
    close(ready_fd);
  }
  std::cerr << "[Korvantis] Drive \"" << display_name << "\" mounted at " << mount_point << "\n";

  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, 16);
  const int status = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  fuse_session_exit(session);
  if (stopper.joinable()) stopper.join();
  fuse_session_unmount(session);
  fileprovider::host::set_mount_point_writable(mount_point, false);
  std::cerr << "[Korvantis] Drive \"" << display_name << "\" unmounted\n";
  // Provider tasks may still wait on the network, and the session's threads
  // may still answer: neither may outlive us, nor hold the exit up.
  std::fflush(nullptr);
  (void)status;  // the loop ends with an error code when the mount goes away, which is how we stop
  _exit(0);
}
