// Decoding of command arguments: each argument is looked up by its camelCase
// key in the caller's JSON object and checked against its type. The first
// argument that fails answers the call with
// "invalid args `{key}` for command `{command}`: {reason}"; the rest are not
// looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvantis/runtime/result.h"

namespace korvantis::commands {

using Json = nlohmann::json;

class ArgReader {
 public:
  // Arguments that are not a JSON object count as an object without keys.
  ArgReader(std::string_view command, const Json& args, bool bytes_payload);

  // Each reads one argument into out and answers whether decoding may go on.
  // After the first failure every further call does nothing and answers false.
  bool text(std::string_view key, std::string& out);
  bool boolean(std::string_view key, bool& out);
  bool u64(std::string_view key, std::uint64_t& out);
  // Optional arguments: a missing key or a null value leaves out empty.
  bool optional_text(std::string_view key, std::optional<std::string>& out);
  bool optional_u32(std::string_view key, std::optional<std::uint32_t>& out);
  bool optional_json(std::string_view key, std::optional<Json>& out);
  // A missing key or a null value leaves out as it was.
  bool optional_boolean(std::string_view key, bool& out);

  // The decoded arguments, or the first failure's full text.
  template <class A>
  Result<A> finish(A args) {
    if (failure_) return err(std::move(*failure_));
    return Result<A>(std::move(args));
  }

 private:
  // The value under key for a required argument, or null after recording the
  // failure.
  const Json* required(std::string_view key);
  // The value under key for an optional argument: null when absent.
  const Json* optional(std::string_view key);
  bool fail(std::string_view key, std::string reason);

  std::string command_;
  const Json* object_;  // null when the arguments are not an object
  bool bytes_payload_;
  std::optional<std::string> failure_;
};

// The JSON reader's description of a value of the wrong kind, for example
// `invalid type: string "yes", expected a boolean`.
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

// The decoded arguments of each command shape.
struct NoArgs {
  static Result<NoArgs> decode(ArgReader& r) { return r.finish(NoArgs{}); }
};

struct SetAuthStateArgs {
  bool authenticated = false;
  static Result<SetAuthStateArgs> decode(ArgReader& r) {
    SetAuthStateArgs a;
    r.boolean("authenticated", a.authenticated);
    return r.finish(std::move(a));
  }
};

struct StateArgs {
  std::string state;
  static Result<StateArgs> decode(ArgReader& r) {
    StateArgs a;
    r.text("state", a.state);
    return r.finish(std::move(a));
  }
};

struct PathArgs {
  std::string path;
  static Result<PathArgs> decode(ArgReader& r) {
    PathArgs a;
    r.text("path", a.path);
    return r.finish(std::move(a));
  }
};

struct ChecksumArgs {
  std::string path;
  // Also answer the file's size and modification time, as they were while it was hashed.
  bool with_status = false;
  static Result<ChecksumArgs> decode(ArgReader& r) {
    ChecksumArgs a;
    r.text("path", a.path) && r.optional_boolean("withStatus", a.with_status);
    return r.finish(std::move(a));
  }
};

struct UpdateAutostartArgs {
  bool enable = false;
  bool start_minimized = false;
  static Result<UpdateAutostartArgs> decode(ArgReader& r) {
    UpdateAutostartArgs a;
    r.boolean("enable", a.enable) && r.boolean("startMinimized", a.start_minimized);
    return r.finish(std::move(a));
  }
};

struct ReadFileChunkArgs {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  static Result<ReadFileChunkArgs> decode(ArgReader& r) {
    ReadFileChunkArgs a;
    r.text("path", a.path) && r.u64("offset", a.offset) && r.u64("size", a.size);
    return r.finish(std::move(a));
  }
};

struct SyncAppGroupAuthArgs {
  std::string token;
  std::string server_url;
  static Result<SyncAppGroupAuthArgs> decode(ArgReader& r) {
    SyncAppGroupAuthArgs a;
    r.text("token", a.token) && r.text("serverUrl", a.server_url);
    return r.finish(std::move(a));
  }
};

struct RegisterFileProviderArgs {
  std::optional<std::string> domain_id;
  std::optional<std::string> display_name;
  static Result<RegisterFileProviderArgs> decode(ArgReader& r) {
    RegisterFileProviderArgs a;
    r.optional_text("domainId", a.domain_id) && r.optional_text("displayName", a.display_name);
    return r.finish(std::move(a));
  }
};

struct UnregisterFileProviderArgs {
  std::optional<std::string> domain_id;
  static Result<UnregisterFileProviderArgs> decode(ArgReader& r) {
    UnregisterFileProviderArgs a;
    r.optional_text("domainId", a.domain_id);
    return r.finish(std::move(a));
  }
};
// The drive's status and the retry of its sends name the domain the same way.
using FileProviderDomainArgs = UnregisterFileProviderArgs;

struct SetFileSyncBadgeArgs {
  std::string path;
  std::string status;
  // Answer the file's own status after the badge went on, instead of null.
  bool with_status = false;
  static Result<SetFileSyncBadgeArgs> decode(ArgReader& r) {
    SetFileSyncBadgeArgs a;
    r.text("path", a.path) && r.text("status", a.status) && r.optional_boolean("withStatus", a.with_status);
    return r.finish(std::move(a));
  }
};

struct InspectMediaUrlArgs {
  std::string url;
  std::optional<Json> options;
  static Result<InspectMediaUrlArgs> decode(ArgReader& r) {
    InspectMediaUrlArgs a;
    r.text("url", a.url) && r.optional_json("options", a.options);
    return r.finish(std::move(a));
  }
};

struct StartLocalDownloadArgs {
  std::string value;
  std::optional<std::string> platform;
  std::optional<std::string> quality;
  std::optional<std::uint32_t> limit;
  static Result<StartLocalDownloadArgs> decode(ArgReader& r) {
    StartLocalDownloadArgs a;
    r.text("value", a.value) && r.optional_text("platform", a.platform) &&
        r.optional_text("quality", a.quality) && r.optional_u32("limit", a.limit);
    return r.finish(std::move(a));
  }
};

struct TaskIdArgs {
  std::string task_id;
  static Result<TaskIdArgs> decode(ArgReader& r) {
    TaskIdArgs a;
    r.text("taskId", a.task_id);
    return r.finish(std::move(a));
  }
};

}  // namespace korvantis::commands
