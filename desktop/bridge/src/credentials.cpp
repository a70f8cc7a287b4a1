// The credential hand-over: the base URL goes into every application-group
// store the extension reads, the token only into the shared secret item.
#include <string>
#include <vector>

#include "appgroup/plist_file.h"
#include "bridge/bridge.h"
#include "bridge/services.h"

namespace {

namespace fs = std::filesystem;
using appgroup::Dictionary;

// The URL is the only value this code stores under the group names; the two token keys below are
// only erased, in suites and property lists alike.
constexpr const char* kBaseUrlKey = "api_base_url";
constexpr const char* kTokenKeys[] = {"auth_token", "auth_token_fallback"};

// Treats null and empty alike, as both mean the C caller gave no value. The fallback must not be
// null, because it goes straight into a std::string.
std::string text_or(const char* s, const char* fallback) {
  return (s == nullptr || *s == '\0') ? std::string(fallback) : std::string(s);
}

void remove_token_keys(Dictionary& d) {
  for (const char* key : kTokenKeys) d.erase(key);
}

// The six property lists of a group, in the order the hand-over visits them:
// the three container files (when the group has a container), then the three
// files under the home folder.
std::vector<fs::path> property_lists(const appgroup::GroupStores& stores, const std::string& group) {
  // The group name becomes a path component here without a check, so callers must first pass it
  // through is_valid_group_name, as clear_group does.
  std::vector<fs::path> out;
  if (auto c = stores.container_for_group(group)) {
    out.push_back(*c / "Library" / "Preferences" / (group + ".plist"));
    out.push_back(*c / "auth.plist");
    out.push_back(*c / (group + ".plist"));
  }
  fs::path h = stores.home();
  out.push_back(h / "Library" / "Group Containers" / group / "Library" / "Preferences" / (group + ".plist"));
  out.push_back(h / "Library" / "Group Containers" / group / "auth.plist");
  out.push_back(h / "Library" / "Preferences" / (group + ".plist"));
  return out;
}

// Brings one group to the state "URL present, token absent". The suite and the container files end
// up without a token key, and the home files keep whatever other settings the merge finds. Running
// it twice with the same URL gives the same result, which the caller relies on when a group name
// repeats.
void sync_group(const appgroup::GroupStores& stores, const std::string& group, const std::string& url) {
  // The suite is handled before the name check, so a group whose name cannot form a path still has
  // its suite updated.
  if (auto suite = stores.open_suite(group)) {
    for (const char* key : kTokenKeys) suite->remove_object(key);
    suite->set_object(kBaseUrlKey, url);
    suite->synchronize();
  }
  // A name that cannot be one path component names no files.
  if (!appgroup::is_valid_group_name(group)) return;

  if (auto c = stores.container_for_group(group)) {
    appgroup::create_private_directories(*c / "Library" / "Preferences");
    // Built from nothing, so the three container files hold the URL alone afterwards and any
    // earlier key in them is dropped.
    Dictionary fresh{{kBaseUrlKey, url}};
    appgroup::write_plist_atomic(*c / "Library" / "Preferences" / (group + ".plist"), fresh);
    appgroup::write_plist_atomic(*c / "auth.plist", fresh);
    appgroup::write_plist_atomic(*c / (group + ".plist"), fresh);
  }
  fs::path h = stores.home();
  fs::path prefs = h / "Library" / "Group Containers" / group / "Library" / "Preferences";
  // This folder lies below the group's own folder, so creating it also covers the auth.plist
  // written there further down.
  appgroup::create_private_directories(prefs);
  fs::path merged_file = prefs / (group + ".plist");
  // Only this file is read; its merged content then replaces the other two home files as well. If
  // it yields no dictionary, the merge starts empty.
  Dictionary merged = appgroup::read_plist(merged_file).value_or(Dictionary{});
  // Must come before the writes, or a token key read from the old file would be copied into all
  // three home files.
  remove_token_keys(merged);
  merged[kBaseUrlKey] = url;
  appgroup::write_plist_atomic(merged_file, merged);
  appgroup::write_plist_atomic(h / "Library" / "Group Containers" / group / "auth.plist", merged);
  appgroup::create_private_directories(h / "Library" / "Preferences");
  appgroup::write_plist_atomic(h / "Library" / "Preferences" / (group + ".plist"), merged);
}

// Takes the token keys out of one group and leaves everything else, including the base URL, in
// place.
void clear_group(const appgroup::GroupStores& stores, const std::string& group) {
  if (auto suite = stores.open_suite(group)) {
    for (const char* key : kTokenKeys) suite->remove_object(key);
    suite->synchronize();
  }
  if (!appgroup::is_valid_group_name(group)) return;
  for (const auto& file : property_lists(stores, group)) {
    auto d = appgroup::read_plist(file);
    // A file that gives no dictionary is skipped, so clearing creates no new property lists.
    if (!d) continue;
    remove_token_keys(*d);
    appgroup::write_plist_atomic(file, *d);
  }
}

}  // namespace

// Returns 0, or the secret store's status when replacing the token failed. The groups receive the
// URL in either case. A null or empty token leaves the secret item as it is; removing it is the
// job of the clear function below.
extern "C" int32_t korvantis_sync_app_group_credentials(const char* app_group, const char* token,
                                                        const char* base_url) {
  auto svc = bridge::services();
  const std::string suite1 = text_or(app_group, appgroup::prefixed_group);
  const bool has_token = token != nullptr && *token != '\0';
  // Normalized once after the choice, so that a given URL and the configured one reach the stores
  // in the same form.
  std::string url = (base_url == nullptr || *base_url == '\0') ? svc->site_url() : std::string(base_url);
  url = appgroup::normalize_api_base_url(std::move(url));

  int32_t status = 0;
  if (has_token) {
    const std::vector<uint8_t> secret(token, token + std::char_traits<char>::length(token));
    // The hand-over runs at every start and sign-in: a secret item that holds
    // the token already is not written again.
    auto held = svc->secrets->find(bridge::token_item());
    // A failed lookup counts as "not held", so any doubt about the stored bytes leads to a
    // rewrite.
    if (held.status != secrets::success || !held.data || *held.data != secret) {
      // The old item goes first so that the add meets no existing one. Finding nothing to remove
      // is fine; any other failure skips the add and becomes the result.
      auto removed = svc->secrets->remove(bridge::token_item());
      if (removed != secrets::success && removed != secrets::item_not_found) {
        status = removed;
      } else {
        auto added = svc->secrets->add(bridge::token_item(), secret);
        if (added != secrets::success) status = added;
      }
    }
  }

  const appgroup::GroupStores stores = svc->group_stores();
  // The name may repeat: with a null app_group the order is prefixed, plain, prefixed, and the
  // last pass merely writes the same state again.
  for (const std::string& group : {suite1, std::string(appgroup::plain_group), std::string(appgroup::prefixed_group)}) {
    sync_group(stores, group, url);
  }
  svc->log("[Korvantis] Synced credentials to App Group '" + suite1 + "' (URL: " + url + ").");
  return status;
}

// Strips the group stores first and then removes the secret item. An item that does not exist
// counts as cleared, so a second call also returns 0.
extern "C" int32_t korvantis_clear_app_group_credentials(const char* app_group) {
  auto svc = bridge::services();
  const std::string suite1 = text_or(app_group, appgroup::plain_group);
  const appgroup::GroupStores stores = svc->group_stores();
  for (const std::string& group : {suite1, std::string(appgroup::plain_group), std::string(appgroup::prefixed_group)}) {
    clear_group(stores, group);
  }
  int32_t status = 0;
  auto removed = svc->secrets->remove(bridge::token_item());
  if (removed != secrets::success && removed != secrets::item_not_found) status = removed;
  svc->log("[Korvantis] Cleared credentials from App Group '" + suite1 + "'.");
  return status;
}
