/*
 * Holds the fixed tables of what pages may call and decides each call against them. A call passes
 * through three gates in is_operation_allowed: the page must be local content, its window must be
 * listed, and the facility and operation must be found together in a table that applies to that
 * window. Anything not listed is refused. The other functions expose the same tables as read-only
 * spans, so what they report and what is enforced cannot drift apart.
 */
#include "korvantis/config/grant.h"

#include <algorithm>
#include <array>

namespace korvantis::config {

namespace {

// Open to every window in kWindows. The order of entries has no effect on a decision, since the
// check searches the whole table; it only shows in the span that granted_operations returns. An
// operation added here becomes callable from both windows, so one meant for the main window alone
// belongs in kMainWindowGrant.
constexpr GrantedOperation kGrant[] = {
    // application information
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "shell_version"},
    {"app", "version"}, {"app", "supports_multiple_windows"}, {"app", "register_listener"},
    {"app", "remove_listener"},
    // start at login
    {"autostart", "enable"}, {"autostart", "disable"}, {"autostart", "is_enabled"},
    // biometrics and keychain
    {"biometry", "authenticate"}, {"biometry", "status"}, {"biometry", "has_data"},
    {"biometry", "get_data"}, {"biometry", "set_data"}, {"biometry", "remove_data"},
    {"biometry", "cancel"},  // this platform's prompt is the page's own, and so is its cancel
    // the clipboard: the web-import dialog's Paste button reads it
    {"clipboard", "read_text"},
    // dialogs
    {"dialog", "message"}, {"dialog", "open"}, {"dialog", "save"},
    // events
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    // file system
    {"fs", "copy_file"}, {"fs", "create"}, {"fs", "exists"}, {"fs", "stat"}, {"fs", "lstat"},
    {"fs", "fstat"}, {"fs", "truncate"}, {"fs", "ftruncate"}, {"fs", "mkdir"}, {"fs", "open"},
    {"fs", "read"}, {"fs", "seek"}, {"fs", "write"}, {"fs", "read_dir"}, {"fs", "read_file"},
    {"fs", "read_text_file"}, {"fs", "read_text_file_lines"}, {"fs", "read_text_file_lines_next"},
    {"fs", "remove"}, {"fs", "trash"}, {"fs", "rename"}, {"fs", "watch"}, {"fs", "unwatch"}, {"fs", "write_file"},
    {"fs", "write_text_file"},
    // images
    {"image", "new"}, {"image", "from_bytes"}, {"image", "from_path"}, {"image", "rgba"},
    {"image", "size"},
    // menus
    {"menu", "new"}, {"menu", "default"}, {"menu", "append"}, {"menu", "prepend"},
    {"menu", "insert"}, {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "items"},
    {"menu", "get"}, {"menu", "popup"}, {"menu", "text"}, {"menu", "set_text"},
    {"menu", "is_enabled"}, {"menu", "set_enabled"}, {"menu", "is_checked"},
    {"menu", "set_checked"}, {"menu", "set_accelerator"}, {"menu", "set_icon"},
    {"menu", "set_as_app_menu"}, {"menu", "set_as_window_menu"}, {"menu", "set_as_help_menu"},
    {"menu", "set_as_windows_menu"},
    // notifications
    {"notification", "notify"}, {"notification", "show"}, {"notification", "batch"},
    {"notification", "cancel"}, {"notification", "permission_state"},
    {"notification", "check_permissions"}, {"notification", "is_permission_granted"},
    {"notification", "request_permission"}, {"notification", "create_channel"},
    {"notification", "delete_channel"}, {"notification", "list_channels"},
    {"notification", "get_active"}, {"notification", "get_pending"},
    {"notification", "remove_active"}, {"notification", "register_action_types"},
    {"notification", "register_listener"},
    // paths
    {"path", "resolve"}, {"path", "resolve_directory"}, {"path", "normalize"}, {"path", "join"},
    {"path", "dirname"}, {"path", "basename"}, {"path", "extname"}, {"path", "is_absolute"},
    // process
    {"process", "exit"}, {"process", "restart"},
    // resources
    {"resources", "close"},
    // opening in the default application
    {"opener", "open"},
    // status-bar icon
    {"tray", "new"}, {"tray", "get_by_id"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_icon_with_template"}, {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_temp_dir_path"},
    {"tray", "set_title"}, {"tray", "set_tooltip"}, {"tray", "set_visible"},
    // updater
    {"updater", "check"}, {"updater", "download"}, {"updater", "install"},
    {"updater", "download_and_install"},
    // web views
    {"webview", "get_all"}, {"webview", "toggle_devtools"}, {"webview", "position"},
    {"webview", "size"},
    // windows
    {"window", "get_all"}, {"window", "title"}, {"window", "theme"}, {"window", "scale_factor"},
    {"window", "inner_position"}, {"window", "outer_position"}, {"window", "inner_size"},
    {"window", "outer_size"}, {"window", "is_visible"}, {"window", "is_focused"},
    {"window", "is_enabled"}, {"window", "is_decorated"}, {"window", "is_resizable"},
    {"window", "is_maximizable"}, {"window", "is_minimizable"}, {"window", "is_closable"},
    {"window", "is_maximized"}, {"window", "is_minimized"}, {"window", "is_fullscreen"},
    {"window", "is_always_on_top"}, {"window", "current_monitor"},
    {"window", "primary_monitor"}, {"window", "available_monitors"},
    {"window", "monitor_from_point"}, {"window", "cursor_position"},
    {"window", "start_dragging"}, {"window", "toggle_maximize"},
    {"window", "internal_toggle_maximize"}, {"window", "activity_name"},
    {"window", "scene_identifier"},
};

// Adding a label here gives that window all of kGrant at once; there is no narrower grant per
// window. The labels have to match those set in app_config.cpp.
constexpr std::string_view kWindows[] = {"main", "tray"};

// The main window's own capability: it moves files' bytes to and from object
// storage (a small file's upload with its two service requests), and nothing
// else needs to.
constexpr GrantedOperation kMainWindowGrant[] = {
    {"transfer", "put"}, {"transfer", "get"}, {"transfer", "send_small"}, {"transfer", "cancel"},
};

// ScopeBase::None puts no folder in front of the pattern, while the other entries tie "**" to one
// folder. is_operation_allowed does not consult this table: it sees only names, not the paths in a
// call's arguments, so allowing an fs operation says nothing about its path.
constexpr ScopeEntry kScope[] = {
    {ScopeBase::None, "**"},         {ScopeBase::None, "/**/*"},
    {ScopeBase::None, "/**"},        {ScopeBase::Home, "**"},
    {ScopeBase::Desktop, "**"},      {ScopeBase::Documents, "**"},
    {ScopeBase::Downloads, "**"},    {ScopeBase::Pictures, "**"},
    {ScopeBase::AppData, "**"},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run and
// nothing is copied. It leaves out the main window's own operations; a full list for "main" needs
// main_window_operations as well.
std::span<const GrantedOperation> granted_operations() { return kGrant; }

std::span<const std::string_view> granted_windows() { return kWindows; }

// With local content, "tray" may call window/title but not transfer/put, and "main" may call both.
// A name in another case, such as fs/READ, is refused for either window.
bool is_operation_allowed(const CallSource& source, std::string_view facility,
                          std::string_view operation) {
  // Comes first so that no window label can make up for remote content. A default-constructed
  // CallSource has this false and is therefore refused.
  if (!source.local_content) return false;
  // An empty or unknown label stops here, before either table is searched.
  if (std::find(std::begin(kWindows), std::end(kWindows), source.window_label) ==
      std::end(kWindows))
    return false;
  // Both names must match in the same entry: "show" is listed under notification, so menu/show is
  // still refused.
  const auto named = [&](const GrantedOperation& g) { return g.facility == facility && g.operation == operation; };
  // Only ever grants. If "main" asks for something not in this table, the call goes on to the
  // common one below instead of being refused here.
  if (source.window_label == "main" &&
      std::any_of(std::begin(kMainWindowGrant), std::end(kMainWindowGrant), named))
    return true;
  // The last word for both windows. A transfer call from "tray" ends up here and fails, because
  // kGrant has no transfer entries.
  return std::any_of(std::begin(kGrant), std::end(kGrant), named);
}

// Kept apart from granted_operations so that a caller listing permissions can tell which ones
// "tray" does not have.
std::span<const GrantedOperation> main_window_operations() { return kMainWindowGrant; }

std::span<const ScopeEntry> file_system_scope() { return kScope; }

}  // namespace korvantis::config
