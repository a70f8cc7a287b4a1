// The program's start-up on the fake backend: order, hidden start, the
// inspector variable, and the configuration thread's 101 exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <shell/fake.h>
#include <shell/single_instance.h>

#include "facilities.h"
#include "korvantis/runtime/panic.h"
#include "run.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// What one complete run left behind; `code` stays -1 until run_with has returned.
struct Started {
  int code = -1;
  std::vector<std::string> facilities;
  std::vector<std::string> log;
  bool automation = false;
};

// Runs the whole start-up inside the test process. The backend is handed over to the run, so its
// log handle is taken beforehand and read once run_with is back.
Started start(std::vector<std::string> args) {
  Started out;
  korvantis::RunOptions options;
  options.args = std::move(args);
  // With this off, run_with returns its exit code here, and the test process lives on.
  options.end_process = false;
  std::shared_ptr<shell::FakeLog> log;
  options.make_backend = [&](bool automation) {
    out.automation = automation;
    auto backend = std::make_unique<shell::FakeBackend>();
    log = backend->log_handle();
    return backend;
  };
  options.on_assembled = [&](const shell::AppBuilder& builder) {
    for (const shell::Facility& f : builder.facilities()) out.facilities.push_back(f.name);
  };
  out.code = korvantis::run_with(std::move(options));
  out.log = log->entries();
  return out;
}

TEST(RunStart, RegistersTheTenFacilitiesThenCreatesWindowsThenShowsMain) {
  const Started s = start({});
  EXPECT_EQ(s.code, 0);
  EXPECT_THAT(s.facilities, ElementsAreArray(korvantis::kFacilityOrder));
  // The full log is matched in order, so an extra or misplaced entry fails too. The tray window is
  // created but not shown.
  EXPECT_THAT(s.log, ElementsAre("init", "ready", "create main", "create tray", "main.show", "main.focus", "menu.set",
                                 "status.create main", "shutdown", "status.remove main"));
}

TEST(RunStart, OnlyExactHiddenFlagsKeepMainHidden) {
  struct Case {
    const char* arg;
    bool hidden;
  };
  // Flags match whole and with exact case: "--minimized=1" and "-mx" merely begin like a real flag
  // and leave the window visible.
  const Case cases[] = {{"--minimized", true}, {"-m", true},          {"--hidden", true},
                        {"--MINIMIZED", false}, {"--minimized=1", false}, {"-mx", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // The unrelated argument in front proves that the flag is found beyond the first position.
    const Started s = start({"--other", c.arg});
    if (c.hidden) {
      EXPECT_THAT(s.log, Not(::testing::Contains("main.show")));
      EXPECT_THAT(s.log, ::testing::Contains("main.hide"));
    } else {
      EXPECT_THAT(s.log, ::testing::Contains("main.show"));
    }
  }
}

TEST(RunStart, ASecondLaunchHandsOverAndEndsBeforeAnyWindow) {
  char pattern[] = "/tmp/korvantis-run-XXXXXX";
  const std::string dir = std::string(::mkdtemp(pattern)) + "/instance";
  std::vector<std::string> received;
  std::mutex mu;
  std::condition_variable cv;
  // The test itself plays the running first instance; run_with below is given the same folder and
  // so becomes the second launch.
  auto first = shell::single_instance::acquire(dir, {{"first"}, "/"}, [&](shell::single_instance::Handover h) {
    std::lock_guard lock(mu);
    received = h.argv;
    cv.notify_all();
  });
  ASSERT_TRUE(first.primary) << first.error;

  korvantis::RunOptions options;
  options.args = {"--open", "korvantis://item/42"};
  options.program_path = "/opt/Korvantis";
  options.end_process = false;
  options.instance_dir = dir;
  std::shared_ptr<shell::FakeLog> log;
  options.make_backend = [&](bool) {
    auto backend = std::make_unique<shell::FakeBackend>();
    log = backend->log_handle();
    return backend;
  };
  EXPECT_EQ(korvantis::run_with(std::move(options)), 0);
  // A backend was made, but not even "init" reached it.
  EXPECT_THAT(log->entries(), ::testing::IsEmpty());
  std::unique_lock lock(mu);
  // The hand-over may arrive after run_with has returned. The predicate also covers a notification
  // sent before this wait began.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  // The program path is put in front of the arguments, as in an ordinary argv.
  EXPECT_THAT(received, ElementsAre("/opt/Korvantis", "--open", "korvantis://item/42"));
  first.primary->release();
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

TEST(RunStart, InspectorVariableSurvivesOnlyWithTheAutomationFlag) {
  setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444", 1);
  Started s = start({"--automation"});
  EXPECT_TRUE(s.automation);
  EXPECT_NE(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);

  // The variable is still set from the run above, so this start is the one that removes it.
  s = start({});
  EXPECT_FALSE(s.automation);
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
}

TEST(RunStart, LoginStartPassesExactlyTheMinimizedArgument) {
  shell::AppBuilder builder;
  korvantis::register_facilities(builder);
  const shell::Facility& autostart = builder.facilities().at(7);
  EXPECT_EQ(autostart.name, "autostart");
  EXPECT_EQ(autostart.settings.at("args"), nlohmann::json::array({"--minimized"}));
}

// Runs the start-up in a child process whose configuration build fails, and
// returns its exit status and standard error.
std::pair<int, std::string> start_with_failing_config(std::function<void()> fail) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  // The expected outcome is the end of the process with 101, so it has to happen in a child.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    korvantis::RunOptions options;
    options.end_process = false;
    options.build_config = [fail]() -> korvantis::config::AppConfig {
      fail();
      return {};
    };
    options.make_backend = [](bool) -> std::unique_ptr<shell::Backend> {
      // Leaves a trace in the captured output, by which the caller can tell whether start-up got
      // as far as a backend.
      std::fprintf(stderr, "backend created\n");
      return std::make_unique<shell::FakeBackend>();
    };
    korvantis::run_with(std::move(options));
    // Reached only if the failure did not end the process; status 0 then fails the caller's check.
    // _exit skips the exit handlers and buffered output inherited from the test process.
    _exit(0);
  }
  // While the parent held this write end open, the read loop would never see the end of the
  // output.
  close(pipe_fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  // Waiting comes after reading: a child blocked on a full pipe could not exit.
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(RunStart, ConfigurationPanicEndsWith101BeforeAnyWindow) {
  // A panic and an ordinary exception must end the same way.
  const std::function<void()> failures[] = {
      [] { korvantis::panic("bad version text"); },
      [] { throw std::invalid_argument("KORVANTIS_SITE_URL is not an http(s) URL"); },
  };
  for (const auto& fail : failures) {
    const auto [code, err] = start_with_failing_config(fail);
    EXPECT_EQ(code, 101);
    EXPECT_THAT(err, HasSubstr("[Korvantis] creating the generated application context panicked\n"));
    EXPECT_THAT(err, Not(HasSubstr("backend created")));
  }
}

TEST(RunStart, ConfigurationIsBuiltOnABigStack) {
  korvantis::RunOptions options;
  options.end_process = false;
  size_t stack = 0;
  // Measures the stack of whichever thread runs this callback, so the size has to be read in here.
  options.build_config = [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return korvantis::config::build_app_config(korvantis::config::deployment());
  };
  options.make_backend = [](bool) { return std::make_unique<shell::FakeBackend>(); };
  korvantis::run_with(std::move(options));
  // At least, not equal, since the system may provide more than was asked for.
  EXPECT_GE(stack, korvantis::kConfigThreadStack);
}

}  // namespace
