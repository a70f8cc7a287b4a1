/*
 * Turns the daemon commands into loopback HTTP calls and their answers into JSON values or error
 * texts. A networked command copies the endpoint out of the shared record, builds a request
 * carrying the bearer token, runs one blocking exchange and then sorts the result by transport
 * outcome, HTTP status and body. The status command makes no request and answers from the record
 * itself, under its lock. The exchanges can block for as long as their timeout, so they belong on
 * a thread that may wait.
 */
#include "korvantis/vesper/commands.h"

#include <utility>

#include "http.h"

namespace korvantis::vesper {
namespace {

using detail::HttpExchange;
using detail::HttpRequest;

// A private copy of what a request needs, so it stays usable after the lock is gone, even when the
// record changes or the daemon is stopped in the meantime.
struct Endpoint {
  uint16_t port = 0;
  std::string token;
};

// Copies port and token under the lock and lets it go at once: no request is
// ever made while the record is held.
Result<Endpoint> endpoint_of(const std::optional<VesperState>& state) {
  // A missing handle and a handle with a null record both count as not running; a lock that cannot
  // be taken reports its own error instead.
  if (!state || !state->inner) return err(kDaemonNotRunningText);
  auto locked = state->inner->lock();
  if (!locked) return err(locked.error());
  // The ready flag is not consulted here: a call made before the health check has passed is still
  // attempted, and a daemon that is not listening yet shows up as a send failure.
  return Endpoint{locked.value()->port, locked.value()->token};
}

HttpRequest request_to(const Endpoint& endpoint, std::string method, const std::string& path,
                       std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + path;
  r.headers.push_back("Authorization: Bearer " + endpoint.token);
  r.timeout = timeout;
  return r;
}

// http_exchange looks at has_body, not at whether the body is empty, so the text and the flag have
// to be set together.
void attach_json(HttpRequest& r, const Json& body) {
  r.headers.emplace_back("Content-Type: application/json");
  r.body = body.dump();
  r.has_body = true;
}

// The exchange does not follow redirects, so a 302 arrives here as it is and counts as a failure,
// while a 204 passes.
bool is_success(long status) { return status >= 200 && status <= 299; }

// Inspect and download share one answer rule: the body must be JSON whatever
// the status; a refusal carries its reason in one text member.
JsonResult json_answer(const HttpExchange& answer, const char* reason_member, const char* fallback) {
  Json parsed;
  try {
    parsed = Json::parse(answer.body);
  } catch (const Json::exception& e) {
    // An empty body does not parse either, so even a 204 without content ends in this error.
    return err(std::string("Failed to parse JSON: ") + e.what());
  }
  if (is_success(answer.status)) return parsed;
  // With reason_member "error", a 400 carrying {"error":"busy"} yields "busy"; {"error":5}, a
  // missing member or a body that is an array yields the fallback text.
  if (parsed.is_object()) {
    auto it = parsed.find(reason_member);
    if (it != parsed.end() && it->is_string()) return err(it->get<std::string>());
  }
  return err(fallback);
}

}  // namespace

// Supplies the status part of the task calls' error texts. 404 gives "404 Not Found"; a code
// outside the table, such as 299, gives "299 <unknown status code>".
std::string status_with_reason(long status) {
  static const std::pair<long, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

// The options member goes out in every case: an absent value and an explicit JSON null both become
// {}, while any other JSON value is passed on without a type check.
Json inspect_request_body(const std::string& url, const std::optional<Json>& options) {
  Json body = Json::object();
  body["options"] = (options && !options->is_null()) ? *options : Json::object();
  body["url"] = url;
  return body;
}

// A limit of 0 is treated like an absent one and leaves the member out. The defaults for platform
// and quality replace only absent values; an empty string is sent as given.
Json download_request_body(const DownloadArgs& args) {
  Json body = Json::object();
  if (args.limit && *args.limit != 0) body["limit"] = *args.limit;
  body["mode"] = "auto";
  body["platform"] = args.platform.value_or("auto");
  body["quality"] = args.quality.value_or("best");
  body["value"] = args.value;
  return body;
}

// Percent-encodes the id byte by byte so that it stays one path segment: "a/b c" becomes
// "/api/tasks/a%2Fb%20c" and ".." becomes "/api/tasks/%2E%2E". An empty id yields the bare
// collection path.
std::string task_path(const std::string& task_id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/api/tasks/";
  // "." and ".." are encoded too: as a bare segment they would step out of
  // the task collection.
  bool dot_segment = task_id == "." || task_id == "..";
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char, and the
  // shift below would then index outside the hex table. As it is, 0xC3 gives "%C3".
  for (unsigned char ch : task_id) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_' || ch == '~' || (ch == '.' && !dot_segment);
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 0x0F]);
    }
  }
  return out;
}

// Holds the record's lock throughout, which stays short because try_wait does not block. The call
// can change the record: once the daemon is found to have ended, ready drops to false. The port is
// reported whether or not the daemon runs.
JsonResult get_vesper_status(const std::optional<VesperState>& state) {
  if (!state || !state->inner) return err(kDaemonNotRunningText);
  auto locked = state->inner->lock();
  if (!locked) return err(locked.error());
  auto& inner = locked.value();
  // A daemon that died after its health check is no longer running, whatever
  // the check saw then.
  if (inner->ready && inner->child && inner->child->try_wait()) inner->ready = false;
  Json status = Json::object();
  status["is_running"] = inner->ready;
  status["port"] = inner->port;
  return status;
}

JsonResult inspect_media_url(const std::optional<VesperState>& state, const std::string& url,
                             const std::optional<Json>& options, const CallTimeouts& timeouts) {
  Result<Endpoint> endpoint = endpoint_of(state);
  if (!endpoint) return err(endpoint.error());
  HttpRequest request = request_to(endpoint.value(), "POST", "/api/inspect", timeouts.inspect);
  attach_json(request, inspect_request_body(url, options));
  HttpExchange answer = detail::http_exchange(request);
  // A client failure means the request was never attempted, so its text stands alone; a send
  // failure gets a prefix naming the operation.
  if (answer.outcome == HttpExchange::Outcome::client_failed) return err(answer.error);
  if (answer.outcome == HttpExchange::Outcome::send_failed)
    return err("Inspection request failed: " + answer.error);
  return json_answer(answer, "message", "Failed to inspect URL");
}

JsonResult start_local_download(const std::optional<VesperState>& state, const DownloadArgs& args,
                                const CallTimeouts& timeouts) {
  Result<Endpoint> endpoint = endpoint_of(state);
  if (!endpoint) return err(endpoint.error());
  HttpRequest request = request_to(endpoint.value(), "POST", "/api/download", timeouts.download);
  attach_json(request, download_request_body(args));
  HttpExchange answer = detail::http_exchange(request);
  if (answer.outcome == HttpExchange::Outcome::client_failed) return err(answer.error);
  // A timeout is a send failure too, and it can strike after the daemon has received the request,
  // so this error does not prove that no download was started.
  if (answer.outcome == HttpExchange::Outcome::send_failed)
    return err("Download request failed: " + answer.error);
  // The refusal reason is read from "error" here but from "message" for an inspection; with the
  // wrong name the reason would be lost and only the fallback shown.
  return json_answer(answer, "error", "Failed to start download");
}

JsonResult get_local_task_status(const std::optional<VesperState>& state, const std::string& task_id,
                                 const CallTimeouts& timeouts) {
  Result<Endpoint> endpoint = endpoint_of(state);
  if (!endpoint) return err(endpoint.error());
  HttpExchange answer =
      detail::http_exchange(request_to(endpoint.value(), "GET", task_path(task_id), timeouts.task_status));
  if (answer.outcome == HttpExchange::Outcome::client_failed) return err(answer.error);
  if (answer.outcome == HttpExchange::Outcome::send_failed)
    return err("Task poll failed: " + answer.error);
  // Unlike inspection and download, the status is tested before the body is parsed, so a refusal
  // is described by its code alone and its body is ignored.
  if (!is_success(answer.status)) return err("Task status HTTP " + status_with_reason(answer.status));
  try {
    return Json::parse(answer.body);
  } catch (const Json::exception& e) {
    return err(std::string("Failed to parse task JSON: ") + e.what());
  }
}

JsonResult cancel_local_download(const std::optional<VesperState>& state, const std::string& task_id,
                                 const CallTimeouts& timeouts) {
  Result<Endpoint> endpoint = endpoint_of(state);
  if (!endpoint) return err(endpoint.error());
  HttpExchange answer =
      detail::http_exchange(request_to(endpoint.value(), "DELETE", task_path(task_id), timeouts.cancel));
  if (answer.outcome == HttpExchange::Outcome::client_failed) return err(answer.error);
  if (answer.outcome == HttpExchange::Outcome::send_failed)
    return err("Cancel request failed: " + answer.error);
  if (!is_success(answer.status)) return err("Cancel task HTTP " + status_with_reason(answer.status));
  // The body of a successful answer is not read, so an empty one is fine; JSON null stands for
  // success without data.
  return Json(nullptr);
}

}  // namespace korvantis::vesper
