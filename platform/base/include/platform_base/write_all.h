#pragma once

#include <string_view>

namespace platform_base {

// Writes every byte to the descriptor, going on after short writes and after
// a signal interrupted the call. False on any other failure (errno tells
// which); the bytes already written stay written.
bool write_all(int fd, std::string_view bytes);

}  // namespace platform_base
