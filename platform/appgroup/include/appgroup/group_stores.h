#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "appgroup/value.h"

namespace appgroup {

// The application groups shared by the desktop app and the provider.
inline constexpr const char* prefixed_group = "K3R8W2Q7L5.group.io.korvantis";
inline constexpr const char* plain_group = "group.io.korvantis";

class DefaultsSuite;

// Where the application-group stores live. Everything sits under one private
// root, by default $XDG_DATA_HOME/korvantis (else ~/.local/share/korvantis):
//
//   <root>/home                                  the home folder the groups' paths are formed from
//   <home>/Library/Group Containers/<G>          the container of an entitled group G
//   <home>/Library/Group Containers/<G>/Library/Preferences/<G>.plist
//                                                the backing file of the defaults suite G
//
// All files are XML property lists (types are kept), written atomically with
// mode 0600 in folders of mode 0700.
class GroupStores {
 public:
  explicit GroupStores(std::filesystem::path root,
                       std::vector<std::string> entitled_groups = {prefixed_group, plain_group});
  static GroupStores from_environment();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const;
  // The group's container, for groups this process is entitled to.
  std::optional<std::filesystem::path> container_for_group(const std::string& group) const;
  // Opens a suite, reading its backing file afresh. Names that cannot be one
  // path component do not open.
  std::optional<DefaultsSuite> open_suite(const std::string& name) const;
  std::filesystem::path suite_file(const std::string& name) const;

 private:
  std::filesystem::path root_;
  std::vector<std::string> entitled_;
};

// A key-value store per suite name, loaded when opened and written back by
// synchronize(). Nothing is cached between openings.
class DefaultsSuite {
 public:
  DefaultsSuite(std::filesystem::path file, Dictionary values);

  const Value* object_for_key(const std::string& key) const;
  // The text of a stored text, or the decimal text of a stored number.
  std::optional<std::string> string_for_key(const std::string& key) const;
  void set_object(const std::string& key, Value value);
  void remove_object(const std::string& key);
  const Dictionary& values() const { return values_; }
  bool synchronize();

 private:
  std::filesystem::path file_;
  Dictionary values_;
};

bool is_valid_group_name(const std::string& name);

// The API base URL as both sides store and read it: trimmed, ending in "/",
// with the client path appended when it is not already in it.
std::string normalize_api_base_url(std::string url);

}  // namespace appgroup
