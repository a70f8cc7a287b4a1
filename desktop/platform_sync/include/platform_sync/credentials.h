// The hand-over of the signed-in user's credentials to the extension, and the
// small cache from which the next start repeats it. The token lives only in
// the shared secret item; the cache file holds the server URL alone.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "korvantis/runtime/result.h"

namespace platform_sync {

// Hands the token and the server URL to the extension. A hand-over of what
// the last one already gave the same stores, with no sign-out in between,
// writes nothing and answers success.
korvantis::Result<void> sync_app_group_auth(const std::string& token, const std::string& server_url);
korvantis::Result<void> clear_app_group_auth();

// The handed-over token, when the shared secret item holds a non-empty one.
std::optional<std::string> read_app_group_auth();

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.belcomare.korvantis.desktop/credentials.json;
// nothing when HOME is not set.
std::optional<std::filesystem::path> credential_cache_file();

// Start-up: when the cache file names a server URL and the secret item holds a
// token, stores true in `is_authenticated` and hands them over again. The
// hand-over (the secret store's and the group stores' writes) is given to
// `run_handover` when there is one, else it runs at once. A cache file from an
// older version that still holds the token has it moved into the secret item
// first. Any failure is silent. Answers whether a hand-over was due.
bool resync_credentials_at_start(std::atomic<bool>& is_authenticated,
                                 const std::function<void(std::function<void()>)>& run_handover = {});

}  // namespace platform_sync
