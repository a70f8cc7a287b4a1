// korvantis-provider-host: loads a provider plug-in and serves its domain as a
// FUSE file system at a mount point, until it is told to stop (SIGTERM,
// SIGINT, or the end of its lifeline), then unmounts.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "drive_fs.h"
#include "fileprovider/plugin.h"

namespace fs = std::filesystem;
using fileprovider::host::Attributes;
using fileprovider::host::DriveFs;

namespace {

DriveFs* drive() { return static_cast<DriveFs*>(fuse_get_context()->private_data); }

void fill_stat(const Attributes& a, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = a.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st->st_nlink = a.folder ? 2 : 1;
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

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
  // The provider never reports changes on the service: keep what the kernel
  // remembers short, and let unlinked open files go at once.
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->kernel_cache = 0;
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  Attributes a;
  if (int r = drive()->getattr(path, a); r != 0) return r;
  fill_stat(a, st);
  return 0;
}

int op_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  std::vector<std::pair<std::string, Attributes>> entries;
  if (int r = drive()->readdir(path, entries); r != 0) return r;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& [name, a] : entries) {
    struct stat st;
    fill_stat(a, &st);
    fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  uint64_t handle = 0;
  bool direct = false;
  if (int r = drive()->open(path, fi->flags, handle, direct); r != 0) return r;
  fi->fh = handle;
  fi->direct_io = direct ? 1 : 0;
  return 0;
}

int op_create(const char* path, mode_t, fuse_file_info* fi) {
  uint64_t handle = 0;
  if (int r = drive()->create(path, handle); r != 0) return r;
  fi->fh = handle;
  return 0;
}

int op_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return drive()->read(fi->fh, buffer, size, offset);
}

int op_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return drive()->write(fi->fh, buffer, size, offset);
}

// Written bytes go from the kernel's request straight into the file being
// staged (spliced where the kernel allows), without a copy of our own.
int op_write_buf(const char*, fuse_bufvec* buffer, off_t offset, fuse_file_info* fi) {
  const int fd = drive()->staging_fd(fi->fh);
  if (fd < 0) return fd;
  fuse_bufvec into = FUSE_BUFVEC_INIT(fuse_buf_size(buffer));
  into.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  into.buf[0].fd = fd;
  into.buf[0].pos = offset;
  const ssize_t n = fuse_buf_copy(&into, buffer, FUSE_BUF_SPLICE_NONBLOCK);
  if (n < 0) return static_cast<int>(n);
  drive()->wrote(fi->fh);
  return static_cast<int>(n);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return drive()->truncate(path, size, fi ? std::optional<uint64_t>(fi->fh) : std::nullopt);
}

int op_flush(const char*, fuse_file_info* fi) { return drive()->flush(fi->fh); }
int op_fsync(const char*, int, fuse_file_info* fi) { return drive()->flush(fi->fh); }
int op_release(const char*, fuse_file_info* fi) { return drive()->release(fi->fh); }
int op_mkdir(const char* path, mode_t) { return drive()->mkdir(path); }
int op_unlink(const char* path) { return drive()->unlink(path); }
int op_rmdir(const char* path) { return drive()->rmdir(path); }
int op_rename(const char* from, const char* to, unsigned int flags) { return drive()->rename(from, to, flags); }

// The modification time is kept by the host (the access time is not kept).
int op_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  std::optional<fileprovider::host::Timestamp> modified;
  if (times) {
    if (times[1].tv_nsec == UTIME_OMIT) {
      Attributes a;
      return drive()->getattr(path, a);
    }
    if (times[1].tv_nsec != UTIME_NOW) modified = fileprovider::host::Timestamp{times[1].tv_sec, times[1].tv_nsec};
  }
  return drive()->set_modified(path, modified, fi ? std::optional<uint64_t>(fi->fh) : std::nullopt);
}

// Modes and owners are not kept by the service; accepting them keeps copies
// that preserve attributes from failing.
int op_chmod(const char* path, mode_t, fuse_file_info*) {
  Attributes a;
  return drive()->getattr(path, a);
}
int op_chown(const char* path, uid_t, gid_t, fuse_file_info*) {
  Attributes a;
  return drive()->getattr(path, a);
}

int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1ull << 30;
  st->f_files = st->f_ffree = 1ull << 20;
  st->f_namemax = 255;
  return 0;
}

int usage() {
  std::cerr << "usage: korvantis-provider-host --plugin LIB --mount DIR [--domain ID] [--display-name NAME]\n"
               "         [--cache DIR] [--cache-limit-mb N] [--timeout SECONDS] [--ready-fd N] [--lifeline-fd N]\n";
  return 2;
}

fs::path default_cache_root(const std::string& domain) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path base = (cache && *cache && fs::path(cache).is_absolute())
                      ? fs::path(cache)
                      : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".cache";
  std::string safe;
  for (char c : domain) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
  return base / "korvantis" / "provider-host" / safe;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin_path, mount_point, domain_id = "Korvantis", display_name = "Korvantis", cache;
  uint64_t cache_limit_mb = 1024;
  long timeout_s = 120;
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
    else if (arg == "--cache-limit-mb" && (value = next())) cache_limit_mb = std::strtoull(value, nullptr, 10);
    else if (arg == "--timeout" && (value = next())) timeout_s = std::strtol(value, nullptr, 10);
    else if (arg == "--ready-fd" && (value = next())) ready_fd = std::atoi(value);
    else if (arg == "--lifeline-fd" && (value = next())) lifeline_fd = std::atoi(value);
    else return usage();
  }
  if (plugin_path.empty() || mount_point.empty() || timeout_s <= 0) return usage();

  auto plugin = fileprovider::load_plugin(plugin_path);
  if (!plugin) {
    std::cerr << "[Korvantis] Cannot load the provider: " << plugin.error().describe() << "\n";
    return 1;
  }
  auto extension = plugin.value().create(fileprovider::Domain{domain_id, display_name});

  const fs::path cache_root = cache.empty() ? default_cache_root(domain_id) : fs::path(cache);
  fileprovider::host::DriveSettings settings;
  settings.cache_dir = cache_root / "contents";
  settings.staging_dir = cache_root / "staging";
  settings.times_file = cache_root / "times";
  settings.cache_limit_bytes = cache_limit_mb * 1024 * 1024;
  settings.call_timeout = std::chrono::seconds(timeout_s);
  std::error_code ec;
  fs::remove_all(settings.staging_dir, ec);  // left by a host that did not end cleanly
  std::unique_ptr<DriveFs> drive_fs;
  try {
    drive_fs = std::make_unique<DriveFs>(extension, settings);
  } catch (const std::exception& e) {
    std::cerr << "[Korvantis] Cannot prepare the cache at " << cache_root << ": " << e.what() << "\n";
    return 1;
  }

  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.write_buf = op_write_buf;
  ops.truncate = op_truncate;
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

  // Stop requests are taken by one thread of our own, which unmounts; every
  // other thread keeps them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
  if (fuse_mount(f, mount_point.c_str()) != 0) {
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
      if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) break;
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
  fuse_destroy(f);
  std::cerr << "[Korvantis] Drive \"" << display_name << "\" unmounted\n";
  // Provider tasks may still wait on the network; they must not outlive us.
  std::fflush(nullptr);
  (void)status;  // the loop ends with an error code when the mount goes away, which is how we stop
  _exit(0);
}
