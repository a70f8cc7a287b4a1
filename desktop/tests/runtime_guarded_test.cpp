/*
 * Checks that a lock wrapper admits one holder at a time, and that a holder failing inside poisons
 * the value, so later lock() calls return an error instead of a half-made update.
 */
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvantis/runtime/guarded.h"
#include "korvantis/runtime/panic.h"
#include "korvantis/runtime/runtime.h"

namespace korvantis {
namespace {

TEST(Guarded, HolderThatFailsInsidePoisonsTheValueForEveryLaterUser) {
  Guarded<int> counter(1);
  set_panic_hook([](const PanicInfo&) {});
  {
    // The runtime's scope closes before the default hook returns, so the deliberate panic stays
    // quiet.
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 1});
    auto failed = rt.spawn_blocking([&] {
      auto guard = counter.lock();
      *guard.value() = 2;
      panic("half-way through an update");
    });
    EXPECT_FALSE(failed.wait().ok());
  }
  set_panic_hook(nullptr);

  auto again = counter.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(counter.is_poisoned());
}

// A guard taken while some other exception is already unwinding (in a
// destructor) and released normally has not failed inside.
TEST(Guarded, GuardReleasedNormallyDuringAnUnrelatedUnwindDoesNotPoison) {
  Guarded<std::string> value("a");
  struct TouchOnUnwind {
    Guarded<std::string>& v;
    ~TouchOnUnwind() {
      auto guard = v.lock();
      // The exception was in flight before the lock was taken. Asking only whether one is in
      // flight would poison here; "a" must become "ab" and stay usable.
      if (guard.ok()) *guard.value() += "b";
    }
  };
  try {
    TouchOnUnwind touch{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto guard = value.lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(*guard.value(), "ab");
}

TEST(Guarded, GuardsSerialiseHolders) {
  Guarded<long> total(0);
  auto add = [&] {
    // Unguarded increments could overwrite each other and end below 2 x 10000 = 20000.
    for (int i = 0; i < 10000; ++i) {
      auto guard = total.lock();
      ++*guard.value();
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(*total.lock().value(), 20000);
}

}  // namespace
}  // namespace korvantis
