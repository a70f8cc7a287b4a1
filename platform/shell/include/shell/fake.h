// In-memory backend: windows and web views that only record what was done to
// them, and a main loop whose posted jobs run only when the loop pumps them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace shell {

// The operation log; it outlives the backend, so a test can read it after the
// application has ended.
class FakeLog {
 public:
  void record(std::string entry);
  std::vector<std::string> entries() const;
  std::vector<std::string> matching(const std::string& prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeBackend final : public Backend {
 public:
  std::shared_ptr<FakeLog> log_handle() const { return log_; }
  // The operation log, shared with the windows ("create main", "main.show",
  // "main.eval <script>", "init", "quit", "shutdown", ...).
  std::vector<std::string> log() const;
  // Only the entries that start with `prefix`.
  std::vector<std::string> log_matching(const std::string& prefix) const;
  void record(std::string entry);

  // Makes the creation of one configured window fail with `error`.
  void fail_window(const std::string& label, const std::string& error) { failures_[label] = error; }
  // Called by the loop whenever it has nothing queued; without one the loop
  // returns once its queue is empty.
  void on_idle(std::function<void()> fn) { idle_ = std::move(fn); }

  // Makes one window operation fail with `error` ("main.show", "tray.hide",
  // "main.visible" for the visibility query, ...); the log then records
  // "main.show failed".
  void fail_op(const std::string& op, const std::string& error) { op_failures_[op] = error; }
  std::optional<std::string> op_failure(const std::string& op) const;
  // What the windows report for their scale factor (nothing: the query fails)
  // and their current monitor (nothing: no monitor).
  void set_scale(const std::string& label, std::optional<double> scale) { scales_[label] = scale; }
  void set_monitor(const std::string& label, std::optional<MonitorFrame> frame) { monitors_[label] = frame; }
  std::optional<double> scale_of(const std::string& label) const;
  std::optional<MonitorFrame> monitor_of(const std::string& label) const;

  // Menus and status items (logged as "menu.set", "status.create <id>").
  void fail_app_menu(std::string error) { menu_error_ = std::move(error); }
  void fail_status_item(std::string error) { status_error_ = std::move(error); }
  const std::optional<Menu>& app_menu() const { return app_menu_; }
  // The spec of the live status item with this id, and a way to click it.
  const StatusItemSpec* status_item(const std::string& id) const;
  void send_status_event(const TrayIconEvent& event);

  size_t pending() const;
  // Runs the queued jobs on the calling thread (which must be the main thread).
  void drain();
  const std::vector<WindowSpec>& created() const { return created_; }

  // Backend
  std::optional<std::string> init(Core& core) override;
  void fail_init(std::string error) { init_error_ = std::move(error); }
  std::unique_ptr<BackendWindow> create_window(const WindowSpec& spec, std::string& error) override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void run_loop(std::function<void()> on_ready) override;
  void quit() override;
  void shutdown() override;
  OpError set_app_menu(const Menu& menu) override;
  std::unique_ptr<StatusItem> create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                 std::string& error) override;

  // Bookkeeping of live fake status items (used by the items themselves).
  struct LiveItem {
    StatusItemSpec spec;
    StatusEventSink sink;
  };
  std::map<std::string, LiveItem>& live_items() { return live_items_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::string> failures_;
  std::vector<WindowSpec> created_;
  std::function<void()> idle_;
  std::thread::id main_thread_{};
  bool quit_ = false;
  std::optional<std::string> init_error_;
  std::map<std::string, std::string> op_failures_;
  std::map<std::string, std::optional<double>> scales_;
  std::map<std::string, std::optional<MonitorFrame>> monitors_;
  std::optional<std::string> menu_error_, status_error_;
  std::optional<Menu> app_menu_;
  std::map<std::string, LiveItem> live_items_;
};

// Records the one answer of a call.
class RecordingResponder final : public Responder {
 public:
  void resolve(Json value) override;
  void reject(std::string error) override;
  int answers() const;
  std::optional<Json> value() const;
  std::optional<std::string> error() const;

 private:
  mutable std::mutex mu_;
  int answers_ = 0;
  std::optional<Json> value_;
  std::optional<std::string> error_;
};

}  // namespace shell
