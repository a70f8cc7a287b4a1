/*
 * Connects the backend's windows and pages with the application's handlers around one main thread.
 * run initialises the backend and enters its loop, on_ready creates the windows and calls the
 * setup hook, and after the loop run takes everything down again. Page messages enter through
 * on_bridge_message, which checks the sender and routes the call to the command handler or a
 * facility; emit carries events the other way, to pages and in-process listeners. The window and
 * listener tables have no lock, so emit, exit and window operations asked for on other threads are
 * posted to the main one.
 */
#include "shell/core.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/scripts.h"

namespace shell {

bool is_bridge_window(std::string_view label) { return label == "main" || label == "tray"; }

namespace {

// Answers once; answers from other threads are carried to the main loop so
// that the backend touches its web view only there.
class MainThreadResponder final : public Responder {
 public:
  MainThreadResponder(Backend& backend, std::shared_ptr<Responder> inner)
      : backend_(backend), inner_(std::move(inner)) {}

  // The atomic exchange lets exactly one resolve or reject through, even when two threads answer
  // at once. The lambda holds its own reference to the inner responder, so a posted answer
  // survives this object.
  void resolve(Json value) override {
    if (answered_.exchange(true)) return;
    deliver([inner = inner_, value = std::move(value)]() mutable { inner->resolve(std::move(value)); });
  }
  void reject(std::string error) override {
    if (answered_.exchange(true)) return;
    deliver([inner = inner_, error = std::move(error)]() mutable { inner->reject(std::move(error)); });
  }

 private:
  void deliver(std::function<void()> fn) {
    if (backend_.is_main_thread()) {
      fn();
    } else {
      backend_.post(std::move(fn));
    }
  }

  // A plain reference: the backend has to outlive the responders handed out for it.
  Backend& backend_;
  std::shared_ptr<Responder> inner_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::shared_ptr<Responder> main_thread_responder(Backend& backend, std::shared_ptr<Responder> inner) {
  return std::make_shared<MainThreadResponder>(backend, std::move(inner));
}

// A configured window as the application sees it. Operations asked for off
// the main thread are posted; the proxy outlives the native window so a
// pointer held by a worker never dangles.
class Core::WindowProxy final : public Window {
 public:
  WindowProxy(Core& core, std::string label, std::unique_ptr<BackendWindow> native)
      : core_(core), label_(std::move(label)), native_(std::move(native)) {}

  const std::string& label() const override { return label_; }
  OpError show() override {
    return apply([](BackendWindow& w) { return w.show(); });
  }
  OpError hide() override {
    return apply([](BackendWindow& w) { return w.hide(); });
  }
  OpError unminimize() override {
    return apply([](BackendWindow& w) { return w.unminimize(); });
  }
  OpError set_focus() override {
    return apply([](BackendWindow& w) { return w.set_focus(); });
  }
  OpError close() override {
    // The native window is moved out before it is closed, so anything that runs during the close
    // already sees the window as gone. A second close finds no native window and reports success.
    // The native object is destroyed when this lambda returns, after on_window_destroyed.
    return on_main([this]() -> OpError {
      if (!native_) return std::nullopt;
      auto native = std::move(native_);
      OpError error = native->close();
      core_.on_window_destroyed(label_);
      return error;
    });
  }
  bool is_visible() const override { return native_ && native_->is_visible(); }
  OpError query_visible(bool& visible) const override {
    // Set first, so the caller has a defined value even when an error is returned.
    visible = false;
    if (!native_) return std::string("window ") + label_ + " no longer exists";
    return native_->query_visible(visible);
  }
  OpError set_position(int x, int y) override {
    return apply([x, y](BackendWindow& w) { return w.set_position(x, y); });
  }
  OpError open_devtools() override {
    return apply([](BackendWindow& w) { return w.open_devtools(); });
  }
  std::optional<double> scale_factor() const override {
    if (!native_) return std::nullopt;
    return native_->scale_factor();
  }
  std::optional<MonitorFrame> current_monitor() const override {
    if (!native_) return std::nullopt;
    return native_->current_monitor();
  }

  BackendWindow* native() { return native_.get(); }
  void drop_native() { native_.reset(); }

 private:
  OpError apply(std::function<OpError(BackendWindow&)> op) {
    // The check for a live window sits inside the job, because the window may be closed between
    // posting and running it. A posted operation's own error is dropped; its caller has already
    // been told that posting worked.
    return on_main([this, op = std::move(op)]() -> OpError {
      if (!native_) return std::string("window ") + label_ + " no longer exists";
      return op(*native_);
    });
  }
  // On the main thread the operation's own result; elsewhere only whether it
  // could be posted.
  OpError on_main(std::function<OpError()> fn) {
    if (core_.is_main_thread()) return fn();
    if (core_.backend_->post([fn = std::move(fn)] { (void)fn(); })) return std::nullopt;
    return std::string("the event loop is gone");
  }

  Core& core_;
  std::string label_;
  std::unique_ptr<BackendWindow> native_;
};

Core::Core(AppBuilder builder, ShellConfig config, std::unique_ptr<Backend> backend,
           RunEventCallback on_run_event)
    : builder_(std::move(builder)),
      config_(std::move(config)),
      backend_(std::move(backend)),
      on_run_event_(std::move(on_run_event)) {}

// Defined here because destroying windows_ needs the complete WindowProxy type, which only this
// file has.
Core::~Core() = default;

// The order of the result is the order of injection: configured scripts, the event script, the
// focus script, then those of the facilities in builder order. A facility's script may therefore
// count on the event script having come before it.
std::vector<std::string> collect_page_scripts(const AppBuilder& builder, const ShellConfig& config) {
  std::vector<std::string> scripts = config.page_scripts;
  scripts.push_back(events_script());
  scripts.push_back(editing_focus_script());
  for (const Facility& f : builder.facilities()) {
    scripts.insert(scripts.end(), f.page_scripts.begin(), f.page_scripts.end());
  }
  return scripts;
}

// Posts true or false to the page's "editing" message handler when focus enters or leaves an
// editable element, and does nothing where that handler is missing. `last` starts as null, so the
// first report is sent whatever its value. focusout reports through a zero timeout, after focus
// has settled: moving from one text field to another finds true both times and sends nothing.
const std::string& editing_focus_script() {
  static const std::string script = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.editing;
  if (!handler) return;
  function editable(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    var tag = el.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
    if (tag !== 'INPUT') return false;
    var t = (el.type || 'text').toLowerCase();
    return ['button', 'checkbox', 'radio', 'submit', 'reset', 'image', 'file', 'range', 'color'].indexOf(t) < 0;
  }
  var last = null;
  function report() {
    var now = editable(document.activeElement);
    if (now === last) return;
    last = now;
    try { handler.postMessage(now); } catch (e) {}
  }
  document.addEventListener('focusin', report, true);
  document.addEventListener('focusout', function () { setTimeout(report, 0); }, true);
})();)JS";
  return script;
}

// Exact match. on_bridge_message uses it only to choose between "is not available in this build"
// and "not found" once no handler has taken the call.
bool is_builtin_facility(std::string_view name) {
  static constexpr std::string_view kBuiltin[] = {"app",  "event", "image",   "menu",  "path",
                                                  "resources", "tray", "webview", "window"};
  for (std::string_view b : kBuiltin) {
    if (b == name) return true;
  }
  return false;
}

std::vector<std::string> Core::page_scripts() const { return collect_page_scripts(builder_, config_); }

int Core::run() {
  if (std::optional<std::string> error = backend_->init(*this)) {
    fatal("Failed to build the application: " + *error);
    return 101;
  }
  backend_->run_loop([this] { on_ready(); });
  // The Exit event goes out while the native windows still exist. They are then dropped before the
  // backend shuts down, but their proxies stay, so a Window pointer held elsewhere reports an
  // error instead of dangling.
  RunEvent exit_event{RunEventKind::Exit, {}, exit_code_.load(), false};
  dispatch_run_event(exit_event);
  for (auto& [label, proxy] : windows_) proxy->drop_native();
  backend_->shutdown();
  return exit_code_.load();
}

void Core::on_ready() {
  // Windows come before the setup hook, so the hook can already find them with get_window. One
  // window that cannot be created ends the start; specs with `create` unset are skipped.
  for (const WindowSpec& spec : config_.windows) {
    if (!spec.create) continue;
    std::string error;
    std::unique_ptr<BackendWindow> native = backend_->create_window(spec, error);
    if (!native) {
      fatal("Failed to setup app: " + (error.empty() ? "window " + spec.label + " could not be created" : error));
      return;
    }
    windows_[spec.label] = std::make_unique<WindowProxy>(*this, spec.label, std::move(native));
  }
  // Keeps the hook to a single run should on_ready be called again; the Ready event is sent on
  // each call.
  if (!setup_done_) {
    setup_done_ = true;
    if (builder_.setup()) {
      if (std::optional<std::string> error = builder_.setup()(*this)) {
        fatal("Failed to setup app: error encountered during setup hook: " + *error);
        return;
      }
    }
  }
  RunEvent ready{RunEventKind::Ready, {}, 0, false};
  dispatch_run_event(ready);
}

void Core::fatal(const std::string& message) {
  if (builder_.fatal()) builder_.fatal()(message);
  // The fatal handler must not return; if it does, stop here all the same.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The event is passed by reference, so the callback can set `prevent` and the caller reads it
// afterwards.
void Core::dispatch_run_event(RunEvent& event) {
  if (on_run_event_) on_run_event_(*this, event);
}

const Json& Core::facility_config(const std::string& name) const {
  // A shared null value, so that a missing name can also be answered by reference.
  static const Json none;
  auto it = config_.facility_config.find(name);
  return it == config_.facility_config.end() ? none : it->second;
}

// Returns null for a closed window as well as an unknown label, since closed windows keep their
// proxy in the map.
Window* Core::get_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->native() == nullptr) return nullptr;
  return it->second.get();
}

void Core::listen(std::function<void(const std::string&, const Json&)> listener) {
  listeners_.push_back(std::move(listener));
}

void Core::emit(const std::string& event, const Json& payload) {
  if (is_main_thread()) {
    emit_on_main(event, payload);
  } else {
    // Event and payload are captured by value, because the caller's references may be gone when
    // the job runs.
    backend_->post([this, event, payload] { emit_on_main(event, payload); });
  }
}

// A page is sent only the events it listens to: evaluating an event costs the
// page's thread even when nothing hears it, and the hidden tray page would
// otherwise pay for every event of the main window's sync. A page that has not
// said what it listens to yet (still loading) is sent everything.
bool Core::heard_in(const std::string& label, const std::string& event) const {
  auto it = heard_.find(label);
  // Three cases: no entry and an entry without a set both mean "send everything"; only a set the
  // page has reported filters. With {"sync"} reported, "sync" passes and "theme" does not.
  return it == heard_.end() || !it->second || it->second->contains(event);
}

bool Core::heard(const std::string& event) const {
  for (const auto& [label, names] : heard_) {
    if (!names || names->contains(event)) return true;
  }
  return false;
}

void Core::emit_on_main(const std::string& event, const Json& payload) {
  std::string js;
  // Builds the script text on first use and shares it, so a large payload is serialised once
  // however many views receive it.
  const auto script = [&]() -> const std::string& {
    if (js.empty()) js = emit_script(event, payload);
    return js;
  };
  for (auto& [label, proxy] : windows_) {
    BackendWindow* native = proxy->native();
    if (native != nullptr && heard_in(label, event)) native->evaluate_script(script());
  }
  backend_->evaluate_in_other_views(script(), [&](const std::string& label) { return heard_in(label, event); });
  // In-process listeners come after the pages and get the event unfiltered, with the payload as
  // JSON rather than script text.
  for (auto& listener : listeners_) listener(event, payload);
}

// A new page has not reported yet, so the old page's set is discarded; keeping it could withhold
// events the new page needs.
void Core::on_page_loading(const std::string& webview_label) { heard_[webview_label] = std::nullopt; }

bool Core::run_on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return true;
  }
  return backend_->post(std::move(fn));
}

// Unlike run_on_main, this posts even when called on the main thread, so fn does not run inside
// the caller.
bool Core::post_to_main(std::function<void()> fn) { return backend_->post(std::move(fn)); }

bool Core::is_main_thread() const { return backend_->is_main_thread(); }

void Core::exit(int code) {
  run_on_main([this, code] {
    // Swallows a nested request: if a callback handling ExitRequested for exit(3) calls exit(0),
    // the inner call returns here and code 3 stands. A prevented request clears the flag, so a
    // later exit can try again, and leaves exit_code_ untouched.
    if (exiting_.exchange(true)) return;
    RunEvent request{RunEventKind::ExitRequested, {}, code, false};
    dispatch_run_event(request);
    if (request.prevent) {
      exiting_ = false;
      return;
    }
    // Stored before quit, because run reads it as soon as the loop returns.
    exit_code_ = code;
    backend_->quit();
  });
}

void Core::on_bridge_message(const std::string& webview_label, bool from_app_content, const Json& message,
                             std::shared_ptr<Responder> reply, bool by_route) {
  // Every path below answers through this wrapper, so handlers may keep it and answer later from
  // another thread.
  auto responder = main_thread_responder(*backend_, std::move(reply));
  const Json empty = Json::object();
  const Json* args = &empty;
  std::string name;
  std::string facility, op;
  bool is_command = false;
  if (message.is_object()) {
    // The page's bridge tells which events its page listens to, all of them each time.
    if (auto it = message.find("listening"); it != message.end()) {
      if (!is_bridge_window(webview_label) || !from_app_content) {
        responder->reject("Listening to events not allowed by ACL");
        return;
      }
      if (!it->is_array()) {
        responder->reject("Invalid bridge message: listening takes a list of event names");
        return;
      }
      std::set<std::string> names;
      for (const Json& n : *it) {
        if (n.is_string()) names.insert(n.get<std::string>());
      }
      // Replaces the earlier set instead of adding to it, so events left out of the new list stop
      // being sent. Entries that are not strings were skipped above.
      heard_[webview_label] = std::move(names);
      responder->resolve(nullptr);
      return;
    }
    if (auto it = message.find("args"); it != message.end()) args = &*it;
    // "cmd" wins when a message carries both forms. A facility call gets a combined name for the
    // error texts: plugin "window" with op "show" becomes "plugin:window|show".
    if (auto it = message.find("cmd"); it != message.end() && it->is_string()) {
      name = it->get<std::string>();
      is_command = true;
    } else if (auto p = message.find("plugin"), o = message.find("op");
               p != message.end() && o != message.end() && p->is_string() && o->is_string()) {
      facility = p->get<std::string>();
      op = o->get<std::string>();
      name = "plugin:" + facility + "|" + op;
    }
  }
  // Also reached when the message is not an object, or when its "cmd" is an empty string.
  if (name.empty()) {
    responder->reject("Invalid bridge message: expected {cmd, args} or {plugin, op, args}");
    return;
  }
  // Only the two configured windows showing our own pages may call anything.
  if (!is_bridge_window(webview_label) || !from_app_content) {
    responder->reject("Command " + name + " not allowed by ACL");
    return;
  }
  try {
    if (is_command) {
      Invocation call{name, *args, false, by_route, webview_label, responder};
      const InvokeHandler& handler = builder_.invoke_handler();
      if (!handler || !handler(*this, call)) responder->reject("Command " + name + " not found");
      return;
    }
    // Without a grant function every facility call is refused. The window label is part of the
    // question, so an operation can be open to one window and closed to the other.
    if (!config_.grant || !config_.grant(facility, op, webview_label)) {
      responder->reject("Command " + name + " not allowed by ACL");
      return;
    }
    // The application's facilities come before the built-in ones, so they can take over a built-in
    // name. A handler that returns false ends the search in its own list only; the same name in
    // the second list still gets its turn.
    for (const std::vector<Facility>* list : {&builder_.facilities(), &builder_.builtin_facilities()}) {
      for (const Facility& f : *list) {
        if (f.name != facility || !f.handler) continue;
        FacilityCall call{facility, op, *args, webview_label, responder};
        if (f.handler(*this, call)) return;
        break;
      }
    }
    if (is_builtin_facility(facility)) {
      responder->reject("Command " + name + " is not available in this build");
      return;
    }
    responder->reject("Command " + name + " not found");
  } catch (const std::exception& e) {
    // Nothing may throw across the bridge; a stray exception still answers.
    responder->reject(e.what());
  }
}

void Core::on_close_requested(const std::string& label) {
  WindowEvent window_event{WindowEventKind::CloseRequested, label, false};
  auto [first, last] = window_listeners_.equal_range(label);
  for (auto it = first; it != last; ++it) it->second(window_event);
  // The window listeners' verdict is the starting value of `prevent`. The application callback
  // sees it and may change it either way; only the final value decides whether the window closes.
  RunEvent event{RunEventKind::WindowCloseRequested, label, 0, window_event.prevent_close};
  dispatch_run_event(event);
  if (event.prevent) return;
  if (Window* w = get_window(label)) (void)w->close();
}

// Same order as a close request, window listeners before the application callback, but nothing
// reads a veto afterwards.
void Core::on_focus_lost(const std::string& label) {
  WindowEvent window_event{WindowEventKind::FocusLost, label, false};
  auto [first, last] = window_listeners_.equal_range(label);
  for (auto it = first; it != last; ++it) it->second(window_event);
  RunEvent event{RunEventKind::WindowFocusLost, label, 0, false};
  dispatch_run_event(event);
}

OpError Core::listen_window(const std::string& label, WindowEventListener listener) {
  // Refused rather than posted, so the caller learns at once whether the listener was registered;
  // the map is also read on the main thread without a lock.
  if (!is_main_thread()) return std::string("not on the main thread");
  if (get_window(label) == nullptr) return std::string("no window ") + label;
  window_listeners_.emplace(label, std::move(listener));
  return std::nullopt;
}

void Core::on_reopen() {
  RunEvent event{RunEventKind::Reopen, {}, 0, false};
  for (auto& [label, proxy] : windows_) {
    // One visible window is enough; closed windows have no native object and do not count.
    if (proxy->native() && proxy->native()->is_visible()) event.has_visible_windows = true;
  }
  dispatch_run_event(event);
}

void Core::on_menu_event(const std::string& id) {
  for (const auto& listener : builder_.menu_listeners()) listener(*this, id);
}

void Core::on_window_destroyed(const std::string& label) {
  // The application lives on in the status bar: a closed or hidden window
  // never ends it; only an exit request does.
  heard_.erase(label);
}

OpError Core::set_app_menu(const Menu& menu) {
  if (!is_main_thread()) return std::string("not on the main thread");
  return backend_->set_app_menu(menu);
}

std::unique_ptr<StatusItem> Core::create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                     std::string& error) {
  if (!is_main_thread()) {
    error = "not on the main thread";
    return nullptr;
  }
  return backend_->create_status_item(spec, std::move(sink), error);
}

std::vector<std::string> Core::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, proxy] : windows_) {
    if (proxy->native() != nullptr) labels.push_back(label);
  }
  return labels;
}

}  // namespace shell
