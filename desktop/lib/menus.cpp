/*
 * Builds the application and tray menus and turns an activated item's id into an action. The two
 * builders only give ids, labels and shortcuts; what an id does is decided in menu_action, whose
 * table maps it to window steps, an event name and a payload. on_menu_event looks the id up, quits
 * or performs the window steps, and then emits the event for the pages. The id strings are the
 * only link between the menus and the table, so they must be changed together.
 */
#include "menus.h"

#include "window_rules.h"

namespace korvantis {

using shell::MenuEntry;
using shell::Predefined;

shell::Menu application_menu() {
  // Calls through a function pointer cannot use default arguments, so item() and standard() must
  // spell out the last one, with {} for none. tray_menu() calls MenuEntry::custom directly and can
  // leave it off.
  const auto item = MenuEntry::custom;
  const auto standard = MenuEntry::standard;
  const auto sep = MenuEntry::separator;
  shell::Menu menu;
  // Each custom id here has a row in menu_action(); a new item without one would do nothing when
  // activated. Labels play no part in the lookup: sort_type is shown as "Sort by Kind" but sends
  // "type".
  menu.items = {
      MenuEntry::submenu("Korvantis",
                         {standard(Predefined::About, "Korvantis"), item("check_updates", "Check for Updates...", {}),
                          item("preferences", "Preferences...", "CmdOrCtrl+,"), sep(), standard(Predefined::Services, {}),
                          sep(), standard(Predefined::Hide, {}), standard(Predefined::HideOthers, {}),
                          standard(Predefined::ShowAll, {}), sep(), standard(Predefined::Quit, {})}),
      MenuEntry::submenu("File", {item("new_folder", "New Folder", "CmdOrCtrl+Shift+N"),
                                  item("upload_files", "Upload Files...", "CmdOrCtrl+O"),
                                  item("upload_folder", "Upload Folder...", "CmdOrCtrl+Shift+O"), sep(),
                                  standard(Predefined::CloseWindow, {})}),
      MenuEntry::submenu("Edit", {standard(Predefined::Undo, {}), standard(Predefined::Redo, {}), sep(),
                                  standard(Predefined::Cut, {}), standard(Predefined::Copy, {}),
                                  standard(Predefined::Paste, {}), standard(Predefined::SelectAll, {}), sep(),
                                  item("delete_selected", "Move to Trash", "CmdOrCtrl+Backspace"),
                                  item("batch_rename", "Batch Rename...", "CmdOrCtrl+Shift+R")}),
      MenuEntry::submenu("View", {item("refresh_drive", "Refresh Drive", "CmdOrCtrl+R"), sep(),
                                  item("view_grid", "as Grid", "CmdOrCtrl+1"), item("view_list", "as List", "CmdOrCtrl+2"),
                                  sep(), item("sort_name", "Sort by Name", {}), item("sort_date", "Sort by Date", {}),
                                  item("sort_size", "Sort by Size", {}), item("sort_type", "Sort by Kind", {}), sep(),
                                  standard(Predefined::Fullscreen, {})}),
      MenuEntry::submenu("Window", {standard(Predefined::Minimize, {}), standard(Predefined::Zoom, {}), sep(),
                                    item("show_main", "Drive Explorer", {}),
                                    item("open_transfers", "Transfers && Activity", "CmdOrCtrl+T"),
                                    item("open_storage_analyzer", "Storage Analyzer", "CmdOrCtrl+Shift+S"), sep(),
                                    standard(Predefined::BringAllToFront, {})}),
      MenuEntry::submenu("Help", {item("open_support", "Help && Support...", {}),
                                  item("open_web_dashboard", "Korvantis Web Dashboard", {})}),
  };
  return menu;
}

shell::Menu tray_menu() {
  shell::Menu menu;
  // These ids carry a tray_ prefix, and the table lists them beside the plain form:
  // tray_preferences and preferences give the same action. tray_quit is matched before the table
  // is searched.
  menu.items = {MenuEntry::custom("tray_show_main", "Open Korvantis Drive"),
                MenuEntry::custom("tray_sync_now", "Sync Now"),
                MenuEntry::separator(),
                MenuEntry::custom("tray_preferences", "Preferences..."),
                MenuEntry::custom("tray_check_updates", "Check for Updates..."),
                MenuEntry::separator(),
                MenuEntry::custom("tray_quit", "Quit Korvantis")};
  return menu;
}

std::optional<MenuAction> menu_action(std::string_view id) {
  struct Row {
    // Room for three ids; places a row leaves unfilled are empty views, which the search skips.
    std::string_view ids[3];
    WindowSteps steps;
    std::string_view event;
    const char* payload;  // null: JSON null
  };
  // Both texts are static and come before kRows because the table keeps their c_str() pointers:
  // they must be built first and stay unchanged as long as the table is used.
  static const std::string support = std::string(kWebSiteOrigin) + "/support";
  static const std::string dashboard = std::string(kWebSiteOrigin) + "/dashboard";
  using W = WindowSteps;
  // Built once, at the first call. Each id stands in one row only; if it stood in two, the earlier
  // row would win.
  static const Row kRows[] = {
      {{"show_main", "tray_show_main"}, W::BringForward, "menu-open-drive", nullptr},
      {{"preferences", "tray_preferences"}, W::BringForward, "menu-open-settings", nullptr},
      {{"check_updates", "tray_check_updates", "check_updates_help"}, W::BringForward, "check-for-updates", nullptr},
      {{"new_folder", "tray_new_folder"}, W::ShowAndFocus, "menu-new-folder", nullptr},
      {{"upload_files", "tray_upload_files"}, W::ShowAndFocus, "menu-upload-files", nullptr},
      {{"upload_folder"}, W::ShowAndFocus, "menu-upload-folder", nullptr},
      {{"open_grabber", "tray_open_grabber"}, W::ShowAndFocus, "menu-open-grabber", nullptr},
      {{"open_transfers", "tray_open_transfers"}, W::ShowAndFocus, "menu-open-transfers", nullptr},
      {{"open_sync_settings", "tray_open_sync_settings"}, W::ShowAndFocus, "menu-open-sync-settings", nullptr},
      {{"open_storage_analyzer", "tray_open_storage_analyzer"}, W::ShowAndFocus, "menu-open-storage-analyzer",
       nullptr},
      {{"sync_now", "tray_sync_now"}, W::None, "menu-sync-now", nullptr},
      {{"delete_selected"}, W::None, "menu-delete-selected", nullptr},
      {{"batch_rename"}, W::None, "menu-batch-rename", nullptr},
      {{"refresh_drive"}, W::None, "menu-refresh-drive", nullptr},
      {{"view_grid"}, W::None, "menu-view-mode", "grid"},
      {{"view_list"}, W::None, "menu-view-mode", "list"},
      {{"sort_name"}, W::None, "menu-sort-by", "name"},
      {{"sort_date"}, W::None, "menu-sort-by", "date"},
      {{"sort_size"}, W::None, "menu-sort-by", "size"},
      {{"sort_type"}, W::None, "menu-sort-by", "type"},
      {{"open_support"}, W::None, "menu-open-url", support.c_str()},
      {{"open_web_dashboard"}, W::None, "menu-open-url", dashboard.c_str()},
  };
  if (id.empty()) return std::nullopt;
  // Quitting has no row: the action carries only the quit flag, with no steps and an empty event.
  if (id == "quit" || id == "tray_quit") return MenuAction{true, W::None, {}, nullptr};
  for (const Row& row : kRows) {
    for (std::string_view candidate : row.ids) {
      if (!candidate.empty() && candidate == id) {
        // The test for null is needed, since JSON text cannot be built from a null char pointer.
        // So view_grid gives no steps, "menu-view-mode" and "grid", while new_folder gives
        // ShowAndFocus, "menu-new-folder" and JSON null.
        return MenuAction{false, row.steps, std::string(row.event),
                          row.payload ? nlohmann::json(row.payload) : nlohmann::json(nullptr)};
      }
    }
  }
  return std::nullopt;
}

void on_menu_event(shell::AppHandle& app, const std::string& menu_id) {
  std::optional<MenuAction> action = menu_action(menu_id);
  // An id without an action is ignored: no window is touched and no event goes out.
  if (!action) return;
  if (action->quit) {
    // The return after this keeps the empty event of a quit action from being emitted.
    app.exit(0);
    return;
  }
  // The window steps come before the event, so the window has been asked to show by the time the
  // pages hear of it. Without a main window the steps are skipped, but the event is still emitted.
  if (action->steps != WindowSteps::None) {
    if (shell::Window* main = get_main_webview_window(app)) {
      if (action->steps == WindowSteps::BringForward) {
        bring_forward(*main);
      } else {
        (void)main->show();
        (void)main->set_focus();
      }
    }
  }
  app.emit(action->event, action->payload);
}

}  // namespace korvantis
