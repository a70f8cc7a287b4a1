/*
 * Sets up and clears the state of a signed-in user. Sign-in replaces the token in the secret
 * store, then writes the normalized URL into the files of three groups while dropping both token
 * keys. Sign-out strips those keys from the same files, keeps the URL and removes the secret last.
 * The results of file writes are not looked at, so the answer reflects the secret store alone.
 */
#include "handover.h"

#include <vector>

#include "appgroup/plist_file.h"

namespace appgroup::handover {
namespace {

const char* const kTokenKeys[] = {"auth_token", "auth_token_fallback"};

// The given group may equal one of the two fixed ones; it is then handled twice, with the same
// result.
std::vector<std::string> suites(const std::string& first) {
  return {first, plain_group, prefixed_group};
}

void strip_tokens(Dictionary& d) {
  for (const char* k : kTokenKeys) d.erase(k);
}

}  // namespace

secrets::Attributes shared_token_item() { return {std::nullopt, "auth_token", std::string(prefixed_group)}; }

int32_t hand_over_credentials(const GroupStores& stores, secrets::SecretStore& secrets, const std::string& app_group,
                              const std::string& token, const std::string& base_url, const std::string& site_url) {
  const std::string first = app_group.empty() ? prefixed_group : app_group;
  const std::string url = normalize_api_base_url(base_url.empty() ? site_url : base_url);
  int32_t status = 0;
  if (!token.empty()) {
    // Any earlier item is removed first so that the new one does not meet it, and finding none is
    // no error. With an empty token the stored item stays as it is and the status stays 0.
    secrets.remove(shared_token_item());
    status = secrets.add(shared_token_item(), std::vector<uint8_t>(token.begin(), token.end()));
  }
  const auto home = stores.home();
  for (const auto& s : suites(first)) {
    if (auto suite = stores.open_suite(s)) {
      for (const char* k : kTokenKeys) suite->remove_object(k);
      suite->set_object("api_base_url", url);
      suite->synchronize();
    }
    if (auto c = stores.container_for_group(s)) {
      // Files in an entitled container end up with the URL alone. The first of them is the suite
      // file written just above, so other keys in it are dropped.
      Dictionary fresh{{"api_base_url", url}};
      write_plist_atomic(*c / "Library" / "Preferences" / (s + ".plist"), fresh);
      write_plist_atomic(*c / "auth.plist", fresh);
      write_plist_atomic(*c / (s + ".plist"), fresh);
    }
    const auto group_home = home / "Library" / "Group Containers" / s;
    const auto merged_file = group_home / "Library" / "Preferences" / (s + ".plist");
    // For an entitled group this reads back the URL-only file; for other groups it still has
    // foreign keys, which are carried into the three files written below.
    Dictionary merged = read_plist(merged_file).value_or(Dictionary{});
    strip_tokens(merged);
    merged["api_base_url"] = url;
    write_plist_atomic(merged_file, merged);
    write_plist_atomic(group_home / "auth.plist", merged);
    write_plist_atomic(home / "Library" / "Preferences" / (s + ".plist"), merged);
  }
  return status;
}

int32_t clear_handed_over_credentials(const GroupStores& stores, secrets::SecretStore& secrets,
                                      const std::string& app_group) {
  // Sign-in falls back to the prefixed group instead, but suites() lists both, so only the order
  // differs.
  const std::string first = app_group.empty() ? plain_group : app_group;
  const auto home = stores.home();
  for (const auto& s : suites(first)) {
    if (auto suite = stores.open_suite(s)) {
      for (const char* k : kTokenKeys) suite->remove_object(k);
      suite->synchronize();
    }
    std::vector<std::filesystem::path> files;
    if (auto c = stores.container_for_group(s)) {
      files = {*c / "Library" / "Preferences" / (s + ".plist"), *c / "auth.plist", *c / (s + ".plist")};
    }
    const auto group_home = home / "Library" / "Group Containers" / s;
    files.push_back(group_home / "Library" / "Preferences" / (s + ".plist"));
    files.push_back(group_home / "auth.plist");
    files.push_back(home / "Library" / "Preferences" / (s + ".plist"));
    for (const auto& f : files) {
      // Files that cannot be read are passed over, so this loop creates none.
      if (auto d = read_plist(f)) {
        strip_tokens(*d);
        write_plist_atomic(f, *d);
      }
    }
  }
  const auto status = secrets.remove(shared_token_item());
  // An absent item is already the wanted end state, so a repeated sign-out answers 0.
  return status == secrets::item_not_found ? 0 : status;
}

}  // namespace appgroup::handover
