#include "korvantis/runtime/runtime.h"

#include <algorithm>

namespace korvantis::runtime {
namespace {

// Tasks and jobs catch their own failures; what reaches here is a failed
// continuation, which has nobody to report to but the hook.
void run_continuation(std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    auto error = std::current_exception();
    try {
      std::rethrow_exception(error);
    } catch (const Panic&) {
    } catch (...) {
      run_panic_hook(PanicInfo{panic_message(error), std::source_location::current()});
    }
  }
}

}  // namespace

std::string describe_failure(std::exception_ptr error) {
  std::optional<std::string> message = panic_message(error);
  if (message) return "task panicked: " + *message;
  return "task panicked with a payload that is not text";
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options) {
  std::size_t count = options_.workers;
  if (count == 0) count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  options_.max_blocking_threads = std::max<std::size_t>(1, options_.max_blocking_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_cv_.wait(lock, [&] { return outstanding_ == 0; });
  stopping_ = true;
  worker_cv_.notify_all();
  blocking_cv_.notify_all();
  idle_cv_.wait(lock, [&] { return blocking_threads_ == 0; });
  lock.unlock();
  for (auto& worker : workers_) worker.join();
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocking_threads_;
}

void Runtime::enqueue_worker(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++outstanding_;
  worker_queue_.push_back(std::move(work));
  worker_cv_.notify_one();
}

void Runtime::enqueue_blocking(std::function<void()> work, bool resumed) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++outstanding_;
  if (resumed) {
    // Queued by the thread that ran the step before, which is about to look
    // for work again: no new thread for it.
    resumed_queue_.push_back(std::move(work));
    blocking_cv_.notify_one();
    return;
  }
  blocking_queue_.push_back(std::move(work));
  // Every queued job needs a thread of its own: when the idle threads cannot
  // take them all, grow the pool instead of making the job wait behind others.
  if (blocking_queue_.size() + resumed_queue_.size() > blocking_idle_ &&
      blocking_threads_ < options_.max_blocking_threads) {
    ++blocking_threads_;
    std::thread([this] { blocking_loop(); }).detach();
  } else {
    blocking_cv_.notify_one();
  }
}

void Runtime::finish_one() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--outstanding_ == 0) idle_cv_.notify_all();
}

void Runtime::worker_loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      worker_cv_.wait(lock, [&] { return stopping_ || !worker_queue_.empty(); });
      if (worker_queue_.empty()) return;  // stopping and drained
      work = std::move(worker_queue_.front());
      worker_queue_.pop_front();
    }
    run_continuation(work);
    work = nullptr;  // release captures before the item counts as finished
    finish_one();
  }
}

void Runtime::blocking_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto nothing_queued = [&] { return blocking_queue_.empty() && resumed_queue_.empty(); };
  for (;;) {
    while (nothing_queued() && !stopping_) {
      ++blocking_idle_;
      bool woke = blocking_cv_.wait_for(lock, options_.blocking_keep_alive, [&] {
        return stopping_ || !nothing_queued();
      });
      --blocking_idle_;
      if (!woke) break;  // idle for the whole keep-alive: retire
    }
    if (nothing_queued()) {
      // The last touch of this object: the destructor may run as soon as the
      // lock is released.
      --blocking_threads_;
      idle_cv_.notify_all();
      return;
    }
    // A job that has not run yet goes before the next step of one that has.
    auto& queue = blocking_queue_.empty() ? resumed_queue_ : blocking_queue_;
    std::function<void()> work = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    finish_one();
    lock.lock();
  }
}

Runtime& global() {
  // Deliberately leaked: threads may still run while the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace korvantis::runtime
