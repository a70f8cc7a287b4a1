#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvantis/runtime/panic.h"
#include "korvantis/runtime/runtime.h"

namespace korvantis::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Waits up to a generous limit so that a broken pool fails the test instead of
// hanging it; the limit is never what is being measured.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = 10s) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Runtime, TaskWaitingForBlockingJobLeavesItsWorkerFree) {
  Runtime rt(Runtime::Options{.workers = 1});
  Gate release;
  std::promise<int> answered;
  rt.spawn([&] {
    rt.spawn_blocking([&] {
        release.wait();
        return 7;
      })
        .then([&](Result<int> r) { answered.set_value(r.ok() ? r.value() : -1); });
  });
  // The only worker must be free to run this while the blocking job waits.
  auto other = rt.spawn([] { return std::string("ran"); });
  Result<std::string> r = other.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "ran");
  release.open();
  EXPECT_EQ(answered.get_future().get(), 7);
}

TEST(Runtime, BlockingPoolGrowsSoLongWaitsNeverStarveLaterJobs) {
  Runtime rt(Runtime::Options{.workers = 2});
  constexpr int kLongWaits = 12;
  Gate release;
  std::atomic<int> waiting{0};
  std::vector<Job<void>> long_jobs;
  for (int i = 0; i < kLongWaits; ++i) {
    long_jobs.push_back(rt.spawn_blocking([&] {
      ++waiting;
      release.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == kLongWaits; }))
      << "only " << waiting.load() << " blocking jobs got a thread";

  auto quick = rt.spawn_blocking([] { return 42; });
  std::promise<int> got;
  quick.then([&](Result<int> r) { got.set_value(r.value()); });
  auto future = got.get_future();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);

  release.open();
  for (auto& job : long_jobs) EXPECT_TRUE(job.wait().ok());
}

// With every thread of a bounded pool taken by long jobs, a job queued later
// is still served: long jobs done in steps give their thread up after each
// step, and a job that has not run yet goes before the next step of any.
TEST(Runtime, FullPoolOfSteppedJobsServesANewJobAtTheNextStep) {
  constexpr int kLongJobs = 30;
  Runtime rt(Runtime::Options{.workers = 1, .max_blocking_threads = 2});
  std::atomic<bool> stop{false};
  std::atomic<int> steps{0};
  std::vector<Job<int>> long_jobs;
  for (int i = 0; i < kLongJobs; ++i) {
    long_jobs.push_back(rt.spawn_blocking_steps([&, i]() -> std::optional<int> {
      ++steps;
      if (stop.load()) return i;
      std::this_thread::sleep_for(1ms);
      return std::nullopt;
    }));
  }
  // Every long job has had its first turn.
  ASSERT_TRUE(eventually([&] { return steps.load() > 2 * kLongJobs; }));

  const int queued_at = steps.load();
  auto quick = rt.spawn_blocking([&] { return steps.load() - queued_at; });
  // The long jobs only end once told to, after the new job has answered.
  Result<int> steps_before_it = quick.wait();
  ASSERT_TRUE(steps_before_it.ok());
  // At most the steps already running, and one that began as it was queued,
  // not a round through the queue of long jobs.
  EXPECT_LE(steps_before_it.value(), 4);
  EXPECT_LE(rt.blocking_thread_count(), 2u);

  stop = true;
  for (int i = 0; i < kLongJobs; ++i) EXPECT_EQ(long_jobs[i].wait().value(), i);
}

TEST(Runtime, IdleBlockingThreadsRetire) {
  Runtime rt(Runtime::Options{.workers = 1, .blocking_keep_alive = 20ms});
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(rt.spawn_blocking([i] { return i; }));
  for (auto& job : jobs) ASSERT_TRUE(job.wait().ok());
  EXPECT_TRUE(eventually([&] { return rt.blocking_thread_count() == 0; }));
  // A retired pool grows again on demand.
  EXPECT_EQ(rt.spawn_blocking([] { return 5; }).wait().value(), 5);
}

TEST(Runtime, ContinuationAddedAfterTheJobEndedStillRuns) {
  Runtime rt(Runtime::Options{.workers = 1});
  auto job = rt.spawn_blocking([] { return std::string("done"); });
  ASSERT_TRUE(eventually([&] { return job.ready(); }));
  std::promise<std::string> got;
  job.then([&](Result<std::string> r) { got.set_value(r.value()); });
  EXPECT_EQ(got.get_future().get(), "done");
}

struct FailureCase {
  const char* name;
  std::function<int()> job;
  std::string description;
  bool hook_gets_text;
};

// Test names in listings show the row, not its bytes.
inline void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }

class RuntimeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RuntimeFailure, JobThatFailsYieldsTheRuntimeDescriptionAndRunsTheHookOnce) {
  std::mutex m;
  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(info);
  });
  {
    Runtime rt(Runtime::Options{.workers = 1});
    auto stepped = [job = GetParam().job]() -> std::optional<int> { return job(); };
    for (auto job : {rt.spawn_blocking(GetParam().job), rt.spawn(GetParam().job), rt.spawn_blocking_steps(stepped)}) {
      Result<int> r = job.wait();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), GetParam().description);
    }
    // The pool survives its failed jobs.
    EXPECT_EQ(rt.spawn_blocking([] { return 1; }).wait().value(), 1);
  }
  set_panic_hook(nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message.has_value(), GetParam().hook_gets_text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeFailure,
    ::testing::Values(
        FailureCase{"panic", []() -> int { panic("disk vanished"); }, "task panicked: disk vanished",
                    true},
        FailureCase{"std_exception", []() -> int { throw std::runtime_error("bad state"); },
                    "task panicked: bad state", true},
        FailureCase{"other_payload", []() -> int { throw 42; },
                    "task panicked with a payload that is not text", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Panic, HookSeesMessageAndCallerLocationBeforeTheThrow) {
  std::optional<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen = info; });
  int line = 0;
  try {
    line = __LINE__ + 1;
    panic("broken invariant 3");
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "broken invariant 3");
  }
  set_panic_hook(nullptr);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->message, "broken invariant 3");
  EXPECT_THAT(seen->location.file_name(), HasSubstr("runtime_pool_test.cpp"));
  EXPECT_EQ(static_cast<int>(seen->location.line()), line);
}

TEST(Runtime, GlobalRuntimeIsCreatedOnceOnFirstUse) {
  Runtime* first = &global();
  auto r = spawn_blocking([] { return &global(); }).wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), first);
}

}  // namespace
}  // namespace korvantis::runtime
