/*
 * Times a fixed set of file workloads (unpacking a tar archive, git clone and status, SQLite
 * transactions, fio) in several folders and answers median figures per folder. prepare_inputs has
 * to come first, because run_workloads reads the archive and the repository it makes. Foreground
 * programs go through run_program, which captures output and elapsed time; checked wraps it and
 * turns a nonzero exit code into an exception. RcloneMount keeps two background children, a WebDAV
 * server over a local store and a mount of that server, until stop() ends them.
 */
#include "workloads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace bench_mount {

void fail(const std::string& what) { throw std::runtime_error(what); }

namespace {

// A folder where nothing fails gives 3 samples per figure, and 3 x 5 = 15 for git status.
constexpr int kRounds = 3;
constexpr int kStatusRuns = 5;  // timed runs of git status per round, after one that is not
constexpr int kTransactions = 1000;
constexpr int kSequentialMiB = 64;
constexpr int kRandomMiB = 16;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it reorders the values. NaNs go first, since they have no place in the
// ordering std::sort relies on. With nothing left the answer is NaN, which marks a missing figure;
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// git reads no configuration of the user's or the system's.
std::vector<std::string> git(const std::vector<std::string>& args) {
  // The -c options must stand before the subcommand, so the caller's arguments are appended. The
  // name and email let commit work where no identity is configured, and the last two settings keep
  // automatic housekeeping out of the timed commands.
  std::vector<std::string> out = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@korvantis.test",
                                  "-c", "init.defaultBranch=main", "-c", "gc.auto=0", "-c", "maintenance.auto=false"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// 3,000 files of 100 B to 8 KiB in 30 folders, made reproducibly.
constexpr const char* kMakeTarball = R"PY(import io, random, sys, tarfile
rng = random.Random(3000)
with tarfile.open(sys.argv[1], "w") as tar:
    for i in range(3000):
        data = bytes(rng.getrandbits(8) for _ in range(rng.randint(100, 8192)))
        info = tarfile.TarInfo("src/d%02d/f%04d.txt" % (i % 30, i))
        info.size, info.mode, info.mtime = len(data), 0o644, 1700000000
        tar.addfile(info, io.BytesIO(data))
)PY";

// A project of 2,000 files in 100 folders.
constexpr const char* kMakeProject = R"PY(import os, random, sys
rng = random.Random(2000)
for i in range(2000):
    folder = os.path.join(sys.argv[1], "lib", "m%02d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "unit%04d.c" % i), "w") as f:
        for line in range(rng.randint(5, 120)):
            f.write("int f%d_%d(int x) { return x * %d; }\n" % (i, line, rng.randint(1, 999)))
)PY";

// 1,000 transactions of one row each in the journal mode asked for, then an
// integrity check; prints the milliseconds the transactions took.
constexpr const char* kTransactionsProgram = R"PY(import sqlite3, sys, time
path, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = sqlite3.connect(path, isolation_level=None)
assert db.execute("PRAGMA journal_mode=" + mode).fetchone()[0].upper() == mode
db.execute("CREATE TABLE t (i INTEGER PRIMARY KEY, v TEXT)")
start = time.monotonic()
for i in range(count):
    db.execute("BEGIN")
    db.execute("INSERT INTO t (v) VALUES (?)", ("row %d of the benchmark" % i,))
    db.execute("COMMIT")
elapsed = (time.monotonic() - start) * 1000
assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
assert db.execute("SELECT count(*) FROM t").fetchone()[0] == count
db.close()
print("%.3f" % elapsed)
)PY";

// The message carries at most the first 2,000 bytes of the program's output, which includes its
// stderr.
Ran checked(const std::vector<std::string>& args, const std::string& what) {
  Ran r = run_program(args);
  if (r.code != 0) fail(what + " failed (" + std::to_string(r.code) + "): " + r.output.substr(0, 2000));
  return r;
}

// fio writing `mib` MiB in blocks of `block` (sequentially or at random
// places), then reading every block back and checking it; answers MiB/s
// over the whole run, the checking and the closing fsync included.
double fio(const fs::path& folder, const std::string& name, const std::string& pattern, const std::string& block,
           int mib) {
  // A mismatch in the read-back makes fio exit with an error, so checked throws and no figure is
  // recorded. Without preallocation the file grows as it is written, and no verify state file is
  // left behind.
  const Ran r = checked({"fio", "--name=" + name, "--filename=" + (folder / (name + ".fio")).string(),
                         "--rw=" + pattern, "--bs=" + block, "--size=" + std::to_string(mib) + "M",
                         "--ioengine=psync", "--fallocate=none", "--end_fsync=1", "--verify=crc32c",
                         "--do_verify=1", "--verify_fatal=1", "--verify_state_save=0", "--output-format=terse"},
                        "fio " + name + " in " + folder.string());
  // The time is that of the whole process: 64 MiB in 2,000 ms is 64 / 2.0 = 32 MiB/s.
  return mib / (r.ms / 1000.0);
}

}  // namespace

// Runs a program to its end with stdin empty and with stdout and stderr merged into one pipe. The
// pipe is drained before waitpid: a child that fills it blocks until someone reads, so waiting
// first could hang both sides.
Ran run_program(const std::vector<std::string>& args) {
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies on
  // descriptors 1 and 2 don't carry the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which stay alive and unchanged until the spawn has
  // returned.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Ran r;
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(out[1]);
  // posix_spawnp returns the error number itself rather than setting errno. There is no child to
  // wait for here, and the reason goes into the output.
  if (rc != 0) {
    close(out[0]);
    r.output = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return r;
  }
  char buffer[4096];
  // Zero means that the last holder of the write end, descendants of the child included, has
  // closed it. A read error other than EINTR ends the capture, but the child is still waited for.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.ms = ms_since(start);
  // A program ended by a signal has no exit code and is reported as -1, which checked treats as a
  // failure.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void run_quietly(const std::vector<std::string>& args) { run_program(args); }

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and the wait can overrun by about one interval. With a timeout of 100 ms and a step of 60 ms,
// tests fall near 0, 60 and 120 ms, and the last one still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

bool mounted(const std::string& point) {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  // The spaces on both sides make the whole field match, so /a/mnt is not found in a line for
  // /a/mnt2. The point must be spelled as the kernel lists it.
  const std::string needle = " " + point + " ";
  while (std::getline(mounts, line)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Needs a fresh folder: the project is made from a fixed seed, so on a second call git would find
// nothing to commit and the commit would fail.
Inputs prepare_inputs(const fs::path& folder) {
  Inputs in;
  fs::create_directories(folder);
  in.tarball = folder / "small-files.tar";
  // This count and repo_files below are written by hand and must stay equal to the loop bounds in
  // the two Python scripts.
  in.tar_files = 3000;
  checked({"python3", "-c", kMakeTarball, in.tarball.string()}, "making the tar archive");
  in.repo = folder / "project";
  in.repo_files = 2000;
  checked({"python3", "-c", kMakeProject, in.repo.string()}, "making the project");
  checked(git({"-C", in.repo.string(), "init", "-q"}), "git init");
  checked(git({"-C", in.repo.string(), "add", "-A"}), "git add");
  checked(git({"-C", in.repo.string(), "commit", "-q", "-m", "The project"}), "git commit");
  // Packs the objects once, untimed, so that the later clones all start from the same packed
  // repository.
  checked(git({"-C", in.repo.string(), "gc", "-q"}), "git gc");
  return in;
}

std::vector<Figures> run_workloads(const Inputs& inputs, const std::vector<Folder>& folders) {
  // Raw samples of one folder, in milliseconds except for the two fio vectors, which hold MiB/s.
  // The vectors can differ in length, because a failure keeps what its round had already added.
  struct Samples {
    std::vector<double> tar, tar_settled, clone, status, sqlite_delete, sqlite_wal, fio_sequential, fio_random;
  };
  // Index i here, in folders and in the answer means the same folder.
  std::vector<Samples> samples(folders.size());
  // In a folder that is not required, a program that fails leaves its figure
  // missing and the rest of the round is skipped there.
  auto attempt = [](const Folder& folder, const std::function<void()>& work) {
    try {
      work();
      return true;
    } catch (const std::exception& e) {
      // Rethrowing ends the whole benchmark, and no figures are returned for the other folders
      // either.
      if (folder.required) throw;
      std::fprintf(stderr, "bench_provider_mount: in %s: %s\n", folder.name.c_str(), e.what());
      return false;
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    // Folders take turns within a round, so a slow change in the machine's load spreads over them
    // instead of falling on one.
    for (size_t i = 0; i < folders.size(); ++i) {
      const Folder& folder = folders[i];
      Samples& s = samples[i];
      // The round folders are not removed here, and a root that still holds them from an earlier
      // run fails, as git refuses to clone into a folder that isn't empty.
      const fs::path here = folder.root / ("round-" + std::to_string(round));
      attempt(folder, [&] {
        fs::create_directories(here / "tar");
        // Runs on through settle(), so tar_settled includes the unpacking: 800 ms of tar and 1,200
        // ms of settling give about 2,000 ms.
        const auto start = Clock::now();
        s.tar.push_back(checked({"tar", "xf", inputs.tarball.string(), "-C", (here / "tar").string()},
                                "tar xf in " + folder.name)
                            .ms);
        if (!folder.settle()) fail("what tar wrote did not settle in " + folder.name);
        s.tar_settled.push_back(ms_since(start));

        const fs::path clone = here / "project";
        // Without --no-hardlinks, a clone on the same filesystem as the source could link the
        // object files instead of copying them, and folders would be measured on different work.
        s.clone.push_back(checked(git({"clone", "-q", "--no-hardlinks", inputs.repo.string(), clone.string()}),
                                  "git clone in " + folder.name)
                              .ms);
        if (!folder.settle()) fail("the clone did not settle in " + folder.name);
        checked(git({"-C", clone.string(), "status", "--porcelain"}), "git status");  // refreshes the index
        for (int r = 0; r < kStatusRuns; ++r) {
          const Ran status = checked(git({"-C", clone.string(), "status", "--porcelain"}), "git status");
          // Porcelain output is empty for a clean tree, so any text means the folder gave back
          // something other than what was cloned.
          if (!status.output.empty()) fail("git status in " + folder.name + " found changes: " + status.output);
          s.status.push_back(status.ms);
        }

        // The modes are in capitals because the script compares them with SQLite's reply in upper
        // case.
        for (const auto& [mode, into] : {std::pair<std::string, std::vector<double>*>{"DELETE", &s.sqlite_delete},
                                         {"WAL", &s.sqlite_wal}}) {
          const Ran r = checked({"python3", "-c", kTransactionsProgram, (here / (mode + ".sqlite")).string(), mode,
                                 std::to_string(kTransactions)},
                                "SQLite (" + mode + ") in " + folder.name);
          // Uses the time the script printed, not r.ms, which would add Python's start and the
          // integrity check. Output that isn't a number makes stod throw, and attempt handles that
          // like any other failure.
          into->push_back(std::stod(r.output));
        }

        fs::create_directories(here / "fio");
        s.fio_sequential.push_back(fio(here / "fio", "sequential", "write", "1M", kSequentialMiB));
        s.fio_random.push_back(fio(here / "fio", "random", "randwrite", "4k", kRandomMiB));
        // Untimed; it keeps writes still pending here from running into the next folder's
        // measurements.
        if (!folder.settle()) fail("fio's files did not settle in " + folder.name);
      });
    }
  }
  std::vector<Figures> out;
  // A folder without samples for a figure gets NaN there, from median.
  for (const auto& s : samples) {
    Figures f;
    f.tar_ms = median(s.tar);
    f.tar_settled_ms = median(s.tar_settled);
    f.clone_ms = median(s.clone);
    f.git_status_ms = median(s.status);
    f.sqlite_delete_ms = median(s.sqlite_delete);
    f.sqlite_wal_ms = median(s.sqlite_wal);
    f.fio_sequential_mibs = median(s.fio_sequential);
    f.fio_random_mibs = median(s.fio_random);
    out.push_back(f);
  }
  return out;
}

// ---- rclone ----------------------------------------------------------------------

namespace {

// A loopback port nothing listens on just now.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to pick a free one, and getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail("no free loopback port");
  }
  const int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A completed connect is enough to show that the server is listening; no request is sent.
bool answers(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return ok;
}

// Starts a program in the background with its output in `log`.
pid_t spawn_logged(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stderr must be duplicated after stdout has
  // been opened on the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Success means only that the program started, so callers poll for readiness themselves. The
  // caller also has to reap the pid, which end_child does.
  if (rc != 0) fail(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
  return pid;
}

void end_child(std::atomic<pid_t>& slot) {
  // Taking the pid out of the slot in one step lets a second call return at once, so a pid already
  // reaped, and perhaps reused, is not signalled.
  const pid_t pid = slot.exchange(-1);
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  // Allows 100 x 50 ms = 5 seconds for a clean exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

bool RcloneMount::available() { return run_program({"rclone", "version"}).code == 0; }

// Returns once the mount is visible, or throws with both children ended. The server must answer
// before the mount starts, since the mount is given its address.
RcloneMount::RcloneMount(const fs::path& scratch, std::chrono::milliseconds write_back)
    : store_(scratch / "rclone-store"), mount_point_(scratch / "rclone-mount") {
  fs::create_directories(store_);
  fs::create_directories(mount_point_);
  const fs::path config = scratch / "rclone.conf";  // empty: no remote of the user's is read
  std::ofstream{config};
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  server = spawn_logged({"rclone", "--config", config.string(), "serve", "webdav", store_.string(), "--addr", address},
                        scratch / "rclone-serve.log");
  try {
    // One deadline covers both waits: if the server takes 10 seconds, about 20 remain for the
    // mount.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!answers(port)) {
      if (Clock::now() > until) fail("rclone's WebDAV server did not start (see rclone-serve.log)");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The VFS cache in its fullest mode, the one that writes back.
    mount = spawn_logged({"rclone", "--config", config.string(), "mount", ":webdav:", mount_point_.string(),
                          "--webdav-url", "http://" + address + "/", "--vfs-cache-mode", "full", "--cache-dir",
                          (scratch / "rclone-cache").string(), "--vfs-write-back",
                          std::to_string(write_back.count()) + "ms"},
                         scratch / "rclone-mount.log");
    // The directory was created beforehand, so its existence proves nothing; the mount table is
    // what shows that rclone has taken it over.
    while (!mounted(mount_point_.string())) {
      if (Clock::now() > until) fail("rclone's mount did not appear (see rclone-mount.log)");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (...) {
    // The destructor doesn't run for an object whose constructor throws, so the children have to
    // be ended here.
    stop();
    throw;
  }
}

RcloneMount::~RcloneMount() { stop(); }

// Unmounts first, lazily if the plain attempt leaves the mount in place, then ends the mount
// process before the server it talks to. Each step checks its own state, so calling this again, as
// the destructor may, does no harm.
void RcloneMount::stop() {
  if (mounted(mount_point_.string())) run_quietly({"fusermount3", "-u", mount_point_.string()});
  if (mounted(mount_point_.string())) run_quietly({"fusermount3", "-u", "-z", mount_point_.string()});
  end_child(mount);
  end_child(server);
}

// Compares sizes, not contents, of the regular files below the given path with their counterparts
// in the store. A folder without files counts as stored; one that can't be listed does not.
bool RcloneMount::stored(const fs::path& below_mount) const {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(mount_point_ / below_mount, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path rel = fs::relative(it->path(), mount_point_, ec);
    std::error_code missing;
    // A file absent from the store sets missing, kept apart from ec because it is an ordinary "not
    // yet". So is a size that differs, such as 4,096 bytes in the mount against 0 in the store.
    if (fs::file_size(store_ / rel, missing) != it->file_size(ec) || missing) return false;
  }
  return !ec;
}

}  // namespace bench_mount
