#include "shell/gtk.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsc_json.h"
#include "platform_base/base64.h"
#include "paint_mode.h"
#include "shell/core.h"
#include "shell/scheme.h"

namespace shell {

// The native menus and status items (gtk/menu_gtk.cpp, gtk/status_icon_gtk.cpp).
struct GtkMenuActions {
  std::function<void(const std::string& id)> on_custom;
  std::function<void(Predefined which)> on_predefined;
  std::string product_name;
};
GtkWidget* gtk_build_menu_bar(const Menu& menu, GtkAccelGroup* accel, const GtkMenuActions& actions);
std::unique_ptr<StatusItem> gtk_create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                   const GtkMenuActions& actions, std::string& error);

namespace {

// Painted before the page's first frame so a window never flashes white.
constexpr GdkRGBA kDarkBackground{2 / 255.0, 6 / 255.0, 23 / 255.0, 1.0};
// How long a window shown for the first time waits for its page to say it
// has drawn itself: a page draws in well under a second, on a busy machine in
// a few; one that never says (its web process died) shows after this.
constexpr std::chrono::milliseconds kLongestHold{8000};
// WebKit commits local-storage writes up to 500 ms late; iterate past that.
constexpr auto kStorageFlush = std::chrono::milliseconds(600);

std::string xdg_dir(const char* variable, const char* fallback_below_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] != '\0' ? home : g_get_home_dir();
  return base + "/" + fallback_below_home;
}

bool make_private_dir(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return false;
  return g_chmod(path.c_str(), 0700) == 0;
}

void run_and_free(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
}

gboolean invoke_once(gpointer data) {
  run_and_free(data);
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post_to_default_context(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, invoke_once, new std::function<void()>(std::move(fn)),
                             delete_function);
}

// Runs `fn` now when on the main thread, else posts it there (WebKit objects
// are released on the thread that owns them).
void on_default_context(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
  } else {
    post_to_default_context(std::move(fn));
  }
}

// GLib takes SIGTERM up on the main loop. Should the loop be held up by work
// that does not return, the request would wait for it and the program would
// seem to ignore the signal: a watchdog ends the process when the loop has not
// taken the request up within two seconds (longer than any start-up step the
// loop waits for), or has not ended ten seconds after it.
namespace terminate_watchdog {

constexpr auto kTakeUp = std::chrono::seconds(2);
constexpr auto kEnd = std::chrono::seconds(10);

int wake[2] = {-1, -1};
struct sigaction loop_action {};
std::atomic<bool> taken{false};

void on_signal(int signum, siginfo_t* info, void* context) {
  const int saved = errno;
  const char byte = 1;
  ssize_t written = ::write(wake[1], &byte, 1);
  (void)written;
  errno = saved;
  if ((loop_action.sa_flags & SA_SIGINFO) != 0) {
    if (loop_action.sa_sigaction != nullptr) loop_action.sa_sigaction(signum, info, context);
  } else if (loop_action.sa_handler != SIG_DFL && loop_action.sa_handler != SIG_IGN) {
    loop_action.sa_handler(signum);
  }
}

[[noreturn]] void watch() {
  char byte;
  while (::read(wake[0], &byte, 1) != 1) {
  }
  const auto signalled = std::chrono::steady_clock::now();
  while (!taken.load() && std::chrono::steady_clock::now() - signalled < kTakeUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (taken.load()) std::this_thread::sleep_until(signalled + kEnd);
  // Still running: end the way the signal's default would have.
  ::signal(SIGTERM, SIG_DFL);
  ::kill(::getpid(), SIGTERM);
  _exit(128 + SIGTERM);
}

// Wraps the loop's own handler, which must already be in place.
void install() {
  static bool installed = false;
  if (installed || ::pipe2(wake, O_CLOEXEC) != 0) return;
  struct sigaction ours {};
  ours.sa_sigaction = &on_signal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  if (::sigaction(SIGTERM, &ours, &loop_action) != 0) return;
  installed = true;
  std::thread(&watch).detach();
}

}  // namespace terminate_watchdog

template <class Buffer>
GBytes* bytes_owning(Buffer&& buffer) {
  auto* owned = new std::decay_t<Buffer>(std::forward<Buffer>(buffer));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::decay_t<Buffer>*>(data); }, owned);
}

// The stream of a binary answer (a file's range for an upload). WebKit reads
// an answer 8 KiB at a time and sends each piece to the web process as one
// message; a message of more than 4 KiB travels through a shared-memory
// mapping made for it alone, which measured costlier than the bytes
// themselves. Pieces of this size go inline: about a quarter less CPU per
// MiB across the program, the web process and their messages.
constexpr gsize kInlinePiece = 3840;

struct InlinePieceStream {
  GMemoryInputStream parent;
};
struct InlinePieceStreamClass {
  GMemoryInputStreamClass parent_class;
};
G_DEFINE_TYPE(InlinePieceStream, inline_piece_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize inline_piece_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  return G_INPUT_STREAM_CLASS(inline_piece_stream_parent_class)
      ->read_fn(stream, buffer, std::min(count, kInlinePiece), cancellable, error);
}
void inline_piece_stream_class_init(InlinePieceStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = inline_piece_read;
}
void inline_piece_stream_init(InlinePieceStream*) {}

// Sends an answer of the app scheme; the body is handed over without a copy,
// as a stream that WebKit reads on the main loop without a thread of its own.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  const bool binary = !answer.bytes.empty();
  GBytes* bytes = binary ? bytes_owning(std::move(answer.bytes)) : bytes_owning(std::move(answer.body));
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = nullptr;
  if (binary) {
    stream = G_INPUT_STREAM(g_object_new(inline_piece_stream_get_type(), nullptr));
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
  } else {
    stream = g_memory_input_stream_new_from_bytes(bytes);
  }
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The page reads the type from the headers, which replace the response's own.
  if (soup_message_headers_get_one(headers, "Content-Type") == nullptr) {
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The whole body of a scheme request (the page's bytes, already in memory).
std::string scheme_request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// The bridge window label a web view was made for (set on the view itself).
constexpr const char* kViewLabelKey = "korvantis-bridge-label";

// The web-view side of one bridge call. Core makes sure it is answered once
// and on the main thread; the WebKit objects are released there too.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~ReplyResponder() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    on_default_context([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve(Json value) override {
    // A binary value is meant for the route; a message carries it as base64.
    if (value.is_binary()) {
      const auto& raw = value.get_binary();
      value = Json{{"$bytes", platform_base::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))}};
    }
    JSCValue* js = is_bytes_answer(value) ? bytes_value(value.begin()->get_ref<const std::string&>())
                                          : json_value(value);
    if (js == nullptr) return;
    webkit_script_message_reply_return_value(reply_, js);
    g_object_unref(js);
  }

  void reject(std::string error) override {
    webkit_script_message_reply_return_error_message(reply_, visible_nul(std::move(error)).c_str());
  }

 private:
  static bool is_bytes_answer(const Json& value) {
    return value.is_object() && value.size() == 1 && value.begin().key() == "$bytes" &&
           value.begin()->is_string();
  }

  // A byte answer ({"$bytes": base64}, megabytes of text) is built directly as
  // the page's object: the base64 text is ASCII, so going through JSON text
  // (escaping it here and parsing it again) would only cost the main thread
  // two passes over the bytes.
  JSCValue* bytes_value(const std::string& base64) {
    GBytes* bytes = g_bytes_new_static(base64.data(), base64.size());
    JSCValue* text = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    JSCValue* object = jsc_value_new_object(context_, nullptr, nullptr);
    jsc_value_object_set_property(object, "$bytes", text);
    g_object_unref(text);
    return object;
  }

  JSCValue* json_value(const Json& value) {
    std::string text;
    try {
      text = value.dump();
    } catch (const std::exception& e) {
      // A value that cannot be serialised is answered with the serialiser's text.
      reject(e.what());
      return nullptr;
    }
    JSCValue* js = jsc_value_new_from_json(context_, text.c_str());
    if (js == nullptr) reject("answer could not be converted for the page");
    return js;
  }

  // The page receives error texts as C strings: a NUL (from a command name
  // that holds one, say) would cut the text there, so it is written out.
  static std::string visible_nul(std::string text) {
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 6)) {
      text.replace(at, 1, "\\u0000");
    }
    return text;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The scheme side of one call through the bridge route: the answer becomes
// the request's response. Answered once, on the main thread, like a reply.
class SchemeRouteResponder final : public Responder {
 public:
  explicit SchemeRouteResponder(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

  ~SchemeRouteResponder() override {
    WebKitURISchemeRequest* request = request_;
    // A call dropped without an answer must not leave the page's fetch waiting.
    on_default_context([request, answered = answered_] {
      if (!answered) finish_scheme_request(request, bridge_route_refusal("The call was dropped without an answer"));
      g_object_unref(request);
    });
  }

  void resolve(Json value) override {
    answered_ = true;
    finish_scheme_request(request_, bridge_route_answer(value));
  }
  void reject(std::string error) override {
    answered_ = true;
    finish_scheme_request(request_, bridge_route_refusal(error));
  }

 private:
  WebKitURISchemeRequest* request_;
  bool answered_ = false;
};

class GtkBackend;

// One GtkWindow with its web view.
class GtkWebWindow final : public BackendWindow {
 public:
  GtkWebWindow(GtkBackend& backend, std::string label, GtkWidget* window, WebKitWebView* view)
      : backend_(backend), label_(std::move(label)), window_(window), view_(view) {}
  ~GtkWebWindow() override { destroy(); }

  OpError show() override {
    if (!window_) return gone();
    hold_until_drawn();
    load_deferred_page();
    gtk_widget_show(window_);
    return std::nullopt;
  }
  OpError hide() override {
    if (!window_) return gone();
    gtk_widget_hide(window_);
    return std::nullopt;
  }
  OpError unminimize() override {
    if (!window_) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return std::nullopt;
  }
  OpError set_focus() override {
    if (!window_) return gone();
    hold_until_drawn();
    load_deferred_page();
    gtk_window_present(GTK_WINDOW(window_));
    return std::nullopt;
  }
  OpError close() override {
    destroy();
    return std::nullopt;
  }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  OpError set_position(int x, int y) override {
    if (!window_) return gone();
    gtk_window_move(GTK_WINDOW(window_), x, y);
    return std::nullopt;
  }
  OpError open_devtools() override {
    if (!view_) return gone();
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    webkit_web_inspector_show(inspector);
    return std::nullopt;
  }
  void evaluate_script(const std::string& js) override {
    if (view_) webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  std::optional<double> scale_factor() const override {
    if (!window_) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  std::optional<MonitorFrame> current_monitor() const override {
    if (!window_) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    // On X11 the window manager's work area, less what docks such as a
    // panel keep; the whole monitor when no window manager says.
    GdkRectangle a;
    gdk_monitor_get_workarea(monitor, &a);
    const double s = gdk_monitor_get_scale_factor(monitor);
    return MonitorFrame{r.x * s, r.y * s, r.width * s, r.height * s,
                        MonitorFrame::Area{a.x * s, a.y * s, a.width * s, a.height * s}};
  }

  // The menu bar sits above the web view; a new one replaces the old.
  void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accel) {
    if (!window_) return;
    if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
    if (accel_ != nullptr) {
      gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_);
      g_object_unref(accel_);
    }
    accel_ = accel;
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
    // A menu bar given less width than its items need asserts in the
    // toolkit; a window manager that ignores the window's minimum size (a
    // tiling one, or none) gives it that. In a strip that clips, the bar
    // keeps its width and the items past the window's edge are cut off.
    menu_bar_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(menu_bar_), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(menu_bar_), GTK_SHADOW_NONE);
    GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(viewport), bar);
    gtk_container_add(GTK_CONTAINER(menu_bar_), viewport);
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
  }
  void set_box(GtkWidget* box) { box_ = box; }
  // The page this window loads when it is first shown.
  void defer_page(std::string uri) { deferred_uri_ = std::move(uri); }
  GtkWidget* widget() const { return window_; }

  void destroy();
  WebKitWebView* view() const { return view_; }
  const std::string& label() const { return label_; }

  // The page said that it has drawn itself: a window held back shows now.
  void page_drawn() {
    if (!held_ || !window_) return;
    held_ = false;
    if (hold_deadline_ != 0) g_source_remove(hold_deadline_);
    hold_deadline_ = 0;
    gtk_widget_shape_combine_region(window_, nullptr);
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }

 private:
  static OpError gone() { return std::string("the window no longer exists"); }
  // A web view paints nothing while its window is unmapped, so a window
  // whose page loads when it is first shown would show its bare background
  // until the page's first frame arrives. Such a window is mapped shaped to
  // its top-left pixel instead (a corner the page leaves transparent): on
  // screen for the page, which lays out and paints, and for the window
  // manager, which places and focuses it, but nothing of it shows and no
  // click lands on it until the page says it has drawn. Not an empty shape:
  // a window with nothing to show is never drawn, and the page's next frames
  // wait for the window to take the last one. A page that never says shows
  // anyway after a while.
  void hold_until_drawn() {
    if (deferred_uri_.empty() || held_) return;
    held_ = true;
    cairo_region_t* nothing = cairo_region_create();
    const cairo_rectangle_int_t corner{0, 0, 1, 1};
    cairo_region_t* dot = cairo_region_create_rectangle(&corner);
    gtk_widget_shape_combine_region(window_, dot);
    gtk_widget_input_shape_combine_region(window_, nothing);
    cairo_region_destroy(nothing);
    cairo_region_destroy(dot);
    hold_deadline_ = g_timeout_add(
        kLongestHold.count(),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkWebWindow*>(data);
          self->hold_deadline_ = 0;
          self->page_drawn();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void load_deferred_page() {
    if (deferred_uri_.empty() || view_ == nullptr) return;
    webkit_web_view_load_uri(view_, deferred_uri_.c_str());
    deferred_uri_.clear();
  }

  GtkBackend& backend_;
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::string deferred_uri_;
  bool held_ = false;
  guint hold_deadline_ = 0;
};

struct ViewBinding {
  GtkBackend* backend;
  std::string label;
  WebKitWebView* view;
};

// The web views' "prefers-color-scheme", and the toolkit's own dialogs,
// follow the desktop's colour-scheme preference, also when it changes while
// the program runs, so that the page's "system" theme follows the desktop.
// A desktop without that setting keeps the dark scheme the windows are drawn
// for.
void apply_desktop_color_scheme(GSettings* interface_settings) {
  gchar* scheme = g_settings_get_string(interface_settings, "color-scheme");
  const gboolean dark = g_strcmp0(scheme, "prefer-dark") == 0;
  g_free(scheme);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void follow_desktop_color_scheme() {
  static constexpr const char* kInterface = "org.gnome.desktop.interface";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kInterface, TRUE) : nullptr;
  const bool known = schema && g_settings_schema_has_key(schema, "color-scheme");
  if (schema) g_settings_schema_unref(schema);
  if (!known) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return;
  }
  // Kept for the life of the process: it carries the change notifications.
  static GSettings* interface_settings = g_settings_new(kInterface);
  apply_desktop_color_scheme(interface_settings);
  g_signal_connect(interface_settings, "changed::color-scheme",
                   G_CALLBACK(+[](GSettings* settings, const gchar*, gpointer) { apply_desktop_color_scheme(settings); }),
                   nullptr);
}

// The pages' language (navigator.language) is the user's as the environment
// names it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), also when the C library has
// no locale installed for it, which would otherwise leave the pages on the
// built-in English.
void follow_user_languages(WebKitWebContext* context) {
  std::vector<std::string> languages;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string language = *name;
    if (language == "C" || language == "POSIX" || language.find_first_of(".@") != std::string::npos) continue;
    std::replace(language.begin(), language.end(), '_', '-');
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
  }
  if (languages.empty()) return;
  std::vector<const gchar*> list;
  for (const std::string& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

// Makes the toolkit read the icon theme again; the windows showing the
// default icon then look it up anew and find one installed since.
void reload_icon_theme() {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  gtk_icon_theme_set_search_path(theme, const_cast<const gchar**>(path), n);
  g_strfreev(path);
}

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options) : options_(std::move(options)) {}
  ~GtkBackend() override {
    if (icon_installer_.joinable()) icon_installer_.join();
  }

  std::optional<std::string> init(Core& core) override {
    core_ = &core;
    main_thread_ = std::this_thread::get_id();
    // Each web process reads it as it starts: set before WebKit is set up.
    gtk::paint_on_cpu_without_gpu(options_.automation);
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    follow_desktop_color_scheme();
    // Every window of the process, ours and the toolkit's dialogs, shows the
    // application's icon.
    if (!core.config().icon_name.empty()) gtk_window_set_default_icon_name(core.config().icon_name.c_str());
    // Installing the icon flushes each file to the disk, which on a first
    // start costs more than the rest of the start-up; the windows come up
    // meanwhile and take the icon once it is there.
    if (core.config().install_icon) {
      icon_installer_ = std::thread([this, install = core.config().install_icon] {
        if (install()) post([] { reload_icon_theme(); });
      });
    }

    const std::string& id = core.config().identifier;
    const std::string data = options_.data_dir.empty() ? webview_data_dir(id) : options_.data_dir;
    const std::string cache = options_.cache_dir.empty() ? webview_cache_dir(id) : options_.cache_dir;
    if (!make_private_dir(data) || !make_private_dir(cache)) return "cannot create the web view data folder " + data;

    data_manager_ = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                              data.c_str(), "base-cache-directory", cache.c_str(),
                                                              nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(data_manager_);
    follow_user_languages(context_);
    webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &GtkBackend::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

    settings_ = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings_, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
    webkit_settings_set_enable_developer_extras(settings_, options_.automation);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings_, options_.console_to_stdout);

    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
    }
    return std::nullopt;
  }

  std::unique_ptr<BackendWindow> create_window(const WindowSpec& spec, std::string& error) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) {
      error = "cannot create window " + spec.label;
      return nullptr;
    }
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, spec.title.c_str());
    // Facilities find a configured window by its label (dialog parents, dragging).
    gtk_widget_set_name(window, spec.label.c_str());
    gtk_window_set_default_size(w, spec.width, spec.height);
    if (spec.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (spec.x && spec.y) gtk_window_move(w, *spec.x, *spec.y);

    // A fixed size is set through equal minimum and maximum hints: a window
    // that is merely not resizable grows with its web view's wishes.
    GdkGeometry geometry{};
    int mask = 0;
    if (!spec.resizable) {
      geometry.min_width = geometry.max_width = spec.width;
      geometry.min_height = geometry.max_height = spec.height;
      mask |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else {
      if (spec.min_width || spec.min_height) {
        geometry.min_width = spec.min_width.value_or(0);
        geometry.min_height = spec.min_height.value_or(0);
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (spec.max_width || spec.max_height) {
        geometry.max_width = spec.max_width.value_or(G_MAXINT);
        geometry.max_height = spec.max_height.value_or(G_MAXINT);
        mask |= GDK_HINT_MAX_SIZE;
      }
    }
    if (mask != 0) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(mask));

    gtk_window_set_decorated(w, spec.decorations);
    gtk_window_set_deletable(w, spec.closable);
    gtk_window_set_keep_above(w, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, spec.skip_taskbar);
    if (spec.skip_taskbar) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_accept_focus(w, spec.focusable);
    gtk_window_set_focus_on_map(w, spec.focus);
    if (spec.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
      }
    }
    if (spec.maximized) gtk_window_maximize(w);
    if (spec.fullscreen) gtk_window_fullscreen(w);

    WebKitWebView* view = new_web_view(spec.label, false);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_show(box);

    auto* binding = new ViewBinding{this, spec.label, view};
    g_signal_connect_data(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete_event), binding,
                          [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); },
                          static_cast<GConnectFlags>(0));
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), binding);
    g_signal_connect(window, "key-press-event", G_CALLBACK(&GtkBackend::on_key_press), binding);
    if (spec.drag_drop_enabled) take_file_drops(view, binding);

    // Realised at once, so the hidden window already exists with its size.
    gtk_widget_realize(window);
    auto native = std::make_unique<GtkWebWindow>(*this, spec.label, window, view);
    native->set_box(box);
    // Under automation the driven view is the app's main page (it carries the
    // label "main"); this window keeps its menu bar and an empty dark view, so
    // one page runs the engines, the queue and the timers, as for a user.
    if (spec.load_when_shown && !spec.visible) {
      native->defer_page(app_url(spec.url));
    } else if (!(options_.automation && spec.label == "main")) {
      webkit_web_view_load_uri(view, app_url(spec.url).c_str());
    }
    if (spec.visible) gtk_widget_show(window);
    windows_.insert(native.get());
    return native;
  }

  bool post(std::function<void()> fn) override {
    if (shut_down_) return false;
    post_to_default_context(std::move(fn));
    return true;
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void run_loop(std::function<void()> on_ready) override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, &GtkBackend::on_terminate, this);
    g_unix_signal_add(SIGINT, &GtkBackend::on_terminate, this);
    terminate_watchdog::install();
    post_to_default_context(std::move(on_ready));
    if (!quit_requested_) g_main_loop_run(loop_);
  }

  void quit() override {
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void shutdown() override {
    // Destroying the views and releasing the context closes their storage
    // in order; the loop then runs on until WebKit has committed it.
    for (GtkWebWindow* w : std::set<GtkWebWindow*>(windows_)) w->destroy();
    for (GtkWidget* w : std::set<GtkWidget*>(automation_windows_)) gtk_widget_destroy(w);
    automation_windows_.clear();
    if (settings_) g_clear_object(&settings_);
    if (context_) g_clear_object(&context_);
    if (data_manager_) g_clear_object(&data_manager_);
    const auto deadline = std::chrono::steady_clock::now() + kStorageFlush;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    shut_down_ = true;
    // No half-written icon stays behind when the process ends.
    if (icon_installer_.joinable()) icon_installer_.join();
  }

  void evaluate_in_other_views(const std::string& js, const std::function<bool(const std::string&)>& wanted) override {
    for (WebKitWebView* view : automation_views_) {
      const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kViewLabelKey));
      if (!wanted(label != nullptr ? label : "")) continue;
      webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  void forget(GtkWebWindow* w) { windows_.erase(w); }

  // On Linux the application menu is the menu bar of "main".
  OpError set_app_menu(const Menu& menu) override {
    GtkWebWindow* main = find("main");
    if (main == nullptr) return std::string("no main window to carry the menu bar");
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = gtk_build_menu_bar(menu, accel, menu_actions());
    if (bar == nullptr) {
      g_object_unref(accel);
      return std::string("the menu bar could not be created");
    }
    main->set_menu_bar(bar, accel);
    return std::nullopt;
  }

  std::unique_ptr<StatusItem> create_status_item(const StatusItemSpec& spec, StatusEventSink sink,
                                                 std::string& error) override {
    return gtk_create_status_item(spec, std::move(sink), menu_actions(), error);
  }

 private:
  GtkWebWindow* find(const std::string& label) const {
    for (GtkWebWindow* w : windows_) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }

  // The configured window that has the focus, else "main".
  GtkWebWindow* active_window() const {
    for (GtkWebWindow* w : windows_) {
      if (w->widget() != nullptr && gtk_window_is_active(GTK_WINDOW(w->widget()))) return w;
    }
    return find("main");
  }

  GtkMenuActions menu_actions() {
    GtkMenuActions actions;
    actions.product_name = core_->config().product_name;
    actions.on_custom = [this](const std::string& id) { core_->on_menu_event(id); };
    actions.on_predefined = [this](Predefined which) { run_predefined(which); };
    return actions;
  }

  void run_predefined(Predefined which) {
    GtkWebWindow* target = active_window();
    GtkWindow* window = target != nullptr && target->widget() != nullptr ? GTK_WINDOW(target->widget()) : nullptr;
    WebKitWebView* view = target != nullptr ? target->view() : nullptr;
    const auto edit = [view](const char* command) {
      if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
    };
    switch (which) {
      case Predefined::About:
        gtk_show_about_dialog(window, "program-name", core_->config().product_name.c_str(), "version",
                              core_->config().version.c_str(), "logo-icon-name",
                              core_->config().icon_name.empty() ? nullptr : core_->config().icon_name.c_str(),
                              nullptr);
        break;
      case Predefined::Quit:
        core_->exit(0);
        break;
      case Predefined::CloseWindow:
        if (target != nullptr) core_->on_close_requested(target->label());
        break;
      case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case Predefined::Fullscreen:
        if (window != nullptr) {
          GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
          const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
          if (full) {
            gtk_window_unfullscreen(window);
          } else {
            gtk_window_fullscreen(window);
          }
        }
        break;
      case Predefined::Minimize:
        if (window != nullptr) gtk_window_iconify(window);
        break;
      case Predefined::Zoom:
        if (window != nullptr) {
          if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
          } else {
            gtk_window_maximize(window);
          }
        }
        break;
      default:
        break;  // macOS-only items are not in Linux menus
    }
  }

  // Files dragged onto a window that takes drops itself reach its page as the
  // shell's "window-drag-drop" events (enter, over, drop with the paths,
  // leave; positions in physical pixels), never the web view's own handling,
  // which would open a dropped file in place of the page.
  void take_file_drops(WebKitWebView* view, ViewBinding* binding) {
    static const auto entered = g_quark_from_static_string("korvantis-drag-entered");
    g_signal_connect(view, "drag-motion", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) -> gboolean {
                       auto* b = static_cast<ViewBinding*>(data);
                       const bool first = g_object_get_qdata(G_OBJECT(w), entered) == nullptr;
                       g_object_set_qdata(G_OBJECT(w), entered, GINT_TO_POINTER(1));
                       b->backend->report_drag(b, first ? "enter" : "over", w, x, y, nullptr);
                       gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                       return TRUE;
                     }),
                     binding);
    g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, guint, gpointer data) {
                       g_object_set_qdata(G_OBJECT(w), entered, nullptr);
                       static_cast<ViewBinding*>(data)->backend->report_drag(static_cast<ViewBinding*>(data), "leave", w, 0, 0, nullptr);
                       g_signal_stop_emission_by_name(w, "drag-leave");
                     }),
                     binding);
    g_signal_connect(view, "drag-drop", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) -> gboolean {
                       gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint, guint time, gpointer b) {
                       Json paths = Json::array();
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** u = uris; *u != nullptr; ++u) {
                           if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                             paths.push_back(path);
                             g_free(path);
                           }
                         }
                         g_strfreev(uris);
                       }
                       g_object_set_qdata(G_OBJECT(w), entered, nullptr);
                       auto* binding = static_cast<ViewBinding*>(b);
                       binding->backend->report_drag(binding, "drop", w, x, y, std::move(paths));
                       gtk_drag_finish(ctx, TRUE, FALSE, time);
                       g_signal_stop_emission_by_name(w, "drag-data-received");
                     }),
                     binding);
  }

  void report_drag(ViewBinding* b, const char* type, GtkWidget* widget, gint x, gint y, Json paths) {
    const gint scale = gtk_widget_get_scale_factor(widget);
    Json payload = {{"window", b->label}, {"type", type}, {"position", {{"x", x * scale}, {"y", y * scale}}}};
    if (!paths.is_null()) payload["paths"] = std::move(paths);
    core_->emit("window-drag-drop", payload);
  }

  WebKitWebView* new_web_view(const std::string& label, bool automation) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    ViewBinding* bridge_binding = nullptr;
    // Only the configured app windows get the bridge (and their page scripts).
    if (is_bridge_window(label)) {
      for (const std::string& source : core_->page_scripts()) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
      }
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bridge", nullptr);
      webkit_user_content_manager_register_script_message_handler(ucm, "editing");
      webkit_user_content_manager_register_script_message_handler(ucm, "drawn");
      g_signal_connect_data(ucm, "script-message-received::drawn", G_CALLBACK(&GtkBackend::on_drawn),
                            new ViewBinding{this, label, nullptr},
                            [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); },
                            static_cast<GConnectFlags>(0));
      auto* editing_binding = new ViewBinding{this, label, nullptr};
      g_signal_connect_data(ucm, "script-message-received::editing", G_CALLBACK(&GtkBackend::on_editing),
                            editing_binding, [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); },
                            static_cast<GConnectFlags>(0));
      bridge_binding = new ViewBinding{this, label, nullptr};
      g_signal_connect_data(ucm, "script-message-with-reply-received::bridge", G_CALLBACK(&GtkBackend::on_bridge),
                            bridge_binding, [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); },
                            static_cast<GConnectFlags>(0));
    }
    // The tray's page runs in the main page's web process, one process less
    // at idle. Each view keeps its own content manager (so its own bridge and
    // label); the context, and so the storage and the scheme with its policy,
    // are the main view's.
    GtkWebWindow* main = label == "tray" && !automation ? find("main") : nullptr;
    WebKitWebView* related = main != nullptr ? main->view() : nullptr;
    GObject* object =
        related != nullptr
            ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                                    "settings", settings_, nullptr))
            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                    "settings", settings_, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                    nullptr));
    g_object_unref(ucm);
    WebKitWebView* view = WEBKIT_WEB_VIEW(object);
    webkit_web_view_set_background_color(view, &kDarkBackground);
    if (bridge_binding != nullptr) {
      bridge_binding->view = view;
      g_object_set_data_full(G_OBJECT(view), kViewLabelKey, g_strdup(label.c_str()), g_free);
      g_signal_connect_data(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed),
                            new ViewBinding{this, label, view},
                            [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); },
                            static_cast<GConnectFlags>(0));
    }
    return view;
  }

  // A new page in the view has not said yet which events it listens to.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    if (load_event == WEBKIT_LOAD_COMMITTED) binding->backend->core_->on_page_loading(binding->label);
  }

  static gboolean on_bridge(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    GtkBackend* self = binding->backend;
    const char* uri = binding->view != nullptr ? webkit_web_view_get_uri(binding->view) : nullptr;
    const bool from_app = uri != nullptr && is_app_url(uri);
    auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value));
    // Read from the engine's value directly; a message that is no JSON value (a cycle) is null.
    Json message = gtk::json_of_value(value).value_or(Json());
    self->core_->on_bridge_message(binding->label, from_app, message, responder);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path != nullptr && std::string_view(path) == kBridgeRoutePath) {
      self->on_bridge_route(request);
      return;
    }
    SchemeAnswer answer;
    try {
      answer = serve_request(self->core_->config().assets, webkit_uri_scheme_request_get_uri(request));
    } catch (const std::exception& e) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    finish_scheme_request(request, std::move(answer));
  }

  // A bridge call through the app scheme: the same window and page checks as
  // a script message, then the core's own dispatch.
  void on_bridge_route(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::string_view(method) != "POST") {
      SchemeAnswer refused = bridge_route_refusal("Invalid bridge message: expected a POST");
      refused.status = 405;
      finish_scheme_request(request, std::move(refused));
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* label =
        view != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kViewLabelKey)) : nullptr;
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    // The view shows one of our pages; the request must come from one too (a
    // frame of another origin inside it names its own).
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const bool from_app = uri != nullptr && is_app_url(uri) && bridge_route_origin_allowed(origin);
    std::string error;
    std::optional<Json> message = bridge_route_message(scheme_request_body(request), error);
    if (!message) {
      finish_scheme_request(request, bridge_route_refusal(error));
      return;
    }
    core_->on_bridge_message(label != nullptr ? label : "", from_app, *message,
                             std::make_shared<SchemeRouteResponder>(request), true);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    binding->backend->core_->on_close_requested(binding->label);
    return TRUE;  // the core destroys the window unless a rule keeps it
  }

  static void on_drawn(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    if (GtkWebWindow* window = binding->backend->find(binding->label)) window->page_drawn();
  }

  static void on_editing(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    binding->backend->editing_[binding->label] = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  }

  // While the user types in the page, keys go to the page alone: a menu
  // shortcut such as Ctrl+A or Ctrl+Backspace must not act on the drive.
  // Otherwise the window's usual order applies (shortcuts, then the page).
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
    if (focus == nullptr || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint keyval = gdk_keyval_to_lower(event->keyval);
    auto it = binding->backend->editing_.find(binding->label);
    if (it == binding->backend->editing_.end() || !it->second) {
      // Outside a text field, Select All is the page's own: the drive
      // selects every shown entry. The menu's accelerator would instead
      // select the page's text and the page would never see the key.
      if (mods == GDK_CONTROL_MASK && keyval == GDK_KEY_a) {
        gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
        return TRUE;
      }
      return FALSE;
    }
    // The window's own commands (close, quit, minimize, full screen) act
    // on the window, never on the drive, so they keep working.
    const bool ctrl_only = mods == GDK_CONTROL_MASK;
    if ((ctrl_only && (keyval == GDK_KEY_w || keyval == GDK_KEY_q || keyval == GDK_KEY_m)) ||
        (mods == 0 && keyval == GDK_KEY_F11)) {
      return FALSE;
    }
    gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
    return TRUE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    binding->backend->core_->on_focus_lost(binding->label);
    return FALSE;
  }

  static gboolean on_terminate(gpointer data) {
    terminate_watchdog::taken = true;
    static_cast<GtkBackend*>(data)->core_->exit(0);
    return G_SOURCE_CONTINUE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->core_->config().product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->core_->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_create_automation_view), self);
  }

  // A driven view: same context and storage, the bridge, the app's own page.
  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitWebView* view = self->new_web_view("main", true);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), (self->core_->config().product_name + " (automation)").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 720);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    self->automation_windows_.insert(window);
    self->automation_views_.insert(view);
    g_signal_connect(view, "close", G_CALLBACK(&GtkBackend::on_automation_view_close), self);
    webkit_web_view_load_uri(view, app_url("index.html").c_str());
    gtk_widget_show_all(window);
    return view;
  }

  static void on_automation_view_close(WebKitWebView* view, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->automation_views_.erase(view);
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    self->automation_windows_.erase(window);
    gtk_widget_destroy(window);
    if (self->automation_windows_.empty()) self->core_->exit(0);
  }

  GtkOptions options_;
  Core* core_ = nullptr;
  std::thread::id main_thread_{};
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;
  std::atomic<bool> shut_down_{false};
  std::set<GtkWebWindow*> windows_;
  std::map<std::string, bool> editing_;
  std::set<GtkWidget*> automation_windows_;
  std::set<WebKitWebView*> automation_views_;
  std::thread icon_installer_;
};

void GtkWebWindow::destroy() {
  if (window_ == nullptr) return;
  GtkWidget* window = window_;
  window_ = nullptr;
  view_ = nullptr;
  menu_bar_ = nullptr;
  if (accel_ != nullptr) g_clear_object(&accel_);
  if (hold_deadline_ != 0) g_source_remove(hold_deadline_);
  hold_deadline_ = 0;
  backend_.forget(this);
  gtk_widget_hide(window);
  gtk_widget_destroy(window);
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(GtkOptions options) { return std::make_unique<GtkBackend>(std::move(options)); }

std::string webview_data_dir(const std::string& identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + identifier + "/webview";
}

std::string webview_cache_dir(const std::string& identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + identifier + "/webview";
}

}  // namespace shell
