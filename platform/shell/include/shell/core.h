// The toolkit-neutral heart of the shell: start-up at ready, window lookup,
// the main-thread rule, the command bridge and events. Both backends drive it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/builder.h"
#include "shell/invoke.h"

namespace shell {

// The labels of the web views that get the command bridge.
bool is_bridge_window(std::string_view label);

// The document-start scripts of every bridge web view, in injection order: the
// configuration's, the events script, then each facility's. Their hashes
// belong in the page policy.
std::vector<std::string> collect_page_scripts(const AppBuilder& builder, const ShellConfig& config);

// Tells the shell whether an editable element of the page has the focus, so
// that menu shortcuts do not act while the user types. Posts true or false to
// the "editing" message handler of the view.
const std::string& editing_focus_script();

// Facilities the shell itself carries (windows, menus, paths, ...); their
// operations are granted per the configuration and land with later work.
bool is_builtin_facility(std::string_view name);

class Core final : public AppHandle {
 public:
  Core(AppBuilder builder, ShellConfig config, std::unique_ptr<Backend> backend,
       RunEventCallback on_run_event = {});
  ~Core() override;

  // Runs the application until it is asked to end; returns the exit code after
  // the backend's ordered teardown. Call on the thread that becomes the main thread.
  int run();

  // AppHandle
  Window* get_window(const std::string& label) override;
  void emit(const std::string& event, const Json& payload) override;
  bool heard(const std::string& event) const override;
  bool run_on_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  bool post_to_main(std::function<void()> fn) override;
  void exit(int code) override;
  OpError set_app_menu(const Menu& menu) override;
  OpError listen_window(const std::string& label, WindowEventListener listener) override;
  // The system asks the application to show itself again (reopen).
  void on_reopen();
  std::unique_ptr<StatusItem> create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                 std::string& error) override;
  // Labels of the configured windows that still exist.
  std::vector<std::string> window_labels() const;

  // From the backend, on the main thread: one bridge message of a web view.
  // `from_app_content` says whether the view shows a page of the app scheme.
  // `by_route` says the message came as a request of the app scheme's route.
  void on_bridge_message(const std::string& webview_label, bool from_app_content,
                         const Json& message, std::shared_ptr<Responder> reply, bool by_route = false);
  // From the backend, on the main thread: a web view starts loading a page. Until
  // that page says which events it listens to, it is sent every event.
  void on_page_loading(const std::string& webview_label);
  // From the backend, on the main thread: a window asks to close.
  void on_close_requested(const std::string& label);
  void on_focus_lost(const std::string& label);
  // A menu item was activated (menus are built by a later layer).
  void on_menu_event(const std::string& id);
  // A configured window was closed; the application keeps running.
  void on_window_destroyed(const std::string& label);

  const ShellConfig& config() const { return config_; }
  // A facility's configuration section (null when it has none).
  const Json& facility_config(const std::string& name) const;
  const AppBuilder& builder() const { return builder_; }
  // Document-start scripts of every bridge web view, in injection order.
  std::vector<std::string> page_scripts() const;
  // Native listeners of events (the event also reaches every web view).
  void listen(std::function<void(const std::string&, const Json&)> listener);
  int exit_code() const { return exit_code_.load(); }

 private:
  class WindowProxy;
  void on_ready();
  void fatal(const std::string& message);
  void dispatch_run_event(RunEvent& event);
  void emit_on_main(const std::string& event, const Json& payload);
  bool heard_in(const std::string& label, const std::string& event) const;

  AppBuilder builder_;
  ShellConfig config_;
  std::unique_ptr<Backend> backend_;
  RunEventCallback on_run_event_;
  std::map<std::string, std::unique_ptr<WindowProxy>> windows_;
  std::vector<std::function<void(const std::string&, const Json&)>> listeners_;
  std::multimap<std::string, WindowEventListener> window_listeners_;
  // By view label: the events its page listens to, once it has said so; no
  // value while its page loads; no entry while no page has been loaded.
  std::map<std::string, std::optional<std::set<std::string>>, std::less<>> heard_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exiting_{false};
  bool setup_done_ = false;
};

// Wraps a responder so that it answers once, and on the main thread.
std::shared_ptr<Responder> main_thread_responder(Backend& backend, std::shared_ptr<Responder> inner);

}  // namespace shell
