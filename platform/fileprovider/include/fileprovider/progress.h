#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace fileprovider {

// Work reported to the system in units. Completed units are changed from any
// thread; a child task adds its unit in one atomic step so none is lost.
class Progress {
 public:
  explicit Progress(int64_t total_units) : total_(total_units) {}

  int64_t total_unit_count() const { return total_.load(); }
  int64_t completed_unit_count() const { return completed_.load(); }
  void set_completed_unit_count(int64_t units) { completed_.store(units); }
  void add_completed_units(int64_t units) { completed_.fetch_add(units); }

  // The host may cancel; providers are free to ignore it.
  void cancel() { cancelled_.store(true); }
  bool is_cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<int64_t> total_;
  std::atomic<int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};
};

using ProgressPtr = std::shared_ptr<Progress>;

inline ProgressPtr make_progress(int64_t total_units) {
  return std::make_shared<Progress>(total_units);
}

}  // namespace fileprovider
