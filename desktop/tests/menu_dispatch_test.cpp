// The two menus as built, their Linux form, and the dispatch of every id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "menus.h"
#include "rules_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using rules_test::events_to_main;
using rules_test::window_ops;
using rules_test::with_app;
using shell::MenuEntry;

// Reduces a menu level to one string per entry, so that a test can compare order, separators and
// ids at once. Standard items appear as "std:" with their default label and submenus as "sub:"
// with their own; the contents of a submenu are not followed.
std::vector<std::string> shape(const std::vector<MenuEntry>& items) {
  std::vector<std::string> out;
  for (const MenuEntry& e : items) {
    switch (e.kind) {
      case MenuEntry::Kind::Separator: out.push_back("-"); break;
      case MenuEntry::Kind::Custom: out.push_back(e.id); break;
      case MenuEntry::Kind::Predefined: out.push_back("std:" + shell::default_label(e.predefined, "Korvantis")); break;
      case MenuEntry::Kind::Submenu: out.push_back("sub:" + e.label); break;
    }
  }
  return out;
}

// The sizes count separators too: the Edit menu's 10 are eight items and the two "-" entries
// listed at the end.
TEST(Menus, ApplicationMenuKeepsEveryItemOfTheModel) {
  const shell::Menu menu = korvantis::application_menu();
  std::vector<std::string> titles;
  std::vector<size_t> sizes;
  for (const MenuEntry& sub : menu.items) {
    titles.push_back(sub.label);
    sizes.push_back(sub.items.size());
  }
  EXPECT_THAT(titles, ElementsAre("Korvantis", "File", "Edit", "View", "Window", "Help"));
  EXPECT_THAT(sizes, ElementsAre(11u, 5u, 10u, 11u, 8u, 2u));
  EXPECT_EQ(menu.items[0].items[0].label, "Korvantis");  // the About item's own label
  EXPECT_THAT(shape(menu.items[2].items),
              ElementsAre("std:Undo", "std:Redo", "-", "std:Cut", "std:Copy", "std:Paste", "std:Select All", "-",
                          "delete_selected", "batch_rename"));
}

// Dropping items can leave separators side by side or at an edge, and the results show single ones
// between items only. The first menu shrinks from 11 entries to 5 and the Window menu from 8 to 6,
// while File keeps its 5 and Help its 2.
TEST(Menus, LinuxMenusLeaveOutTheMacOnlyItemsWithoutStraySeparators) {
  const shell::Menu menu = korvantis::application_menu();
  const std::vector<MenuEntry> linux = shell::linux_entries(menu.items);
  EXPECT_THAT(shape(linux[0].items), ElementsAre("std:About Korvantis", "check_updates", "preferences", "-",
                                                 "std:Quit Korvantis"));
  EXPECT_THAT(shape(linux[1].items), ElementsAre("new_folder", "upload_files", "upload_folder", "-", "std:Close Window"));
  EXPECT_THAT(shape(linux[4].items), ElementsAre("std:Minimize", "std:Zoom", "-", "show_main", "open_transfers",
                                                 "open_storage_analyzer"));
  EXPECT_THAT(shape(linux[5].items), ElementsAre("open_support", "open_web_dashboard"));
}

// In a label "&&" stands for one visible ampersand and a single "&" marks the mnemonic letter. GTK
// marks it with an underscore, so "&File" becomes "_File" and an underscore that belongs to the
// text has to be doubled. The seven tray entries include two separators.
TEST(Menus, TrayMenuHasSevenEntriesAndLabelsShowOneAmpersand) {
  const shell::Menu tray = korvantis::tray_menu();
  EXPECT_THAT(shape(tray.items), ElementsAre("tray_show_main", "tray_sync_now", "-", "tray_preferences",
                                             "tray_check_updates", "-", "tray_quit"));
  EXPECT_EQ(tray.items.back().label, "Quit Korvantis");
  struct Case {
    const char* label;
    const char* displayed;
    const char* gtk;
  } cases[] = {
      {"Transfers && Activity", "Transfers & Activity", "Transfers & Activity"},
      {"Help && Support...", "Help & Support...", "Help & Support..."},
      {"&File", "File", "_File"},
      {"snake_case", "snake_case", "snake__case"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::displayed_label(c.label), c.displayed);
    EXPECT_EQ(shell::gtk_mnemonic_label(c.label), c.gtk);
  }
}

// Letters become lower case because Shift is written as its own modifier, and keys such as the
// comma take their GTK names. An unknown modifier, a missing key or an empty text gives no
// accelerator rather than a partial one.
TEST(Menus, AcceleratorsTranslateToGtkOrAreDropped) {
  struct Case {
    const char* text;
    std::optional<std::string> gtk;
  } cases[] = {
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"CmdOrCtrl+Shift+N", "<Primary><Shift>n"},
      {"CmdOrCtrl+Backspace", "<Primary>BackSpace"},
      {"CmdOrCtrl+1", "<Primary>1"},
      {"CmdOrCtrl+Shift+S", "<Primary><Shift>s"},
      {"F11", "F11"},
      {"Hyper+K", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::gtk_accelerator(c.text), c.gtk) << c.text;
  // Every accelerator of the menu parses.
  for (const MenuEntry& sub : korvantis::application_menu().items) {
    // Looks at the direct entries of each top menu; those without an accelerator are passed over.
    for (const MenuEntry& e : sub.items) {
      if (e.accelerator) {
        EXPECT_TRUE(shell::gtk_accelerator(*e.accelerator)) << e.id;
      }
    }
  }
}

TEST(MenuDispatch, EachIdRunsItsWindowStepsThenEmitsItsEvent) {
  // The three step lists used by the table. Ids that bring up the drive, the settings or the
  // update check also restore a minimized window, others only show and focus it, and the rest
  // leave the window alone.
  const std::vector<std::string> forward = {"main.unminimize", "main.show", "main.focus"};
  const std::vector<std::string> show = {"main.show", "main.focus"};
  const std::vector<std::string> none;
  // Events are compared as JSON text, name and payload, so an expected string payload has to bring
  // its own quotes.
  const std::string support = "\"" + std::string(korvantis::kWebSiteOrigin) + "/support\"";
  const std::string dashboard = "\"" + std::string(korvantis::kWebSiteOrigin) + "/dashboard\"";
  struct Case {
    std::string id;
    std::vector<std::string> ops;
    std::string event;
  } cases[] = {
      {"show_main", forward, "\"menu-open-drive\",null"},
      {"tray_show_main", forward, "\"menu-open-drive\",null"},
      {"preferences", forward, "\"menu-open-settings\",null"},
      {"tray_preferences", forward, "\"menu-open-settings\",null"},
      {"check_updates", forward, "\"check-for-updates\",null"},
      {"tray_check_updates", forward, "\"check-for-updates\",null"},
      {"check_updates_help", forward, "\"check-for-updates\",null"},
      {"new_folder", show, "\"menu-new-folder\",null"},
      {"tray_new_folder", show, "\"menu-new-folder\",null"},
      {"upload_files", show, "\"menu-upload-files\",null"},
      {"tray_upload_files", show, "\"menu-upload-files\",null"},
      {"upload_folder", show, "\"menu-upload-folder\",null"},
      {"open_grabber", show, "\"menu-open-grabber\",null"},
      {"tray_open_grabber", show, "\"menu-open-grabber\",null"},
      {"open_transfers", show, "\"menu-open-transfers\",null"},
      {"tray_open_transfers", show, "\"menu-open-transfers\",null"},
      {"open_sync_settings", show, "\"menu-open-sync-settings\",null"},
      {"tray_open_sync_settings", show, "\"menu-open-sync-settings\",null"},
      {"open_storage_analyzer", show, "\"menu-open-storage-analyzer\",null"},
      {"tray_open_storage_analyzer", show, "\"menu-open-storage-analyzer\",null"},
      {"sync_now", none, "\"menu-sync-now\",null"},
      {"tray_sync_now", none, "\"menu-sync-now\",null"},
      {"delete_selected", none, "\"menu-delete-selected\",null"},
      {"batch_rename", none, "\"menu-batch-rename\",null"},
      {"refresh_drive", none, "\"menu-refresh-drive\",null"},
      {"view_grid", none, "\"menu-view-mode\",\"grid\""},
      {"view_list", none, "\"menu-view-mode\",\"list\""},
      {"sort_name", none, "\"menu-sort-by\",\"name\""},
      {"sort_date", none, "\"menu-sort-by\",\"date\""},
      {"sort_size", none, "\"menu-sort-by\",\"size\""},
      {"sort_type", none, "\"menu-sort-by\",\"type\""},
      {"open_support", none, "\"menu-open-url\"," + support},
      {"open_web_dashboard", none, "\"menu-open-url\"," + dashboard},
  };
  for (const Case& c : cases) {
    rules_test::StateReset reset;
    // Will hold the log length just before the dispatch, so that window operations from starting
    // the application are not counted as steps of the menu item.
    size_t mark = 0;
    bool steps_before_event = true;
    auto log = with_app([](shell::FakeBackend&) {},
                        [&](shell::Core& core, shell::FakeBackend& fake) {
                          mark = fake.log().size();
                          core.on_menu_event(c.id);
                          // The event leaves after the window steps.
                          auto entries = fake.log();
                          // An event shows up in the log as an eval entry. After the first one,
                          // any other entry of the main window is a step that came too late.
                          bool seen_event = false;
                          for (size_t i = mark; i < entries.size(); ++i) {
                            // This test has to come first: an eval on the main window also begins
                            // with "main." and would otherwise be taken for a window step.
                            if (entries[i].find(".eval ") != std::string::npos) seen_event = true;
                            else if (seen_event && entries[i].rfind("main.", 0) == 0) steps_before_event = false;
                          }
                        });
    // Matches the exact sequence, so a missing, extra or reordered step fails, and an empty list
    // demands that no step was taken.
    EXPECT_THAT(window_ops(log, mark), ElementsAreArray(c.ops)) << c.id;
    // Unlike the steps, events are taken from the whole log, so the application may send main
    // nothing else from start to shutdown.
    EXPECT_THAT(events_to_main(log), ElementsAre(c.event)) << c.id;
    EXPECT_TRUE(steps_before_event) << c.id;
    EXPECT_EQ(log.back(), "shutdown");
  }
}

TEST(MenuDispatch, QuitIdsExitWithZeroAndUnknownIdsDoNothing) {
  for (const char* id : {"quit", "tray_quit"}) {
    rules_test::StateReset reset;
    auto backend = std::make_unique<shell::FakeBackend>();
    // The core takes ownership of the backend below; this plain pointer stays usable because the
    // core lives until the end of the loop body.
    shell::FakeBackend* fake = backend.get();
    shell::AppBuilder builder;
    builder.on_menu_event(&korvantis::on_menu_event);
    shell::Core core(std::move(builder), rules_test::two_windows(), std::move(backend));
    int rounds = 0;
    fake->on_idle([&] {
      // The first idle round dispatches the id. If the loop is still running in a second round,
      // exit code 9 ends it, so a quit that does nothing fails the comparison with 0 instead of
      // hanging.
      if (++rounds == 1) {
        core.on_menu_event(id);
      } else {
        core.exit(9);  // not reached when the quit took effect
      }
    });
    EXPECT_EQ(core.run(), 0) << id;
  }
  // Ids match exactly: other capitals or a trailing space make an id unknown, and an unknown one
  // causes neither a window step nor an event.
  for (const char* id : {"", "Show_Main", "about", "tray_quit ", "open_devtools"}) {
    rules_test::StateReset reset;
    size_t mark = 0;
    auto log = with_app([](shell::FakeBackend&) {},
                        [&](shell::Core& core, shell::FakeBackend& fake) {
                          mark = fake.log().size();
                          // Calls the application's function directly, whereas the table test
                          // above goes through the core.
                          korvantis::on_menu_event(core, id);
                        });
    EXPECT_THAT(window_ops(log, mark), IsEmpty()) << id;
    EXPECT_THAT(events_to_main(log), IsEmpty()) << id;
  }
}

TEST(MenuDispatch, WithoutMainTheEventStillGoesOut) {
  rules_test::StateReset reset;
  shell::ShellConfig only_tray = rules_test::two_windows();
  // Removes the first configured window, which is main, and leaves the tray window as the one that
  // can receive events.
  only_tray.windows.erase(only_tray.windows.begin());
  auto log = with_app([](shell::FakeBackend&) {},
                      [&](shell::Core& core, shell::FakeBackend&) { core.on_menu_event("preferences"); }, only_tray);
  std::vector<std::string> tray_events;
  for (const std::string& e : log) {
    // `find` returning 0 means the entry starts with the tray window's name, so the event was
    // delivered there.
    if (e.find("tray.eval") == 0 && e.find("menu-open-settings") != std::string::npos) tray_events.push_back(e);
  }
  // Exactly one delivery: the steps for the absent window are passed over, and the event is
  // neither lost nor sent twice.
  EXPECT_EQ(tray_events.size(), 1u);
}

}  // namespace
