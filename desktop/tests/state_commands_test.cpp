// The window and sign-in state commands through the command handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvantis/commands/invoke_handler.h"
#include "rules_harness.h"
#include "state_commands.h"
#include "window_rules.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using rules_test::events_to_main;
using rules_test::window_ops;
using rules_test::with_app;

// Sends the window and sign-in commands over the bridge to an app on a fake backend, then checks
// the answer, the window operations logged and the events sent to the main view. Each test runs
// its body through with_app() with the windows main and tray, and reads the log it returns. A mark
// taken from the log's size keeps setup steps out of the comparison. The flags the commands change
// are global to the process, so a StateReset stands before each run.
struct Answer {
  std::optional<shell::Json> value;
  std::optional<std::string> error;
};

// The label names the view that sends the command. The responder must have been answered exactly
// once when on_bridge_message() returns, so a command that answers later fails here. A null answer
// is a value that is present and holds null, which is not the same as no value.
Answer call(shell::Core& core, const std::string& name, shell::Json args = shell::Json::object(),
            const std::string& label = "main") {
  auto responder = std::make_shared<shell::RecordingResponder>();
  core.on_bridge_message(label, true, shell::Json{{"cmd", name}, {"args", args}}, responder);
  EXPECT_EQ(responder->answers(), 1) << name;
  return {responder->value(), responder->error()};
}

// Called for each app a test starts, so the commands are registered many times in one process.
shell::AppBuilder with_handler() {
  korvantis::register_state_commands();
  shell::AppBuilder b;
  b.invoke_handler(&korvantis::invoke_handler);
  return b;
}

TEST(StateCommands, WindowCommandsRunTheirStepsInOrder) {
  struct Case {
    const char* command;
    // toggle_main_window hides or shows depending on this, so it appears once with each.
    bool main_visible;
    std::vector<std::string> ops;
  } cases[] = {
      {"show_main_window", false, {"main.unminimize", "main.show", "main.focus", "tray.hide"}},
      {"hide_tray_window", true, {"tray.hide"}},
      {"toggle_main_window", true, {"main.hide"}},
      {"toggle_main_window", false, {"main.unminimize", "main.show", "main.focus"}},
  };
  for (const Case& c : cases) {
    rules_test::StateReset reset;
    size_t mark = 0;
    Answer answer;
    auto log = with_app([](shell::FakeBackend&) {},
                        [&](shell::Core& core, shell::FakeBackend& fake) {
                          // Done before the mark, so that this show is not taken for a step of the
                          // command.
                          if (c.main_visible) (void)core.get_window("main")->show();
                          mark = fake.log().size();
                          answer = call(core, c.command);
                        },
                        rules_test::two_windows(), with_handler());
    EXPECT_EQ(answer.value, shell::Json(nullptr)) << c.command;
    // Compares the whole list: an extra operation fails as a missing or misplaced one does.
    EXPECT_THAT(window_ops(log, mark), ElementsAreArray(c.ops)) << c.command;
  }
}

// One operation at a time is made to fail, which separates the failures that become the command's
// error from those it passes over. The same tray.hide failure is the answer of hide_tray_window
// but is ignored by show_main_window and set_auth_state.
TEST(StateCommands, WhichWindowFailuresEndTheCommand) {
  struct Case {
    const char* command;
    const char* failing;
    std::optional<std::string> error;  // nothing: answered null
  } cases[] = {
      {"show_main_window", "main.unminimize", std::nullopt},
      {"show_main_window", "main.show", "boom"},
      {"show_main_window", "main.focus", "boom"},
      {"show_main_window", "tray.hide", std::nullopt},
      {"hide_tray_window", "tray.hide", "boom"},
      {"toggle_main_window", "main.visible", "boom"},
      {"toggle_main_window", "main.show", "boom"},
      {"set_auth_state", "tray.hide", std::nullopt},
  };
  for (const Case& c : cases) {
    rules_test::StateReset reset;
    Answer answer;
    with_app([&](shell::FakeBackend& fake) { fake.fail_op(c.failing, "boom"); },
             [&](shell::Core& core, shell::FakeBackend&) {
               // The window commands get this argument too and still answer. It is false because
               // signing out is what makes set_auth_state hide the tray.
               answer = call(core, c.command, shell::Json{{"authenticated", false}});
             },
             rules_test::two_windows(), with_handler());
    EXPECT_EQ(answer.error, c.error) << c.command << " " << c.failing;
  }
}

TEST(StateCommands, SetAuthStateStoresThenHidesTheSignedOutPopupThenTellsEveryView) {
  for (bool value : {false, true, true}) {
    rules_test::StateReset reset;
    // Starts from the opposite value, so the check after the call cannot pass on a flag that was
    // already right.
    korvantis::IS_AUTHENTICATED = !value;
    size_t mark = 0;
    auto log = with_app([](shell::FakeBackend&) {},
                        [&](shell::Core& core, shell::FakeBackend& fake) {
                          (void)core.get_window("tray")->show();
                          mark = fake.log().size();
                          EXPECT_EQ(call(core, "set_auth_state", {{"authenticated", value}}).value, shell::Json(nullptr));
                          EXPECT_EQ(korvantis::IS_AUTHENTICATED.load(), value);
                        },
                        rules_test::two_windows(), with_handler());
    // The tray is visible in each round, yet signing in leaves it alone.
    EXPECT_THAT(window_ops(log, mark), value ? std::vector<std::string>{} : std::vector<std::string>{"tray.hide"});
    EXPECT_THAT(events_to_main(log), ElementsAre(std::string("\"auth-state-changed\",") + (value ? "true" : "false")));
  }
  // A text where a boolean belongs is refused and leaves the flag alone.
  rules_test::StateReset reset;
  // Starts as true so that a "no" taken for false would show in the last check.
  korvantis::IS_AUTHENTICATED = true;
  Answer bad;
  with_app([](shell::FakeBackend&) {},
           [&](shell::Core& core, shell::FakeBackend&) { bad = call(core, "set_auth_state", {{"authenticated", "no"}}); },
           rules_test::two_windows(), with_handler());
  ASSERT_TRUE(bad.error);
  EXPECT_THAT(*bad.error, ::testing::StartsWith("invalid args `authenticated` for command `set_auth_state`"));
  EXPECT_TRUE(korvantis::IS_AUTHENTICATED.load());
}

TEST(StateCommands, PrepareForExitLetsMainCloseAndClosesTrayAfterTheAnswer) {
  rules_test::StateReset reset;
  int daemon_stops = 0;
  // Counts the stops in place of stopping a real daemon. The counter is a local captured by
  // reference, so the hook is cleared again further down.
  korvantis::set_daemon_stop_for_testing([&] { ++daemon_stops; });
  size_t mark = 0;
  std::vector<std::string> at_answer;
  bool main_closed = false;
  auto log = with_app([](shell::FakeBackend&) {},
                      [&](shell::Core& core, shell::FakeBackend& fake) {
                        (void)core.listen_window("main", [&core](shell::WindowEvent& e) {
                          // Sends main's window events through the app's own rule, so the close
                          // request below is decided by it.
                          korvantis::on_main_window_event(core, e);
                        });
                        mark = fake.log().size();
                        EXPECT_EQ(call(core, "prepare_for_exit").value, shell::Json(nullptr));
                        EXPECT_EQ(call(core, "prepare_for_exit").value, shell::Json(nullptr));  // harmless twice
                        // Taken before the queue is drained, to show that the answer went out
                        // while both windows were still open.
                        at_answer = window_ops(fake.log(), mark);
                        // Runs the work that was queued behind the answer; the tray closes here.
                        fake.drain();
                        core.on_close_requested("main");
                        main_closed = core.get_window("main") == nullptr;
                      },
                      rules_test::two_windows(), with_handler());
  korvantis::set_daemon_stop_for_testing(nullptr);
  EXPECT_TRUE(korvantis::EXIT_REQUESTED.load());
  EXPECT_THAT(at_answer, IsEmpty());
  // Two calls still close the tray once, whereas the daemon stop below runs for each of them.
  EXPECT_THAT(window_ops(log, mark), ElementsAre("tray.close", "main.close"));
  EXPECT_TRUE(main_closed);
  EXPECT_EQ(daemon_stops, 2);
}

TEST(StateCommands, DevtoolsAreNeverOpened) {
  rules_test::StateReset reset;
  std::vector<std::string> errors;
  auto log = with_app([](shell::FakeBackend&) {},
                      [&](shell::Core& core, shell::FakeBackend&) {
                        for (const char* label : {"main", "tray"}) errors.push_back(*call(core, "open_devtools", {}, label).error);
                      },
                      rules_test::two_windows(), with_handler());
  EXPECT_THAT(errors, ElementsAre("Developer tools are only available in dev builds",
                                  "Developer tools are only available in dev builds"));
  // Searches the whole log from the start of the app, with no mark, for an operation that names
  // the tools.
  for (const std::string& e : log) EXPECT_EQ(e.find("devtools"), std::string::npos) << e;
}

}  // namespace
