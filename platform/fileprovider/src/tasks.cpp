#include "fileprovider/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace fileprovider::tasks {
namespace {

// Workers are detached and the pool is never destroyed: a process may end while
// a job still waits on the network, and no static destructor may race with it.
class Pool {
 public:
  explicit Pool(unsigned size) : size_(size) {
    for (unsigned i = 0; i < size; ++i) std::thread([this] { run(); }).detach();
  }

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  unsigned size() const { return size_; }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  unsigned size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

Pool& pool() {
  static Pool* instance = new Pool(std::max(8u, std::thread::hardware_concurrency()));
  return *instance;
}

}  // namespace

void spawn(std::function<void()> job) { pool().push(std::move(job)); }

unsigned pool_size() { return pool().size(); }

}  // namespace fileprovider::tasks
