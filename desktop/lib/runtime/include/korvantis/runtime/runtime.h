// The process-wide async runtime: a fixed set of worker threads for tasks and a
// blocking pool that grows on demand for work that waits (file reads, hashing,
// registrations, a sign-in wait of up to two minutes). Because the blocking pool
// adds a thread whenever every existing one is busy, a long wait never holds
// back a file read queued behind it.
//
// A spawned callable yields a Job<T>: a shared handle to its outcome. A job's
// outcome is Result<T>: the callable's value, or the runtime's description of
// why there is none (it panicked or threw). Callers prefix
// that description with their own text ("Async task failed: {}").
// Continuations given to then() run on a worker thread, so a task that waits
// for a blocking job never occupies a worker while it waits.
//
// Long blocking work (hashing a large file) is spawned in steps: between two
// steps the job queues behind jobs that have not had a turn yet. The pool is
// bounded, so this is what keeps any number of long jobs from holding back a
// short one once every thread is taken: a new job waits for one step at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvantis/runtime/panic.h"
#include "korvantis/runtime/result.h"

namespace korvantis::runtime {

// The description of a job that ended without a result.
std::string describe_failure(std::exception_ptr error);

namespace detail {

template <class T>
struct JobState {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<T>> outcome;
  std::function<void(Result<T>)> continuation;
  std::function<void(std::function<void()>)> post;  // hands a continuation to the workers
};

template <class T>
void complete(const std::shared_ptr<JobState<T>>& state, Result<T> outcome) {
  std::function<void(Result<T>)> cont;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->continuation) {
      cont = std::move(state->continuation);
    } else {
      state->outcome.emplace(std::move(outcome));
      state->done_cv.notify_all();
      return;
    }
  }
  auto shared = std::make_shared<Result<T>>(std::move(outcome));
  state->post([cont = std::move(cont), shared]() mutable { cont(std::move(*shared)); });
}

// Runs fn, turning a panic or any escaped exception into a failed outcome.
template <class T, class F>
Result<T> run_caught(F& fn) {
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      return Result<void>();
    } else {
      return Result<T>(fn());
    }
  } catch (...) {
    auto error = std::current_exception();
    try {
      std::rethrow_exception(error);
    } catch (const Panic&) {
      // The hook already ran where the panic was raised.
    } catch (...) {
      run_panic_hook(PanicInfo{panic_message(error), std::source_location::current()});
    }
    return err(describe_failure(error));
  }
}

}  // namespace detail

template <class T>
class Job {
 public:
  Job() = default;

  // Runs cont on a worker thread with the job's outcome, at once if it has
  // already ended. At most one continuation per job; the job's outcome moves
  // into it. A continuation that fails runs the panic hook and is dropped.
  void then(std::function<void(Result<T>)> cont) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->outcome) {
      auto shared = std::make_shared<Result<T>>(std::move(*state_->outcome));
      state_->outcome.reset();
      lock.unlock();
      state_->post([cont = std::move(cont), shared]() mutable { cont(std::move(*shared)); });
      return;
    }
    state_->continuation = std::move(cont);
  }

  // Whether the job has ended and its outcome is still here to be taken.
  bool ready() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // Blocks the calling thread until the job has ended. For tests, benchmarks and
  // threads outside the runtime; a task waits with then().
  Result<T> wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->outcome.has_value(); });
    Result<T> out = std::move(*state_->outcome);
    state_->outcome.reset();
    return out;
  }

 private:
  friend class Runtime;
  explicit Job(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JobState<T>> state_;
};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;                     // 0: one per hardware thread, at least 2
    std::size_t max_blocking_threads = 512;      // beyond this, blocking jobs queue
    std::chrono::milliseconds blocking_keep_alive{10'000};  // idle blocking threads retire
  };

  Runtime();
  explicit Runtime(Options options);
  // Waits until every spawned task, job and continuation has ended, then stops
  // the threads. A test runtime must therefore not be left with a job that
  // never ends.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <class F, class T = std::invoke_result_t<F&>>
  Job<T> spawn(F fn) {
    return submit<T>(std::move(fn), false);
  }

  template <class F, class T = std::invoke_result_t<F&>>
  Job<T> spawn_blocking(F fn) {
    return submit<T>(std::move(fn), true);
  }

  // step() runs on the blocking pool, once per turn, until it answers a value
  // (an engaged std::optional<T>); the job's outcome is that value. A step that
  // throws ends the job as a failed one.
  template <class F, class T = typename std::invoke_result_t<F&>::value_type>
  Job<T> spawn_blocking_steps(F step) {
    auto state = std::make_shared<detail::JobState<T>>();
    state->post = [this](std::function<void()> work) { enqueue_worker(std::move(work)); };
    auto stepper = std::make_shared<Stepper<T, F>>(Stepper<T, F>{std::move(state), std::move(step)});
    enqueue_blocking([this, stepper] { run_step(stepper); }, false);
    return Job<T>(stepper->state);
  }

  std::size_t worker_count() const { return workers_.size(); }
  std::size_t blocking_thread_count() const;

 private:
  template <class T, class F>
  struct Stepper {
    std::shared_ptr<detail::JobState<T>> state;
    F step;
  };

  template <class T, class F>
  void run_step(const std::shared_ptr<Stepper<T, F>>& stepper) {
    std::optional<T> value;
    auto once = [&] { value = stepper->step(); };
    Result<void> ran = detail::run_caught<void>(once);
    if (!ran.ok()) return detail::complete(stepper->state, Result<T>(err(ran.error())));
    if (value) return detail::complete(stepper->state, Result<T>(std::move(*value)));
    enqueue_blocking([this, stepper] { run_step(stepper); }, true);
  }

  template <class T, class F>
  Job<T> submit(F fn, bool blocking) {
    auto state = std::make_shared<detail::JobState<T>>();
    state->post = [this](std::function<void()> work) { enqueue_worker(std::move(work)); };
    auto work = [state, fn = std::move(fn)]() mutable {
      detail::complete(state, detail::run_caught<T>(fn));
    };
    if (blocking) {
      enqueue_blocking(std::move(work), false);
    } else {
      enqueue_worker(std::move(work));
    }
    return Job<T>(std::move(state));
  }

  void enqueue_worker(std::function<void()> work);
  // resumed: the next step of a job that has already had a turn.
  void enqueue_blocking(std::function<void()> work, bool resumed);
  void worker_loop();
  void blocking_loop();
  void finish_one();

  Options options_;
  std::vector<std::thread> workers_;

  mutable std::mutex mutex_;
  std::condition_variable worker_cv_;
  std::condition_variable blocking_cv_;
  std::condition_variable idle_cv_;  // outstanding_ reached 0, or a blocking thread left
  std::deque<std::function<void()>> worker_queue_;
  std::deque<std::function<void()>> blocking_queue_;  // jobs that have not run yet, served first
  std::deque<std::function<void()>> resumed_queue_;   // later steps of stepped jobs
  std::size_t blocking_threads_ = 0;
  std::size_t blocking_idle_ = 0;
  std::size_t outstanding_ = 0;  // queued or running work items of either pool
  bool stopping_ = false;
};

// The process-wide runtime, created on first use and never torn down (the
// process ends with _exit).
Runtime& global();

template <class F>
auto spawn(F fn) {
  return global().spawn(std::move(fn));
}

template <class F>
auto spawn_blocking(F fn) {
  return global().spawn_blocking(std::move(fn));
}

}  // namespace korvantis::runtime
