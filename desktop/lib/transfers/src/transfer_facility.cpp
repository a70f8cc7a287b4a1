/*
 * Answers the page's calls to upload a file's range, download into an open file, send a small file
 * through the service, or cancel one of these. A call is checked first, then its id is registered
 * with a control object, and the work runs outside the handler, on a detached thread or in the
 * open file's queue. Cancelling only raises a flag in the shared control, which the running
 * transfer reads. When the work ends, the id is released before the call is answered.
 */
#include "korvantis/transfers/transfer_facility.h"

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <shell/facilities/fs.h>

#include "korvantis/commands/file_commands.h"
#include "korvantis/transfers/small_upload.h"
#include "korvantis/transfers/storage_http.h"

namespace korvantis::transfers {
namespace {

using Json = nlohmann::json;

// The transfers that run, by the page's id.
class Running {
 public:
  // emplace leaves an entry that is already there untouched and reports false, so a second
  // transfer cannot take over the control of one that runs.
  bool begin(const std::string& id, std::shared_ptr<TransferControl> control) {
    std::lock_guard<std::mutex> lock(mu_);
    return running_.emplace(id, std::move(control)).second;
  }
  // The control is compared as well as the id, so a transfer can take out only its own entry and
  // not that of a later one registered under the same id.
  void end(const std::string& id, const std::shared_ptr<TransferControl>& control) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = running_.find(id);
    if (it != running_.end() && it->second == control) running_.erase(it);
  }
  // Raises the flag and leaves the entry in place: the id stays taken until the transfer notices
  // and ends. An id that is not running is ignored.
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
  // The control is shared with the transfer's own thread or queued work, so it stays valid
  // whichever side lets go first.
  std::map<std::string, std::shared_ptr<TransferControl>> running_;
};

Running& running() {
  static auto* r = new Running();  // never destroyed: transfers may still run at exit
  return *r;
}

// A missing key, or args that are no object, give a shared null value, so lookups can be chained:
// the "size" of an absent "expected" is simply null. The result may point into args and must not
// outlive it.
const Json& at(const Json& args, const char* key) {
  static const Json none;
  if (!args.is_object()) return none;
  auto it = args.find(key);
  return it == args.end() ? none : *it;
}

// A whole number may be stored as signed or unsigned, so both are taken as long as the value is
// not negative. -1, 5.0, "5" and a missing key all give nullopt.
std::optional<std::uint64_t> uint_at(const Json& args, const char* key) {
  const Json& v = at(args, key);
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
  return v.get<std::uint64_t>();
}

// The parts of a put or get call that both check the same way.
struct Request {
  std::string id;
  std::string url;
  Headers headers;
};

// Either returns a request with error left empty, or nullopt with the reason in error. put relies
// on this, since it tests the text and not the optional.
std::optional<Request> checked_request(const StoragePolicy& policy, const Json& args, std::string& error) {
  Request r;
  const Json& id = at(args, "id");
  // The limit counts bytes of UTF-8, not characters.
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
  // From here on the form the policy returned is used, not the page's own text.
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
  // Once this succeeds, each way out has to call running().end with the same control, or the id
  // stays taken.
  auto control = std::make_shared<TransferControl>();
  if (!running().begin(id, control)) {
    responder.reject("A transfer with the id " + id + " is running");
    return nullptr;
  }
  // An event reaches every view of the program: a transfer nobody follows
  // (a part, whose progress the page counts when it ends) sends none.
  if (at(args, "progress") != true) return control;
  // The callback runs after the call has returned, from wherever the transfer runs, and holds only
  // a pointer: the app handle has to outlive the transfer.
  shell::AppHandle* handle = &app;
  control->on_progress = [handle, id](std::uint64_t bytes) {
    handle->emit(kTransferProgressEvent, Json{{"id", id}, {"bytes", bytes}});
  };
  return control;
}

// The id is released before the answer goes out, so a page that reuses it on hearing the answer is
// not refused. A failed transfer is resolved too, with the failure inside the outcome; reject is
// for calls that never started.
void finish(const std::string& id, const std::shared_ptr<TransferControl>& control, shell::Responder& responder,
            const TransferOutcome& outcome) {
  running().end(id, control);
  responder.resolve(outcome_json(outcome));
}

void put(shell::AppHandle& app, const StoragePolicy& policy, shell::FacilityCall& call) {
  std::string error;
  std::optional<Request> request = checked_request(policy, call.args, error);
  const Json& path = at(call.args, "path");
  const std::optional<std::uint64_t> offset = uint_at(call.args, "offset");
  const std::optional<std::uint64_t> size = uint_at(call.args, "size");
  // Tested only when the request passed, so that the first error found is not overwritten.
  if (request && (!path.is_string() || !offset || !size)) {
    error = "A transfer of a file's range needs a path, an offset and a size";
  }
  // An empty error means that request, path, offset and size are all there; the dereferences below
  // depend on it.
  if (!error.empty()) return call.responder->reject(error);
  ExpectedFile expected;
  const Json& want = at(call.args, "expected");
  // This is the size of the whole file, not of the range. Left out, it stays nullopt and differs
  // skips that test.
  expected.size = uint_at(want, "size");
  if (const Json& mtime = at(want, "mtime"); mtime.is_number_integer()) expected.mtime_ms = mtime.get<std::int64_t>();
  // A file that cannot be opened as read_file_chunk opens it is refused at once.
  auto opened = commands::open_file_for_reading(path.get<std::string>(), "Failed to open file: ");
  if (!opened) return call.responder->reject(opened.error());
  const int fd = opened.value().fd;
  // Registered only after the file is open, so a failed open has no id to release. From here the
  // descriptor has to be closed on both paths.
  auto control = begin(app, call.args, request->id, *call.responder);
  if (!control) {
    ::close(fd);
    return;
  }
  // The thread outlives this call, so it owns copies of what it needs, including a share of the
  // responder.
  std::thread([request = std::move(*request), fd, offset = *offset, size = *size, expected, control,
               responder = call.responder] {
    ::pthread_setname_np(::pthread_self(), "storage-put");
    TransferOutcome outcome = put_file_range(request.url, request.headers, fd, offset, size, expected, *control);
    ::close(fd);
    // The descriptor is closed first, so the page hears of the end only when this transfer no
    // longer holds the file open.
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
  // The id was copied beforehand because the request is moved into the work, and the refusal below
  // still needs it.
  const bool queued = shell::facilities::run_on_open_file(
      Json{{"rid", at(call.args, "rid")}}, [request = std::move(*request), control, responder = call.responder](int fd) {
        // get_into_file is an argument here, so the whole download is over before finish releases
        // the id.
        finish(request.id, control, *responder, get_into_file(request.url, request.headers, fd, *control));
      });
  if (!queued) {
    // The work will not run, so finish will not either, and the id has to be released here.
    running().end(id, control);
    call.responder->reject("Unknown file handle");
  }
}

// One of the two service requests of send_small, checked before anything
// leaves: under the service's origin, headers that are texts without line
// breaks, a body that is an object.
std::optional<ServiceCall> checked_service_call(const ServicePolicy& policy, const Json& args, const char* key,
                                                std::string& error) {
  // A missing request yields null for each lookup and is refused by the test below. Headers alone
  // may be absent.
  const Json& request = at(args, key);
  const Json& url = at(request, "url");
  const Json& body = at(request, "body");
  const Json& headers = at(request, "headers");
  if (!url.is_string() || !body.is_object() || (!headers.is_null() && !headers.is_object())) {
    error = std::string("The ") + key + " request needs an address, a body and a map of headers";
    return std::nullopt;
  }
  ServiceCall call;
  std::optional<std::string> allowed = allowed_service_url(policy, url.get<std::string>(), error);
  if (!allowed) return std::nullopt;
  call.url = std::move(*allowed);
  call.body = body;
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      // Whatever the header holds (a bearer token), the refusal never repeats it.
      if (!value.is_string() || name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos ||
          value.get_ref<const std::string&>().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // A name with a line break is shown as "?", which keeps the message on one line.
        error = "The header " + (name.find_first_of("\r\n") == std::string::npos ? name : std::string("?")) +
                " of the " + key + " request is not a single-line text";
        return std::nullopt;
      }
      call.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return call;
}

// Checks everything before registering, so a refusal leaves nothing to undo. The file is passed on
// as a path and is not opened here.
void send_small_call(const StoragePolicy& storage, const ServicePolicy& service, const BadgeWriter& badge,
                     shell::FacilityCall& call) {
  std::string error;
  const Json& id = at(call.args, "id");
  const Json& path = at(call.args, "path");
  SmallUpload upload;
  if (!id.is_string() || id.get<std::string>().empty() || id.get<std::string>().size() > 200) {
    error = "A transfer needs an id";
  } else if (!path.is_string() || path.get<std::string>().empty()) {
    error = "A small upload needs the file's path";
  } else if (auto init = checked_service_call(service, call.args, "init", error)) {
    upload.init = std::move(*init);
    // finalize is checked before init is sent, so a bad second request cannot leave an upload
    // begun and unfinished.
    if (auto finalize = checked_service_call(service, call.args, "finalize", error)) upload.finalize = std::move(*finalize);
  }
  if (!error.empty()) return call.responder->reject(error);
  upload.path = path.get<std::string>();
  const Json& want = at(call.args, "expected");
  upload.expected.size = uint_at(want, "size");
  if (const Json& mtime = at(want, "mtime"); mtime.is_number_integer()) upload.expected.mtime_ms = mtime.get<std::int64_t>();
  if (const Json& type = at(call.args, "contentType"); type.is_string()) {
    // Content-Type is a name refused_header accepts, so only the value can fail here.
    if (refused_header("Content-Type", type.get<std::string>())) return call.responder->reject("The content type is not a single-line text");
    upload.content_type = type.get<std::string>();
  }
  if (const Json& wanted = at(call.args, "badge"); !wanted.is_null()) {
    if (!wanted.is_string() || wanted.get<std::string>().empty()) return call.responder->reject("A badge is a name");
    upload.badge = wanted.get<std::string>();
  }
  auto control = std::make_shared<TransferControl>();
  const std::string key = id.get<std::string>();
  if (!running().begin(key, control)) return call.responder->reject("A transfer with the id " + key + " is running");
  // The policies are copied into the thread, which may outlast the handler that owns them.
  std::thread([upload = std::move(upload), storage, service, badge, key, control, responder = call.responder] {
    ::pthread_setname_np(::pthread_self(), "small-upload");
    Json answer = send_small(upload, storage, service, *control, badge);
    running().end(key, control);
    responder->resolve(std::move(answer));
  }).detach();
}

}  // namespace

shell::FacilityHandler transfer_handler(StoragePolicy policy, ServicePolicy service, BadgeWriter badge) {
  auto shared = std::make_shared<const StoragePolicy>(std::move(policy));
  auto service_shared = std::make_shared<const ServicePolicy>(std::move(service));
  return [shared, service_shared, badge = std::move(badge)](shell::AppHandle& app, shell::FacilityCall& call) {
    // True says that the operation is known, not that it succeeded: a refused call has been
    // answered through its responder.
    if (call.op == "put") return put(app, *shared, call), true;
    if (call.op == "get") return get(app, *shared, call), true;
    if (call.op == "send_small") return send_small_call(*shared, *service_shared, badge, call), true;
    if (call.op == "cancel") {
      const Json& id = at(call.args, "id");
      if (id.is_string()) running().cancel(id.get<std::string>());
      // Answers the cancel call itself, whether or not such a transfer runs; the cancelled
      // transfer still answers its own call when it ends.
      call.responder->resolve(nullptr);
      return true;
    }
    return false;
  };
}

// Returns without waiting: transfers may still be winding down afterwards.
void cancel_all_transfers() { running().cancel_all(); }

}  // namespace korvantis::transfers
