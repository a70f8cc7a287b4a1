/*
 * Stands in for a desktop backend without opening windows: operations change plain fields and most
 * leave a line of text in a log that tests can read. Windows and status items keep a reference to
 * the backend and report to it, so it must outlive them. Failures are set up beforehand by label
 * or operation name and looked up when the operation runs. Posted jobs wait in a queue that
 * run_loop drains on the thread it was called from, until quit is called or there is nothing left
 * to wait for. The responder at the end keeps the first answer it is given and counts them all.
 */
#include "shell/fake.h"

#include "shell/core.h"

namespace shell {
namespace {

// Visibility is the only state that changes after construction; focus, position and the like exist
// only as log entries.
class FakeWindow final : public BackendWindow {
 public:
  FakeWindow(FakeBackend& backend, WindowSpec spec) : backend_(backend), spec_(std::move(spec)) {
    visible_ = spec_.visible;
  }
  OpError show() override {
    return op("show", [this] { visible_ = true; });
  }
  OpError hide() override {
    return op("hide", [this] { visible_ = false; });
  }
  OpError unminimize() override {
    return op("unminimize", [] {});
  }
  OpError set_focus() override {
    return op("focus", [] {});
  }
  // Closing hides the window and logs it, but the object lives on until its owner destroys it.
  OpError close() override {
    return op("close", [this] { visible_ = false; });
  }
  bool is_visible() const override { return visible_; }
  OpError query_visible(bool& visible) const override {
    // Set before the failure check, so a caller that ignores the error reads false and not an old
    // value.
    visible = false;
    if (auto error = backend_.op_failure(spec_.label + ".visible")) return error;
    visible = visible_;
    return std::nullopt;
  }
  OpError set_position(int x, int y) override {
    return op("position " + std::to_string(x) + "," + std::to_string(y), [] {});
  }
  OpError open_devtools() override {
    return op("devtools", [] {});
  }
  // Scripts bypass op(), so they cannot be made to fail and are logged with their full text.
  void evaluate_script(const std::string& js) override { backend_.record(spec_.label + ".eval " + js); }
  std::optional<double> scale_factor() const override { return backend_.scale_of(spec_.label); }
  std::optional<MonitorFrame> current_monitor() const override { return backend_.monitor_of(spec_.label); }

 private:
  // Applies the effect only if no failure is set for the operation, and logs it either way, a
  // failure with " failed" at the end.
  template <class F>
  OpError op(const std::string& name, F&& effect) {
    const std::string entry = spec_.label + "." + name;
    // The key stops at the first space, which leaves out the arguments: "main.position 10,20" is
    // looked up as "main.position", so one entry covers every position.
    const std::string key = entry.substr(0, entry.find(' '));
    if (auto error = backend_.op_failure(key)) {
      backend_.record(entry + " failed");
      return error;
    }
    effect();
    backend_.record(entry);
    return std::nullopt;
  }

  FakeBackend& backend_;
  WindowSpec spec_;
  bool visible_ = false;
};

class FakeStatusItem final : public StatusItem {
 public:
  FakeStatusItem(FakeBackend& backend, std::string id) : backend_(backend), id_(std::move(id)) {}
  // Destroying the item is what removes it from the backend: status_item() then returns null for
  // this id and events for it are dropped.
  ~FakeStatusItem() override {
    backend_.live_items().erase(id_);
    backend_.record("status.remove " + id_);
  }
  OpError set_icon(const std::optional<IconImage>& icon, bool is_template) override {
    spec().icon = icon;
    spec().icon_is_template = is_template;
    backend_.record("status.icon " + id_);
    return std::nullopt;
  }
  // This setter and the ones below change the live spec without logging, so tests see their effect
  // through status_item().
  void set_tooltip(const std::optional<std::string>& tooltip) override { spec().tooltip = tooltip; }
  void set_title(const std::optional<std::string>& title) override { spec().title = title; }
  void set_menu(const std::optional<Menu>& menu) override { spec().menu = menu; }
  void set_show_menu_on_left_click(bool on) override { spec().show_menu_on_left_click = on; }

 private:
  // Looked up by id on every call, so the backend's entry is the only copy of the spec. The entry
  // must exist already, since operator[] would silently add an empty one.
  StatusItemSpec& spec() { return backend_.live_items()[id_].spec; }
  FakeBackend& backend_;
  std::string id_;
};

}  // namespace

void FakeLog::record(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

// Returns a copy made under the lock, so callers can go through it while other threads go on
// recording.
std::vector<std::string> FakeLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Compares only the start of each entry: "create main" also finds "create main failed".
std::vector<std::string> FakeLog::matching(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& e : entries()) {
    if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
  }
  return out;
}

std::vector<std::string> FakeBackend::log() const { return log_->entries(); }

std::vector<std::string> FakeBackend::log_matching(const std::string& prefix) const { return log_->matching(prefix); }

void FakeBackend::record(std::string entry) { log_->record(std::move(entry)); }

// A job that is running is no longer counted, because drain() takes it off the queue first.
size_t FakeBackend::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Runs jobs in the order they were posted, including those posted by the jobs themselves, and
// returns once the queue is empty.
void FakeBackend::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called after the lock is released, because a job may itself call post() or quit(), which
    // take the same mutex.
    job();
  }
}

std::optional<std::string> FakeBackend::init(Core&) {
  main_thread_ = std::this_thread::get_id();
  // Logged before the result is known, so a failing init leaves the same entry as a successful
  // one.
  record("init");
  return init_error_;
}

std::unique_ptr<BackendWindow> FakeBackend::create_window(const WindowSpec& spec, std::string& error) {
  // Failures are set by window label. A refused window is logged but not added to created_.
  if (auto it = failures_.find(spec.label); it != failures_.end()) {
    error = it->second;
    record("create " + spec.label + " failed");
    return nullptr;
  }
  created_.push_back(spec);
  record("create " + spec.label);
  return std::make_unique<FakeWindow>(*this, spec);
}

bool FakeBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // After quit() the job is dropped and false tells the caller that it will not run.
  if (quit_) return false;
  queue_.push_back(std::move(fn));
  return true;
}

bool FakeBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeBackend::run_loop(std::function<void()> on_ready) {
  // Set again because the loop may run on another thread than init() did, and is_main_thread() has
  // to follow the loop.
  main_thread_ = std::this_thread::get_id();
  record("ready");
  on_ready();
  for (;;) {
    drain();
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
    }
    // Without an idle function nothing more is awaited, so the loop ends as soon as the queue is
    // empty, even if quit() was not called.
    if (!idle_) return;
    idle_();
    std::lock_guard lock(mu_);
    // If the idle function posted jobs and then quit, the loop goes round once more so that
    // drain() still runs them.
    if (quit_ && queue_.empty()) return;
  }
}

// Only sets the flag: jobs already queued are still run by drain(), while post() refuses new ones.
void FakeBackend::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  record("quit");
}

void FakeBackend::shutdown() { record("shutdown"); }

std::optional<std::string> FakeBackend::op_failure(const std::string& op) const {
  auto it = op_failures_.find(op);
  if (it == op_failures_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> FakeBackend::scale_of(const std::string& label) const {
  auto it = scales_.find(label);
  // A label with no entry gets a scale of 1.0, whereas monitor_of() below reports no monitor for
  // one.
  return it == scales_.end() ? std::optional<double>(1.0) : it->second;
}

std::optional<MonitorFrame> FakeBackend::monitor_of(const std::string& label) const {
  auto it = monitors_.find(label);
  return it == monitors_.end() ? std::nullopt : it->second;
}

OpError FakeBackend::set_app_menu(const Menu& menu) {
  // On failure the previous menu stays in place and nothing is logged.
  if (menu_error_) return menu_error_;
  app_menu_ = menu;
  record("menu.set");
  return std::nullopt;
}

std::unique_ptr<StatusItem> FakeBackend::create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                            std::string& error) {
  if (status_error_) {
    error = *status_error_;
    return nullptr;
  }
  // The entry has to exist before the item is handed out, because the item's setters find their
  // spec here by id.
  live_items_[spec.id] = LiveItem{spec, std::move(sink)};
  record("status.create " + spec.id);
  return std::make_unique<FakeStatusItem>(*this, spec.id);
}

// The pointer leads into the live entry, so it must not be used after the item is destroyed.
const StatusItemSpec* FakeBackend::status_item(const std::string& id) const {
  auto it = live_items_.find(id);
  return it == live_items_.end() ? nullptr : &it->second.spec;
}

void FakeBackend::send_status_event(const TrayIconEvent& event) {
  auto it = live_items_.find(event.id);
  // The handler runs directly on the calling thread, not through the queue.
  if (it != live_items_.end() && it->second.sink) it->second.sink(event);
}

void RecordingResponder::resolve(Json value) {
  std::lock_guard lock(mu_);
  // Only the first answer is kept, whichever kind it is: a resolve followed by a reject leaves the
  // value set, no error, and answers() at 2. Tests can thus detect a request that was answered
  // twice.
  if (++answers_ == 1) value_ = std::move(value);
}

void RecordingResponder::reject(std::string error) {
  std::lock_guard lock(mu_);
  if (++answers_ == 1) error_ = std::move(error);
}

int RecordingResponder::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

std::optional<Json> RecordingResponder::value() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::optional<std::string> RecordingResponder::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace shell
