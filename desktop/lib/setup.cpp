#include "setup.h"

#include <atomic>

namespace korvantis {
namespace {

std::atomic<bool> g_started_hidden{false};

}  // namespace

bool wants_start_hidden(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-m" || a == "--hidden" || a == "--minimized") return true;
  }
  return false;
}

bool started_hidden() { return g_started_hidden.load(); }

std::optional<std::string> setup_app(shell::AppHandle& app, const std::vector<std::string>& args) {
  if (wants_start_hidden(args)) {
    g_started_hidden = true;
    if (shell::Window* main = app.get_window("main")) main->hide();
    return std::nullopt;
  }
  if (shell::Window* main = app.get_window("main")) {
    main->show();
    main->set_focus();
  }
  return std::nullopt;
}

void on_menu_event(shell::AppHandle&, const std::string&) {}

}  // namespace korvantis
