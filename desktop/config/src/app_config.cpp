/*
 * Builds the application's start-up configuration as one value: product, bundle and window
 * settings fixed in code, plus the updater's endpoint and key from the deployment passed in.
 * build_app_config fills in both windows and then checks the endpoint, the version text and the
 * development URL, throwing std::invalid_argument on a bad one, so a caller gets a complete
 * configuration or none. AppConfig::window afterwards looks a window up by label in that result.
 */
#include "korvantis/config/app_config.h"

#include <stdexcept>

namespace korvantis::config {

std::vector<std::uint8_t> default_window_icon();  // window_icon.cpp

namespace {

WindowConfig main_window() {
  WindowConfig w;
  // grant.cpp compares a caller's window with "main" and "tray" exactly, so renaming a label here
  // alone would get that window's facility calls refused.
  w.label = "main";
  w.title = "Korvantis";
  w.url = "index.html";
  w.width = 1080;
  w.height = 720;
  w.min_width = 600;
  w.min_height = 420;
  w.center = true;
  w.resizable = true;
  w.decorations = true;
  w.transparent = true;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = false;
  w.window_effects = WindowEffects{{"underWindowBackground", "micaDark"},
                                   "followsWindowActiveState", std::nullopt, std::nullopt};
  return w;
}

WindowConfig tray_window() {
  WindowConfig w;
  w.label = "tray";
  w.title = "Korvantis Sync";
  w.url = "index.html?window=tray";
  w.width = 380;
  w.height = 540;
  w.center = false;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.title_bar_style = TitleBarStyle::Visible;
  w.hidden_title = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.drag_drop_enabled = true;
  return w;
}

// Accepts three dot-separated runs of digits: "1.20.3" passes, while "1.2", "1..3" and
// "1.2.3-beta" fail.
bool is_version_text(std::string_view v) {
  // major.minor.patch, digits only.
  int dots = 0;
  bool digit_seen = false;
  for (char c : v) {
    if (c == '.') {
      if (!digit_seen) return false;
      ++dots;
      // The next component must bring a digit of its own, so "1.2." ends with this false and is
      // refused.
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_seen;
}

}  // namespace

// The pointer leads into the windows vector: it is valid only while this AppConfig lives and its
// list is unchanged. Null for an unknown label.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppConfig build_app_config(const Deployment& deployment) {
  AppConfig c;
  c.identity = Identity{std::string(kProductName), std::string(kAppVersion),
                        std::string(kIdentifier), "Korvantis Desktop", "korvantis"};
  c.bundle.frontend_dist = "../dist";
  c.bundle.dev_url = "http://localhost:1420";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  c.bundle.external_bin = {"binaries/vesper-daemon"};
  c.bundle.minimum_system_version = "10.13";
  c.windows = {main_window(), tray_window()};
  c.content_security_policy = std::string(kContentSecurityPolicy);

  // An empty endpoint is accepted and adds nothing to the updater's list; only a non-empty one has
  // to be an http(s) URL.
  if (!deployment.updater.endpoint.empty()) {
    auto endpoint = parse_origin(deployment.updater.endpoint);
    if (!endpoint || (endpoint->scheme != "https" && endpoint->scheme != "http"))
      throw std::invalid_argument("the updater endpoint is not an http(s) URL: \"" +
                                  deployment.updater.endpoint + "\"");
    c.updater.endpoints = {deployment.updater.endpoint};
  }
  c.updater.pubkey = deployment.updater.pubkey;
  c.updater.windows_install_mode = "passive";

  if (!is_version_text(c.identity.version))
    throw std::invalid_argument("invalid version text: " + c.identity.version);
  if (auto dev = parse_origin(c.bundle.dev_url); !dev || !dev->port)
    throw std::invalid_argument("invalid development URL: " + c.bundle.dev_url);

  c.default_window_icon_rgba = default_window_icon();
  return c;
}

}  // namespace korvantis::config
