// Reading a byte range of a local file and the SHA-256 of a whole file, for
// the upload engine. Both are blocking and run on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvantis/commands/args.h"
#include "korvantis/commands/bodies.h"
#include "korvantis/runtime/result.h"

namespace korvantis::commands {

// "No such file or directory (os error 2)": the system's message and the code.
std::string io_error_text(int error_number);
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// Up to size bytes from offset. Fewer only at the end of the file: short reads
// and interrupted reads are retried. The buffer never exceeds the bytes left in
// the file, so a huge size does not reserve memory the answer cannot fill.
Result<std::vector<std::uint8_t>> read_file_chunk(const std::string& path, std::uint64_t offset,
                                                  std::uint64_t size);

// 64 lower-case hexadecimal digits, streamed in constant memory.
Result<std::string> compute_file_checksum(const std::string& path);

// Byte answers cross the bridge as {"$bytes": "<base64>"}; the page-side bridge
// turns them back into an array of byte values.
Json bytes_answer(const std::uint8_t* data, std::size_t size);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// The command bodies, as installed in command_bodies().
Result<Json> read_file_chunk_command(const CallInfo& call, ReadFileChunkArgs args);
Result<Json> compute_file_checksum_command(const CallInfo& call, PathArgs args);

}  // namespace korvantis::commands
