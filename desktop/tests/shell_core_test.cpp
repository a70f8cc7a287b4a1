// The shell's start-up, main-thread rule and command bridge, on the fake backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <shell/core.h>
#include <shell/fake.h>
#include <shell/scripts.h>

namespace {

using shell::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests build a shell::Core through Harness, let run() drive the fake's loop, and compare
// what the fake backend recorded with the calls expected. Callbacks given to the AppBuilder run
// inside run(), so they write into locals of the test that are read after it returns. Work that
// needs a live loop is placed in an on_idle callback, which has to end in exit() for run() to come
// back. A fatal stop surfaces as a FatalStop exception, so its message can be compared like any
// other result.
struct FatalStop {
  std::string message;
};

// The order of the list matters: the start-up test expects "create main" before "create tray" in
// the log.
shell::ShellConfig two_windows() {
  shell::ShellConfig config;
  config.identifier = "test.korvantis";
  shell::WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  shell::WindowSpec tray;
  tray.label = "tray";
  tray.url = "index.html?window=tray";
  config.windows = {main, tray};
  return config;
}

// The core owns the backend, and `fake` only borrows it, so the pointer is good for as long as
// `core` is alive.
struct Harness {
  shell::FakeBackend* fake = nullptr;
  std::unique_ptr<shell::Core> core;

  // The builder is taken by value because the fatal handler is added to it here, after the test
  // has put in its own callbacks.
  explicit Harness(shell::AppBuilder builder, shell::ShellConfig config = two_windows(),
                   shell::RunEventCallback on_run_event = {}) {
    // Throwing unwinds out of run() into the test, which can then catch the message.
    builder.on_fatal([](const std::string& message) { throw FatalStop{message}; });
    auto backend = std::make_unique<shell::FakeBackend>();
    // The raw pointer has to be taken before the next statement moves the unique_ptr away and
    // leaves it null.
    fake = backend.get();
    core = std::make_unique<shell::Core>(std::move(builder), std::move(config), std::move(backend),
                                         std::move(on_run_event));
  }
};

TEST(ShellStartup, CreatesConfiguredWindowsInOrderThenRunsSetupOnce) {
  int setups = 0;
  shell::FakeBackend* fake = nullptr;
  shell::AppBuilder builder;
  builder.setup([&](shell::AppHandle& app) -> std::optional<std::string> {
    ++setups;
    // `fake` is still null when this lambda is built. It is set once the Harness exists and before
    // run(), which is when the hook executes.
    fake->record("setup");
    EXPECT_NE(app.get_window("main"), nullptr);
    EXPECT_NE(app.get_window("tray"), nullptr);
    return std::nullopt;
  });
  std::vector<std::string> events;
  Harness h(std::move(builder), two_windows(), [&](shell::AppHandle&, shell::RunEvent& e) {
    static const std::map<shell::RunEventKind, std::string> names = {
        {shell::RunEventKind::Ready, "ready"}, {shell::RunEventKind::ExitRequested, "exit-requested"},
        {shell::RunEventKind::Exit, "exit"}};
    // A kind missing from the map becomes "other", so the exact list checked at the end also fails
    // if some further event is delivered.
    events.push_back(names.count(e.kind) ? names.at(e.kind) : "other");
  });
  fake = h.fake;
  h.fake->on_idle([&] { h.core->exit(3); });

  EXPECT_EQ(h.core->run(), 3);
  EXPECT_EQ(setups, 1);
  // The "setup" entry is written by the hook itself, which is how its place after both window
  // creations becomes visible in the backend's log.
  EXPECT_THAT(h.fake->log(), ElementsAre("init", "ready", "create main", "create tray", "setup", "quit", "shutdown"));
  EXPECT_THAT(events, ElementsAre("ready", "exit-requested", "exit"));
}

TEST(ShellStartup, FatalStopsNameTheFailure) {
  struct Case {
    const char* name;
    bool window_fails;
    // Empty means that the hook succeeds; it is returned unchanged as the hook's own result.
    std::optional<std::string> setup_error;
    std::string expected;
  };
  const Case cases[] = {
      {"window", true, std::nullopt, "Failed to setup app: no display for tray"},
      {"setup hook", false, "tray icon could not be decoded",
       "Failed to setup app: error encountered during setup hook: tray icon could not be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool setup_ran = false;
    shell::AppBuilder builder;
    builder.setup([&](shell::AppHandle&) {
      setup_ran = true;
      return c.setup_error;
    });
    Harness h(std::move(builder));
    // The failure is armed between construction and run(), since the windows are created only once
    // the loop is ready.
    if (c.window_fails) h.fake->fail_window("tray", "no display for tray");
    try {
      h.core->run();
      // Reached only if run() returns normally; without it a missing fatal stop would go
      // unnoticed.
      ADD_FAILURE() << "no fatal stop";
    } catch (const FatalStop& stop) {
      EXPECT_EQ(stop.message, c.expected);
    }
    // Windows are created before the hook runs, so the "window" row expects false here and the
    // "setup hook" row expects true.
    EXPECT_EQ(setup_ran, !c.window_fails);
  }
}

TEST(ShellMainThread, WindowOperationsFromWorkersWaitForTheLoop) {
  shell::FakeBackend* fake = nullptr;
  bool posted = false;
  size_t pending_after_post = 0;
  std::vector<std::string> log_after_post;
  shell::AppBuilder builder;
  builder.setup([&](shell::AppHandle& app) -> std::optional<std::string> {
    shell::Window* main = app.get_window("main");
    std::thread worker([&] {
      EXPECT_FALSE(app.is_main_thread());
      main->show();
      main->set_position(10, 20);
      posted = app.run_on_main([&] { fake->record("job"); });
    });
    // Joining inside the hook makes the worker's writes visible here and keeps the main thread
    // from going back to its loop, so the three requests are certain to be still queued when they
    // are counted.
    worker.join();
    pending_after_post = fake->pending();
    // This copy is taken before the loop can run anything; it must hold no "main." entry, which
    // shows that the worker's calls did not touch the window directly.
    log_after_post = fake->log_matching("main.");
    return std::nullopt;
  });
  Harness h(std::move(builder));
  fake = h.fake;
  h.fake->on_idle([&] { h.core->exit(0); });
  h.core->run();

  EXPECT_TRUE(posted);
  EXPECT_EQ(pending_after_post, 3u);
  EXPECT_THAT(log_after_post, IsEmpty());
  std::vector<std::string> applied;
  for (const std::string& e : h.fake->log()) {
    // rfind with position 0 is a prefix test: "main.show" is kept and "create main" is not.
    // Keeping "job" in the same list checks that window operations and posted jobs share one
    // order.
    if (e == "job" || e.rfind("main.", 0) == 0) applied.push_back(e);
  }
  EXPECT_THAT(applied, ElementsAre("main.show", "main.position 10,20", "job"));
}

TEST(ShellMainThread, ExitFromAWorkerEndsTheLoopWithItsCode) {
  shell::AppBuilder builder;
  std::thread worker;
  builder.setup([&](shell::AppHandle& app) -> std::optional<std::string> {
    worker = std::thread([&app] { app.exit(7); });
    // The exit request is complete before the hook returns. There is no on_idle callback in this
    // test, so run() must honour a request made during setup, and from another thread, to end with
    // 7.
    worker.join();
    return std::nullopt;
  });
  Harness h(std::move(builder));
  EXPECT_EQ(h.core->run(), 7);
}

TEST(ShellEvents, ReachEveryWebViewAndNativeListenerWithTheJsonPayload) {
  shell::AppBuilder builder;
  Harness h(std::move(builder));
  std::vector<std::string> native;
  h.core->listen([&](const std::string& name, const Json& payload) { native.push_back(name + " " + payload.dump()); });
  h.fake->on_idle([&] {
    h.core->emit("auth-state-changed", true);
    // The payload holds a quote and a closing script tag: the expected text escapes the quote and
    // leaves the tag as it is.
    h.core->emit("menu-open-url", Json{{"url", "</script>\"x"}});
    h.core->exit(0);
  });
  h.core->run();

  const std::string expected = shell::emit_script("menu-open-url", Json{{"url", "</script>\"x"}});
  // The other expectations are built with emit_script itself, so its exact output is pinned once
  // as literal text.
  EXPECT_EQ(expected,
            "window.__KORVANTIS_EVENTS__&&window.__KORVANTIS_EVENTS__.emit(\"menu-open-url\",{\"url\":\"</script>\\\"x\"});");
  EXPECT_THAT(h.fake->log_matching("tray.eval"),
              ElementsAre("tray.eval " + shell::emit_script("auth-state-changed", true), "tray.eval " + expected));
  EXPECT_EQ(h.fake->log_matching("main.eval").size(), 2u);
  EXPECT_THAT(native, ElementsAre("auth-state-changed true", "menu-open-url {\"url\":\"</script>\\\"x\"}"));
}

// A page is sent only what it listens to, in order; a page that has not said
// yet (still loading) is sent everything, and a name added later is heard
// from then on.
TEST(ShellEvents, ReachOnlyThePagesThatListenToThemInOrder) {
  shell::AppBuilder builder;
  Harness h(std::move(builder));
  std::vector<std::string> native;
  h.core->listen([&](const std::string& name, const Json&) { native.push_back(name); });
  std::vector<std::string> answers;
  // Sends a page's list of event names over the bridge and keeps the reply as text. Acceptance is
  // a null value, dumped as "null"; a request left unanswered would give a quoted "none" and so
  // stand out from it.
  const auto tell = [&](const std::string& label, bool app_content, const Json& listening) {
    auto reply = std::make_shared<shell::RecordingResponder>();
    h.core->on_bridge_message(label, app_content, {{"listening", listening}}, reply);
    answers.push_back(reply->error() ? *reply->error() : reply->value().value_or("none").dump());
  };
  std::vector<bool> heard;
  h.fake->on_idle([&] {
    heard.push_back(h.core->heard("a"));  // no page loaded yet
    // heard() has just said false, yet the expected logs contain this event for both windows.
    // Before a page loads, a false answer does not mean that emit() skips the window.
    h.core->emit("a", 1);
    h.core->on_page_loading("main");
    h.core->on_page_loading("tray");
    heard.push_back(h.core->heard("a"));  // loading: may hear anything
    tell("main", true, Json::array({"a", "b"}));
    // An empty list is an answer too: from here the tray is sent nothing, unlike a page that has
    // not answered yet.
    tell("tray", true, Json::array());
    heard.push_back(h.core->heard("a"));
    // False, because main listens to "a" and "b" and the tray to nothing.
    heard.push_back(h.core->heard("c"));
    // Main is sent "a" and "b", the tray none of them, and the native listener all three as
    // emitted: a, c, b.
    for (const char* name : {"a", "c", "b"}) h.core->emit(name, name);
    tell("tray", true, Json::array({"c"}));
    // Now only the tray takes "c", and the "a" that follows goes only to main.
    h.core->emit("c", 2);
    h.core->emit("a", 2);
    // Refused: another page, a page not of the app, not a list. The sets stay.
    tell("instagram-login", true, Json::array({"a"}));
    tell("main", false, Json::array({"c"}));
    tell("main", true, "c");
    // Had one of the refused requests changed main's set, this event would show up in main's log;
    // it is expected in the tray's alone.
    h.core->emit("c", 3);
    // A new page in the tray hears everything until it says otherwise.
    h.core->on_page_loading("tray");
    // Main still has its list of "a" and "b", so "z" reaches the tray only.
    h.core->emit("z", 0);
    h.core->exit(0);
  });
  h.core->run();

  const auto js = [](const char* label, const char* name, const Json& payload) {
    return std::string(label) + ".eval " + shell::emit_script(name, payload);
  };
  EXPECT_THAT(h.fake->log_matching("main.eval"),
              ElementsAre(js("main", "a", 1), js("main", "a", "a"), js("main", "b", "b"), js("main", "a", 2)));
  EXPECT_THAT(h.fake->log_matching("tray.eval"),
              ElementsAre(js("tray", "a", 1), js("tray", "c", 2), js("tray", "c", 3), js("tray", "z", 0)));
  // Native listeners are not filtered by the pages' lists: there is one entry for each of the
  // eight emits.
  EXPECT_THAT(native, ElementsAre("a", "a", "c", "b", "c", "a", "c", "z"));
  EXPECT_THAT(heard, ElementsAre(false, true, true, false));
  EXPECT_THAT(answers, ElementsAre("null", "null", "null", "Listening to events not allowed by ACL",
                                   "Listening to events not allowed by ACL",
                                   "Invalid bridge message: listening takes a list of event names"));
}

// The bridge: who may call, and what an unanswered name gets.
TEST(ShellBridge, RoutesOrRefusesEachCallWithTheExactText) {
  std::vector<std::string> handled;
  shell::AppBuilder builder;
  // The name is recorded before the handler decides, so a command it declines still counts as
  // having reached it. Returning false leaves the call unclaimed, and the caller gets "Command ...
  // not found".
  builder.invoke_handler([&](shell::AppHandle&, shell::Invocation& call) {
    handled.push_back(call.command + "@" + call.webview_label);
    if (call.command != "compute_file_checksum") return false;
    call.responder->resolve(call.args);
    return true;
  });
  builder.facility(shell::Facility{"fs", Json::object(),
                                   [&](shell::AppHandle&, shell::FacilityCall& call) {
                                     handled.push_back("fs|" + call.op);
                                     call.responder->resolve("read");
                                     return true;
                                   },
                                   {}});
  shell::ShellConfig config = two_windows();
  // "fs" read_file is granted to every label, but "window" title to main alone. The same title
  // call is therefore refused by the ACL from the tray, while from main it passes and fails later
  // because no facility answers it.
  config.grant = [](std::string_view facility, std::string_view op, std::string_view label) {
    return (facility == "fs" && op == "read_file") || (facility == "window" && op == "title" && label == "main");
  };
  Harness h(std::move(builder), config);

  struct Case {
    const char* label;
    bool app_content;
    Json message;
    // When set, the call must resolve to this value and `error` is not looked at; when empty, the
    // call must be rejected with `error`.
    std::optional<Json> value;
    std::string error;
  };
  const Json args = {{"path", "/tmp/x"}};
  const std::vector<Case> cases = {
      {"main", true, {{"cmd", "compute_file_checksum"}, {"args", args}}, args, ""},
      {"tray", true, {{"cmd", "compute_file_checksum"}, {"args", args}}, args, ""},
      {"main", true, {{"cmd", "open_devtool"}}, std::nullopt, "Command open_devtool not found"},
      {"main", true, {{"cmd", "Set_auth_state"}, {"args", Json::array()}}, std::nullopt, "Command Set_auth_state not found"},
      {"tray", true, {{"plugin", "fs"}, {"op", "read_file"}}, Json("read"), ""},
      {"main", true, {{"plugin", "window"}, {"op", "show"}}, std::nullopt, "Command plugin:window|show not allowed by ACL"},
      {"tray", true, {{"plugin", "window"}, {"op", "title"}}, std::nullopt, "Command plugin:window|title not allowed by ACL"},
      {"main", true, {{"plugin", "window"}, {"op", "title"}}, std::nullopt,
       "Command plugin:window|title is not available in this build"},
      {"instagram-login", true, {{"cmd", "compute_file_checksum"}}, std::nullopt,
       "Command compute_file_checksum not allowed by ACL"},
      {"main", false, {{"cmd", "compute_file_checksum"}}, std::nullopt, "Command compute_file_checksum not allowed by ACL"},
      {"main", false, {{"plugin", "fs"}, {"op", "read_file"}}, std::nullopt, "Command plugin:fs|read_file not allowed by ACL"},
      {"main", true, Json::array({1, 2}), std::nullopt,
       "Invalid bridge message: expected {cmd, args} or {plugin, op, args}"},
  };
  h.fake->on_idle([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message.dump() + " from " + c.label);
      auto reply = std::make_shared<shell::RecordingResponder>();
      h.core->on_bridge_message(c.label, c.app_content, c.message, reply);
      // Checked straight after the call, so each row must be answered before on_bridge_message
      // returns, and exactly once.
      EXPECT_EQ(reply->answers(), 1);
      if (c.value) {
        EXPECT_EQ(reply->value(), c.value);
      } else {
        EXPECT_EQ(reply->error(), c.error);
      }
    }
    h.core->exit(0);
  });
  h.core->run();
  // Refused calls never reach the handler or the facility.
  EXPECT_THAT(handled, ElementsAre("compute_file_checksum@main", "compute_file_checksum@tray", "open_devtool@main",
                                   "Set_auth_state@main", "fs|read_file"));
}

TEST(ShellBridge, AnswersFromWorkersReachTheViewOnTheMainLoopOnce) {
  shell::AppBuilder builder;
  std::vector<std::thread> workers;
  builder.invoke_handler([&](shell::AppHandle&, shell::Invocation& call) {
    // The responder and the number are copied into the thread, so it does not use `call` after the
    // handler has returned.
    workers.emplace_back([responder = call.responder, n = call.args.value("n", 0)] {
      responder->resolve(n);
      // This second answer must be dropped: each recorder is expected to end with a single entry.
      responder->reject("second answer");
    });
    return true;
  });
  Harness h(std::move(builder));

  // Notes which thread delivered each answer. The lock keeps the list sound even if an answer were
  // to arrive on a worker.
  struct ThreadRecorder : shell::Responder {
    std::thread::id main;
    std::vector<std::string> seen;
    std::mutex mu;
    void resolve(Json v) override {
      std::lock_guard lock(mu);
      seen.push_back(std::string(std::this_thread::get_id() == main ? "main " : "worker ") + v.dump());
    }
    void reject(std::string e) override {
      std::lock_guard lock(mu);
      seen.push_back("reject " + e);
    }
  };
  auto first = std::make_shared<ThreadRecorder>();
  auto second = std::make_shared<ThreadRecorder>();
  bool handler_returned_first = false;
  h.fake->on_idle([&] {
    // The callback is meant to run twice. The first pass sends both calls and returns without
    // exiting, which lets the loop deliver the answers; the second finds workers present and ends
    // the run.
    if (workers.empty()) {
      // Set before the calls are sent, because resolve() compares its thread with this id.
      first->main = second->main = std::this_thread::get_id();
      h.core->on_bridge_message("main", true, {{"cmd", "x"}, {"args", {{"n", 1}}}}, first);
      h.core->on_bridge_message("main", true, {{"cmd", "x"}, {"args", {{"n", 2}}}}, second);
      handler_returned_first = true;
      // After the joins both workers have answered, so an empty list next proves that the answers
      // are queued and not delivered directly.
      for (auto& w : workers) w.join();
      EXPECT_TRUE(first->seen.empty());  // not yet: the loop has not run
      return;
    }
    h.core->exit(0);
  });
  h.core->run();
  EXPECT_TRUE(handler_returned_first);
  EXPECT_THAT(first->seen, ElementsAre("main 1"));
  EXPECT_THAT(second->seen, ElementsAre("main 2"));
}

TEST(ShellPageScripts, ConfigurationFirstThenEventsThenFacilities) {
  shell::AppBuilder builder;
  // The facility brings no handler, only a script, which must come after the shell's own two
  // scripts, while the configuration's script comes before them.
  builder.facility(shell::Facility{"dialog", Json::object(), {}, {"/*dialog*/"}});
  shell::ShellConfig config = two_windows();
  config.page_scripts = {"/*config*/"};
  EXPECT_THAT(shell::collect_page_scripts(builder, config),
              ElementsAre("/*config*/", shell::events_script(), shell::editing_focus_script(), "/*dialog*/"));
}

}  // namespace
