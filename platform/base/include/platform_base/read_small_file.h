#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform_base {

// The stores read at start-up (property lists, the credential cache) are a few
// hundred bytes.
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// The whole content of a regular file of at most max_bytes (links are
// followed). Anything else answers nothing: a missing or unreadable file, a
// directory, a larger file, and a FIFO or a device, which are never opened, so
// that reading such a store can neither block nor fill memory.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes = kSmallFileLimit);

// Whether path already is a private regular file of this user (not a link,
// mode 0600) holding exactly these bytes. A store about to be replaced by what
// it holds is left as it is: the rewrite would change nothing and cost a flush
// to the disk.
bool already_holds(const std::string& path, std::string_view bytes);

}  // namespace platform_base
