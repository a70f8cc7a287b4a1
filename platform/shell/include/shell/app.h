// What the application sees of the running shell. The shell's backends (GTK,
// fake) implement it; product code never reaches past it into a toolkit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/menu.h"
#include "shell/status_item.h"

namespace shell {

using Json = nlohmann::json;

// A monitor's full frame in physical pixels, and the part of it that the
// desktop's panels leave to windows (their work area), when the desktop says.
struct MonitorFrame {
  struct Area {
    double x = 0, y = 0, width = 0, height = 0;
  };
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<Area> work_area;
};

// A window created from the configuration or later. All methods must be called
// on the main thread; other threads go through AppHandle::run_on_main (an
// operation asked for elsewhere is posted, and its result is only whether it
// could be posted). Operations answer the windowing layer's error text.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual OpError show() = 0;
  virtual OpError hide() = 0;
  virtual OpError unminimize() = 0;
  virtual OpError set_focus() = 0;
  virtual OpError close() = 0;
  virtual bool is_visible() const = 0;
  // The visibility, or the error of a failed query.
  virtual OpError query_visible(bool& visible) const {
    visible = is_visible();
    return std::nullopt;
  }
  virtual OpError set_position(int x, int y) = 0;  // logical pixels
  virtual OpError open_devtools() = 0;
  // Nothing when the query fails.
  virtual std::optional<double> scale_factor() const { return 1.0; }
  // The monitor the window is on; nothing when the query fails or finds none.
  virtual std::optional<MonitorFrame> current_monitor() const { return std::nullopt; }
  // The labels of the web views the window holds.
  virtual std::vector<std::string> webview_labels() const { return {label()}; }
};

enum class WindowEventKind { CloseRequested, FocusLost };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  bool prevent_close = false;  // a listener keeps the window open
};

using WindowEventListener = std::function<void(WindowEvent& event)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Window lookup by label (main thread only); nullptr when none exists.
  virtual Window* get_window(const std::string& label) = 0;

  // Sends an event with a JSON payload to every native listener and to every
  // web view whose page listens to it (or has not said yet what it listens
  // to). Callable from any thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // Whether a page may hear the event now: one listens to it, or one is
  // loading and has not said yet what it listens to. On the main thread.
  virtual bool heard(const std::string& event) const {
    (void)event;
    return true;
  }

  // The event-loop proxy: on the main thread runs fn at once; on any other
  // thread posts it to the loop and returns whether it could be posted.
  virtual bool run_on_main(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues fn on the loop even from the main thread (it runs after the
  // current event); whether it could be queued.
  virtual bool post_to_main(std::function<void()> fn) { return run_on_main(std::move(fn)); }

  // Asks the event loop to end; the process then ends with this code.
  virtual void exit(int code) = 0;

  // Adds a listener of one window's events (main thread).
  virtual OpError listen_window(const std::string& label, WindowEventListener listener) {
    (void)label;
    (void)listener;
    return std::string("window events are not available in this shell");
  }

  // Installs the application-wide menu, replacing an earlier one (main
  // thread). Its activations reach the menu-event listeners.
  virtual OpError set_app_menu(const Menu& menu) {
    (void)menu;
    return std::string("menus are not available in this shell");
  }

  // Creates a visible status-bar item (main thread). Its menu's activations
  // reach the menu-event listeners; its mouse events reach `sink`.
  virtual std::unique_ptr<StatusItem> create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                         std::string& error) {
    (void)spec;
    (void)sink;
    error = "status-bar icons are not available in this shell";
    return nullptr;
  }
};

}  // namespace shell
