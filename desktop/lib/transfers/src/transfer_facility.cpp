#include "korvantis/transfers/transfer_facility.h"

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <shell/facilities/fs.h>

#include "korvantis/commands/file_commands.h"
#include "korvantis/transfers/storage_http.h"

namespace korvantis::transfers {
namespace {

using Json = nlohmann::json;

// The transfers that run, by the page's id.
class Running {
 public:
  bool begin(const std::string& id, std::shared_ptr<TransferControl> control) {
    std::lock_guard<std::mutex> lock(mu_);
    return running_.emplace(id, std::move(control)).second;
  }
  void end(const std::string& id, const std::shared_ptr<TransferControl>& control) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = running_.find(id);
    if (it != running_.end() && it->second == control) running_.erase(it);
  }
  void cancel(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) it->second->cancelled = true;
  }
  void cancel_all() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, control] : running_) control->cancelled = true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TransferControl>> running_;
};

Running& running() {
  static auto* r = new Running();  // never destroyed: transfers may still run at exit
  return *r;
}

const Json& at(const Json& args, const char* key) {
  static const Json none;
  if (!args.is_object()) return none;
  auto it = args.find(key);
  return it == args.end() ? none : *it;
}

std::optional<std::uint64_t> uint_at(const Json& args, const char* key) {
  const Json& v = at(args, key);
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
  return v.get<std::uint64_t>();
}

// A storage error's text may hold anything; the page receives valid text.
std::string as_text(const std::string& bytes) {
  return Json::parse(Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

Json answer_of(const TransferOutcome& out) {
  switch (out.failure) {
    case Failure::none: break;
    case Failure::network: return Json{{"failure", "network"}, {"message", out.message}};
    case Failure::cancelled: return Json{{"failure", "cancelled"}, {"message", out.message}};
    case Failure::changed: return Json{{"failure", "changed"}, {"message", out.message}};
    case Failure::read: return Json{{"failure", "read"}, {"message", out.message}};
    case Failure::write: return Json{{"failure", "write"}, {"message", out.message}};
  }
  Json headers = Json::object();
  for (const auto& [name, value] : out.headers) headers[name] = as_text(value);
  Json answer{{"status", out.status}, {"headers", std::move(headers)}, {"bytes", out.bytes}};
  if (!out.body.empty()) answer["body"] = as_text(out.body);
  return answer;
}

// The parts of a put or get call that both check the same way.
struct Request {
  std::string id;
  std::string url;
  Headers headers;
};

std::optional<Request> checked_request(const StoragePolicy& policy, const Json& args, std::string& error) {
  Request r;
  const Json& id = at(args, "id");
  if (!id.is_string() || id.get<std::string>().empty() || id.get<std::string>().size() > 200) {
    error = "A transfer needs an id";
    return std::nullopt;
  }
  r.id = id.get<std::string>();
  const Json& url = at(args, "url");
  if (!url.is_string()) {
    error = "A transfer needs an address";
    return std::nullopt;
  }
  std::optional<std::string> allowed = allowed_storage_url(policy, url.get<std::string>(), error);
  if (!allowed) return std::nullopt;
  r.url = std::move(*allowed);
  const Json& headers = at(args, "headers");
  if (!headers.is_null() && !headers.is_object()) {
    error = "The headers of a transfer are a map of texts";
    return std::nullopt;
  }
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) {
        error = "The headers of a transfer are a map of texts";
        return std::nullopt;
      }
      if (auto refused = refused_header(name, value.get_ref<const std::string&>())) {
        error = *refused;
        return std::nullopt;
      }
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return r;
}

// Registers a transfer of the page's id, its progress going to the page as
// events when the call asks for them; null (the call refused) when a transfer
// of that id runs.
std::shared_ptr<TransferControl> begin(shell::AppHandle& app, const Json& args, const std::string& id,
                                       shell::Responder& responder) {
  auto control = std::make_shared<TransferControl>();
  if (!running().begin(id, control)) {
    responder.reject("A transfer with the id " + id + " is running");
    return nullptr;
  }
  // An event reaches every view of the program: a transfer nobody follows
  // (a part, whose progress the page counts when it ends) sends none.
  if (at(args, "progress") != true) return control;
  shell::AppHandle* handle = &app;
  control->on_progress = [handle, id](std::uint64_t bytes) {
    handle->emit(kTransferProgressEvent, Json{{"id", id}, {"bytes", bytes}});
  };
  return control;
}

void finish(const std::string& id, const std::shared_ptr<TransferControl>& control, shell::Responder& responder,
            const TransferOutcome& outcome) {
  running().end(id, control);
  responder.resolve(answer_of(outcome));
}

void put(shell::AppHandle& app, const StoragePolicy& policy, shell::FacilityCall& call) {
  std::string error;
  std::optional<Request> request = checked_request(policy, call.args, error);
  const Json& path = at(call.args, "path");
  const std::optional<std::uint64_t> offset = uint_at(call.args, "offset");
  const std::optional<std::uint64_t> size = uint_at(call.args, "size");
  if (request && (!path.is_string() || !offset || !size)) {
    error = "A transfer of a file's range needs a path, an offset and a size";
  }
  if (!error.empty()) return call.responder->reject(error);
  ExpectedFile expected;
  const Json& want = at(call.args, "expected");
  expected.size = uint_at(want, "size");
  if (const Json& mtime = at(want, "mtime"); mtime.is_number_integer()) expected.mtime_ms = mtime.get<std::int64_t>();
  // A file that cannot be opened as read_file_chunk opens it is refused at once.
  auto opened = commands::open_file_for_reading(path.get<std::string>(), "Failed to open file: ");
  if (!opened) return call.responder->reject(opened.error());
  const int fd = opened.value().fd;
  auto control = begin(app, call.args, request->id, *call.responder);
  if (!control) {
    ::close(fd);
    return;
  }
  std::thread([request = std::move(*request), fd, offset = *offset, size = *size, expected, control,
               responder = call.responder] {
    ::pthread_setname_np(::pthread_self(), "storage-put");
    TransferOutcome outcome = put_file_range(request.url, request.headers, fd, offset, size, expected, *control);
    ::close(fd);
    finish(request.id, control, *responder, outcome);
  }).detach();
}

void get(shell::AppHandle& app, const StoragePolicy& policy, shell::FacilityCall& call) {
  std::string error;
  std::optional<Request> request = checked_request(policy, call.args, error);
  if (!request) return call.responder->reject(error);
  auto control = begin(app, call.args, request->id, *call.responder);
  if (!control) return;
  // Written in turn with the file's other operations: a close the page asks
  // for next waits until the last byte is written.
  const std::string id = request->id;
  const bool queued = shell::facilities::run_on_open_file(
      Json{{"rid", at(call.args, "rid")}}, [request = std::move(*request), control, responder = call.responder](int fd) {
        finish(request.id, control, *responder, get_into_file(request.url, request.headers, fd, *control));
      });
  if (!queued) {
    running().end(id, control);
    call.responder->reject("Unknown file handle");
  }
}

}  // namespace

shell::FacilityHandler transfer_handler(StoragePolicy policy) {
  auto shared = std::make_shared<const StoragePolicy>(std::move(policy));
  return [shared](shell::AppHandle& app, shell::FacilityCall& call) {
    if (call.op == "put") return put(app, *shared, call), true;
    if (call.op == "get") return get(app, *shared, call), true;
    if (call.op == "cancel") {
      const Json& id = at(call.args, "id");
      if (id.is_string()) running().cancel(id.get<std::string>());
      call.responder->resolve(nullptr);
      return true;
    }
    return false;
  };
}

void cancel_all_transfers() { running().cancel_all(); }

}  // namespace korvantis::transfers
