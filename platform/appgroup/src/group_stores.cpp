/*
 * Maps group names to paths under one root and gives each opened suite its own in-memory copy of
 * its file. Opening reads the file into a dictionary, the setters change that copy alone, and
 * synchronize() writes the whole dictionary back, so of two open copies the one written last wins.
 * Entitlement is checked for containers but not for suites. The URL normalizer stands apart and
 * touches no store.
 */
#include "appgroup/group_stores.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "appgroup/plist_file.h"
#include "platform_base/unicode_space.h"

namespace appgroup {
namespace {

std::filesystem::path default_root() {
  // An empty variable counts as unset, here and for HOME below.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return std::filesystem::path(data) / "korvantis";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".local/share/korvantis";
}

std::string number_text(double d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

bool is_valid_group_name(const std::string& name) {
  // The name becomes a folder and part of a file name: a slash or ".." could lead out of the Group
  // Containers folder, and a NUL would cut the path short in a system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

GroupStores::GroupStores(std::filesystem::path root, std::vector<std::string> entitled_groups)
    : root_(std::move(root)), entitled_(std::move(entitled_groups)) {}

GroupStores GroupStores::from_environment() { return GroupStores(default_root()); }

std::filesystem::path GroupStores::home() const { return root_ / "home"; }

std::optional<std::filesystem::path> GroupStores::container_for_group(const std::string& group) const {
  if (!is_valid_group_name(group)) return std::nullopt;
  if (std::find(entitled_.begin(), entitled_.end(), group) == entitled_.end()) return std::nullopt;
  return home() / "Library" / "Group Containers" / group;
}

std::filesystem::path GroupStores::suite_file(const std::string& name) const {
  return home() / "Library" / "Group Containers" / name / "Library" / "Preferences" / (name + ".plist");
}

std::optional<DefaultsSuite> GroupStores::open_suite(const std::string& name) const {
  if (!is_valid_group_name(name)) return std::nullopt;
  auto file = suite_file(name);
  return DefaultsSuite(file, read_plist(file).value_or(Dictionary{}));
}

DefaultsSuite::DefaultsSuite(std::filesystem::path file, Dictionary values)
    : file_(std::move(file)), values_(std::move(values)) {}

const Value* DefaultsSuite::object_for_key(const std::string& key) const {
  auto it = values_.find(key);
  // The pointer leads into the map, so it must not be used after the key is removed or the suite
  // is gone.
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> DefaultsSuite::string_for_key(const std::string& key) const {
  const Value* v = object_for_key(key);
  if (!v) return std::nullopt;
  if (auto* s = v->as_string()) return *s;
  if (auto* i = v->as_integer()) return std::to_string(*i);
  if (auto* d = v->as_real()) return number_text(*d);
  return std::nullopt;
}

void DefaultsSuite::set_object(const std::string& key, Value value) { values_[key] = std::move(value); }

void DefaultsSuite::remove_object(const std::string& key) { values_.erase(key); }

bool DefaultsSuite::synchronize() { return write_plist_atomic(file_, values_); }

std::string normalize_api_base_url(std::string url) {
  url = std::string(platform_base::trim_unicode_space(url));
  if (url.empty() || url.back() != '/') url += '/';
  if (url.find("/api/client/v1/") == std::string::npos) url += "api/client/v1/";
  return url;
}

}  // namespace appgroup
