#include "shell/status_icon/sni_model.h"

#include <gtest/gtest.h>

namespace shell::status_icon {
namespace {

TEST(StatusBackendChoice, TrayManagerFirstThenWatcherElseNone) {
  struct Case {
    bool tray, watcher;
    StatusBackend expected;
  } cases[] = {
      {true, true, StatusBackend::XEmbed},
      {true, false, StatusBackend::XEmbed},
      {false, true, StatusBackend::Sni},
      {false, false, StatusBackend::Absent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_status_backend(c.tray, c.watcher), c.expected) << "tray " << c.tray << " watcher " << c.watcher;
  }
  EXPECT_STREQ(backend_name(StatusBackend::Absent), "none");
}

TEST(StatusBackendChoice, NamesOfTheSelectionAndTheItem) {
  EXPECT_EQ(tray_manager_selection(0), "_NET_SYSTEM_TRAY_S0");
  EXPECT_EQ(tray_manager_selection(2), "_NET_SYSTEM_TRAY_S2");
  EXPECT_EQ(item_bus_name(4242, 1), "org.kde.StatusNotifierItem-4242-1");
  EXPECT_NE(item_bus_name(4242, 1), item_bus_name(4242, 2));
}

TEST(ItemPixels, RgbaBecomesArgbInNetworkOrder) {
  IconImage icon{{0x10, 0x20, 0x30, 0x40, 0xff, 0x00, 0x80, 0x00}, 2, 1};
  EXPECT_EQ(argb_pixels(icon, false), (std::vector<std::uint8_t>{0x40, 0x10, 0x20, 0x30, 0x00, 0xff, 0x00, 0x80}));
  // A template keeps only its alpha; the colour is the panel tone.
  EXPECT_EQ(argb_pixels(icon, true), (std::vector<std::uint8_t>{0x40, 0xe8, 0xea, 0xed, 0x00, 0xe8, 0xea, 0xed}));
}

TEST(ItemPixels, TooFewBytesForTheSizeGiveNoPixels) {
  EXPECT_TRUE(argb_pixels(IconImage{{1, 2, 3, 4}, 2, 2}, false).empty());
  EXPECT_TRUE(argb_pixels(IconImage{{}, 0, 0}, false).empty());
}

TEST(ItemCalls, ActivateAndContextMenuArePressThenReleaseAtThePoint) {
  struct Case {
    ItemCall call;
    MouseButton button;
  } cases[] = {{ItemCall::Activate, MouseButton::Left}, {ItemCall::ContextMenu, MouseButton::Right}};
  for (const Case& c : cases) {
    std::vector<TrayIconEvent> events = events_of_call(c.call, "main", 1500, 12);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].state, ButtonState::Down);
    EXPECT_EQ(events[1].state, ButtonState::Up);
    for (const TrayIconEvent& e : events) {
      EXPECT_EQ(e.kind, TrayEventKind::Click);
      EXPECT_EQ(e.button, c.button);
      EXPECT_EQ(e.id, "main");
      EXPECT_EQ(e.cursor_x, 1500);
      EXPECT_EQ(e.cursor_y, 12);
      // The host gives only a point: it is the icon, with no size.
      EXPECT_EQ(e.rect_x, 1500);
      EXPECT_EQ(e.rect_y, 12);
      EXPECT_EQ(e.rect_width, 0u);
      EXPECT_EQ(e.rect_height, 0u);
    }
  }
  EXPECT_TRUE(events_of_call(ItemCall::SecondaryActivate, "main", 1, 1).empty());
}

TEST(ItemCalls, MenuOpensOnlyForItsButtonAndOnlyWithItems) {
  Menu menu;
  menu.items.push_back(MenuEntry::custom("quit", "Quit"));
  struct Case {
    bool has_menu, empty_menu, on_left, on_right;
    ItemCall call;
    bool opens;
  } cases[] = {
      {true, false, false, true, ItemCall::Activate, false},
      {true, false, false, true, ItemCall::ContextMenu, true},
      {true, false, true, false, ItemCall::Activate, true},
      {true, false, true, false, ItemCall::ContextMenu, false},
      {true, true, true, true, ItemCall::ContextMenu, false},
      {false, false, true, true, ItemCall::ContextMenu, false},
      {true, false, true, true, ItemCall::SecondaryActivate, false},
  };
  for (const Case& c : cases) {
    StatusItemSpec spec;
    if (c.has_menu) spec.menu = c.empty_menu ? Menu{} : menu;
    spec.show_menu_on_left_click = c.on_left;
    spec.show_menu_on_right_click = c.on_right;
    EXPECT_EQ(call_opens_menu(c.call, spec), c.opens)
        << "call " << static_cast<int>(c.call) << " menu " << c.has_menu << c.empty_menu << " left " << c.on_left
        << " right " << c.on_right;
  }
}

}  // namespace
}  // namespace shell::status_icon
