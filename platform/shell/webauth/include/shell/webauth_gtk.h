// The WebKitGTK sign-in windows. Needs GTK to be initialised (the GTK backend
// does it before the first window exists).
#pragma once

#include <memory>
#include <string>

#include "shell/webauth.h"

namespace shell::webauth {

struct GtkSignInOptions {
  // The sign-in windows' own persistent storage (created 0700 on first use).
  std::string data_dir;
  std::string cache_dir;
};

std::unique_ptr<SignInWindows> make_gtk_sign_in_windows(GtkSignInOptions options);

// Default folders for an application identifier, beside (never inside) the
// application's own web-view storage.
std::string sign_in_data_dir(const std::string& identifier);
std::string sign_in_cache_dir(const std::string& identifier);

}  // namespace shell::webauth
