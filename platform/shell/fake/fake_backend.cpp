#include "shell/fake.h"

#include "shell/core.h"

namespace shell {
namespace {

class FakeWindow final : public BackendWindow {
 public:
  FakeWindow(FakeBackend& backend, WindowSpec spec) : backend_(backend), spec_(std::move(spec)) {
    visible_ = spec_.visible;
  }
  void show() override {
    visible_ = true;
    backend_.record(spec_.label + ".show");
  }
  void hide() override {
    visible_ = false;
    backend_.record(spec_.label + ".hide");
  }
  void unminimize() override { backend_.record(spec_.label + ".unminimize"); }
  void set_focus() override { backend_.record(spec_.label + ".focus"); }
  void close() override {
    visible_ = false;
    backend_.record(spec_.label + ".close");
  }
  bool is_visible() const override { return visible_; }
  void set_position(int x, int y) override {
    backend_.record(spec_.label + ".position " + std::to_string(x) + "," + std::to_string(y));
  }
  void open_devtools() override { backend_.record(spec_.label + ".devtools"); }
  void evaluate_script(const std::string& js) override { backend_.record(spec_.label + ".eval " + js); }

 private:
  FakeBackend& backend_;
  WindowSpec spec_;
  bool visible_ = false;
};

}  // namespace

void FakeLog::record(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> FakeLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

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

size_t FakeBackend::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void FakeBackend::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

std::optional<std::string> FakeBackend::init(Core&) {
  main_thread_ = std::this_thread::get_id();
  record("init");
  return init_error_;
}

std::unique_ptr<BackendWindow> FakeBackend::create_window(const WindowSpec& spec, std::string& error) {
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
  if (quit_) return false;
  queue_.push_back(std::move(fn));
  return true;
}

bool FakeBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeBackend::run_loop(std::function<void()> on_ready) {
  main_thread_ = std::this_thread::get_id();
  record("ready");
  on_ready();
  for (;;) {
    drain();
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
    }
    if (!idle_) return;
    idle_();
    std::lock_guard lock(mu_);
    if (quit_ && queue_.empty()) return;
  }
}

void FakeBackend::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  record("quit");
}

void FakeBackend::shutdown() { record("shutdown"); }

void RecordingResponder::resolve(Json value) {
  std::lock_guard lock(mu_);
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
