// Small text helpers shared by the native services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform_base/unicode_space.h"

namespace platform_sync {

// Every invalid UTF-8 sequence becomes U+FFFD (the maximal invalid prefix
// counts as one).
std::string utf8_lossy(std::string_view bytes);

using platform_base::trim_unicode_space;

// The byte offset of the first NUL, when there is one.
std::optional<std::size_t> nul_position(std::string_view text);

// "nul byte found in provided data at position: {}" when a NUL is present.
std::optional<std::string> nul_error(std::string_view text);

// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace platform_sync
