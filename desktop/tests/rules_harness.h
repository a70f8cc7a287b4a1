// A running shell on the fake backend, for the rules of the desktop shell.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shell/core.h>
#include <shell/fake.h>

#include "app_state.h"
#include "menus.h"
#include "tray.h"

namespace rules_test {

inline shell::ShellConfig two_windows() {
  shell::ShellConfig config;
  config.identifier = "io.korvantis.test";
  config.product_name = "Korvantis";
  shell::WindowSpec main;
  main.label = "main";
  shell::WindowSpec tray;
  tray.label = "tray";
  tray.width = 380;
  tray.height = 540;
  config.windows = {main, tray};
  return config;
}

// Runs `body` on the main thread of a fake application whose windows exist,
// then ends the loop. `prepare` configures the backend before it starts.
template <class Prepare, class Body>
std::vector<std::string> with_app(Prepare prepare, Body body, shell::ShellConfig config = two_windows(),
                                  shell::AppBuilder builder = {}) {
  auto backend = std::make_unique<shell::FakeBackend>();
  shell::FakeBackend* fake = backend.get();
  auto log = backend->log_handle();
  prepare(*fake);
  shell::Core* core_ptr = nullptr;
  builder.setup([&](shell::AppHandle&) -> std::optional<std::string> { return std::nullopt; });
  builder.on_menu_event(&korvantis::on_menu_event);
  shell::Core core(std::move(builder), std::move(config), std::move(backend),
                   [](shell::AppHandle&, shell::RunEvent&) {});
  core_ptr = &core;
  bool done = false;
  fake->on_idle([&] {
    if (!done) {
      done = true;
      body(*core_ptr, *fake);
      fake->drain();
      // The icon must go while its backend still exists.
      korvantis::release_tray_icon();
    }
    core_ptr->exit(0);
  });
  core.run();
  return log->entries();
}

// Only the window operations (no script evaluations, no loop entries).
inline std::vector<std::string> window_ops(const std::vector<std::string>& log, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) {
    const std::string& e = log[i];
    if ((e.rfind("main.", 0) == 0 || e.rfind("tray.", 0) == 0) && e.find(".eval ") == std::string::npos) {
      out.push_back(e);
    }
  }
  return out;
}

// The events emitted to the "main" view, as "name payload".
inline std::vector<std::string> events_to_main(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  const std::string prefix = "main.eval window.__KORVANTIS_EVENTS__&&window.__KORVANTIS_EVENTS__.emit(";
  for (const std::string& e : log) {
    if (e.rfind(prefix, 0) != 0) continue;
    std::string rest = e.substr(prefix.size());
    if (auto end = rest.rfind(')'); end != std::string::npos) rest.resize(end);
    out.push_back(rest);
  }
  return out;
}

struct StateReset {
  StateReset() { korvantis::reset_app_state_for_testing(); }
  ~StateReset() {
    korvantis::release_tray_icon();
    korvantis::reset_app_state_for_testing();
  }
};

}  // namespace rules_test
