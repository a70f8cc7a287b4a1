// The daemon record's life cycle and the start-up steps that need no daemon:
// token, script lookup, spawn (with a stand-in interpreter), stop and release.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvantis/vesper/commands.h"
#include "captured_log.h"
#include "korvantis/vesper/log.h"
#include "korvantis/vesper/startup.h"
#include "korvantis/vesper/state.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace korvantis::vesper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vesper-state-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A real child with a kept stdin pipe, as the start-up makes one.
VesperChild spawn_child(const std::vector<std::string>& argv) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  return VesperChild(pid, fds[1]);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

}  // namespace

TEST(VesperToken, PrefixThenDecimalDigitsAndFreshEachRun) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string token = make_vesper_token();
    EXPECT_TRUE(std::regex_match(token, std::regex("^vesper-local-[1-9][0-9]*$"))) << token;
    // 128 random bits are at most 39 decimal digits.
    EXPECT_LE(token.size(), std::string("vesper-local-").size() + 39);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(VesperScriptLookup, FirstExistingCandidateInItsUsedForm) {
  TempDir dir;
  fs::create_directories(dir.path() / "real/vesper-daemon");
  std::ofstream(dir.path() / "real/vesper-daemon/app.py") << "# daemon\n";
  fs::create_directories(dir.path() / "linked");
  fs::create_symlink(dir.path() / "real/vesper-daemon/app.py", dir.path() / "linked/app.py");
  fs::create_directories(dir.path() / "a-directory/app.py");
  fs::path canonical_target = fs::canonical(dir.path() / "real/vesper-daemon/app.py");
  fs::path missing = dir.path() / "missing/app.py";

  struct Case {
    const char* name;
    std::vector<ScriptCandidate> candidates;
    std::optional<fs::path> expected;
  };
  std::vector<Case> cases = {
      {"symlink is resolved", {{missing, true}, {dir.path() / "linked/app.py", true}}, canonical_target},
      {"developer path used as written", {{missing, true}, {dir.path() / "linked/app.py", false}},
       dir.path() / "linked/app.py"},
      {"a directory of that name counts", {{dir.path() / "a-directory/app.py", false}},
       dir.path() / "a-directory/app.py"},
      {"earlier candidate wins", {{dir.path() / "real/vesper-daemon/app.py", true}, {dir.path() / "linked/app.py", false}},
       canonical_target},
      {"none exists", {{missing, true}, {missing, false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate_vesper_script(c.candidates), c.expected);
  }
}

TEST(VesperScriptLookup, BuildTreeCandidateIsThisRepositorysDaemon) {
  auto candidates = default_script_candidates();
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(fs::weakly_canonical(candidates[0].path), fs::weakly_canonical(VESPER_DAEMON_SCRIPT));
  EXPECT_EQ(candidates[1].path, fs::path("vesper-daemon/app.py"));
  EXPECT_EQ(candidates[2].path, fs::path("../vesper-daemon/app.py"));
}

TEST(VesperStart, NoScriptGivesUpAfterTheFirstLine) {
  CapturedLog log;
  StartOptions options;
  options.candidates = {{"/nonexistent/vesper-daemon/app.py", true}};
  options.probe_port = [] { return std::optional<uint16_t>(40123); };
  auto started = start_vesper_daemon(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Could not locate vesper-daemon/app.py");
  EXPECT_THAT(log.lines(), ElementsAre("[Vesper] Initializing local daemon on 127.0.0.1:40123..."));
}

TEST(VesperStart, MissingInterpreterWritesBothLinesAndRegistersNothing) {
  TempDir dir;
  std::ofstream(dir.path() / "app.py") << "\n";
  CapturedLog log;
  StartOptions options;
  options.candidates = {{dir.path() / "app.py", true}};
  options.interpreter = "korvantis-no-such-python3";
  options.probe_port = [] { return std::optional<uint16_t>(40124); };
  int spawned_jobs = 0;
  auto state = start_vesper_daemon_for_setup([&](std::function<void()>) { ++spawned_jobs; }, options);
  EXPECT_FALSE(state);
  EXPECT_FALSE(registered_vesper_state());
  EXPECT_EQ(spawned_jobs, 0);
  auto started = start_vesper_daemon(options);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("Failed to spawn Vesper daemon: No such file or directory"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[Vesper] Spawning Python daemon script at: " + fs::canonical(dir.path() / "app.py").string());
}

// A stand-in interpreter records what it was given, then waits for its
// standard input to close, as the daemon does.
TEST(VesperStart, SpawnsWithExactArgumentsEnvironmentAndStreams) {
  TempDir dir;
  fs::path record = dir.path() / "record.txt";
  fs::path interpreter = dir.path() / "fake-python3";
  std::ofstream(interpreter) << "#!/bin/sh\n"
                             << "out=$(readlink /proc/$$/fd/1)\n"
                             << "{ for a in \"$@\"; do echo \"arg:$a\"; done\n"
                             << "  echo \"mode:$DAEMON_MODE\"\n"
                             << "  echo \"stdout:$out\"\n"
                             << "  [ -p /dev/stdin ] && echo stdin:pipe; } > '" << record.string() << ".tmp'\n"
                             << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n"
                             << "cat > /dev/null\n";
  fs::permissions(interpreter, fs::perms::owner_all);
  std::ofstream(dir.path() / "app.py") << "\n";

  ::setenv("DAEMON_MODE", "false", 1);  // replaced, not duplicated
  CapturedLog log;
  StartOptions options;
  options.candidates = {{dir.path() / "app.py", true}};
  options.interpreter = interpreter.string();
  options.probe_port = [] { return std::optional<uint16_t>(); };  // the probe failed
  auto started = start_vesper_daemon(options);
  ::unsetenv("DAEMON_MODE");
  ASSERT_TRUE(started) << started.error();
  VesperState state = started.value();

  std::string token;
  pid_t pid = -1;
  {
    auto locked = state.inner->lock();
    ASSERT_TRUE(locked);
    token = locked.value()->token;
    EXPECT_EQ(locked.value()->port, kFallbackPort);
    EXPECT_FALSE(locked.value()->ready);
    ASSERT_TRUE(locked.value()->child);
    pid = locked.value()->child->pid();
    // The kept write end must not leak into any other child.
    EXPECT_TRUE(::fcntl(locked.value()->child->stdin_fd(), F_GETFD) & FD_CLOEXEC);
  }
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string script = fs::canonical(dir.path() / "app.py").string();
  EXPECT_THAT(lines, ElementsAre("arg:" + script, "arg:--host", "arg:127.0.0.1", "arg:--port", "arg:52134",
                                 "arg:--token", "arg:" + token, "mode:true", "stdout:/dev/null", "stdin:pipe"));
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(token)));

  EXPECT_FALSE(process_gone(pid));
  stop_vesper_daemon_on_exit(state);
  EXPECT_TRUE(process_gone(pid));
}

TEST(VesperRelease, StopsAHeldChildAndReapsIt) {
  CapturedLog log;
  VesperChild child = spawn_child({"sleep", "60"});
  pid_t pid = child.pid();
  {
    VesperState state = VesperState::make("t", std::move(child), 1234);
    VesperState second = state;  // the health task's reference
    state = VesperState{};
    EXPECT_THAT(log.lines(), IsEmpty()) << "released before the last reference went";
  }
  EXPECT_THAT(log.lines(), ElementsAre("[Vesper] Stopping daemon child process (PID: " + std::to_string(pid) + ")..."));
  EXPECT_TRUE(process_gone(pid)) << "killed and reaped, not left a zombie";
}

TEST(VesperRelease, ChildAlreadyCollectedPrintsButSendsNothing) {
  CapturedLog log;
  VesperChild child = spawn_child({"true"});
  pid_t pid = child.pid();
  for (int i = 0; i < 200 && !child.try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(child.exit_status());
  { VesperState state = VesperState::make("t", std::move(child), 1234); }
  EXPECT_THAT(log.lines(), ElementsAre("[Vesper] Stopping daemon child process (PID: " + std::to_string(pid) + ")..."));
}

TEST(VesperExitStop, TakesTheChildOnceAndKeepsPortAndToken) {
  CapturedLog log;
  VesperChild child = spawn_child({"sleep", "60"});
  pid_t pid = child.pid();
  VesperState state = VesperState::make("secret-token", std::move(child), 4321);
  state.inner->lock().value()->ready = true;

  stop_vesper_daemon_on_exit(state);
  stop_vesper_daemon_on_exit(state);  // a second call is harmless
  stop_vesper_daemon_on_exit(std::nullopt);

  EXPECT_THAT(log.lines(), ElementsAre("[Vesper] Terminating daemon on exit (PID: " + std::to_string(pid) + ")..."));
  EXPECT_TRUE(process_gone(pid));
  auto status = get_vesper_status(state);
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value().dump(), R"({"is_running":false,"port":4321})");
  EXPECT_EQ(state.inner->lock().value()->token, "secret-token");
  state = VesperState{};
  EXPECT_EQ(log.lines().size(), 1u) << "release after the stop prints nothing";
}

TEST(VesperExitStop, PoisonedRecordIsSkippedAndReportedByStatus) {
  CapturedLog log;
  VesperChild child = spawn_child({"sleep", "60"});
  pid_t pid = child.pid();
  VesperState state = VesperState::make("t", std::move(child), 4321);
  try {
    auto locked = state.inner->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  stop_vesper_daemon_on_exit(state);
  EXPECT_FALSE(process_gone(pid)) << "a poisoned record is left alone";
  auto status = get_vesper_status(state);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "poisoned lock: another task failed inside");
  auto poll = get_local_task_status(state, "x");
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error(), "poisoned lock: another task failed inside");
  state = VesperState{};  // the release still stops the child
  EXPECT_TRUE(process_gone(pid));
}

TEST(VesperRegistry, KeepsTheFirstRegistration) {
  VesperState first = VesperState::make("first", std::nullopt, 1);
  register_vesper_state(first);
  register_vesper_state(VesperState::make("second", std::nullopt, 2));
  auto registered = registered_vesper_state();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->inner, first.inner);
  unregister_vesper_state();
  EXPECT_FALSE(registered_vesper_state());
}
