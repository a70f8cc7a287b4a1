// Scripted stand-ins of the desktop services, for tests without a display.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "shell/facilities/services.h"

namespace shell::facilities {

// Records each request, then calls done before message or pick returns, so callers must cope with
// an answer that arrives on their own stack.
class FakeDialogs final : public DialogService {
 public:
  std::deque<bool> message_answers;                     // default: accepted
  std::deque<std::vector<std::string>> pick_answers;    // default: cancelled
  std::vector<MessageDialog> messages;
  std::vector<FileDialog> picks;
  void message(const std::string&, const MessageDialog& d, std::function<void(bool)> done) override {
    messages.push_back(d);
    bool answer = true;
    // The comma keeps both steps under the if, copying the answer before its slot is popped. With
    // {false, true} queued, the first two calls answer false and true, and a third falls back to
    // true.
    if (!message_answers.empty()) answer = message_answers.front(), message_answers.pop_front();
    done(answer);
  }
  void pick(const std::string&, const FileDialog& d, std::function<void(std::vector<std::string>)> done) override {
    picks.push_back(d);
    std::vector<std::string> answer;
    if (!pick_answers.empty()) answer = pick_answers.front(), pick_answers.pop_front();
    done(std::move(answer));
  }
};

class FakeNotifications final : public NotificationService {
 public:
  std::optional<std::string> failure;  // set: no service answers
  std::vector<Notification> shown;
  std::vector<std::uint32_t> closed;
  void notify(const Notification& n, std::function<void(std::optional<std::string>, std::uint32_t)> done) override {
    if (failure) return done(failure, 0);
    shown.push_back(n);
    // The id is the notification's 1-based position in shown, so the first gets 1 and id n is
    // shown[n - 1]. 0 is passed only with a failure, which records nothing.
    done(std::nullopt, static_cast<std::uint32_t>(shown.size()));
  }
  // Only noted: the id is not checked, and shown keeps its entry so that ids stay unique.
  void close(std::uint32_t id) override { closed.push_back(id); }
};

class FakeClipboard final : public ClipboardService {
 public:
  std::optional<std::string> text;
  // Passes nullopt until a text has been written or set by the test.
  void read_text(std::function<void(std::optional<std::string>)> done) override { done(text); }
  void write_text(const std::string& t) override { text = t; }
};

class FakeLauncher final : public UriLauncher {
 public:
  std::vector<std::string> launched;
  std::optional<std::string> failure;
  std::optional<std::string> launch(const std::string& uri) override {
    // A failed launch is not recorded, so launched holds only the URIs that were accepted.
    if (failure) return failure;
    launched.push_back(uri);
    return std::nullopt;
  }
};

// A trash folder of its own: trashed items are moved there under their own
// name (a number added when taken), as the real trash keeps them.
class FakeTrash final : public TrashService {
 public:
  // The folder must already exist, and on the same file system as the trashed items, because
  // rename neither creates folders nor moves across file systems.
  explicit FakeTrash(std::string folder) : folder_(std::move(folder)) {}
  std::optional<std::string> failure;
  std::vector<std::string> trashed;
  std::optional<std::string> trash(const std::string& path) override {
    if (failure) return failure;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::string target = folder_ + "/" + name;
    // Trashing three files called a.txt leaves a.txt, a.txt.2 and a.txt.3.
    for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) target = folder_ + "/" + name + "." + std::to_string(n);
    if (::rename(path.c_str(), target.c_str()) != 0) return "cannot move " + path + " to the trash";
    // Keeps the original path, not the possibly numbered target.
    trashed.push_back(path);
    return std::nullopt;
  }

 private:
  std::string folder_;
};

class FakeFileManager final : public FileManager {
 public:
  bool available = true;
  std::vector<std::string> shown;
  bool show_item(const std::string& uri) override {
    // An unavailable file manager records nothing, so shown lists only successful requests.
    if (!available) return false;
    shown.push_back(uri);
    return true;
  }
};

class FakeSecretData final : public SecretData {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  int reads = 0;  // get() calls that reached the data
  std::optional<std::string> has(const std::string& d, const std::string& n, bool& found) override {
    // A missing item is no error here: it is reported through found, whereas get answers an error
    // text for it and leaves data untouched.
    found = items.count({d, n}) > 0;
    return std::nullopt;
  }
  std::optional<std::string> get(const std::string& d, const std::string& n, std::optional<std::string>& data) override {
    // Counted before the lookup, so a get for a missing item counts too.
    ++reads;
    auto it = items.find({d, n});
    if (it == items.end()) return "The item could not be found";
    data = it->second;
    return std::nullopt;
  }
  std::optional<std::string> set(const std::string& d, const std::string& n, const std::string& data) override {
    items[{d, n}] = data;
    return std::nullopt;
  }
  std::optional<std::string> remove(const std::string& d, const std::string& n) override {
    // Erasing an absent key does nothing, so removing a missing item still succeeds.
    items.erase({d, n});
    return std::nullopt;
  }
};

// Answers the status it is given and the scripted outcomes of checks in turn
// (nullopt: passed); with none left a check is cancelled.
class ScriptedBiometry final : public BiometryBackend {
 public:
  BiometryStatus current;
  std::deque<std::optional<std::string>> outcomes;
  std::vector<std::string> reasons;
  void status(std::function<void(BiometryStatus)> done) override { done(current); }
  void authenticate(const std::string& reason, BiometryProgress progress,
                    std::function<void(std::optional<std::string>)> done) override {
    reasons.push_back(reason);
    // Progress comes before the outcome, and both callbacks run inside authenticate.
    if (waits) progress("waiting");
    std::optional<std::string> outcome = std::string("userCancel: the check was cancelled");
    // A queued nullopt replaces the cancel text set above, which is how a check passes.
    if (!outcomes.empty()) outcome = outcomes.front(), outcomes.pop_front();
    done(outcome);
  }
  // Only counts the call: authenticate has already delivered its outcome by the time it returns,
  // so no check is left to stop.
  void cancel() override { ++cancels; }
  int cancels = 0;
  bool waits = true;  // false: checks end before the reader waits (no prompt shown)
};

// Serves fixed bodies by URL.
class FakeHttp final : public HttpClient {
 public:
  std::map<std::string, std::string> bodies;
  bool announce_length = true;
  std::optional<std::string> get(const std::string& url, const std::function<void(std::uint64_t)>& on_total,
                                 const std::function<bool(const char*, std::size_t)>& on_chunk) override {
    {
      // The lock covers only the request list and is released before the callbacks run, so a
      // callback may call requests() without deadlock. bodies is read outside it and must be
      // filled before other threads call get.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(url);
    }
    auto it = bodies.find(url);
    if (it == bodies.end()) return "HTTP status 404 for " + url;
    on_total(announce_length ? it->second.size() : 0);
    const std::string& b = it->second;
    // Small chunks make callers join pieces: a 16-byte body arrives as 7, 7 and 2 bytes. An empty
    // body gives no chunk at all and still succeeds, and a false from on_chunk stops the transfer
    // with an error.
    for (std::size_t i = 0; i < b.size(); i += 7) {
      if (!on_chunk(b.data() + i, std::min<std::size_t>(7, b.size() - i))) return "download aborted";
    }
    return std::nullopt;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace shell::facilities
