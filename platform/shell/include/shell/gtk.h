// The GTK 3 + WebKitGTK 4.1 backend.
#pragma once

#include <memory>
#include <string>

#include "shell/backend.h"

namespace shell {

struct GtkOptions {
  // Lets WebKitGTK's WebDriver drive the application (an explicit start flag).
  bool automation = false;
  // Where the web views keep their storage; empty: derived from the
  // configuration's identifier under $XDG_DATA_HOME / $XDG_CACHE_HOME.
  std::string data_dir;
  std::string cache_dir;
  // Page console messages on stdout (diagnostics of GUI tests).
  bool console_to_stdout = false;
};

std::unique_ptr<Backend> make_gtk_backend(GtkOptions options);

// The folders of the persistent web-view storage for an application identifier.
std::string webview_data_dir(const std::string& identifier);
std::string webview_cache_dir(const std::string& identifier);

}  // namespace shell
