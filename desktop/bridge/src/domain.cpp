// Adding and removing the File Provider domain. The manager answers through a
// completion that may arrive on another thread, or after the caller gave up
// waiting; the completion therefore owns its share of the waiting state.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/services.h"

namespace {

// Stands in for a null or empty identifier and, when adding, for a missing display name too.
constexpr const char* kDefaultDomain = "Korvantis";
constexpr const char* kUnsupported = "FUSE 3 is required for the file provider";
constexpr const char* kAddTimedOut = "Timed out waiting for NSFileProviderManager addDomain";

// Shared by the waiting call and the completion. The mutex guards done, code and message; code
// stays 0 on success, so a manager's error must carry a nonzero code to be seen as a failure.
struct Completion {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  int32_t code = 0;
  std::optional<std::string> message;
};

// Cuts the text to fit and always ends it with a zero byte: with size 8, "Korvantis" becomes
// "Korvant". The size test comes first because a negative size would turn into a huge unsigned
// one.
void write_message(char* buffer, int32_t size, const std::string& text) {
  if (buffer == nullptr || size <= 0) return;
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string text_or_default(const char* s) {
  return (s == nullptr || *s == '\0') ? std::string(kDefaultDomain) : std::string(s);
}

enum class Operation { add, remove };

// Turns the manager's asynchronous answer into a blocking call. It returns 0 on success, the
// manager's error code on failure, or -1 when domain_timeout passes first. The display name
// matters only for adding.
int32_t run(Operation op, const std::string& identifier, const std::string& display_name,
            char* buffer, int32_t size) {
  auto svc = bridge::services();
  auto state = std::make_shared<Completion>();
  // Copied so that a late completion can still log without holding the services object, which may
  // have been replaced by then.
  auto log = svc->log;
  const bool adding = op == Operation::add;

  bridge::DomainCompletion done = [state, identifier, log, adding](std::optional<bridge::DomainError> error) {
    {
      // The lock covers only the state change. Logging and notifying happen after it is released,
      // so a slow log does not block the waiting thread on the mutex.
      std::lock_guard<std::mutex> lock(state->mutex);
      if (error) {
        state->code = error->code;
        state->message = error->description;
      }
      state->done = true;
    }
    if (error) {
      log(std::string(adding ? "[Korvantis] Failed to add File Provider domain: "
                             : "[Korvantis] Failed to remove File Provider domain: ") +
          error->description);
    } else {
      log("[Korvantis] File Provider domain '" + identifier +
          (adding ? "' added successfully." : "' removed successfully."));
    }
    state->signalled.notify_all();
  };

  if (adding) {
    svc->domains->add_domain(identifier, display_name, std::move(done));
  } else {
    svc->domains->remove_domain(identifier, std::move(done));
  }

  // Taken only after the manager was called, since the completion may run on this same thread
  // before that call returns and would then lock the mutex itself. In that case done is already
  // true and the wait ends at once.
  std::unique_lock<std::mutex> lock(state->mutex);
  // A timeout does not cancel the operation. The domain may still be added or removed later, and
  // then only the log tells of it.
  if (!state->signalled.wait_for(lock, svc->domain_timeout, [&] { return state->done; })) {
    if (adding) {
      log(std::string("[Korvantis] ") + kAddTimedOut);
      write_message(buffer, size, kAddTimedOut);
    }
    return -1;
  }
  // On success the caller's buffer is left untouched, so the return value has to be looked at
  // first.
  if (state->code != 0 && state->message) write_message(buffer, size, *state->message);
  return state->code;
}

}  // namespace

// An unsupported system gives -2 with a fixed text. A provider host that fails to start also
// reports -2, so the message is what tells the two apart.
extern "C" int32_t korvantis_add_file_provider_domain(const char* identifier, const char* display_name,
                                                      char* error_buffer, int32_t error_buffer_size) {
  if (!bridge::services()->domains->supported()) {
    write_message(error_buffer, error_buffer_size, kUnsupported);
    return -2;
  }
  return run(Operation::add, text_or_default(identifier), text_or_default(display_name), error_buffer,
             error_buffer_size);
}

extern "C" int32_t korvantis_remove_file_provider_domain(const char* identifier, char* error_buffer,
                                                         int32_t error_buffer_size) {
  // Without support there can be no domain to remove, so this counts as success.
  if (!bridge::services()->domains->supported()) return 0;
  std::string id = text_or_default(identifier);
  return run(Operation::remove, id, id, error_buffer, error_buffer_size);
}

// Returns 0 when the JSON was written, -2 when unsupported, or otherwise a positive buffer size to
// retry with. The status is taken afresh on each call, so the text may have grown by the retry and
// the caller should be ready to ask again.
extern "C" int32_t korvantis_file_provider_status(const char* identifier, char* json_buffer,
                                                  int32_t json_buffer_size) {
  auto svc = bridge::services();
  if (!svc->domains->supported()) return -2;
  const bridge::DomainStatus status = svc->domains->status(text_or_default(identifier));
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& f : status.failed_uploads) {
    failed.push_back({{"path", f.path}, {"reason", f.reason}, {"reasonCode", f.reason_code},
                      {"reasonDetail", f.reason_detail}, {"failures", f.failures}});
  }
  // The replace handler substitutes bytes that are not valid UTF-8, as file paths may contain; the
  // strict default would throw instead.
  const std::string text = nlohmann::json{{"state", status.state},
                                          {"reason", status.reason},
                                          {"reasonCode", status.reason_code},
                                          {"reasonDetail", status.reason_detail},
                                          {"mountPoint", status.mount_point},
                                          {"pendingUploads", status.pending_uploads},
                                          {"failedUploads", failed}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The terminator needs a byte too: 300 characters do not fit in 300 bytes, and the call returns
  // 301. Nothing is written then, so the caller never gets half a JSON text.
  if (json_buffer == nullptr || json_buffer_size <= 0 || text.size() >= static_cast<size_t>(json_buffer_size)) {
    return static_cast<int32_t>(std::min<size_t>(text.size() + 1, INT32_MAX));
  }
  write_message(json_buffer, json_buffer_size, text);
  return 0;
}

extern "C" int32_t korvantis_retry_file_provider_uploads(const char* identifier) {
  return bridge::services()->domains->retry_uploads(text_or_default(identifier)) ? 0 : -1;
}
