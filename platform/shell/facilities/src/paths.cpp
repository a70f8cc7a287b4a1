/*
 * Answers the page's questions about paths: where standard folders are, and how to join, normalise
 * and take apart a path. path_handler picks the operation and settles the call's responder, while
 * the helpers above it derive folders from environment variables, the user-dirs file and fixed
 * fallbacks. Normalising works on the text alone and does not look at the disk, so symbolic links
 * are not followed. Folders are worked out anew for each lookup.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "arg.h"
#include "shell/facilities/facilities.h"

namespace shell::facilities {
namespace {

namespace fs = std::filesystem;

// Only an absolute value counts; an unset, empty or relative variable gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : fallback;
}

std::string home() { return env_or("HOME", "/"); }

// $XDG_CONFIG_HOME/user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads" lines.
std::string user_dir(const std::string& key, const std::string& fallback) {
  std::ifstream in(env_or("XDG_CONFIG_HOME", home() + "/.config") + "/user-dirs.dirs");
  std::string line;
  const std::string prefix = "XDG_" + key + "_DIR=\"";
  while (std::getline(in, line)) {
    // The size test makes sure the closing quote is not the opening one: a line that ends right
    // after the prefix also ends in a quote, but holds no value.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    // For XDG_DOWNLOAD_DIR="$HOME/Downloads" the prefix is 18 characters long and the value is
    // $HOME/Downloads. Dropping the 5 characters of $HOME and putting /home/me in front gives
    // /home/me/Downloads.
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.rfind("$HOME", 0) == 0) value = home() + value.substr(5);
    // A value that is still not absolute is passed over, and the search goes on to later lines
    // before the fallback is used.
    if (!value.empty() && value[0] == '/') return value;
  }
  return home() + "/" + fallback;
}

std::optional<std::string> base_directory(const std::string& name, const std::string& identifier) {
  const std::string data = env_or("XDG_DATA_HOME", home() + "/.local/share");
  const std::string config = env_or("XDG_CONFIG_HOME", home() + "/.config");
  const std::string cache = env_or("XDG_CACHE_HOME", home() + "/.cache");
  // The whole table is built before the name is looked up, so every lookup reads the user-dirs
  // file once for each of its user folders.
  const std::map<std::string, std::string> dirs = {
      {"home", home()},
      {"desktop", user_dir("DESKTOP", "Desktop")},
      {"document", user_dir("DOCUMENTS", "Documents")},
      {"download", user_dir("DOWNLOAD", "Downloads")},
      {"picture", user_dir("PICTURES", "Pictures")},
      {"audio", user_dir("MUSIC", "Music")},
      {"video", user_dir("VIDEOS", "Videos")},
      {"public", user_dir("PUBLICSHARE", "Public")},
      {"template", user_dir("TEMPLATES", "Templates")},
      {"data", data},
      {"localData", data},
      {"config", config},
      {"cache", cache},
      {"appData", data + "/" + identifier},
      {"appLocalData", data + "/" + identifier},
      {"appConfig", config + "/" + identifier},
      {"appCache", cache + "/" + identifier},
      {"appLog", data + "/" + identifier + "/logs"},
      {"temp", env_or("TMPDIR", "/tmp")},
      {"runtime", env_or("XDG_RUNTIME_DIR", env_or("TMPDIR", "/tmp"))},
  };
  auto it = dirs.find(name);
  if (it == dirs.end()) return std::nullopt;
  return it->second;
}

// "/a/./b/../c/" becomes "/a/c". lexically_normal keeps a trailing slash, which is cut here except
// for the root itself.
std::string normalized(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// The form "return r.resolve(...), true" settles the call and reports it as handled in one
// statement; false at the end means the operation is unknown.
FacilityHandler path_handler(std::string identifier) {
  return [identifier](AppHandle&, FacilityCall& call) {
    auto& r = *call.responder;
    const Json& a = call.args;
    const std::string& op = call.op;
    const std::string path = str_arg(a, "path");
    if (op == "resolve_directory") {
      // {directory, path?}: a base folder, optionally with a relative path below it.
      std::optional<std::string> base = base_directory(str_arg(a, "directory"), identifier);
      if (!base) return r.reject("unknown base directory: " + str_arg(a, "directory")), true;
      if (path.empty()) return r.resolve(*base), true;
      if (fs::path(path).is_absolute()) return r.reject("the path below a base directory must be relative: " + path), true;
      return r.resolve(normalized(*base + "/" + path)), true;
    }
    if (op == "join" || op == "resolve") {
      const Json& parts = arg_at(a, "paths");
      if (!parts.is_array()) return r.reject(op + " needs a list of paths"), true;
      // resolve starts from the working directory and join from nothing, so join of an empty list
      // gives ".". With /=, an absolute part replaces what came before it: resolve of "a" and "/b"
      // gives "/b".
      fs::path out = op == "resolve" ? fs::current_path() : fs::path();
      for (const Json& part : parts) {
        if (!part.is_string()) return r.reject(op + " needs a list of paths"), true;
        out /= part.get<std::string>();
      }
      return r.resolve(normalized(out.string())), true;
    }
    if (op == "normalize") return r.resolve(normalized(path)), true;
    if (op == "is_absolute") return r.resolve(!path.empty() && path[0] == '/'), true;
    if (op == "dirname") {
      fs::path p = fs::path(normalized(path));
      // The root has no parent and is rejected. A bare "a.txt" has an empty parent, which is
      // answered as ".".
      if (!p.has_relative_path()) return r.reject("Couldn't get the parent directory of " + path), true;
      std::string parent = p.parent_path().string();
      return r.resolve(parent.empty() ? "." : parent), true;
    }
    if (op == "basename") {
      std::string name = fs::path(normalized(path)).filename().string();
      const std::string ext = str_arg(a, "ext");
      // The ending is cut only if something remains: "a.txt" with ".txt" gives "a", but a file
      // named ".txt" keeps its name.
      if (!ext.empty() && name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        name.resize(name.size() - ext.size());
      }
      return r.resolve(name), true;
    }
    if (op == "extname") {
      // The extension comes with its dot, which is dropped for the answer: "a.tar.gz" gives "gz".
      // A name such as ".bashrc" has no extension and is rejected.
      std::string ext = fs::path(path).extension().string();
      if (ext.empty()) return r.reject("Couldn't get the extension of " + path), true;
      return r.resolve(ext.substr(1)), true;
    }
    return false;
  };
}

}  // namespace shell::facilities
