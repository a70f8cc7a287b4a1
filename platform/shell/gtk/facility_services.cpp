/*
 * Implements the shell's desktop services with GTK, GIO, D-Bus and libsecret: dialogs,
 * notifications, clipboard, links, file manager, window queries, stored secrets and trash.
 * gtk_services at the end builds one object per service and returns them together as shared
 * pointers. Dialogs, notifications and clipboard reads answer through a callback, which crosses
 * the C interface as a heap-allocated Boxed that the receiving handler frees. The launcher, the
 * secret store and the trash block until they have a result and report failure as an optional
 * string, where an empty optional means success. Dialogs and window operations look up their
 * window by label on each call, so no window pointer is kept here.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>

#include <memory>

#include "shell/facilities/fprintd_biometry.h"
#include "shell/facilities/gtk_services.h"

namespace shell::facilities {
namespace {

// The shell names each configured window after its label.
GtkWindow* window_by_label(const std::string& label) {
  // Stays null when no window has the label; the dialogs then open without a parent, and
  // GtkWindows reports an error.
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // The loop does not stop at a match, so if two windows share a label the later one in GTK's
    // list is returned.
    if (GTK_IS_WINDOW(w) && label == gtk_widget_get_name(w)) found = GTK_WINDOW(w);
  }
  // Frees the list cells only. The windows still belong to GTK, so the returned pointer is
  // borrowed and must not be unreferenced by the caller.
  g_list_free(all);
  return found;
}

// Takes ownership of the error: the text is copied out before the GError is freed, so the caller
// must not touch the pointer afterwards. A null error is accepted and gives a generic text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Carries a C++ callable through a C callback's gpointer argument. It is created with new just
// before the asynchronous request, and the handler that receives it must delete it exactly once.
template <class F>
struct Boxed {
  F fn;
};

class GtkDialogs final : public DialogService {
 public:
  void message(const std::string& window, const MessageDialog& d, std::function<void(bool)> done) override {
    // Any kind other than "error" or "warning" counts as information.
    GtkMessageType type = d.kind == "error" ? GTK_MESSAGE_ERROR : d.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // Runs after the kind is chosen, so an informational message with a choice becomes a question,
    // while a warning or an error with the same buttons keeps its own type.
    if (d.buttons != "Ok" && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
    // Without a title the message itself becomes the primary text; with one, the title is primary
    // and the message goes below it. Both pass through "%s" so that a percent sign in the caller's
    // text is not read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(window_by_label(window), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", d.title.empty() ? d.message.c_str() : d.title.c_str());
    if (!d.title.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.empty() ? "Korvantis" : d.title.c_str());
    if (d.buttons == "Ok") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.empty() ? "_OK" : d.ok_label.c_str(), GTK_RESPONSE_OK);
    } else {
      // Selects the fallback labels only. Any value other than "Ok" and "YesNo" gets Cancel and
      // OK, and a label supplied by the caller wins in each case. The response codes stay the
      // same, so the handler need not know which labels were shown.
      const bool yes_no = d.buttons == "YesNo";
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.empty() ? (yes_no ? "_No" : "_Cancel") : d.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.empty() ? (yes_no ? "_Yes" : "_OK") : d.ok_label.c_str(),
                            GTK_RESPONSE_OK);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* box = new Boxed<std::function<void(bool)>>{std::move(done)};
    // The lambda captures nothing, and the unary plus turns it into the plain function pointer
    // that G_CALLBACK needs; its state arrives through data instead.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                       auto* b = static_cast<Boxed<std::function<void(bool)>>*>(data);
                       // The callable is moved out before its box is deleted, and the dialog is
                       // destroyed before the callable runs. The callback therefore starts with
                       // this dialog gone and may open another one.
                       auto fn = std::move(b->fn);
                       delete b;
                       gtk_widget_destroy(GTK_WIDGET(self));
                       // Closing the dialog through the window manager gives a different response
                       // code, so it counts as false, even for a dialog whose sole button is OK.
                       fn(response == GTK_RESPONSE_OK);
                     }),
                     box);
    gtk_widget_show(dialog);
  }

  void pick(const std::string& window, const FileDialog& d, std::function<void(std::vector<std::string>)> done) override {
    // Save takes precedence over directory: with both flags set, the save dialog is shown.
    const GtkFileChooserAction action = d.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        d.title.empty() ? (d.save ? "Save" : "Open") : d.title.c_str(), window_by_label(window), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, d.multiple);
    if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!d.default_path.empty()) {
      // The default path is handled in three ways: an existing directory becomes the starting
      // folder, a save path is split into folder and suggested name, and an open path is
      // preselected as a file.
      if (g_file_test(d.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(fc, d.default_path.c_str());
      } else if (d.save) {
        // A bare name is saved in the user's downloads folder, never in
        // whatever folder the program happens to run in.
        const bool bare = d.default_path.find('/') == std::string::npos;
        // This string belongs to GLib and may be null when no downloads folder is configured, in
        // which case the home folder is used. It is duplicated below so that dir can be released
        // with g_free in both branches.
        const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        gchar* dir = bare ? g_strdup(downloads != nullptr ? downloads : g_get_home_dir())
                          : g_path_get_dirname(d.default_path.c_str());
        // For a save, "report.pdf" has no slash and gives the downloads folder with the name
        // "report.pdf", while "/srv/out/report.pdf" gives "/srv/out" with the same name.
        gchar* base = g_path_get_basename(d.default_path.c_str());
        // If the folder does not exist, the chooser keeps its own starting folder but still gets
        // the suggested name.
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
        gtk_file_chooser_set_current_name(fc, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_filename(fc, d.default_path.c_str());
      }
    }
    for (const FileFilter& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions are expected without a dot: "png" becomes the pattern "*.png".
      for (const std::string& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      // The chooser takes over the filter's floating reference, so the filter is not released
      // here.
      gtk_file_chooser_add_filter(fc, filter);
    }
    auto* box = new Boxed<std::function<void(std::vector<std::string>)>>{std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                       auto* b = static_cast<Boxed<std::function<void(std::vector<std::string>)>>*>(data);
                       auto fn = std::move(b->fn);
                       delete b;
                       // Stays empty unless the user accepts, so a cancelled dialog reaches the
                       // callback as an empty list.
                       std::vector<std::string> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                         for (GSList* l = files; l != nullptr; l = l->next) {
                           paths.emplace_back(static_cast<char*>(l->data));
                           // The list and its strings both belong to this handler: each path is
                           // copied into the vector and then freed, and the cells are released
                           // after the loop.
                           g_free(l->data);
                         }
                         g_slist_free(files);
                       }
                       // Drops the reference obtained when the chooser was created. A native
                       // chooser is not a widget owned by its parent window, so this reference has
                       // to last until the response arrives and is released here.
                       g_object_unref(self);
                       fn(std::move(paths));
                     }),
                     box);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

class DbusNotifications final : public NotificationService {
 public:
  explicit DbusNotifications(GtkServiceOptions o) : options_(std::move(o)) {}
  void notify(const Notification& n, std::function<void(std::optional<std::string>, std::uint32_t)> done) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Without a session bus the callback runs before notify returns; otherwise it runs later, from
    // the main loop.
    if (bus == nullptr) return done("Notifications are not available: " + take_error(error), 0);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The server names the application, and finds its icon, by its desktop entry.
    if (!options_.desktop_entry.empty()) {
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options_.desktop_entry.c_str()));
    }
    const std::string icon = notification_icon(n.icon, options_.app_icon);
    // The 0 asks for a new notification instead of replacing an earlier one, the null pointer
    // stands for an empty action list, and -1 leaves the expiry time to the server. Building the
    // tuple also consumes the hints builder, so it needs no separate clearing.
    GVariant* params = g_variant_new("(susssasa{sv}i)", options_.app_name.c_str(), 0u, icon.c_str(), n.title.c_str(),
                                     n.body.c_str(), nullptr, &hints, -1);
    auto* box = new Boxed<std::function<void(std::optional<std::string>, std::uint32_t)>>{std::move(done)};
    // A server that is installed but not running yet is started by the bus
    // for this call (which may take a while on a busy desktop): the first
    // notification of a session is not lost.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
                           +[](GObject* source, GAsyncResult* res, gpointer data) {
                             auto* b = static_cast<Boxed<std::function<void(std::optional<std::string>, std::uint32_t)>>*>(data);
                             GError* e = nullptr;
                             // A null reply means that the call failed, and e then holds the
                             // reason. On success the reply carries the id that close takes later.
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
                             if (reply == nullptr) {
                               b->fn("Notifications are not available: " + take_error(e), 0);
                             } else {
                               guint32 id = 0;
                               g_variant_get(reply, "(u)", &id);
                               g_variant_unref(reply);
                               b->fn(std::nullopt, id);
                             }
                             delete b;
                           },
                           box);
    // Releases only this method's reference; the pending call keeps the connection alive until it
    // completes.
    g_object_unref(bus);
  }
  void close(std::uint32_t id) override {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    // A server that is not running has no notification to close, so the flag keeps the bus from
    // starting one for this call. No callback is given, so a failure is ignored.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }

 private:
  GtkServiceOptions options_;
};

class GtkClipboardService final : public ClipboardService {
 public:
  void read_text(std::function<void(std::optional<std::string>)> done) override {
    auto* box = new Boxed<std::function<void(std::optional<std::string>)>>{std::move(done)};
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                               +[](GtkClipboard*, const gchar* text, gpointer data) {
                                 auto* b = static_cast<Boxed<std::function<void(std::optional<std::string>)>>*>(data);
                                 // GTK passes null when the clipboard holds no text or it cannot
                                 // be retrieved. That becomes an empty optional, which stays
                                 // distinct from an empty string.
                                 b->fn(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
                                 delete b;
                               },
                               box);
  }
  void write_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Asks for the text to be handed to a clipboard manager, so that it can outlive this process;
    // otherwise the contents would go when the owner exits.
    gtk_clipboard_store(clipboard);
  }
};

class GioLauncher final : public UriLauncher {
 public:
  std::optional<std::string> launch(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return take_error(error);
    return std::nullopt;
  }
};

class DbusFileManager final : public FileManager {
 public:
  bool show_item(const std::string& uri) override {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // Asks the bus itself whether a file manager owns the name, because calling that name directly
    // could make the bus start one. This call blocks for up to two seconds.
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.FileManager1"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // Stays false if the query fails, so a failed query gives the same answer as no running file
    // manager.
    gboolean has_owner = FALSE;
    if (owner != nullptr) {
      g_variant_get(owner, "(b)", &has_owner);
      g_variant_unref(owner);
    }
    if (has_owner) {
      const gchar* uris[] = {uri.c_str(), nullptr};
      // Sent without waiting for an answer: a true result means that a file manager was present
      // and the request was issued, not that the item was shown. The null-terminated array is what
      // the "^as" format expects.
      g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr, nullptr);
    }
    g_object_unref(bus);
    return has_owner;
  }
};

Json monitor_json(GdkMonitor* m) {
  // A missing monitor becomes a JSON null, so callers can pass on a failed lookup without checking
  // it first.
  if (m == nullptr) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // GDK reports geometry in logical units, and multiplying by the scale gives device pixels: a
  // monitor of 1920 by 1080 at scale 2 is reported as 3840 by 2160. Position and size are scaled
  // alike.
  return Json{{"name", model != nullptr ? model : ""},
              {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
              {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
              {"scaleFactor", scale}};
}

class GtkWindows final : public WindowService {
 public:
  std::optional<Json> call(const std::string& label, const std::string& op, const Json& args, std::string& error) override {
    (void)args;
    GtkWindow* w = window_by_label(label);
    // Checked before the operation name, so an unknown operation on a missing window gives this
    // error and not the empty optional at the end.
    if (w == nullptr) {
      error = "window not found: " + label;
      return Json();
    }
    GtkWidget* widget = GTK_WIDGET(w);
    // Null until the widget is realized, which is why the state and monitor queries below test it
    // first.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    if (op == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      // The drag needs the pointer's position in root coordinates; without a pointer device it
      // starts from 0, 0. Button 1 is the one whose release ends the move.
      int x = 0, y = 0;
      if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      return Json(nullptr);
    }
    if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      // A maximized window can be restored even if it is not resizable; only maximizing requires
      // that it is.
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else if (gtk_window_get_resizable(w)) gtk_window_maximize(w);
      return Json(nullptr);
    }
    if (op == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(w)));
    if (op == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(widget)));
    if (op == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(w)));
    if (op == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(w)));
    if (op == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(w)));
    if (op == "is_minimized") {
      // GTK 3 has no direct query for this state, so it is read from the flags of the underlying
      // GDK window. A window not yet realized counts as not minimized.
      return Json(gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }
    if (op == "is_fullscreen") {
      return Json(gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    }
    if (op == "title") {
      const char* t = gtk_window_get_title(w);
      return Json(t != nullptr ? t : "");
    }
    if (op == "scale_factor") return Json(static_cast<double>(scale));
    if (op == "inner_size" || op == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      // Converts GTK's logical size to device pixels, as monitor_json does: 800 by 600 at scale 2
      // gives 1600 by 1200.
      return Json{{"width", width * scale}, {"height", height * scale}};
    }
    if (op == "inner_position" || op == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return Json{{"x", x * scale}, {"y", y * scale}};
    }
    if (op == "current_monitor") {
      return monitor_json(gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
    }
    if (op == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
    if (op == "available_monitors") {
      Json all = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return all;
    }
    // An empty optional means that the operation is not known here. A known operation without a
    // result returns a JSON null instead, so the two must stay distinct.
    return std::nullopt;
  }
};

// The schema is static because libsecret receives a pointer to it on every call. Items are found
// by its name together with the domain and name attributes, so changing any of these would make
// items already stored unreachable.
const SecretSchema* biometric_schema() {
  static const SecretSchema schema = {"io.korvantis.BiometricData",
                                      SECRET_SCHEMA_NONE,
                                      {{"domain", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"NULL", SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

class SecretServiceData final : public SecretData {
 public:
  std::optional<std::string> has(const std::string& d, const std::string& n, bool& found) override {
    GError* error = nullptr;
    // A search without loading secrets: the item's existence only.
    GList* items = secret_password_search_sync(biometric_schema(), SECRET_SEARCH_NONE, nullptr, &error, "domain",
                                               d.c_str(), "name", n.c_str(), nullptr);
    if (error != nullptr) return "The secret store is not available: " + take_error(error);
    // Written only when the search succeeded. On an error the caller's value is left as it was, so
    // the returned text has to be checked first.
    found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return std::nullopt;
  }
  std::optional<std::string> get(const std::string& d, const std::string& n, std::optional<std::string>& data) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(biometric_schema(), nullptr, &error, "domain", d.c_str(), "name",
                                                n.c_str(), nullptr);
    if (error != nullptr) return "The secret store is not available: " + take_error(error);
    // A null secret without an error means that no item matched. Unlike has, which reports this
    // through found, get treats it as a failure and leaves data untouched.
    if (secret == nullptr) return "The item could not be found in the secret store";
    data = std::string(secret);
    // Secrets are released with libsecret's own function, which clears the memory before freeing
    // it; g_free would not.
    secret_password_free(secret);
    return std::nullopt;
  }
  std::optional<std::string> set(const std::string& d, const std::string& n, const std::string& value) override {
    GError* error = nullptr;
    const std::string label = "Korvantis " + n;
    // Storing under a domain and name that already exist updates that item rather than adding a
    // second one. The label is for display and plays no part in lookups.
    if (!secret_password_store_sync(biometric_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                    &error, "domain", d.c_str(), "name", n.c_str(), nullptr)) {
      return "The secret store is not available: " + take_error(error);
    }
    return std::nullopt;
  }
  std::optional<std::string> remove(const std::string& d, const std::string& n) override {
    GError* error = nullptr;
    // The return value is false both on failure and when nothing matched, so the error decides:
    // removing an absent item counts as success.
    secret_password_clear_sync(biometric_schema(), nullptr, &error, "domain", d.c_str(), "name", n.c_str(), nullptr);
    if (error != nullptr) return "The secret store is not available: " + take_error(error);
    return std::nullopt;
  }
};

// GIO's local trash: a rename into the trash folder of the item's own file
// system, with its ".trashinfo" record, never a copy and never a deletion.
class GioTrash final : public TrashService {
 public:
  std::optional<std::string> trash(const std::string& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean ok = g_file_trash(file, nullptr, &error);
    // The file object can be released before the result is examined, because the error is a
    // separate allocation that take_error frees.
    g_object_unref(file);
    if (!ok) return "cannot move " + path + " to the trash: " + take_error(error);
    return std::nullopt;
  }
};

}  // namespace

Services gtk_services(GtkServiceOptions options) {
  Services s;
  s.dialogs = std::make_shared<GtkDialogs>();
  // The notification service keeps its own copy of the options, so the caller's object need not
  // outlive this call.
  s.notifications = std::make_shared<DbusNotifications>(options);
  s.clipboard = std::make_shared<GtkClipboardService>();
  s.launcher = std::make_shared<GioLauncher>();
  s.file_manager = std::make_shared<DbusFileManager>();
  s.windows = std::make_shared<GtkWindows>();
  s.secrets = std::make_shared<SecretServiceData>();
  s.biometry = fprintd_biometry();
  s.http = curl_http_client();
  s.trash = std::make_shared<GioTrash>();
  return s;
}

}  // namespace shell::facilities
