/*
 * Checks the status icon model as plain function calls, without a desktop session: which backend
 * is chosen, the D-Bus and selection names, the pixel conversion, and how a host's calls become
 * icon events or open the menu. The tests share no state and may run in any order. Most walk a
 * table of cases and compare each result. The contrast test instead draws its own glyph,
 * composites the converted pixels over several panel colours and measures them with the two
 * helpers above it.
 */
#include "shell/status_icon/sni_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace shell::status_icon {
namespace {

// A present tray manager decides alone: with both available the answer is XEmbed, and the watcher
// counts only when the tray manager is missing.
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
  // The second number keeps two items that share the first number from claiming the same bus name.
  EXPECT_NE(item_bus_name(4242, 1), item_bus_name(4242, 2));
}

TEST(ItemPixels, RgbaBecomesArgbInNetworkOrder) {
  IconImage icon{{0x10, 0x20, 0x30, 0x40, 0xff, 0x00, 0x80, 0x00}, 2, 1};
  // Alpha moves from last to first in each pixel: 10 20 30 40 becomes 40 10 20 30. The second
  // pixel has alpha 0 and still keeps its colour bytes, so nothing is premultiplied or cleared.
  EXPECT_EQ(argb_pixels(icon, false), (std::vector<std::uint8_t>{0x40, 0x10, 0x20, 0x30, 0x00, 0xff, 0x00, 0x80}));
  // A template keeps only its shape: an opaque pixel in the panel tone, and
  // its empty neighbour becomes the outline around it.
  IconImage dot{{0, 0, 0, 255, 0, 0, 0, 0}, 2, 1};
  EXPECT_EQ(argb_pixels(dot, true), (std::vector<std::uint8_t>{0xff, 0xe8, 0xea, 0xed, 0xff, 0x1c, 0x1f, 0x24}));
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by how
// bright the eye sees it. Black gives 0 and white gives 1. Reads three bytes from rgb.
double luminance(const std::uint8_t* rgb) {
  double l[3];
  for (int c = 0; c < 3; ++c) {
    const double v = rgb[c] / 255.0;
    l[c] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}

// The order of the arguments does not matter, since the brighter one goes on top. The 0.05 keeps
// black from dividing by zero; black against white gives 1.05 / 0.05 = 21.
double contrast(const std::uint8_t* a, const std::uint8_t* b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(ItemPixels, TemplateGlyphStandsOutOnLightAndDarkPanels) {
  // A 64-pixel glyph with a hole in it, like the tray image: a shape in alpha.
  const unsigned n = 64;
  IconImage glyph{std::vector<std::uint8_t>(n * n * 4, 0), n, n};
  // A 48 by 40 block with an 8 by 6 hole. The margin of at least 8 pixels leaves room for an
  // outline and keeps the search below, which reaches 2 pixels out, within the image.
  auto inside = [](unsigned x, unsigned y) { return x >= 8 && x < 56 && y >= 12 && y < 52 && !(x >= 28 && x < 36 && y >= 28 && y < 34); };
  for (unsigned y = 0; y < n; ++y)
    for (unsigned x = 0; x < n; ++x) glyph.rgba[(y * n + x) * 4 + 3] = inside(x, y) ? 255 : 0;

  const std::vector<std::uint8_t> shown = panel_rgba(glyph, true);
  // Stops the test here on a wrong size, because the lambda below indexes shown with the glyph's
  // own dimensions.
  ASSERT_EQ(shown.size(), glyph.rgba.size());
  const std::uint8_t panels[][3] = {{0xff, 0xff, 0xff}, {0xf0, 0xf0, 0xf0}, {0x30, 0x30, 0x30}, {0x00, 0x00, 0x00}};
  for (const auto& panel : panels) {
    SCOPED_TRACE(testing::Message() << "panel " << int(panel[0]));
    auto seen = [&](unsigned x, unsigned y) {  // the pixel composited over the panel
      const std::uint8_t* p = &shown[(y * n + x) * 4];
      std::array<std::uint8_t, 3> out{};
      // Source-over with straight alpha. The weights p[3] and 255 - p[3] add up to 255, so the
      // quotient never exceeds 255 and the cast loses nothing.
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((p[c] * p[3] + panel[c] * (255 - p[3])) / 255);
      return out;
    };
    // Every edge of the shape, outer and the hole's, has a pixel beside it
    // that a user can tell from the panel (3:1, as for graphics).
    unsigned edges = 0, visible = 0;
    for (unsigned y = 1; y + 1 < n; ++y) {
      for (unsigned x = 1; x + 1 < n; ++x) {
        // Keeps only shape pixels with at least one of their four direct neighbours outside, which
        // covers the rim of the block and the pixels around the hole.
        if (!inside(x, y) || (inside(x - 1, y) && inside(x + 1, y) && inside(x, y - 1) && inside(x, y + 1))) continue;
        ++edges;
        bool found = false;
        // Looks up to two pixels away along both axes, the edge pixel itself included, so either
        // the glyph's tone or its outline may provide the contrast.
        for (int d = -2; d <= 2 && !found; ++d) {
          for (auto [px, py] : {std::pair{x + d, y}, std::pair{x, y + d}}) {
            if (contrast(seen(px, py).data(), panel) >= 3.0) found = true;
          }
        }
        visible += found;
      }
    }
    // Guards against an equality that holds because nothing was counted. The shape has 172 outer
    // edge pixels and 28 around the hole, 200 in all.
    EXPECT_GT(edges, 100u);
    EXPECT_EQ(visible, edges);
  }
}

TEST(ItemPixels, TooFewBytesForTheSizeGiveNoPixels) {
  // A 2 by 2 image needs 16 bytes and gets 4.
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
    // Must stop on a wrong count, as the next lines index both events.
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
    // The two menu flags tell a missing menu from one without entries; neither may open. In the
    // other rows the call must match the button that is switched on.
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
