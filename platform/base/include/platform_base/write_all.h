#pragma once

#include <string>
#include <string_view>

namespace platform_base {

// Writes every byte to the descriptor, going on after short writes and after
// a signal interrupted the call. False on any other failure (errno tells
// which); the bytes already written stay written.
bool write_all(int fd, std::string_view bytes);

// Replaces the file at path with these bytes in one step: a private temporary
// file beside it (mode 0600), flushed, then renamed over it. A file that
// already holds exactly these bytes (already_holds) is left as it is. The
// folder must exist. False when the file could not be written.
bool replace_private_file(const std::string& path, std::string_view bytes);

}  // namespace platform_base
