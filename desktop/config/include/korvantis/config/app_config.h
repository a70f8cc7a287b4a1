// The compiled-in application configuration: identity, the bundle, the two
// windows the shell creates when the event loop is ready, the content security
// policy, the updater's settings. Built once per process (on the configuration
// thread, before the event loop exists) and never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvantis/config/deployment.h"

namespace korvantis::config {

struct Identity {
  std::string product_name;         // also the executable's and the bundle's name
  std::string version;
  std::string identifier;
  std::string package_description;
  std::string package_name;
};

struct BundleSettings {
  std::string frontend_dist;             // built web UI, relative to the program's sources
  std::string dev_url;                   // development builds only; release builds serve embedded assets
  std::vector<std::string> icons;        // in order
  std::vector<std::string> external_bin;
  std::string minimum_system_version;
};

enum class TitleBarStyle { Visible, Overlay };
enum class Theme { Dark, Light };

struct WindowEffects {
  std::vector<std::string> effects;  // empty: none
  std::string state;
  std::optional<double> radius;
  std::optional<std::string> color;
};

// One window of the configuration. Every property is spelled out so the shell
// never has to guess a default; the macOS-only ones (title bar style, hidden
// title, effects) are kept for completeness and have no GTK counterpart.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string title;
  std::string url;  // a path of the embedded assets, with its query
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<int> x;
  std::optional<int> y;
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
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  Theme theme = Theme::Dark;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool accept_first_mouse = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool link_preview_enabled = true;
  bool use_https_scheme = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> parent;
  std::optional<std::string> background_color;
  std::optional<WindowEffects> window_effects;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;  // applies to the Windows installer only
};

struct AppConfig {
  Identity identity;
  BundleSettings bundle;
  std::vector<WindowConfig> windows;  // creation order: "main", then "tray"
  std::string content_security_policy;  // the base policy; see csp.h for the header
  UpdaterConfig updater;
  std::vector<std::uint8_t> default_window_icon_rgba;  // 32 x 32, RGBA
  int default_window_icon_width = 32;
  int default_window_icon_height = 32;

  const WindowConfig* window(std::string_view label) const;
};

// The base policy of both web views (222 characters).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' https: http://localhost:* ws://* wss://*; "
    "img-src 'self' blob: data: https: http:; media-src 'self' blob: https: http:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data: https:;";

inline constexpr std::string_view kProductName = "Korvantis";
inline constexpr std::string_view kAppVersion = "1.4.1";
inline constexpr std::string_view kIdentifier = "com.belcomare.korvantis.desktop";

// Builds the record for a deployment (the updater endpoint and key come from
// it). Throws std::invalid_argument when the record cannot be built.
AppConfig build_app_config(const Deployment& deployment);

}  // namespace korvantis::config
