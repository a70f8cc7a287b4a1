// The permission grant: which operations of the shell's facilities the web UI
// may call. One capability, for the windows "main" and "tray" and for content
// served from the embedded assets only. The application's own commands are
// not part of it (the command handler owns them).
//
// Facility calls arrive over the bridge as {plugin: "<facility>", op:
// "<operation>", args}; the names below are the ones the page uses.
//
//   app (8)            bundle_type identifier name shell_version version
//                      supports_multiple_windows register_listener remove_listener
//   autostart (3)      enable disable is_enabled
//   biometry (6)       authenticate status has_data get_data set_data remove_data
//   clipboard (1)      read_text
//   dialog (3)         message open save
//   event (4)          emit emit_to listen unlisten
//   fs (25)            copy_file create exists stat lstat fstat truncate ftruncate
//                      mkdir open read seek write read_dir read_file read_text_file
//                      read_text_file_lines read_text_file_lines_next remove trash
//                      rename watch unwatch write_file write_text_file
//   image (5)          new from_bytes from_path rgba size
//   menu (22)          new default append prepend insert remove remove_at items get
//                      popup text set_text is_enabled set_enabled is_checked
//                      set_checked set_accelerator set_icon set_as_app_menu
//                      set_as_window_menu set_as_help_menu set_as_windows_menu
//   notification (16)  notify show batch cancel permission_state check_permissions
//                      is_permission_granted request_permission create_channel
//                      delete_channel list_channels get_active get_pending
//                      remove_active register_action_types register_listener
//   path (8)           resolve resolve_directory normalize join dirname basename
//                      extname is_absolute
//   process (2)        exit restart
//   resources (1)      close
//   opener (1)         open
//   tray (12)          new get_by_id remove_by_id set_icon set_icon_as_template
//                      set_icon_with_template set_menu set_show_menu_on_left_click
//                      set_temp_dir_path set_title set_tooltip set_visible
//   updater (4)        check download install download_and_install
//   webview (4)        get_all toggle_devtools position size
//   window (30)        get_all title theme scale_factor inner_position outer_position
//                      inner_size outer_size is_visible is_focused is_enabled
//                      is_decorated is_resizable is_maximizable is_minimizable
//                      is_closable is_maximized is_minimized is_fullscreen
//                      is_always_on_top current_monitor primary_monitor
//                      available_monitors monitor_from_point cursor_position
//                      start_dragging toggle_maximize internal_toggle_maximize
//                      activity_name scene_identifier
//
// 156 operations in all. Showing, hiding or closing a window through the
// window facility is deliberately absent: the application's own commands do
// that under its window rules.
#pragma once

#include <span>
#include <string_view>

namespace korvantis::config {

struct GrantedOperation {
  std::string_view facility;
  std::string_view operation;
};

// Every granted operation, grouped by facility in the order above.
std::span<const GrantedOperation> granted_operations();

// The windows the capability applies to.
std::span<const std::string_view> granted_windows();

// Where the calling page came from, as the shell knows it.
struct CallSource {
  std::string_view window_label;  // the calling web view's window
  bool local_content = false;     // the page was served by the application's own scheme
};

// The main window's own capability, beside the one above: the transfer
// facility (put, get, cancel), which moves files' bytes to and from object
// storage for the main window's transfers and sync.
std::span<const GrantedOperation> main_window_operations();

// True only for a granted operation called from "main" or "tray" showing
// local content, or one of the main window's own called from "main". Names
// compare exactly (case-sensitive).
bool is_operation_allowed(const CallSource& source, std::string_view facility,
                          std::string_view operation);

// Base folders of the file-system scope. The shell resolves them on the user's
// machine (home, XDG user dirs, the application's data directory).
enum class ScopeBase { None, Home, Desktop, Documents, Downloads, Pictures, AppData };

struct ScopeEntry {
  ScopeBase base;
  std::string_view pattern;  // a glob below the base ("**": everything)
};

// The file-system scope of the capability. It admits every path the user can
// reach ("**"); the shell still checks paths against it.
std::span<const ScopeEntry> file_system_scope();

}  // namespace korvantis::config
