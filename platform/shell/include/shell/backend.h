// What a toolkit backend provides to the shell core. Everything here runs on
// the main thread except post() and is_main_thread().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/builder.h"

namespace shell {

class Core;

// A native window with its web view.
class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual OpError show() = 0;
  virtual OpError hide() = 0;
  virtual OpError unminimize() = 0;
  virtual OpError set_focus() = 0;
  virtual OpError close() = 0;  // destroys the window
  virtual bool is_visible() const = 0;
  virtual OpError query_visible(bool& visible) const {
    visible = is_visible();
    return std::nullopt;
  }
  virtual OpError set_position(int x, int y) = 0;
  virtual OpError open_devtools() = 0;
  virtual void evaluate_script(const std::string& js) = 0;
  virtual std::optional<double> scale_factor() const { return 1.0; }
  virtual std::optional<MonitorFrame> current_monitor() const { return std::nullopt; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once before any window exists (context, scheme, data folder);
  // returns an error text when the application cannot be built.
  virtual std::optional<std::string> init(Core& core) = 0;
  // Creates a window of the configuration; nullptr with `error` set on failure.
  virtual std::unique_ptr<BackendWindow> create_window(const WindowSpec& spec, std::string& error) = 0;
  // Thread-safe: queues fn on the main loop; false when it cannot be queued.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Runs on_ready on the loop, then the loop until quit(); returns afterwards.
  virtual void run_loop(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // Ordered teardown before the process ends, so web storage reaches the disk.
  virtual void shutdown() = 0;
  // Web views the backend made beyond the configured windows (automation);
  // `wanted` says by a view's label whether it takes the script.
  virtual void evaluate_in_other_views(const std::string& js, const std::function<bool(const std::string&)>& wanted) {
    (void)js;
    (void)wanted;
  }
  // The application-wide menu (on Linux: the menu bar of "main").
  virtual OpError set_app_menu(const Menu& menu) {
    (void)menu;
    return std::string("menus are not available in this shell");
  }
  virtual std::unique_ptr<StatusItem> create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                         std::string& error) {
    (void)spec;
    (void)sink;
    error = "status-bar icons are not available in this shell";
    return nullptr;
  }
};

}  // namespace shell
