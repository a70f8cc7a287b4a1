// The window rules on the fake backend: close hides "main" until an exit is
// prepared, "tray" hides on focus loss, second launches and reopen requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "rules_harness.h"
#include "setup.h"
#include "window_rules.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using rules_test::window_ops;
using rules_test::with_app;

TEST(WindowRules, CloseOfMainHidesUntilAnExitIsPrepared) {
  struct Case {
    bool exit_requested;
    std::vector<std::string> ops;
  } cases[] = {
      {false, {"main.hide"}},
      {true, {"main.close"}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, before the flag below is set: the flag is a global, and its value
    // would otherwise carry over into the next case or test.
    rules_test::StateReset reset;
    korvantis::EXIT_REQUESTED = c.exit_requested;
    size_t mark = 0;
    bool main_left = false;
    auto log = with_app([](shell::FakeBackend&) {},
                        [&](shell::Core& core, shell::FakeBackend& fake) {
                          (void)core.listen_window("main", [&core](shell::WindowEvent& e) {
                            korvantis::on_main_window_event(core, e);
                          });
                          // Taken after the set-up, so operations logged while the app was being
                          // built are left out of the comparison.
                          mark = fake.log().size();
                          core.on_close_requested("main");
                          // Copied into a local because core is available only inside the
                          // callback, while the expectations run after with_app has returned.
                          main_left = core.get_window("main") != nullptr;
                        });
    EXPECT_THAT(window_ops(log, mark), ElementsAreArray(c.ops)) << c.exit_requested;
    EXPECT_EQ(main_left, !c.exit_requested);
  }
}

TEST(WindowRules, TrayHidesOnFocusLossButItsCloseIsNotPrevented) {
  rules_test::StateReset reset;
  size_t mark = 0;
  bool tray_left = true;
  auto log = with_app([](shell::FakeBackend&) {},
                      [&](shell::Core& core, shell::FakeBackend& fake) {
                        (void)core.listen_window("tray", [&core](shell::WindowEvent& e) {
                          korvantis::on_tray_window_event(core, e);
                        });
                        (void)core.get_window("tray")->show();
                        // Placed after the show above, so "tray.show" stays out of the expected
                        // list while the tray is visible when it loses focus.
                        mark = fake.log().size();
                        core.on_focus_lost("tray");
                        core.on_close_requested("tray");
                        tray_left = core.get_window("tray") != nullptr;
                      });
  // Both operations are required in this order: the focus loss only hides the tray, and the later
  // close really removes it.
  EXPECT_THAT(window_ops(log, mark), ElementsAre("tray.hide", "tray.close"));
  EXPECT_FALSE(tray_left);
}

// A hidden relaunch is recognised by "--hidden", "--minimized" or "-m" at any place after the
// program name. The match is on the whole argument and is case-sensitive, so "--minimized=1" and
// "--HIDDEN" still bring the window forward.
TEST(WindowRules, SecondInstanceBringsMainForwardUnlessTheRelaunchIsHidden) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> ops;
  } cases[] = {
      {{"/usr/bin/Korvantis"}, {"main.unminimize", "main.show", "main.focus"}},
      {{"/usr/bin/Korvantis", "korvantis://item/42"}, {"main.unminimize", "main.show", "main.focus"}},
      {{"/usr/bin/Korvantis", "--hidden"}, {}},
      {{"/usr/bin/Korvantis", "-m"}, {}},
      {{"/usr/bin/Korvantis", "x", "--minimized"}, {}},
      {{"/usr/bin/Korvantis", "--minimized=1"}, {"main.unminimize", "main.show", "main.focus"}},
      {{"/usr/bin/Korvantis", "--HIDDEN"}, {"main.unminimize", "main.show", "main.focus"}},
  };
  for (const Case& c : cases) {
    rules_test::StateReset reset;
    size_t mark = 0;
    std::vector<std::string> before_drain;
    auto log = with_app([](shell::FakeBackend&) {},
                        [&](shell::Core& core, shell::FakeBackend& fake) {
                          mark = fake.log().size();
                          // The facility calls from its listener thread.
                          std::thread t([&] { korvantis::on_second_instance(core, c.argv, "/tmp"); });
                          t.join();
                          // Read while the main thread is still inside this callback: the other
                          // thread has ended, but the work it posted has not been run yet. The
                          // full log, read after with_app returns, then shows the steps applied.
                          before_drain = window_ops(fake.log(), mark);
                        });
    EXPECT_THAT(before_drain, IsEmpty()) << "posted, not applied off the main thread";
    EXPECT_THAT(window_ops(log, mark), ElementsAreArray(c.ops)) << c.argv.back();
  }
}

TEST(WindowRules, ReopenHonoursTheGracePeriodOfAHiddenStart) {
  using namespace std::chrono_literals;
  // After a hidden start, reopen requests are ignored for less than 2000 ms: 1500 ms shows
  // nothing, exactly 2000 ms shows the window. A negative age falls within the period as well. The
  // period does not apply after a visible start or when no start instant was set, and a visible
  // window rules out any action.
  struct Case {
    bool started_hidden;
    std::optional<std::chrono::milliseconds> since_start;  // nothing: start instant never set
    bool visible_windows;
    bool shows;
  } cases[] = {
      {true, 1500ms, false, false},
      {true, 2500ms, false, true},
      {true, 2000ms, false, true},
      {true, -100ms, false, false},  // a clock earlier than the start
      {false, 500ms, false, true},
      {true, std::nullopt, false, true},
      {false, 5000ms, true, false},  // a window is visible: nothing to do
  };
  for (const Case& c : cases) {
    rules_test::StateReset reset;
    // A fixed instant keeps the result independent of the machine's clock, and at 100 hours it
    // leaves room for the case that lies 100 ms before the start.
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(100));
    korvantis::STARTED_HIDDEN = c.started_hidden;
    if (c.since_start) {
      korvantis::set_app_start_instant(start);
      // The clock holds references to start and c, so it must not be called once this iteration
      // has ended.
      korvantis::set_clock_for_testing([&] { return start + *c.since_start; });
    }
    size_t mark = 0;
    auto log = with_app([](shell::FakeBackend&) {},
                        [&](shell::Core& core, shell::FakeBackend& fake) {
                          mark = fake.log().size();
                          shell::RunEvent reopen{shell::RunEventKind::Reopen, {}, 0, false, c.visible_windows};
                          korvantis::on_run_event(core, reopen);
                        });
    const std::vector<std::string> expected =
        c.shows ? std::vector<std::string>{"main.unminimize", "main.show", "main.focus"} : std::vector<std::string>{};
    // Prints -1 for a start instant that was never set; that differs from the -100 of the case
    // with the early clock.
    EXPECT_THAT(window_ops(log, mark), ElementsAreArray(expected))
        << "hidden=" << c.started_hidden << " at=" << (c.since_start ? c.since_start->count() : -1);
  }
}

TEST(WindowRules, OtherRunEventsAndAMissingMainChangeNothing) {
  rules_test::StateReset reset;
  shell::ShellConfig only_tray = rules_test::two_windows();
  // Removes the first configured window, which is "main", so the handlers run in an app where
  // looking it up finds nothing.
  only_tray.windows.erase(only_tray.windows.begin());
  size_t mark = 0;
  auto log = with_app(
      [](shell::FakeBackend&) {},
      [&](shell::Core& core, shell::FakeBackend& fake) {
        mark = fake.log().size();
        // Reopen with no visible window would normally bring "main" forward; here it must do
        // nothing because that window is missing. The other three kinds are to be ignored in any
        // case.
        for (auto kind : {shell::RunEventKind::Ready, shell::RunEventKind::ExitRequested, shell::RunEventKind::Exit,
                          shell::RunEventKind::Reopen}) {
          shell::RunEvent e{kind, {}, 0, false, false};
          korvantis::on_run_event(core, e);
          // The handler must leave prevent unset, above all for ExitRequested, where setting it
          // would hold up the exit.
          EXPECT_FALSE(e.prevent);
        }
        korvantis::on_second_instance(core, {"/usr/bin/Korvantis"}, "/");
      },
      only_tray);
  EXPECT_THAT(window_ops(log, mark), IsEmpty());
}

TEST(WindowRules, AFailedStepNeverStopsTheNextOne) {
  rules_test::StateReset reset;
  size_t mark = 0;
  // The failures are installed in the first callback, before the body runs. A failed operation is
  // still logged, with " failed" added, so the log proves that each step was tried.
  auto log = with_app([](shell::FakeBackend& fake) { fake.fail_op("main.unminimize", "no"); fake.fail_op("main.show", "no"); },
                      [&](shell::Core& core, shell::FakeBackend& fake) {
                        mark = fake.log().size();
                        korvantis::on_second_instance(core, {"/usr/bin/Korvantis"}, "/");
                      });
  // Showing and focusing do not depend on the step before them: focus is still requested after
  // both earlier steps have failed.
  EXPECT_THAT(window_ops(log, mark), ElementsAre("main.unminimize failed", "main.show failed", "main.focus"));
}

}  // namespace
