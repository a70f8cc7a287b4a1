// File Provider domain registration through the bridge, with a scripted domain
// manager and with the registry the Linux build records domains in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/services.h"
#include "fileprovider/host_launcher.h"
#include "platform_sync/file_provider.h"
#include "secrets/fake_secret_store.h"

namespace fs = std::filesystem;
namespace ps = platform_sync;
using namespace std::chrono_literals;

namespace {

// Checks File Provider registration at two depths: against a manager that answers by script, and
// against the real registry, alone or with shell scripts as host programs. A request passes from
// platform_sync through the installed bridge services to the manager and comes back through a
// completion, with the wait bounded by domain_timeout. CapturedLog installs those services and
// gathers their log, so tests can compare returned texts, log lines and record files. The services
// must be in place before a call, and threads that answer late are joined before their manager is
// destroyed.
class ScriptedManager : public bridge::DomainManager {
 public:
  enum class Mode { ok, fail, never, late };
  Mode mode = Mode::ok;
  bool is_supported = true;
  // What the completion receives in the modes fail and late. A late answer takes a copy when the
  // call is made, so a later change does not reach it.
  bridge::DomainError error;
  std::vector<std::string> calls;  // "add id|name", "remove id"
  // Kept so that they can be joined; destroying a std::thread that is still joinable ends the
  // program.
  std::vector<std::thread> late_threads;

  // Joins whatever is still in the list. A test that joins the threads itself must also clear the
  // list, as a thread cannot be joined twice.
  ~ScriptedManager() override {
    for (auto& t : late_threads) t.join();
  }
  bool supported() const override { return is_supported; }
  void add_domain(const std::string& id, const std::string& name, bridge::DomainCompletion done) override {
    // Recorded before the answer is chosen, so a request shows up here even when it never gets
    // one.
    calls.push_back("add " + id + "|" + name);
    finish(std::move(done));
  }
  void remove_domain(const std::string& id, bridge::DomainCompletion done) override {
    calls.push_back("remove " + id);
    finish(std::move(done));
  }

 private:
  void finish(bridge::DomainCompletion done) {
    switch (mode) {
      case Mode::ok:
        return done(std::nullopt);
      case Mode::fail:
        return done(error);
      case Mode::never:
        // The completion is dropped without being called, so the caller gets away only through its
        // own time limit.
        return;
      case Mode::late:
        // Answers from another thread after the caller has stopped waiting.
        late_threads.emplace_back([done = std::move(done), e = error] {
          // Three times the 50 ms that the Domain fixture lets the bridge wait, so the answer
          // comes after the caller has given up.
          std::this_thread::sleep_for(150ms);
          done(e);
        });
        return;
    }
  }
};

// Services around a domain manager, with the log kept for the test to read.
// A completion may log from the manager's thread after the call it answers
// has returned, even after the test has ended: the lines outlive the test.
class CapturedLog {
 public:
  // Puts the given manager behind the bridge with a fresh secret store. The wait is the time a
  // call allows the manager before it reports a time-out.
  void install(std::shared_ptr<bridge::DomainManager> manager, std::chrono::milliseconds wait) {
    auto s = std::make_shared<bridge::Services>();
    s->secrets = std::make_shared<secrets::FakeSecretStore>();
    s->domains = std::move(manager);
    // The callback holds its own shared_ptr and not this object, which is what lets a late line be
    // written after the CapturedLog is gone.
    s->log = [kept = kept_](const std::string& line) {
      std::lock_guard<std::mutex> lock(kept->mutex);
      kept->lines.push_back(line);
    };
    s->site_url = [] { return std::string("http://127.0.0.1:1"); };
    s->domain_timeout = wait;
    bridge::install_services(s);
  }
  // Returns a copy made under the lock, so a caller can go through the lines while another thread
  // adds more.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(kept_->mutex);
    return kept_->lines;
  }

 private:
  // Mutex and lines share one allocation, so neither can outlive the other.
  struct Kept {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

class Domain : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<ScriptedManager>();
    // Short, so that tests without an answer end quickly, and well under the delay of a late one.
    log_.install(manager_, 50ms);
  }
  void TearDown() override { bridge::install_services(nullptr); }

  std::vector<std::string> log() { return log_.lines(); }

  std::shared_ptr<ScriptedManager> manager_;
  CapturedLog log_;
};


// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual error text.
std::string error_of(const korvantis::Result<void>& r) { return r.ok() ? "ok" : r.error(); }

}  // namespace

TEST_F(Domain, DefaultsApplyToEachNameOnItsOwn) {
  EXPECT_EQ(error_of(ps::register_macos_file_provider("", "Shown")), "ok");
  EXPECT_EQ(error_of(ps::register_macos_file_provider("id", "")), "ok");
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("")), "ok");
  // An empty identifier and an empty display name are replaced separately: giving one of them does
  // not switch off the default for the other.
  EXPECT_EQ(manager_->calls, (std::vector<std::string>{"add Korvantis|Shown", "add id|Korvantis", "remove Korvantis"}));
  // The log names the identifier and not the display name, so "Shown" does not appear.
  EXPECT_EQ(log(), (std::vector<std::string>{"[Korvantis] File Provider domain 'Korvantis' added successfully.",
                                             "[Korvantis] File Provider domain 'id' added successfully.",
                                             "[Korvantis] File Provider domain 'Korvantis' removed successfully."}));
}

TEST_F(Domain, FailuresBecomeTheirTexts) {
  // 1,022 bytes of "a" come first, so the two bytes of "é" sit at offsets 1022 and 1023. A cut
  // after 1,023 bytes keeps the first of them alone, and that becomes the three bytes of U+FFFD in
  // the expected text.
  const std::string long_text = std::string(1022, 'a') + "\xC3\xA9" + std::string(476, 'b');
  // The returned text is the trimmed message after the code. When the message is empty, the colon
  // goes with it, as in the second row.
  struct Case {
    bridge::DomainError error;
    std::string add_text;
    std::string remove_text;
  } cases[] = {
      {{7, "  Domain is busy \n"}, "Failed to register File Provider domain (code 7): Domain is busy",
       "Failed to remove File Provider domain (code 7): Domain is busy"},
      {{-2001, ""}, "Failed to register File Provider domain (code -2001)",
       "Failed to remove File Provider domain (code -2001)"},
      // Cut to 1,023 bytes inside "é": the half character reads as U+FFFD.
      {{9, long_text}, "Failed to register File Provider domain (code 9): " + std::string(1022, 'a') + "\xEF\xBF\xBD",
       "Failed to remove File Provider domain (code 9): " + std::string(1022, 'a') + "\xEF\xBF\xBD"},
  };
  manager_->mode = ScriptedManager::Mode::fail;
  for (const auto& c : cases) {
    manager_->error = c.error;
    EXPECT_EQ(error_of(ps::register_macos_file_provider("Korvantis", "Korvantis")), c.add_text);
    EXPECT_EQ(error_of(ps::unregister_macos_file_provider("Korvantis")), c.remove_text);
  }
  // The log keeps the message as the manager gave it, spaces and line break included; trimming
  // applies to the returned text alone.
  EXPECT_EQ(log().front(), "[Korvantis] Failed to add File Provider domain:   Domain is busy \n");
}

TEST_F(Domain, NoAnswerInTimeAndALateAnswer) {
  manager_->mode = ScriptedManager::Mode::never;
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -1): Timed out waiting for NSFileProviderManager addDomain");
  // A removal that times out has the same code, -1, but no explanation and no log line, which is
  // why the log below holds just the line of the add.
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("K")), "Failed to remove File Provider domain (code -1)");
  EXPECT_EQ(log(), std::vector<std::string>{"[Korvantis] Timed out waiting for NSFileProviderManager addDomain"});

  // The answer arrives after the wait gave up; it finds its state alive.
  manager_->mode = ScriptedManager::Mode::late;
  // Set before the call, because the answering thread copies the error when it is started.
  manager_->error = {5, "late"};
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -1): Timed out waiting for NSFileProviderManager addDomain");
  // Joining makes sure the late completion has run before the log is read. The list is then
  // cleared so that the manager's destructor does not join again.
  for (auto& t : manager_->late_threads) t.join();
  manager_->late_threads.clear();
  EXPECT_EQ(log().back(), "[Korvantis] Failed to add File Provider domain: late");
}

TEST_F(Domain, StartUpRegistrationLeavesTheCallingThreadFree) {
  manager_->mode = ScriptedManager::Mode::never;
  // The registration is held at its start until the call has returned: a
  // call that waited for it would return only once the hold gave up.
  std::promise<void> returned;
  std::shared_future<void> call_returned = returned.get_future().share();
  // Shared with the callback by ownership, since the callback runs on another thread and might
  // outlast this function.
  auto held_in_vain = std::make_shared<std::atomic<bool>>(false);
  // If the call waited for this callback, set_value below could not be reached, the wait would run
  // its full 20 seconds and the flag would turn true. Otherwise the promise is fulfilled at once
  // and the flag stays false.
  ps::register_file_provider_at_start([call_returned, held_in_vain] {
    *held_in_vain = call_returned.wait_for(20s) == std::future_status::timeout;
  });
  returned.set_value();
  // The wait runs elsewhere and ends with the bridge's bound.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (log().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // The manager never answers, so this line can appear only when the bridge's 50 ms limit has run
  // out on the other thread.
  EXPECT_EQ(log(), std::vector<std::string>{"[Korvantis] Timed out waiting for NSFileProviderManager addDomain"});
  EXPECT_EQ(manager_->calls, std::vector<std::string>{"add Korvantis|Korvantis"});
  EXPECT_FALSE(*held_in_vain) << "the main loop waited for the mount";
}

TEST_F(Domain, UnsupportedPlatformAndNulBytes) {
  // Without platform support an add fails with code -2, while a removal succeeds, there being
  // nothing to remove.
  manager_->is_supported = false;
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -2): FUSE 3 is required for the file provider");
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("K")), "ok");

  // Switched back on so that the NUL bytes are the sole reason for the refusals that follow.
  manager_->is_supported = true;
  // Built with an explicit length to keep the NUL. Three bytes precede it, so the zero-based
  // position is 3.
  EXPECT_EQ(error_of(ps::register_macos_file_provider(std::string("Kor\0v", 5), "K")),
            "nul byte found in provided data at position: 3");
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", std::string("\0", 1))),
            "nul byte found in provided data at position: 0");
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider(std::string("ab\0", 3))),
            "nul byte found in provided data at position: 2");
  // Covers both halves of the test: neither the unsupported platform nor a name with a NUL gets as
  // far as the manager.
  EXPECT_TRUE(manager_->calls.empty());
}

TEST_F(Domain, MessageBufferIsWrittenOnlyWithinItsSize) {
  manager_->mode = ScriptedManager::Mode::fail;
  manager_->error = {3, "abcdefgh"};
  // Filled with "x" so that the end of the string can only come from the call. Five bytes hold
  // "abcd" and the terminator, which is as much of "abcdefgh" as fits.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(korvantis_add_file_provider_domain("K", "K", small, 5), 3);
  EXPECT_STREQ(small, "abcd");
  char untouched[2] = {'x', 'x'};
  // With a size of 0 not even a terminator may be written; the code still comes back as the return
  // value.
  EXPECT_EQ(korvantis_add_file_provider_domain("K", "K", untouched, 0), 3);
  EXPECT_EQ(untouched[0], 'x');
  // A null identifier takes the default name, and a null buffer is accepted whatever size is
  // passed with it, so a caller can ask for the code alone.
  EXPECT_EQ(korvantis_remove_file_provider_domain(nullptr, nullptr, 1024), 3);
  EXPECT_EQ(manager_->calls.back(), "remove Korvantis");
}

TEST(DomainRegistry, RecordsDomainsUnderSafeNames) {
  std::string tmpl = (fs::temp_directory_path() / "korvantis-domains-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  bridge::RegistryDomainManager registry(root / "domains");

  // Starts out holding an error, so finding it empty after the first add proves that the
  // completion ran, and ran before add_domain returned.
  std::optional<bridge::DomainError> outcome{bridge::DomainError{}};
  auto done = [&](std::optional<bridge::DomainError> e) { outcome = std::move(e); };
  // Two of the identifiers contain path separators, which would lead to other directories if they
  // were used as file names unchanged.
  for (const std::string id : {"Korvantis", "../../escape", "a/b"}) {
    SCOPED_TRACE(id);
    registry.add_domain(id, "Shown Name", done);
    EXPECT_FALSE(outcome.has_value());
    fs::path file = registry.record_file(id);
    // The record lies directly in the registry's directory, so nothing in the identifier was read
    // as a path.
    EXPECT_EQ(file.parent_path(), root / "domains");
    std::ifstream in(file);
    auto record = nlohmann::json::parse(in);
    // The identifier is kept unaltered inside the record, so it can be recovered even where the
    // file name had to differ.
    EXPECT_EQ(record["identifier"], id);
    EXPECT_EQ(record["display_name"], "Shown Name");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    registry.remove_domain(id, done);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(fs::exists(file));
    registry.remove_domain(id, done);  // already gone: still no domain, no error
    EXPECT_FALSE(outcome.has_value());
  }
  EXPECT_FALSE(fs::exists(root / "escape.json"));
  fs::remove_all(root);
}

// The registry with a real launcher and stand-in host programs (shell
// scripts that speak the host's start-up protocol): ready on fd 3, the
// lifeline on fd 4.
class DomainWithHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves root_ empty, and TearDown runs even so; that is what its first check is
    // for.
    if (!fileprovider::host::fuse_usable()) GTEST_SKIP() << "FUSE is not usable here";
    std::string tmpl = (fs::temp_directory_path() / "korvantis-hosts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    plugin_ = root_ / "plugin.so";
    std::ofstream(plugin_) << "";
  }
  void TearDown() override {
    if (root_.empty()) return;
    // The launcher goes first, while the registry that supplied its gave_up callbacks is still
    // installed. After this the control callbacks hold a pointer to a launcher that no longer
    // exists, so no request may follow.
    launcher_.reset();
    bridge::install_services(nullptr);
    fs::remove_all(root_);
  }

  // Writes an executable shell script to stand in for the host. The stream is a temporary, so the
  // file is flushed and closed at the end of its statement, before anything can start it.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path file = root_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  // The registry behind the bridge, its host started by our own launcher.
  std::shared_ptr<bridge::RegistryDomainManager> install(const fs::path& host_program,
                                                         std::chrono::milliseconds ready_timeout,
                                                         std::chrono::milliseconds bridge_wait) {
    launcher_ = std::make_unique<fileprovider::host::HostLauncher>();
    bridge::RegistryDomainManager::HostControl control;
    // The callbacks below are copied into std::function, which a unique_ptr does not allow, so
    // they take a plain pointer while the fixture keeps ownership.
    auto* launcher = launcher_.get();
    // Local copies, because capturing with [=] would take members through this instead of by
    // value.
    const fs::path plugin = plugin_, mount = root_ / "mount", data = root_ / "data";
    control.start = [=](const std::string& id, const std::string&, std::function<void(const std::string&)> gave_up)
        -> std::optional<bridge::DomainError> {
      fileprovider::host::LaunchSettings settings;
      settings.host_program = host_program;
      settings.plugin = plugin;
      settings.mount_point = mount;
      settings.data = data;
      settings.ready_timeout = ready_timeout;
      // Two restarts after the first start, so a host that keeps dying is started three times
      // before the launcher gives up.
      settings.max_restarts = 2;
      settings.restart_delay = 50ms;
      // Lets the launcher tell the registry that it has given up on a host long after start()
      // returned.
      settings.on_failed = std::move(gave_up);
      // The launcher reports a problem as text; it becomes code -2 for a start and -1 for a stop,
      // and the bridge puts that code into its message.
      if (auto problem = launcher->start(id, settings)) return bridge::DomainError{-2, *problem};
      return std::nullopt;
    };
    control.stop = [launcher](const std::string& id) -> std::optional<bridge::DomainError> {
      if (auto problem = launcher->stop(id)) return bridge::DomainError{-1, *problem};
      return std::nullopt;
    };
    control.status = [launcher](const std::string& id) { return bridge::domain_status_of(launcher->status(id)); };
    control.retry_uploads = [launcher](const std::string& id) { return launcher->retry_uploads(id); };
    auto registry = std::make_shared<bridge::RegistryDomainManager>(root_ / "domains", control);
    // The bridge's wait is separate from the launcher's ready_timeout. Which of the two is shorter
    // decides whether a test sees the time-out or the launcher's own reason.
    log_.install(registry, bridge_wait);
    return registry;
  }

  template <class F>
  bool eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the limit, so a condition that came true during the final sleep still
    // counts.
    return condition();
  }
  bool logged(const std::string& part) {
    for (const auto& l : log_.lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_, plugin_;
  std::unique_ptr<fileprovider::host::HostLauncher> launcher_;
  CapturedLog log_;
};

TEST_F(DomainWithHost, AHangingHostTimesOutWithinTheWaitAndLeavesNoRecord) {
  // exec makes the sleep the host process itself, with no shell around it, and it never says it is
  // ready. The bridge stops waiting after 200 ms, the launcher after 1,500 ms.
  auto registry = install(script("hangs", "exec sleep 30"), 1500ms, 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -1): Timed out waiting for NSFileProviderManager addDomain");
  // One second lies between those two limits, so a call that waited for the launcher would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "the bridge's bound holds however long mounting takes";
  EXPECT_FALSE(fs::exists(registry->record_file("K")));
  // The launcher gives up on the host later; the late answer is logged, no record appears.
  EXPECT_TRUE(eventually([&] { return logged("[Korvantis] Failed to add File Provider domain: "); }));
  EXPECT_FALSE(fs::exists(registry->record_file("K")));
}

TEST_F(DomainWithHost, AFailingHostReportsItsReasonAndRemovesAnOldRecord) {
  // The limits are the other way round from the hanging host: the script ends at once, well within
  // the bridge's 5 seconds, so the launcher's reason reaches the caller.
  auto registry = install(script("fails", "exit 1"), 1500ms, 5000ms);
  fs::create_directories(root_ / "domains");
  // A record from an earlier success; a failed start must not leave it claiming that the domain
  // exists.
  std::ofstream(registry->record_file("K")) << R"({"identifier":"K","display_name":"K"})";
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")),
            "Failed to register File Provider domain (code -2): The provider host ended before the drive was mounted");
  EXPECT_FALSE(fs::exists(registry->record_file("K")));
  // The page says it in the user's language by its code; the sentence stays for a page that does not know it.
  const auto state = nlohmann::json::parse(ps::file_provider_status("K").value(), nullptr, false);
  EXPECT_EQ(state.value("state", ""), "failed");
  EXPECT_EQ(state.value("reasonCode", ""), "ended_early");
  EXPECT_EQ(state.value("reason", ""), "The provider host ended before the drive was mounted");
}

TEST_F(DomainWithHost, AHostThatKeepsDyingIsRestartedThenMarkedFailed) {
  // Each start counts itself, says it is ready, and dies a moment later.
  const fs::path starts = root_ / "starts";
  // Each start appends its line before it reports ready on fd 3, so it is counted however soon it
  // dies. It then lives 0.3 seconds, long enough for the registration to succeed.
  auto registry = install(script("dies", "echo x >> '" + starts.string() + "'; echo ready >&3; sleep 0.3; exit 3"),
                          1500ms, 5000ms);
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")), "ok");
  ASSERT_TRUE(fs::exists(registry->record_file("K"))) << "recorded once mounted";
  auto count = [&] {
    std::ifstream in(starts);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  auto record = [&] {
    std::ifstream in(registry->record_file("K"));
    return nlohmann::json::parse(in, nullptr, false);
  };
  // The add has long been answered by the time the launcher gives up, so the failure is written
  // into the record, which stays in place with its identifier.
  ASSERT_TRUE(eventually([&] { return record().value("state", "") == "failed"; }));
  EXPECT_EQ(count(), 3) << "the first start and two restarts";
  EXPECT_EQ(record()["identifier"], "K");
  // The launcher no longer lists the host; what remains of the domain is its record.
  EXPECT_FALSE(launcher_->query("K").has_value());
}

TEST_F(DomainWithHost, AHostThatDiesOnceIsBackAndStopsOnRemoval) {
  // The script reads its own number of starts from this file. One line means the first start,
  // which exits after 0.2 seconds. The second finds two lines and goes on to read fd 4, which
  // blocks until the launcher closes its end.
  const fs::path starts = root_ / "starts";
  // The first start dies after a moment; later ones serve until their lifeline ends.
  auto registry = install(script("once", "echo x >> '" + starts.string() +
                                             "'; echo ready >&3; if [ \"$(wc -l < '" + starts.string() +
                                             "')\" -eq 1 ]; then sleep 0.2; exit 1; fi; cat <&4"),
                          1500ms, 5000ms);
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")), "ok");
  ASSERT_TRUE(eventually([&] {
    auto state = launcher_->query("K");
    return state && state->restarts == 1;
  }));
  // Longer than the 0.2 seconds the first start lived, so a second host that failed in the same
  // way would have done so by now.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(launcher_->query("K").has_value()) << "the restarted host keeps serving";
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("K")), "ok");
  EXPECT_FALSE(launcher_->query("K").has_value());
  EXPECT_FALSE(fs::exists(registry->record_file("K")));
}

TEST_F(DomainWithHost, TheDrivesStateAndItsFailedSendsReachTheAppAndATryAgainReachesTheHost) {
  // Asks afresh on each call, so the same lambda shows the state before the mount, during it and
  // after the removal.
  auto status = [] {
    auto text = ps::file_provider_status("K");
    EXPECT_TRUE(text.ok());
    return nlohmann::json::parse(text.ok() ? text.value() : "{}", nullptr, false);
  };
  EXPECT_EQ(status().value("state", ""), "none") << "nothing started yet";
  EXPECT_EQ(error_of(ps::retry_file_provider_uploads("K")), "The drive in the file manager is not running");

  // A host that reports one send failing and counts the times it is asked to try again.
  const fs::path asked = root_ / "asked";
  // The script's redirection can create status.json but not the directory around it.
  fs::create_directories(root_ / "data");
  // status.json is written before "ready", so the first status after registration already has it.
  // The cat runs in the background because a shell puts off its trap until a foreground command
  // ends, whereas wait is interrupted by the signal. The loop then waits again for as long as cat
  // lives, that is, until the lifeline closes.
  auto registry = install(
      script("serves", "trap 'echo again >> \"" + asked.string() + "\"' USR1\n"
                       "printf '%s' '{\"pending\":2,\"uploading\":1,\"failed\":[{\"path\":\"/Docs/report.odt\","
                       "\"reason\":\"The service answered HTTP 507\",\"reasonCode\":\"service_status\",\"reasonDetail\":\"507\","
                       "\"failures\":4}]}' > \"" + (root_ / "data" / "status.json").string() + "\"\n"
                       "echo ready >&3\ncat <&4 & pid=$!\nwhile kill -0 $pid 2>/dev/null; do wait $pid; done"),
      1500ms, 5000ms);
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")), "ok");
  const auto mounted = status();
  EXPECT_EQ(mounted.value("state", ""), "mounted");
  EXPECT_EQ(mounted.value("mountPoint", ""), (root_ / "mount").string());
  EXPECT_EQ(mounted.value("pendingUploads", 0), 2);
  // The host's list of failed sends arrives entry for entry under another key, with reason codes
  // and failure counts unchanged.
  EXPECT_EQ(mounted.at("failedUploads"),
            nlohmann::json::parse(R"([{"path":"/Docs/report.odt","reason":"The service answered HTTP 507",
                                       "reasonCode":"service_status","reasonDetail":"507","failures":4}])"));
  EXPECT_EQ(error_of(ps::retry_file_provider_uploads("K")), "ok");
  // The request reaches the script as a signal, which its trap handles some time after the call
  // has returned, hence the polling.
  EXPECT_TRUE(eventually([&] { return fs::exists(asked); })) << "the host was asked";
  EXPECT_EQ(error_of(ps::unregister_macos_file_provider("K")), "ok");
  // The mount state follows the host, but the pending count is still that of the status.json the
  // host left in the data directory.
  EXPECT_EQ(status().value("state", ""), "none");
  EXPECT_EQ(status().value("pendingUploads", 0), 2) << "sends that wait outlive their host";
}

TEST_F(DomainWithHost, AHostThatKeepsDyingLeavesTheDriveFailedWithItsReason) {
  // Dies as in the restart test above, but here the outcome is read through the status call and
  // not from the record. Three lives of 0.2 seconds and two pauses of 50 ms take about 0.7
  // seconds, well inside the 5 second limit.
  auto registry = install(script("dies", "echo ready >&3; sleep 0.2; exit 3"), 1500ms, 5000ms);
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")), "ok");
  nlohmann::json state;
  ASSERT_TRUE(eventually([&] {
    state = nlohmann::json::parse(ps::file_provider_status("K").value(), nullptr, false);
    return state.value("state", "") == "failed";
  }));
  EXPECT_FALSE(state.value("reason", "").empty());
  // The code differs from "ended_early" because these hosts did report ready before they ended.
  EXPECT_EQ(state.value("reasonCode", ""), "kept_ending");
  EXPECT_EQ(error_of(ps::retry_file_provider_uploads("K")), "The drive in the file manager is not running");
  // Starting it again is what the app offers; it clears the failure.
  EXPECT_EQ(error_of(ps::register_macos_file_provider("K", "K")), "ok");
  // Not compared with "mounted", because this host too dies after 0.2 seconds and may already be
  // between two starts.
  EXPECT_NE(nlohmann::json::parse(ps::file_provider_status("K").value()).value("state", ""), "failed");
}
