// Where commands run and how often they answer: main-thread commands inside
// the handler, async ones on the runtime, failed jobs with their texts.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_call.h"
#include "korvantis/commands/bodies.h"
#include "korvantis/commands/file_commands.h"
#include "korvantis/commands/invoke_handler.h"
#include "korvantis/runtime/panic.h"

namespace korvantis::commands {
namespace {

namespace fs = std::filesystem;
using testing::make_call;
using ::testing::StartsWith;

// Gives each test its own app and folder and puts the shared body table back afterwards, so tests
// may overwrite slots freely.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = command_bodies();
    // The process id keeps test processes that run side by side out of each other's folder. Tests
    // within one process reuse the name, which works because TearDown removes the folder.
    dir_ = fs::temp_directory_path() / ("korvantis-dispatch-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Several tests panic on purpose; the empty hook keeps those panics from being reported. It is
    // process-wide state, so TearDown clears it again.
    set_panic_hook([](const PanicInfo&) {});
  }
  void TearDown() override {
    set_panic_hook(nullptr);
    command_bodies() = saved_;
    fs::remove_all(dir_);
  }
  CommandBodies saved_;
  fs::path dir_;
  testing::FakeApp app_;
};

// A one-way latch: once open it stays open, so a wait that comes after open returns at once. All
// access to open_ is under m_.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers both spurious wake-ups and a gate opened before the wait. The timeout
    // result is ignored on purpose of bounding: after 20 seconds the waiter simply goes on, so a
    // failed test ends instead of leaving a thread blocked for good.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each read is held at its own gate in front of the real body, so both calls
// are in flight at once and the handler must have returned before either ends.
TEST_F(Dispatch, TwoAsyncCallsInFlightEachGetTheirOwnSingleAnswer) {
  {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // any call reads it.
    std::ofstream(dir_ / "a.bin", std::ios::binary) << "abcdef";
    std::ofstream(dir_ / "b.bin", std::ios::binary) << "xyz";
  }
  // Shared ownership keeps the gates alive for a step that outlasts the test body, as after a
  // failed ASSERT. Both entries are made up front, so worker threads only look the map up and
  // never change it.
  auto gates = std::make_shared<std::map<std::string, Gate>>();
  (*gates)[(dir_ / "a.bin").string()];
  (*gates)[(dir_ / "b.bin").string()];
  // Runs on the handler's side and only builds the step; the blocking wait sits in the returned
  // lambda. Waiting out here would hold up the handler itself.
  command_bodies().read_file_chunk = [gates](const CallInfo& info, ReadFileChunkArgs args) -> Step {
    // The arguments are passed without a move because the path is still needed for the lambda
    // below.
    Step read = read_file_chunk_command(info, args);
    return [gates, path = args.path, read, waited = false]() mutable {
      // The exchange yields the old value, false on the first call and true afterwards, so only
      // the first call of the step waits at its gate.
      if (!std::exchange(waited, true)) gates->at(path).wait();
      return read();
    };
  };

  auto call_a = make_call("read_file_chunk", {{"path", (dir_ / "a.bin").string()}, {"offset", 0}, {"size", 6}});
  auto call_b = make_call("read_file_chunk", {{"path", (dir_ / "b.bin").string()}, {"offset", 1}, {"size", 9}});
  ASSERT_TRUE(invoke_handler(app_, call_a.invocation));
  ASSERT_TRUE(invoke_handler(app_, call_b.invocation));
  // Both gates are still shut, so an answer at this point could not have come from the real read.
  EXPECT_TRUE(call_a.responder->answers().empty());
  EXPECT_TRUE(call_b.responder->answers().empty());

  // The second call is released first, which shows that neither call waits for the other and that
  // answers don't depend on call order.
  gates->at((dir_ / "b.bin").string()).open();
  auto answer_b = call_b.responder->wait();
  ASSERT_TRUE(answer_b && answer_b->resolved) << (answer_b ? answer_b->error : "no answer");
  // The file holds three bytes, so asking for 9 from offset 1 gives just the remaining two.
  EXPECT_EQ(answer_b->value, (Json{{"$bytes", "eXo="}}));  // "yz"
  EXPECT_TRUE(call_a.responder->answers().empty());

  gates->at((dir_ / "a.bin").string()).open();
  auto answer_a = call_a.responder->wait();
  ASSERT_TRUE(answer_a && answer_a->resolved) << (answer_a ? answer_a->error : "no answer");
  EXPECT_EQ(answer_a->value, (Json{{"$bytes", "YWJjZGVm"}}));  // "abcdef"

  EXPECT_NE(answer_a->thread, app_.main_thread());
  // Leaves a stray second answer time to arrive; counting straight after the first would miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(call_a.responder->answers().size(), 1u);
  EXPECT_EQ(call_b.responder->answers().size(), 1u);
}

TEST_F(Dispatch, MainThreadCommandRunsAndAnswersInsideTheHandler) {
  std::thread::id ran_on;
  // Capturing locals by reference works because the body is expected to finish before
  // invoke_handler returns.
  command_bodies().show_main_window = [&](const CallInfo& info, const NoArgs&) -> Result<Json> {
    ran_on = std::this_thread::get_id();
    EXPECT_EQ(info.webview_label, "main");
    EXPECT_EQ(info.app, &app_);
    return Json(nullptr);
  };
  auto call = make_call("show_main_window", Json::object());
  ASSERT_TRUE(invoke_handler(app_, call.invocation));
  // Reads the answers without waiting, so that an answer sent after the handler returned fails the
  // test.
  auto answers = call.responder->answers();
  ASSERT_EQ(answers.size(), 1u) << "not answered before the handler returned";
  EXPECT_TRUE(answers[0].resolved);
  EXPECT_EQ(answers[0].value, Json(nullptr));
  EXPECT_EQ(ran_on, app_.main_thread());
}

// One way for a body to fail. The arguments must decode properly, or the answer would be a
// decoding error and the body would never run.
struct JobFailure {
  const char* name;
  const char* command;
  Json args;
  std::function<void(CommandBodies&)> plug;
  std::string expect;
};

// Test names in listings show the row, not its bytes.
inline void PrintTo(const JobFailure& row, std::ostream* os) { *os << row.name; }

// Takes its parameter through the interface class because Dispatch is already a gtest fixture; the
// slots that a row plugs are thus restored as well.
class FailedJob : public Dispatch, public ::testing::WithParamInterface<JobFailure> {};

TEST_P(FailedJob, AnswersOnceWithItsJobFailureText) {
  // Has to come before the call, which would otherwise find the earlier body in the slot.
  GetParam().plug(command_bodies());
  auto call = make_call(GetParam().command, GetParam().args);
  ASSERT_TRUE(invoke_handler(app_, call.invocation));
  auto answer = call.responder->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->error, GetParam().expect);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(call.responder->answers().size(), 1u);
}

// Panics and exceptions both end up as "task panicked: " with their message. Only the chunk read
// and the checksum put a text of their own in front; the other commands answer without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedJob,
    ::testing::Values(
        JobFailure{"chunk_job_panics", "read_file_chunk",
                   {{"path", "/x"}, {"offset", 0}, {"size", 1}},
                   [](CommandBodies& b) {
                     b.read_file_chunk =
                         in_one_step<ReadFileChunkArgs>([](const CallInfo&, ReadFileChunkArgs) -> Result<Json> {
                           panic("read went wrong");
                         });
                   },
                   "Async task failed: task panicked: read went wrong"},
        JobFailure{"checksum_job_throws", "compute_file_checksum",
                   {{"path", "/x"}},
                   [](CommandBodies& b) {
                     b.compute_file_checksum =
                         in_one_step<ChecksumArgs>([](const CallInfo&, ChecksumArgs) -> Result<Json> {
                           throw std::runtime_error("hash state lost");
                         });
                   },
                   "Async checksum task failed: task panicked: hash state lost"},
        JobFailure{"runner_job_has_no_prefix", "register_os_sync_root",
                   {{"path", "/x"}},
                   [](CommandBodies& b) {
                     b.register_os_sync_root = [](const CallInfo&, PathArgs) -> Result<Json> {
                       panic("registration broke");
                     };
                   },
                   "task panicked: registration broke"},
        JobFailure{"task_body_fails_before_answering", "get_vesper_status", Json::object(),
                   [](CommandBodies& b) {
                     // The Reply is dropped unused, yet the page must still get an answer, made
                     // from the panic's message.
                     b.get_vesper_status = [](const CallInfo&, NoArgs, Reply) { panic("state gone"); };
                   },
                   "task panicked: state gone"},
        JobFailure{"task_body_answers_twice", "cancel_instagram_login", Json::object(),
                   [](CommandBodies& b) {
                     // The first answer wins: the call stays rejected with "first", and the null
                     // that follows must neither replace it nor count as a second answer.
                     b.cancel_instagram_login = [](const CallInfo&, NoArgs, Reply reply) {
                       reply.answer(err("first"));
                       reply.answer(Json(nullptr));
                     };
                   },
                   "first"},
        JobFailure{"main_body_throws", "hide_tray_window", Json::object(),
                   [](CommandBodies& b) {
                     // The exception must not leave invoke_handler, which still has to return true
                     // and reject the call.
                     b.hide_tray_window = [](const CallInfo&, const NoArgs&) -> Result<Json> {
                       throw std::logic_error("window table broken");
                     };
                   },
                   "task panicked: window table broken"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, AnswerThatCannotBeSerialisedIsAnsweredAsTheSerialiserError) {
  command_bodies().check_and_clear_panic_report = [](const CallInfo&, const NoArgs&) -> Result<Json> {
    // The bytes ff and fe never occur in UTF-8. Building the JSON value succeeds, and only writing
    // it out as text throws, after the body has already returned successfully.
    return Json(std::string("report \xff\xfe"));
  };
  auto call = make_call("check_and_clear_panic_report", Json::object());
  ASSERT_TRUE(invoke_handler(app_, call.invocation));
  auto answers = call.responder->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].resolved);
  // Compares just the library's error id, so the test doesn't depend on the wording that follows
  // it.
  EXPECT_THAT(answers[0].error, StartsWith("[json.exception.type_error.316]"));
}

}  // namespace
}  // namespace korvantis::commands
