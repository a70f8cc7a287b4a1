/*
 * Shows sign-in pages in GTK windows, each with one WebKit view, and reads cookies and script
 * results back from them. All windows share one website data manager, context and settings object,
 * built when the first window is created. A map from label to window is the central state:
 * operations look the label up there, and the destroy signal removes the entry whether the user or
 * the program closed the window. Scripts sent during a page load wait in the entry and run when
 * the load finishes. WebKit's asynchronous answers arrive in free functions that own the caller's
 * callback and release it after use.
 */
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "shell/webauth_gtk.h"

namespace shell::webauth {
namespace {

std::string xdg_dir(const char* variable, const char* fallback_below_home) {
  const char* value = std::getenv(variable);
  // Only an absolute path counts; a relative or empty value is treated as unset, as the XDG base
  // directory rules ask. With the variable unset and HOME=/home/u, the fallback .cache gives
  // /home/u/.cache.
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] != '\0' ? home : g_get_home_dir();
  return base + "/" + fallback_below_home;
}

bool make_private_dir(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return false;
  // Creating leaves the mode of an existing folder alone, so the mode is set again here. This
  // touches the last folder of the path, not its parents.
  return g_chmod(path.c_str(), 0700) == 0;
}

// Takes over the list and its cookies. The strings are copied into the result before the list is
// freed, and a null list gives an empty vector.
std::vector<Cookie> to_cookies(GList* list) {
  std::vector<Cookie> out;
  for (GList* it = list; it != nullptr; it = it->next) {
    auto* c = static_cast<SoupCookie*>(it->data);
    const char* domain = soup_cookie_get_domain(c);
    out.push_back(Cookie{soup_cookie_get_name(c), soup_cookie_get_value(c), domain != nullptr ? domain : ""});
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return out;
}

// Carries the callback through WebKit's untyped user data pointer. It is allocated when the read
// starts and freed by the finish function.
struct CookieRead {
  CookiesDone done;
};

void finish_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  // The error decides, not the list: a null GList is simply an empty one, so a store without
  // cookies must come back as an empty vector and not as nullopt.
  if (error != nullptr) {
    g_error_free(error);
    return read->done(std::nullopt);
  }
  read->done(to_cookies(list));
}

void finish_url_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  // Each finish call must match the call that started the read, which is why the two kinds of read
  // have separate functions.
  GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error != nullptr) {
    g_error_free(error);
    return read->done(std::nullopt);
  }
  read->done(to_cookies(list));
}

struct ScriptRun {
  ScriptDone done;
};

void finish_script(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Here null does mean failure, for instance when the script threw.
  if (value == nullptr) {
    if (error != nullptr) g_error_free(error);
    return run->done(std::nullopt);
  }
  char* json = jsc_value_to_json(value, 0);
  // A value that yields no JSON text still counts as a finished script and is reported as null, so
  // that nullopt keeps meaning failure.
  std::optional<std::string> text = json != nullptr ? std::optional<std::string>(json) : std::string("null");
  g_free(json);
  g_object_unref(value);
  run->done(std::move(text));
}

class GtkSignInWindows;

// Ties a GTK window's destruction (by the user or by us) back to its label.
struct DestroyBinding {
  // A plain pointer, so the owner must outlive the signal connections or cut them. The label is
  // stored instead of an entry pointer because a lookup after the entry is gone then finds
  // nothing.
  GtkSignInWindows* owner;
  std::string label;
};

class GtkSignInWindows final : public SignInWindows {
 public:
  explicit GtkSignInWindows(GtkSignInOptions options) : options_(std::move(options)) {}

  ~GtkSignInWindows() override {
    std::map<std::string, Entry> left;
    // Empties the map first, so a signal raised while the windows are torn down finds no entry to
    // act on.
    left.swap(windows_);
    for (auto& [label, entry] : left) {
      // Disconnecting keeps on_destroy from running on a half-destroyed object, and also frees the
      // handler's binding.
      g_signal_handler_disconnect(entry.window, entry.destroy_handler);
      gtk_widget_destroy(entry.window);
    }
    // The shared objects are released after the windows that use them.
    if (settings_) g_clear_object(&settings_);
    if (context_) g_clear_object(&context_);
    if (manager_) g_clear_object(&manager_);
  }

  bool exists(const std::string& label) const override { return windows_.count(label) != 0; }

  OpError create(const SignInWindowSpec& spec) override {
    // Checked before anything is built, since storing a second entry under the label would
    // overwrite the first and lose track of its window.
    if (exists(spec.label)) return "a window labelled " + spec.label + " already exists";
    if (OpError e = ensure_context()) return e;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return std::string("the window could not be created");
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_widget_set_name(window, spec.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);

    // A content manager of its own with no message handler: the outside
    // site's pages cannot reach the application's commands.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings_,
                                              "user-content-manager", ucm, nullptr));
    // The view holds its own reference, so the one from creation is dropped.
    g_object_unref(ucm);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // Owned by the signal connection: the lambda deletes it when the handler is disconnected or
    // the window is finalised.
    auto* binding = new DestroyBinding{this, spec.label};
    const gulong handler = g_signal_connect_data(
        window, "destroy", G_CALLBACK(&GtkSignInWindows::on_destroy), binding,
        [](gpointer data, GClosure*) { delete static_cast<DestroyBinding*>(data); }, static_cast<GConnectFlags>(0));
    // Stored before the load starts, because the load handler finds its queue through this entry.
    windows_[spec.label] = Entry{window, view, handler, {}};
    // A second binding is needed because each connection deletes its own; sharing one would free
    // it twice.
    auto* load_binding = new DestroyBinding{this, spec.label};
    g_signal_connect_data(view, "load-changed", G_CALLBACK(&GtkSignInWindows::on_load_changed), load_binding,
                          [](gpointer data, GClosure*) { delete static_cast<DestroyBinding*>(data); },
                          static_cast<GConnectFlags>(0));

    webkit_web_view_load_uri(view, spec.url.c_str());
    gtk_widget_show_all(window);
    return std::nullopt;
  }

  OpError focus(const std::string& label) override {
    const Entry* e = find(label);
    if (e == nullptr) return gone(label);
    gtk_window_present(GTK_WINDOW(e->window));
    return std::nullopt;
  }

  OpError close(const std::string& label) override {
    // The pointer leads into windows_ and is dead once the destroy handler has erased the entry,
    // so nothing may read it after the destroy call. Callbacks of scripts still waiting are
    // answered with nullopt before this method returns.
    const Entry* e = find(label);
    if (e == nullptr) return gone(label);
    // The destroy handler forgets the entry.
    gtk_widget_destroy(e->window);
    return std::nullopt;
  }

  OpError title(const std::string& label, std::string& out) const override {
    const Entry* e = find(label);
    if (e == nullptr) return gone(label);
    const char* page = webkit_web_view_get_title(e->view);
    // A page that has not set a title may report null or an empty string; both fall back to the
    // title given at creation.
    if (page != nullptr && page[0] != '\0') {
      out = page;
    } else {
      const char* own = gtk_window_get_title(GTK_WINDOW(e->window));
      out = own != nullptr ? own : "";
    }
    return std::nullopt;
  }

  OpError evaluate(const std::string& label, const std::string& script, ScriptDone done) override {
    Entry* e = find_mutable(label);
    if (e == nullptr) return gone(label);
    // A script started while a navigation is under way would run in the page
    // being left and be lost with it; it runs once the new page has loaded.
    if (webkit_web_view_is_loading(e->view)) {
      // Success here means accepted, not started. Whatever happens to the script later is told
      // through done.
      e->pending.push_back(PendingScript{script, std::move(done)});
      return std::nullopt;
    }
    run_script(e->view, script, std::move(done));
    return std::nullopt;
  }

  void all_cookies(const std::string& label, CookiesDone done) override {
    // The label only has to name an open window; the cookies come from the store all windows
    // share. On failure done is called before this method returns.
    if (find(label) == nullptr || manager_ == nullptr) return done(std::nullopt);
    webkit_cookie_manager_get_all_cookies(cookie_manager(), nullptr, &finish_all_cookies,
                                          new CookieRead{std::move(done)});
  }

  void cookies_for_url(const std::string& label, const std::string& url, CookiesDone done) override {
    if (find(label) == nullptr || manager_ == nullptr) return done(std::nullopt);
    webkit_cookie_manager_get_cookies(cookie_manager(), url.c_str(), nullptr, &finish_url_cookies,
                                      new CookieRead{std::move(done)});
  }

 private:
  // Holds its own copy of the script, as the caller's string may be gone when the load finishes.
  struct PendingScript {
    std::string source;
    ScriptDone done;
  };
  // Neither widget pointer is an owned reference. GTK keeps the toplevel alive until it is
  // destroyed and the window keeps the view, so both are valid as long as the entry is in the map.
  struct Entry {
    GtkWidget* window;
    WebKitWebView* view;
    gulong destroy_handler;
    std::vector<PendingScript> pending;
  };

  static void run_script(WebKitWebView* view, const std::string& script, ScriptDone done) {
    if (done) {
      // The length is passed in bytes, so the script need not end at its first null byte. A null
      // world name runs it in the page's own script world.
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, &finish_script, new ScriptRun{std::move(done)});
    } else {
      // With no one to tell, no finish function is given and the result is dropped.
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* binding = static_cast<DestroyBinding*>(data);
    Entry* e = binding->owner->find_mutable(binding->label);
    // The view is compared because a label can be used again: an event from an earlier window must
    // not run scripts queued for its successor.
    if (e == nullptr || e->view != view || e->pending.empty()) return;
    std::vector<PendingScript> pending;
    // Takes the queue out before running it, so that each script is started once and a script
    // queued later waits in a fresh list. With a and b waiting, a is started first, then b.
    pending.swap(e->pending);
    for (PendingScript& p : pending) run_script(view, p.source, std::move(p.done));
  }

  static OpError gone(const std::string& label) { return "no window labelled " + label; }

  // The pointer stays valid while other windows are added or removed, as map nodes do not move,
  // but not after this entry is erased.
  const Entry* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }
  Entry* find_mutable(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  // Borrowed from the data manager, so callers must not release it.
  WebKitCookieManager* cookie_manager() const { return webkit_website_data_manager_get_cookie_manager(manager_); }

  // The data store is made with the first window and kept for the process.
  OpError ensure_context() {
    // The context marks setup as done. If a folder cannot be made, all three shared pointers are
    // still null and the next create tries again.
    if (context_ != nullptr) return std::nullopt;
    if (!make_private_dir(options_.data_dir) || !make_private_dir(options_.cache_dir)) {
      return "cannot create the sign-in data folder " + options_.data_dir;
    }
    manager_ = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                         options_.data_dir.c_str(), "base-cache-directory",
                                                         options_.cache_dir.c_str(), nullptr));
    // Without a file the store would forget the session at exit.
    const std::string cookie_file = options_.data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cookie_manager(), cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context_ = webkit_web_context_new_with_website_data_manager(manager_);
    settings_ = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings_, TRUE);
    // Keeps pages from opening windows by script without a user's action.
    webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
    webkit_settings_set_enable_developer_extras(settings_, FALSE);
    return std::nullopt;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* binding = static_cast<DestroyBinding*>(data);
    auto& windows = binding->owner->windows_;
    auto it = windows.find(binding->label);
    // Acts only if the label still belongs to the widget being destroyed.
    if (it == windows.end() || it->second.window != widget) return;
    std::vector<PendingScript> pending;
    pending.swap(it->second.pending);
    // The entry goes before the callbacks run, so a callback that asks finds the label free and
    // may even create a window under it. The queue was moved out first because erasing would
    // destroy it.
    windows.erase(it);
    for (PendingScript& p : pending) {
      if (p.done) p.done(std::nullopt);
    }
  }

  GtkSignInOptions options_;
  // This and the next two are owned references, null until the first create and released in the
  // destructor.
  WebKitWebsiteDataManager* manager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::map<std::string, Entry> windows_;
};

}  // namespace

// Touches neither disk nor WebKit; folders and data store wait for the first create.
std::unique_ptr<SignInWindows> make_gtk_sign_in_windows(GtkSignInOptions options) {
  return std::make_unique<GtkSignInWindows>(std::move(options));
}

// With XDG_DATA_HOME unset and HOME=/home/u, the identifier app gives
// /home/u/.local/share/app/signin-webview. The path is only built here, not created.
std::string sign_in_data_dir(const std::string& identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + identifier + "/signin-webview";
}

std::string sign_in_cache_dir(const std::string& identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + identifier + "/signin-webview";
}

}  // namespace shell::webauth
