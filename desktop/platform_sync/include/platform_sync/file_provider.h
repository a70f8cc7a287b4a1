// Adds and removes the File Provider domain, waiting at most about ten
// seconds for the platform's answer.
#pragma once

#include <functional>
#include <string>

#include "korvantis/runtime/result.h"

namespace platform_sync {

inline constexpr const char* kDefaultDomain = "Korvantis";

korvantis::Result<void> register_macos_file_provider(const std::string& identifier,
                                                     const std::string& display_name);
korvantis::Result<void> unregister_macos_file_provider(const std::string& identifier);

// The drive of a domain as a JSON object (see korvantis_file_provider_status).
korvantis::Result<std::string> file_provider_status(const std::string& identifier);
// Asks the drive to try its failed sends again now.
korvantis::Result<void> retry_file_provider_uploads(const std::string& identifier);

// The start-up registration: the domain "Korvantis", result ignored. Returns
// at once; the registration runs on the blocking pool, after `first` when
// given (in the same job, so in that order).
void register_file_provider_at_start(std::function<void()> first = {});

// The bridge's message buffer as error text: lossy UTF-8, NULs then white
// space trimmed at both ends.
std::string decode_bridge_message(const char* buffer, std::size_t size);

}  // namespace platform_sync
