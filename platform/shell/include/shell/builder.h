// What the application hands to the shell before the event loop exists: the
// facilities, the hooks and the compiled-in configuration. A backend (GTK or
// fake) turns it into a running application.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/scheme.h"

namespace shell {

// One window of the configuration. Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // a path of the app scheme, e.g. "index.html?window=tray"
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool dark_theme = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool hidden_title = false;
  bool create = true;  // created when the loop is ready
  // A window created hidden loads its page only when it is first shown.
  bool load_when_shown = false;
};

// An operation call of a facility: {plugin, op, args} from the page.
struct FacilityCall {
  std::string facility;
  std::string op;
  Json args;
  std::string webview_label;
  std::shared_ptr<Responder> responder;
};

// Returns false when the facility has no such operation (answered "not found").
using FacilityHandler = std::function<bool(AppHandle& app, FacilityCall& call)>;

struct Facility {
  std::string name;   // the page's `plugin` value, e.g. "fs"
  Json settings;      // what `run` passed; kept for the facility's own use
  FacilityHandler handler;
  std::vector<std::string> page_scripts;  // document-start scripts it injects
};

// Reopen: the system asks the running application to show itself again.
enum class RunEventKind { Ready, WindowCloseRequested, WindowFocusLost, ExitRequested, Exit, Reopen };

struct RunEvent {
  RunEventKind kind;
  std::string label;       // the window, for window events
  int exit_code = 0;       // for ExitRequested / Exit
  bool prevent = false;    // a handler sets it to keep a window open or the loop running
  bool has_visible_windows = false;  // for Reopen
};

using SetupHook = std::function<std::optional<std::string>(AppHandle& app)>;  // error text
using RunEventCallback = std::function<void(AppHandle& app, RunEvent& event)>;
using MenuEventListener = std::function<void(AppHandle& app, const std::string& menu_id)>;
// Whether a facility operation may be called from a window (the permission grant).
using GrantCheck = std::function<bool(std::string_view facility, std::string_view op,
                                      std::string_view window_label)>;

// Everything the shell reads from the application configuration.
struct ShellConfig {
  std::string identifier;      // names the data folder of the web views
  std::string product_name;
  std::string version;
  std::string icon_name;            // the application icon in the icon theme; none when empty
  // Puts the icon into the user's icon theme, on a thread of its own while the
  // windows come up; answers whether it wrote anything, in which case the
  // toolkit looks the icon up again. None: the theme is left as it is.
  std::function<bool()> install_icon;
  std::vector<WindowSpec> windows;  // in creation order
  AssetSource assets;               // what the app scheme serves
  GrantCheck grant;                 // empty: nothing of the facilities is granted
  std::vector<std::string> page_scripts;  // document-start scripts (e.g. configuration)
  // The configuration's settings of each facility, by name.
  std::map<std::string, Json> facility_config;
};

// Fatal stops of the shell end the process through this hook; `run` points it
// at the panic hook. Must not return.
using FatalHandler = std::function<void(const std::string& message)>;

class AppBuilder {
 public:
  AppBuilder& facility(Facility f) {
    facilities_.push_back(std::move(f));
    return *this;
  }
  // A handler for one of the shell's own facilities (app, event, path, ...);
  // they are not among the registered facilities and inject no page scripts.
  AppBuilder& builtin_facility(Facility f) {
    builtins_.push_back(std::move(f));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler h) {
    invoke_handler_ = std::move(h);
    return *this;
  }
  AppBuilder& on_menu_event(MenuEventListener l) {
    menu_listeners_.push_back(std::move(l));
    return *this;
  }
  AppBuilder& setup(SetupHook h) {
    setup_ = std::move(h);
    return *this;
  }
  AppBuilder& on_fatal(FatalHandler h) {
    fatal_ = std::move(h);
    return *this;
  }

  const std::vector<Facility>& facilities() const { return facilities_; }
  const std::vector<Facility>& builtin_facilities() const { return builtins_; }
  const InvokeHandler& invoke_handler() const { return invoke_handler_; }
  const std::vector<MenuEventListener>& menu_listeners() const { return menu_listeners_; }
  const SetupHook& setup() const { return setup_; }
  const FatalHandler& fatal() const { return fatal_; }

 private:
  std::vector<Facility> facilities_;
  std::vector<Facility> builtins_;
  InvokeHandler invoke_handler_;
  std::vector<MenuEventListener> menu_listeners_;
  SetupHook setup_;
  FatalHandler fatal_;
};

}  // namespace shell
