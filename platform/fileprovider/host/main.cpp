// korvantis-provider-host: loads a provider plug-in and serves its domain as a
// FUSE file system at a mount point, until it is told to stop (SIGTERM,
// SIGINT, or the end of its lifeline), then unmounts.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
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

#include "drive_fs.h"
#include "fileprovider/host_launcher.h"
#include "fileprovider/plugin.h"

namespace fs = std::filesystem;
using fileprovider::host::Attributes;
using fileprovider::host::DriveFs;

namespace {

DriveFs* drive() { return static_cast<DriveFs*>(fuse_get_context()->private_data); }

void fill_stat(const Attributes& a, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = a.ino;
  st->st_mode = (a.folder ? S_IFDIR : S_IFREG) | (a.mode & 07777);
  st->st_nlink = a.links;
  st->st_size = a.size;
  st->st_blksize = 4096;
  st->st_blocks = (a.size + 511) / 512;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_mtim.tv_sec = static_cast<time_t>(a.modified.seconds);
  st->st_mtim.tv_nsec = static_cast<long>(a.modified.nanoseconds);
  st->st_ctim = st->st_mtim;
  st->st_atim = st->st_mtim;
}

std::optional<uint64_t> handle_of(const fuse_file_info* fi) {
  return fi ? std::optional<uint64_t>(fi->fh) : std::nullopt;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
  // The host answers from what it remembers and drops that when it hears of
  // changes; the kernel keeps it for a second on top.
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  // A removed name goes at once (no hidden file left behind); what is still
  // open is served from its handle, which arrives without a path.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->use_ino = 1;
  cfg->kernel_cache = 0;
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Attributes a;
  if (int r = drive()->getattr(path, handle_of(fi), a); r != 0) return r;
  fill_stat(a, st);
  return 0;
}

int op_opendir(const char* path, fuse_file_info* fi) {
  uint64_t handle = 0;
  if (int r = drive()->opendir(path, handle); r != 0) return r;
  fi->fh = handle;
  return 0;
}

int op_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  std::vector<std::pair<std::string, Attributes>> entries;
  if (int r = drive()->readdir(fi->fh, entries); r != 0) return r;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& [name, a] : entries) {
    struct stat st;
    fill_stat(a, &st);
    fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) { return drive()->releasedir(fi->fh); }
// What a folder holds is on the service or in the write-back store's journal,
// which fsync of any file of it makes durable.
int op_fsyncdir(const char*, int, fuse_file_info*) { return 0; }

int op_open(const char* path, fuse_file_info* fi) {
  uint64_t handle = 0;
  bool direct = false;
  if (int r = drive()->open(path, fi->flags, handle, direct); r != 0) return r;
  fi->fh = handle;
  fi->direct_io = direct ? 1 : 0;
  return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  uint64_t handle = 0;
  if (int r = drive()->create(path, fi->flags, mode, handle); r != 0) return r;
  fi->fh = handle;
  return 0;
}

int op_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return drive()->read(fi->fh, buffer, size, offset);
}

int op_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return drive()->write(fi->fh, buffer, size, offset);
}

// Written bytes go from the kernel's request straight into the file's bytes
// in the write-back store (spliced where the kernel allows), without a copy
// of our own.
int op_write_buf(const char*, fuse_bufvec* buffer, off_t offset, fuse_file_info* fi) {
  int64_t at = offset;
  std::shared_ptr<void> keep;
  const int fd = drive()->begin_write(fi->fh, at, keep);
  if (fd < 0) return fd;
  fuse_bufvec into = FUSE_BUFVEC_INIT(fuse_buf_size(buffer));
  into.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  into.buf[0].fd = fd;
  into.buf[0].pos = at;
  const ssize_t n = fuse_buf_copy(&into, buffer, FUSE_BUF_SPLICE_NONBLOCK);
  if (n < 0) return static_cast<int>(n);
  drive()->wrote(fi->fh);
  return static_cast<int>(n);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) { return drive()->truncate(path, handle_of(fi), size); }
int op_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return drive()->fallocate(fi->fh, mode, offset, length);
}
int op_flush(const char*, fuse_file_info* fi) { return drive()->flush(fi->fh); }
int op_fsync(const char*, int, fuse_file_info* fi) { return drive()->fsync(fi->fh); }
int op_release(const char*, fuse_file_info* fi) { return drive()->release(fi->fh); }
int op_mkdir(const char* path, mode_t mode) { return drive()->mkdir(path, mode); }
int op_unlink(const char* path) { return drive()->unlink(path); }
int op_rmdir(const char* path) { return drive()->rmdir(path); }
int op_rename(const char* from, const char* to, unsigned int flags) { return drive()->rename(from, to, flags); }

// The modification time is kept by the host (the access time is not kept).
int op_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  std::optional<fileprovider::host::Timestamp> modified;
  if (times) {
    if (times[1].tv_nsec == UTIME_OMIT) {
      Attributes a;
      return drive()->getattr(path, handle_of(fi), a);
    }
    if (times[1].tv_nsec != UTIME_NOW) modified = fileprovider::host::Timestamp{times[1].tv_sec, times[1].tv_nsec};
  }
  return drive()->set_modified(path, handle_of(fi), modified);
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) { return drive()->set_mode(path, handle_of(fi), mode); }

// Owners are not kept by the service; accepting them keeps copies that
// preserve attributes from failing.
int op_chown(const char* path, uid_t, gid_t, fuse_file_info* fi) {
  Attributes a;
  return drive()->getattr(path, handle_of(fi), a);
}

// The account's storage, as the service counts it.
int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  uint64_t total = 0, free = 0;
  if (drive()->storage(total, free)) {
    st->f_blocks = total / st->f_frsize;
    st->f_bfree = st->f_bavail = free / st->f_frsize;
  } else {
    // Nothing known: a size that stops no copy.
    st->f_blocks = st->f_bfree = st->f_bavail = 1ull << 30;
  }
  st->f_files = st->f_ffree = 1ull << 20;
  st->f_namemax = 255;
  return 0;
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
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  sigset_t blocked = stop_signals;
  sigaddset(&blocked, SIGUSR1);  // asks for failed sends to be tried again now
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  signal(SIGPIPE, SIG_IGN);


  auto plugin = fileprovider::load_plugin(plugin_path);
  if (!plugin) {
    std::cerr << "[Korvantis] Cannot load the provider: " << plugin.error().describe() << "\n";
    return 1;
  }
  auto extension = plugin.value().create(fileprovider::Domain{domain_id, display_name});

  const fs::path cache_root = cache.empty() ? fileprovider::host::default_host_folder("XDG_CACHE_HOME", ".cache", domain_id) : fs::path(cache);
  const fs::path data_root =
      data.empty() ? fileprovider::host::default_host_folder("XDG_DATA_HOME", ".local/share", domain_id) : fs::path(data);
  fileprovider::host::DriveSettings settings;
  settings.cache_dir = cache_root / "contents";
  settings.data_dir = data_root;
  settings.cache_limit_bytes = cache_limit_mb * 1024 * 1024;
  settings.call_timeout = std::chrono::seconds(timeout_s);
  settings.upload_delay = std::chrono::milliseconds(upload_delay_ms);
  std::error_code ec;
  fs::remove_all(cache_root / "staging", ec);  // left by hosts that wrote through at once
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

  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.write_buf = op_write_buf;
  ops.truncate = op_truncate;
  ops.fallocate = op_fallocate;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.release = op_release;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.utimens = op_utimens;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.statfs = op_statfs;

  std::string fsname = "fsname=korvantis-" + domain_id;
  for (char& c : fsname) {
    if (c == ',' || c == '\\') c = '_';
  }
  const char* fuse_argv[] = {argv[0], "-o", fsname.c_str(), "-o", "subtype=korvantis", nullptr};
  fuse_args args = FUSE_ARGS_INIT(5, const_cast<char**>(fuse_argv));
  fuse* f = fuse_new(&args, &ops, sizeof ops, drive_fs.get());
  fuse_opt_free_args(&args);
  if (!f) {
    std::cerr << "[Korvantis] Cannot create the file system\n";
    return 1;
  }
  fileprovider::host::set_mount_point_writable(mount_point, true);  // mounting over a folder asks for the right to write it
  if (fuse_mount(f, mount_point.c_str()) != 0) {
    fileprovider::host::set_mount_point_writable(mount_point, false);
    std::cerr << "[Korvantis] Cannot mount the drive at " << mount_point << "\n";
    fuse_destroy(f);
    return 1;
  }
  fuse_session* session = fuse_get_session(f);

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
      const int sig = sigtimedwait(&blocked, nullptr, &wait);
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
  const int status = fuse_loop_mt(f, config);
  fuse_loop_cfg_destroy(config);
  fuse_session_exit(session);
  if (stopper.joinable()) stopper.join();
  fuse_unmount(f);
  fileprovider::host::set_mount_point_writable(mount_point, false);
  fuse_destroy(f);
  std::cerr << "[Korvantis] Drive \"" << display_name << "\" unmounted\n";
  // Provider tasks may still wait on the network; they must not outlive us.
  std::fflush(nullptr);
  (void)status;  // the loop ends with an error code when the mount goes away, which is how we stop
  _exit(0);
}
