// What the application sees of the running shell. The shell's backends (GTK,
// fake) implement it; product code never reaches past it into a toolkit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::json;

// A window created from the configuration or later. All methods must be called
// on the main thread; other threads go through AppHandle::run_on_main.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;
  virtual bool is_visible() const = 0;
  virtual void set_position(int x, int y) = 0;  // logical pixels
  virtual void open_devtools() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Window lookup by label (main thread only); nullptr when none exists.
  virtual Window* get_window(const std::string& label) = 0;

  // Sends an event with a JSON payload to every web view and every native
  // listener. Callable from any thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // The event-loop proxy: on the main thread runs fn at once; on any other
  // thread posts it to the loop and returns whether it could be posted.
  virtual bool run_on_main(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  // Asks the event loop to end; the process then ends with this code.
  virtual void exit(int code) = 0;
};

}  // namespace shell
