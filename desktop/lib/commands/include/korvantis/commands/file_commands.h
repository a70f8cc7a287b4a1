// Reading a byte range of a local file and the SHA-256 of a whole file, for
// the upload engine. Both are blocking jobs done in steps on the runtime's
// blocking pool, so that a large file never holds back other calls.
#pragma once

#include <sys/stat.h>

#include <string>

#include "korvantis/commands/args.h"
#include "korvantis/commands/bodies.h"

namespace korvantis::commands {

// "No such file or directory (os error 2)": the system's message and the code.
std::string io_error_text(int error_number);
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// The command bodies, as installed in command_bodies().
//
// read_file_chunk answers {"$bytes": "<base64>"}, encoded on the thread that
// read the bytes: up to size bytes from offset, fewer only at the end of the
// file (short and interrupted reads are retried). Its buffers never exceed the
// bytes the file holds, so a huge size reserves nothing the answer cannot fill.
// Only regular files are read; a directory fails at the read (os error 21).
// Called through the app scheme's route, the same read answers the bytes
// themselves as a binary value (the route's body), with no encoding.
// Files whose size means nothing are refused at open with the devices (those
// of procfs, sysfs and the kernel's other own file systems), and a file that
// gives more than it reports beyond a small allowance fails with that reason.
Step read_file_chunk_command(const CallInfo& call, ReadFileChunkArgs args);
// 64 lower-case hexadecimal digits, streamed in constant memory; refuses and
// bounds files as read_file_chunk does. With `withStatus` the answer is
// {hash, size, mtime (ms)}: the status the file had from its opening to its
// last byte, and a file that changed meanwhile fails, so that the hash and
// the status always describe the same content.
Step compute_file_checksum_command(const CallInfo& call, ChecksumArgs args);

// A local file opened for reading by the checks read_file_chunk makes (no NUL
// in the path, nothing but a regular file or a directory, never blocking,
// checked again once open). The caller owns `fd`; `st` is its status once
// open. A failure's text starts with `failure_prefix`.
struct OpenedFile {
  int fd = -1;
  struct stat st {};
};
Result<OpenedFile> open_file_for_reading(const std::string& path, const std::string& failure_prefix);

// compute_file_checksum withStatus in the caller's thread, the file left open
// for the caller (who owns `fd`): `st` is the status it kept from the first
// byte hashed to the last. `changed` tells a file that changed meanwhile from
// one that could not be read.
struct HashedFile {
  int fd = -1;
  struct stat st {};
  std::string hash;
};
Result<HashedFile> hash_file_with_status(const std::string& path, bool& changed);

}  // namespace korvantis::commands
