// 4. The file system for the web UI: whole files, directories, handles and
// watches, every path checked against the configured scope first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <shell/builder.h>

#include "shell/facilities/services.h"

namespace shell::facilities {

// One entry of the scope: a base folder (empty: none) and a glob below it,
// where "*" stays within one path segment and "**" spans any number of them.
struct ScopePattern {
  std::string base;
  std::string pattern;
};

class FsScope {
 public:
  explicit FsScope(std::vector<ScopePattern> allowed) : allowed_(std::move(allowed)) {}
  // The absolute, normalised form of the path (symbolic links of its existing
  // part resolved), or nullopt with `error` set when the scope refuses it.
  std::optional<std::string> check(const std::string& path, std::string& error) const;

 private:
  std::vector<ScopePattern> allowed_;
};

// Glob match of a whole path ("/a/**/b", "*.txt", ...).
bool glob_match(const std::string& pattern, const std::string& path);

// The handler; file events go out as the "fs-watch" event through `emit`.
// "trash" moves an item to the user's trash through `trash` (none: refused).
FacilityHandler fs_handler(std::shared_ptr<const FsScope> scope, std::shared_ptr<TrashService> trash = nullptr);
// "resources": closes a handle (open file, line reader, watch) by its id.
FacilityHandler resources_handler();

// Runs `job` with the descriptor of the page's open file named by args["rid"],
// in turn with that file's other operations: after those the page asked for
// before, off the main thread, and before a later close. False (and `job`
// never runs) when the id names no open file.
bool run_on_open_file(const nlohmann::json& args, std::function<void(int fd)> job);

}  // namespace shell::facilities
