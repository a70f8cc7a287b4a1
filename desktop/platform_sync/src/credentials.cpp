#include "platform_sync/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "appgroup/group_stores.h"
#include "bridge/bridge.h"
#include "bridge/services.h"
#include "platform_base/read_small_file.h"
#include "platform_base/write_all.h"
#include "platform_sync/text.h"

namespace platform_sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppIdentifier = "com.belcomare.korvantis.desktop";

// mkdir -p with private folders for the parts this call creates.
void create_private_folders(const fs::path& folder) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (fs::exists(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Replaces the cache file in one step with mode 0600; failures are silent.
void write_cache(const fs::path& file, const std::string& text) {
  create_private_folders(file.parent_path());
  (void)platform_base::replace_private_file(file.string(), text);
}

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Moves a token that an older version kept in the cache file into the secret
// item, then rewrites the file without it. When the secret store cannot take
// it the file stays as it is, to be tried again at the next start.
void migrate_legacy_token(const fs::path& file, nlohmann::json& cache) {
  auto it = cache.find("token");
  if (it == cache.end()) return;
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
    const std::string& token = it->get_ref<const std::string&>();
    auto secrets = bridge::services()->secrets;
    auto removed = secrets->remove(bridge::token_item());
    if (removed != secrets::success && removed != secrets::item_not_found) return;
    if (secrets->add(bridge::token_item(), std::vector<uint8_t>(token.begin(), token.end())) != secrets::success) {
      return;
    }
  }
  cache.erase("token");
  write_cache(file, compact(cache));
}

// What the last hand-over gave the stores. The page asks for a hand-over each
// time it reads the user again (after changes in the drive, finished uploads,
// polls, from both windows); only a change of credentials is written again.
// The services are part of it because they are where it went.
struct HandedOver {
  std::string token;
  std::string server_url;
  std::weak_ptr<const bridge::Services> services;
  std::optional<fs::path> cache;

  bool same(const HandedOver& other) const {
    return token == other.token && server_url == other.server_url && cache == other.cache &&
           services.lock() == other.services.lock();
  }
};

// Held through every hand-over and clear: two windows asking at once hand over
// once, and a sign-out never lands in the middle of a hand-over.
std::mutex& handover_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::optional<HandedOver>& handed_over() {
  static auto* last = new std::optional<HandedOver>();
  return *last;
}

}  // namespace

std::optional<fs::path> credential_cache_file() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  fs::path base;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data != '\0' && fs::path(data).is_absolute()) {
    base = data;
  } else {
    base = fs::path(home) / ".local" / "share";
  }
  return base / kAppIdentifier / "credentials.json";
}

korvantis::Result<void> sync_app_group_auth(const std::string& token, const std::string& server_url) {
  for (const std::string* text : {&token, &server_url}) {
    if (auto e = nul_error(*text)) return korvantis::err(*e);
  }
  HandedOver now{token, server_url, bridge::services(), credential_cache_file()};
  std::lock_guard<std::mutex> lock(handover_mutex());
  auto& last = handed_over();
  if (last && last->same(now)) return {};
  last.reset();
  int32_t code = korvantis_sync_app_group_credentials(appgroup::prefixed_group, token.c_str(), server_url.c_str());
  if (code != 0) {
    return korvantis::err("Failed to write credentials to App Group (code " + std::to_string(code) + ")");
  }
  if (now.cache) write_cache(*now.cache, compact(nlohmann::json{{"server_url", server_url}}));
  last = std::move(now);
  return {};
}

korvantis::Result<void> clear_app_group_auth() {
  std::lock_guard<std::mutex> lock(handover_mutex());
  handed_over().reset();
  int32_t code = korvantis_clear_app_group_credentials(appgroup::plain_group);
  if (code != 0) {
    return korvantis::err("Failed to clear App Group credentials (code " + std::to_string(code) + ")");
  }
  if (auto file = credential_cache_file()) {
    std::error_code ec;
    fs::remove(*file, ec);
  }
  return {};
}

std::optional<std::string> read_app_group_auth() {
  auto found = bridge::services()->secrets->find(bridge::token_item());
  if (found.status != secrets::success || !found.data || found.data->empty()) return std::nullopt;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(found.data->data()), found.data->size()));
}

bool resync_credentials_at_start(std::atomic<bool>& is_authenticated,
                                 const std::function<void(std::function<void()>)>& run_handover) {
  auto file = credential_cache_file();
  if (!file) return false;
  // Only a small regular file is read: whatever else lies at the path is
  // passed over as silently as a missing file.
  auto text = platform_base::read_small_file(file->string());
  if (!text) return false;
  nlohmann::json cache = nlohmann::json::parse(*text, nullptr, false);
  if (!cache.is_object()) return false;
  migrate_legacy_token(*file, cache);
  auto url = cache.find("server_url");
  if (url == cache.end() || !url->is_string()) return false;
  auto token = read_app_group_auth();
  if (!token) return false;
  std::fputs("[Korvantis] Auto-syncing credentials on startup from disk cache\n", stdout);
  std::fflush(stdout);
  // The flag does not wait for the hand-over: it is set whatever that answers.
  is_authenticated.store(true);
  std::function<void()> handover = [token = std::move(*token), url = url->get<std::string>()] {
    (void)sync_app_group_auth(token, url);
  };
  if (run_handover) {
    run_handover(std::move(handover));
  } else {
    handover();
  }
  return true;
}

}  // namespace platform_sync
