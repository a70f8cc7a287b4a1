// A mutex-guarded value that remembers when a holder failed inside. If a guard
// is released while an exception unwinds through it (a panic of the task that
// held the lock), the value is marked poisoned and every later lock() answers
// the poisoned-lock error instead of handing out a possibly half-updated value.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "korvantis/runtime/result.h"

namespace korvantis {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_at_start_(other.unwinding_at_start_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_at_start_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), unwinding_at_start_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_start_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The guard, or kPoisonedLock when an earlier holder failed while holding it.
  Result<Guard> lock() {
    Guard guard(this);
    if (poisoned_) return err(kPoisonedLock);
    return Result<Guard>(std::move(guard));
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
  T value_{};
};

}  // namespace korvantis
