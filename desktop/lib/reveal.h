// show_in_folder: a folder is opened in the file manager; any other item is
// shown selected in its folder's window (or, without a file manager that can
// do that, its folder is opened).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <shell/facilities/services.h>

#include "korvantis/runtime/result.h"

namespace korvantis {

struct RevealServices {
  std::shared_ptr<shell::facilities::UriLauncher> launcher;
  std::shared_ptr<shell::facilities::FileManager> file_manager;
};

// The path is looked up as given (relative to the working directory); it is
// handed on as a file URI, never as a program argument.
Result<nlohmann::json> show_in_folder(const std::string& path, const RevealServices& services);

}  // namespace korvantis
