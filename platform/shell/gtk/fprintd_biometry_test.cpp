// The fingerprint backend against the real fprintd, with libfprint's virtual
// device, on a system bus of the test's own (tests/fingerprint/virtual_reader.py).
#include <gio/gio.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <shell/facilities/fprintd_biometry.h>

namespace {

using namespace shell::facilities;
using namespace std::chrono_literals;

// The virtual reader served by the helper, spoken to over its stdin and stdout.
class VirtualReader {
 public:
  bool start(bool fprintd, std::string& why) {
    std::vector<const char*> argv = {"/usr/bin/python3", KORVANTIS_VIRTUAL_READER};
    if (!fprintd) argv.push_back("--no-fprintd");
    argv.push_back(nullptr);
    GError* error = nullptr;
    int in = -1;
    int out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, &in, &out, nullptr, &error)) {
      why = error->message;
      g_error_free(error);
      return false;
    }
    to_ = fdopen(in, "w");
    from_ = fdopen(out, "r");
    const std::string first = line();
    if (first.rfind("READY ", 0) != 0) {
      why = "the virtual reader did not start: " + first;
      return false;
    }
    bus_address_ = first.substr(6);
    return true;
  }

  ~VirtualReader() {
    if (to_ != nullptr) fclose(to_);  // the end of its stdin ends the reader
    if (pid_ != 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
    if (from_ != nullptr) fclose(from_);
  }

  const std::string& bus_address() const { return bus_address_; }

  // Sends a command without waiting for its answer (the test's main loop must
  // run meanwhile, as a scan waits for the backend to claim the reader).
  void send(const std::string& command) {
    fprintf(to_, "%s\n", command.c_str());
    fflush(to_);
  }
  // The answer of the oldest command not yet answered: "OK" or "ERROR ...".
  std::string answer() { return line(); }
  std::string command(const std::string& c) {
    send(c);
    return answer();
  }

 private:
  std::string line() {
    char buf[4096];
    if (fgets(buf, sizeof buf, from_) == nullptr) return "<closed>";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  GPid pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string bus_address_;
};

// Runs the default main context until `ready` (or the limit passes).
template <class F>
bool spin_until(F ready, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

struct Outcome {
  bool answered = false;
  std::optional<std::string> error;
  std::vector<std::string> steps;
};

class FprintdBiometryTest : public ::testing::Test {
 protected:
  void start(bool fprintd = true) {
    std::string why;
    if (!reader_.start(fprintd, why)) GTEST_SKIP() << why;
    // The backend reaches "the system bus" through this variable, as the program does.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", reader_.bus_address().c_str(), 1);
  }

  // The reader with "finger-1" enrolled; false when the test cannot run here (skipped) or enrolling failed.
  bool enrolled() {
    start();
    if (IsSkipped()) return false;
    const std::string answer = reader_.command("enrol finger-1");
    EXPECT_EQ(answer, "OK");
    return answer == "OK";
  }

  BiometryStatus status() {
    std::optional<BiometryStatus> out;
    backend_->status([&](BiometryStatus s) { out = s; });
    EXPECT_TRUE(spin_until([&] { return out.has_value(); }));
    return out.value_or(BiometryStatus{});
  }

  // Starts a check; the outcome fills in as the main loop runs.
  std::shared_ptr<Outcome> check() {
    auto o = std::make_shared<Outcome>();
    backend_->authenticate(
        "Unlock", [o](const std::string& step) { o->steps.push_back(step); },
        [o](std::optional<std::string> error) {
          o->answered = true;
          o->error = std::move(error);
        });
    return o;
  }

  // Presents a scan (the reader waits for a claim first) while the main loop runs.
  void present(const std::string& command, const std::shared_ptr<Outcome>& o) {
    reader_.send(command);
    ASSERT_TRUE(spin_until([&] { return o->answered; })) << "no answer after " << command;
    EXPECT_EQ(reader_.answer(), "OK");
  }

  static std::string code_of(const std::optional<std::string>& error) {
    return error ? error->substr(0, error->find(':')) : "passed";
  }

  void expect_released() { EXPECT_EQ(reader_.command("released"), "OK"); }

  VirtualReader reader_;
  std::shared_ptr<BiometryBackend> backend_ = fprintd_biometry(FprintdOptions{3s, 5s});
};

TEST_F(FprintdBiometryTest, AvailableOnlyWithAReaderAndAnEnrolledFinger) {
  start(false);
  if (IsSkipped()) return;
  BiometryStatus s = status();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason, "no-service");
  auto o = check();
  ASSERT_TRUE(spin_until([&] { return o->answered; }));
  EXPECT_EQ(code_of(o->error), kBiometryUnavailable);

  ASSERT_EQ(reader_.command("start-fprintd"), "OK");
  s = status();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason, "no-finger");
  o = check();
  ASSERT_TRUE(spin_until([&] { return o->answered; }));
  EXPECT_EQ(code_of(o->error), kBiometryUnavailable);
  expect_released();

  ASSERT_EQ(reader_.command("enrol finger-1"), "OK");
  s = status();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.type, 2);
}

TEST_F(FprintdBiometryTest, EachOutcomeOfTheReaderIsAnsweredAndTheReaderReleased) {
  if (!enrolled()) return;
  struct Case {
    std::vector<std::string> commands;  // sent to the reader in turn
    std::string code;
    std::vector<std::string> steps;
  } cases[] = {
      {{"SCAN finger-1"}, "passed", {"waiting"}},
      {{"SCAN finger-2"}, kBiometryNoMatch, {"waiting"}},
      {{"RETRY 0", "SCAN finger-1"}, "passed", {"waiting", "retry-scan"}},
      {{"RETRY 1", "SCAN finger-2"}, kBiometryNoMatch, {"waiting", "swipe-too-short"}},
      {{"ERROR 0"}, kBiometryFailed, {"waiting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.back());
    auto o = check();
    for (std::size_t i = 0; i + 1 < c.commands.size(); ++i) {
      reader_.send("send " + c.commands[i]);
      ASSERT_TRUE(spin_until([&] { return o->steps.size() > i + 1; })) << "no step after " << c.commands[i];
      EXPECT_EQ(reader_.answer(), "OK");
    }
    present("send " + c.commands.back(), o);
    EXPECT_EQ(code_of(o->error), c.code) << o->error.value_or("");
    EXPECT_EQ(o->steps, c.steps);
    expect_released();
  }
}

TEST_F(FprintdBiometryTest, CancelTimeOutAndAStoppedDaemonEndTheCheckAndFreeTheReader) {
  if (!enrolled()) return;

  // Cancelled while the reader waits; a second check meanwhile is refused.
  auto o = check();
  ASSERT_TRUE(spin_until([&] { return !o->steps.empty(); }));
  auto second = check();
  EXPECT_TRUE(second->answered);
  EXPECT_EQ(code_of(second->error), kBiometryBusy);
  backend_->cancel();
  ASSERT_TRUE(spin_until([&] { return o->answered; }));
  EXPECT_EQ(code_of(o->error), kBiometryCancelled);
  expect_released();

  // Cancelled before the reader was even claimed.
  o = check();
  backend_->cancel();
  ASSERT_TRUE(spin_until([&] { return o->answered; }));
  EXPECT_EQ(code_of(o->error), kBiometryCancelled);
  expect_released();

  // No finger within the time-out.
  o = check();
  ASSERT_TRUE(spin_until([&] { return o->answered; }, 10s));
  EXPECT_EQ(code_of(o->error), kBiometryTimeout);
  expect_released();

  // The daemon goes away while the reader waits: unavailable at once.
  o = check();
  ASSERT_TRUE(spin_until([&] { return !o->steps.empty(); }));
  reader_.send("stop-fprintd");
  ASSERT_TRUE(spin_until([&] { return o->answered; }, 2s));
  EXPECT_EQ(reader_.answer(), "OK");
  EXPECT_EQ(code_of(o->error), kBiometryUnavailable);
}

TEST_F(FprintdBiometryTest, OnlyTheDaemonsOwnStatusCounts) {
  if (!enrolled()) return;
  auto o = check();
  ASSERT_TRUE(spin_until([&] { return !o->steps.empty(); }));
  // Another program on the bus sends a "match" named like the daemon's.
  GError* error = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      reader_.bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(other, nullptr) << error->message;
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/net/reactivated/Fprint/Device/0",
                                            "net.reactivated.Fprint.Device", "VerifyStatus",
                                            g_variant_new("(sb)", "verify-match", TRUE), &error));
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  spin_until([&] { return o->answered; }, 500ms);
  EXPECT_FALSE(o->answered) << "a forged status ended the check";
  g_object_unref(other);
  present("scan finger-2", o);
  EXPECT_EQ(code_of(o->error), kBiometryNoMatch);
}

}  // namespace
