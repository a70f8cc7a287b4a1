// Bodies of the daemon commands. Each takes the registered record (nothing
// when the daemon never started) and the decoded arguments, and answers a
// JSON value or an error text. They block for up to their time-out, so the
// command layer should run them off the main thread (blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvantis/runtime/result.h"
#include "korvantis/vesper/state.h"

namespace korvantis::vesper {

using Json = nlohmann::json;
using JsonResult = Result<Json>;

inline constexpr const char* kDaemonNotRunningText = "Vesper daemon is not running";

struct CallTimeouts {
  std::chrono::milliseconds inspect{45000};
  std::chrono::milliseconds download{30000};
  std::chrono::milliseconds task_status{10000};
  std::chrono::milliseconds cancel{10000};
};

// {"is_running": ready, "port": port}
JsonResult get_vesper_status(const std::optional<VesperState>& state);

// `options` absent or null is sent as {}.
JsonResult inspect_media_url(const std::optional<VesperState>& state, const std::string& url,
                             const std::optional<Json>& options, const CallTimeouts& timeouts = {});

struct DownloadArgs {
  std::string value;
  std::optional<std::string> platform;
  std::optional<std::string> quality;
  std::optional<uint32_t> limit;
};
JsonResult start_local_download(const std::optional<VesperState>& state, const DownloadArgs& args,
                                const CallTimeouts& timeouts = {});

JsonResult get_local_task_status(const std::optional<VesperState>& state, const std::string& task_id,
                                 const CallTimeouts& timeouts = {});

// Answers null on success.
JsonResult cancel_local_download(const std::optional<VesperState>& state, const std::string& task_id,
                                 const CallTimeouts& timeouts = {});

// The request bodies and path, exposed for the wire-format tests.
Json inspect_request_body(const std::string& url, const std::optional<Json>& options);
Json download_request_body(const DownloadArgs& args);
// "/api/tasks/" followed by the id encoded as one path segment.
std::string task_path(const std::string& task_id);
// "404 Not Found"; "599 <unknown status code>".
std::string status_with_reason(long status);

}  // namespace korvantis::vesper
