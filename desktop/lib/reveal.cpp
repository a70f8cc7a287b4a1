/*
 * Resolves an existing path to a normalised absolute one and answers JSON null once a service
 * accepts it, otherwise an error text.
 */
#include "reveal.h"

#include <sys/stat.h>

#include <filesystem>

#include <shell/facilities/facilities.h>

namespace korvantis {

Result<nlohmann::json> show_in_folder(const std::string& path, const RevealServices& services) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link also ends here.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return err("Path does not exist: " + path);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return err(ec.message());
  absolute = absolute.lexically_normal();
  std::string target = absolute.string();
  // Normalising keeps a trailing slash: /a/b/../c/ becomes /a/c/, then /a/c here; the size test
  // spares the root.
  if (target.size() > 1 && target.back() == '/') target.pop_back();

  const bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!is_dir && services.file_manager && services.file_manager->show_item(shell::facilities::file_uri(target))) {
    return nlohmann::json(nullptr);
  }
  // Also reached when show_item answers false: /a/c.txt then opens /a.
  const std::string folder = is_dir ? target : absolute.parent_path().string();
  if (std::optional<std::string> error = services.launcher->launch(shell::facilities::file_uri(folder))) {
    return err(*error);
  }
  return nlohmann::json(nullptr);
}

}  // namespace korvantis
