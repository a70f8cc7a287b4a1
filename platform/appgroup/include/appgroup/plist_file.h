#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "appgroup/value.h"

namespace appgroup {

// Reads a property-list file (XML or binary) whose root is a dictionary.
// Missing, unreadable, malformed, or not a dictionary: nothing.
std::optional<Dictionary> read_plist(const std::filesystem::path& path);

// Writes the dictionary as an XML property list, whole and atomically: a
// private temporary file beside the target (0600), then a rename. Missing
// folders are created 0700. Answers false when the file could not be written.
bool write_plist_atomic(const std::filesystem::path& path, const Dictionary& dictionary);

// Creates missing folders of `path` with mode 0700.
bool create_private_directories(const std::filesystem::path& path);

}  // namespace appgroup
