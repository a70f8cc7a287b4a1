// The tray popup: where it goes under the icon, and what clicks on the icon do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rules_harness.h"
#include "setup.h"
#include "tray.h"
#include "window_rules.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using korvantis::LogicalPoint;
using korvantis::LogicalRect;
using rules_test::window_ops;
using rules_test::with_app;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayEventKind;
using shell::TrayIconEvent;

// The expected points fit a popup 380 wide and 540 high, with a 4-point gap to the icon and a
// 10-point margin to the area's edges. In the first case the icon's middle is 1200 + 11 = 1211, so
// x is 1211 - 190 = 1021, and y is 0 + 24 + 4 = 28. A change to one of these sizes means working
// the table out again.
TEST(TrayPlacement, CentredUnderTheIconAndKeptInTheWorkArea) {
  struct Case {
    const char* name;
    LogicalRect icon;
    // Without an area the popup keeps its centred spot wherever that falls: 1430 - 190 = 1240 and
    // 800 + 24 + 4 = 828.
    std::optional<LogicalRect> area;
    // On the right the clamp gives 1440 - 10 - 380 = 1050. On the 390-wide screen the same sum
    // gives 0, and the left margin of 10 overrides it. Downwards, 28 + 540 + 10 = 578 just fits an
    // area of that height. When it does not fit, the popup goes to 800 - 4 - 540 = 256, or to 10
    // if that spot would start above the area.
    LogicalPoint at;
  } cases[] = {
      {"worked example at scale 2", {1200, 0, 22, 24}, LogicalRect{0, 0, 1440, 900}, {1021, 28}},
      {"far right: 10 points from the right edge", {1420, 0, 20, 24}, LogicalRect{0, 0, 1440, 900}, {1050, 28}},
      {"narrow screen: the left margin wins", {100, 0, 20, 24}, LogicalRect{0, 0, 390, 900}, {10, 28}},
      {"near the left edge", {0, 0, 20, 24}, LogicalRect{0, 0, 1440, 900}, {10, 28}},
      {"no room below: above the icon", {600, 800, 20, 24}, LogicalRect{0, 0, 1440, 900}, {420, 256}},
      {"no room above either: the top margin", {600, 300, 20, 24}, LogicalRect{0, 0, 1440, 600}, {420, 10}},
      {"exactly enough room below", {600, 0, 20, 24}, LogicalRect{0, 0, 1440, 578}, {420, 28}},
      {"second monitor to the right", {2900, 0, 20, 24}, LogicalRect{1440, 0, 1600, 1000}, {2650, 28}},
      {"no monitor: unclamped", {1420, 800, 20, 24}, std::nullopt, {1240, 828}},
      // The work area of a screen with a 32-point panel holding the icon.
      {"panel at the top: under the panel", {1500, 5, 22, 22}, LogicalRect{0, 32, 1600, 968}, {1210, 36}},
      {"panel at the bottom: above the panel", {1500, 973, 22, 22}, LogicalRect{0, 0, 1600, 968}, {1210, 424}},
      {"panel on the right: left of it", {1580, 0, 20, 24}, LogicalRect{0, 0, 1568, 1000}, {1178, 28}},
  };
  for (const Case& c : cases) {
    // For an icon in a panel outside the area, the gap counts from the area's edge instead of the
    // icon's: 32 + 4 = 36 at the top, and 968 - 4 - 540 = 424 at the bottom, where the icon's own
    // edge would give 429.
    const LogicalPoint p = korvantis::tray_position(c.icon, c.area);
    EXPECT_DOUBLE_EQ(p.x, c.at.x) << c.name;
    EXPECT_DOUBLE_EQ(p.y, c.at.y) << c.name;
  }
}

TrayIconEvent click(MouseButton button, ButtonState state) {
  TrayIconEvent e;
  e.kind = TrayEventKind::Click;
  e.button = button;
  e.state = state;
  e.id = "main";
  // The rectangle is in physical pixels. At scale 2 it becomes 1200,0 with size 22 by 24, the
  // first icon of the placement table, so the popup belongs at 1021,28. At scale 1 it gives 2400 +
  // 22 - 190 = 2232 and 48 + 4 = 52.
  e.rect_x = 2400;
  e.rect_y = 0;
  e.rect_width = 44;
  e.rect_height = 48;
  return e;
}

struct TrayRun {
  std::vector<std::string> ops;
  // Counted apart from ops because window_ops does not list the eval calls that carry this
  // message.
  int tray_shown = 0;
};

// Builds the tray through setup (signed in or not) and sends the events.
TrayRun run_clicks(bool signed_in, std::vector<TrayIconEvent> events, bool with_tray = true,
                   std::function<void(shell::FakeBackend&)> prepare = {}) {
  rules_test::StateReset reset;
  shell::ShellConfig config = rules_test::two_windows();
  // This relies on two_windows() listing "tray" last.
  if (!with_tray) config.windows.pop_back();
  size_t mark = 0;
  auto log = with_app(
      [&](shell::FakeBackend& fake) {
        fake.set_scale("tray", 2.0);
        // With no separate work area given, the whole frame counts, which is 1440 by 900 points at
        // scale 2.
        fake.set_monitor("tray", shell::MonitorFrame{0, 0, 2880, 1800, std::nullopt});
        if (prepare) prepare(fake);
      },
      [&](shell::Core& core, shell::FakeBackend& fake) {
        ASSERT_FALSE(korvantis::setup_app(core, {"--hidden"}));
        // The flag is a global that outlives this run, so it is set explicitly for both values,
        // after setup and before the first event.
        korvantis::IS_AUTHENTICATED = signed_in;
        // Operations logged during setup lie before this mark and stay out of run.ops.
        mark = fake.log().size();
        for (const TrayIconEvent& e : events) {
          fake.send_status_event(e);
          // Draining after each event lets one click finish before the next is sent, so the second
          // sees the visibility the first one left.
          fake.drain();
        }
      },
      config);
  TrayRun run;
  run.ops = window_ops(log, mark);
  for (const std::string& e : log) {
    if (e.rfind("tray.eval", 0) == 0 && e.find("\"tray-shown\",null") != std::string::npos) ++run.tray_shown;
  }
  return run;
}

TEST(TrayClicks, ReleaseOfTheLeftButtonTogglesThePopupUnderTheIcon) {
  const TrayRun run = run_clicks(true, {click(MouseButton::Left, ButtonState::Down), click(MouseButton::Left, ButtonState::Up),
                                        click(MouseButton::Left, ButtonState::Down), click(MouseButton::Left, ButtonState::Up)});
  // The list is exact and ordered: the popup is placed before it is shown, and the two presses add
  // nothing. The closing click sends no second tray-shown message.
  EXPECT_THAT(run.ops, ElementsAre("tray.position 1021,28", "tray.show", "tray.focus", "tray.hide"));
  EXPECT_EQ(run.tray_shown, 1);
}

TEST(TrayClicks, ThePopupStaysInTheMonitorsWorkArea) {
  // A 32-point panel at the top of a monitor at scale 2 holds the icon.
  const TrayRun run = run_clicks(true, {click(MouseButton::Left, ButtonState::Up)}, true, [](shell::FakeBackend& fake) {
    // The area starts at 64 / 2 = 32 points, so y is 32 + 4 = 36 instead of the 28 that the icon
    // alone would give.
    fake.set_monitor("tray", shell::MonitorFrame{0, 0, 2880, 1800, shell::MonitorFrame::Area{0, 64, 2880, 1736}});
  });
  EXPECT_THAT(run.ops, ElementsAre("tray.position 1021,36", "tray.show", "tray.focus"));
}

TEST(TrayClicks, PressesOtherButtonsAndPointerMovesAreIgnored) {
  TrayIconEvent enter = click(MouseButton::Left, ButtonState::Up);
  enter.kind = TrayEventKind::Enter;
  TrayIconEvent move = enter;
  move.kind = TrayEventKind::Move;
  const TrayRun run = run_clicks(true, {click(MouseButton::Left, ButtonState::Down), click(MouseButton::Right, ButtonState::Down),
                                        click(MouseButton::Right, ButtonState::Up), click(MouseButton::Middle, ButtonState::Up),
                                        enter, move});
  EXPECT_THAT(run.ops, IsEmpty());
  EXPECT_EQ(run.tray_shown, 0);
}

TEST(TrayClicks, SignedOutOrWithoutTrayTheClickGoesToMain) {
  const TrayRun signed_out = run_clicks(false, {click(MouseButton::Left, ButtonState::Up)});
  EXPECT_THAT(signed_out.ops, ElementsAre("tray.hide", "main.unminimize", "main.show", "main.focus"));
  // Without "tray", two clicks bring "main" forward and then hide it again.
  const TrayRun no_tray =
      run_clicks(true, {click(MouseButton::Left, ButtonState::Up), click(MouseButton::Left, ButtonState::Up)}, false);
  EXPECT_THAT(no_tray.ops, ElementsAre("main.unminimize", "main.show", "main.focus", "main.hide"));
}

TEST(TrayClicks, FailedQueriesFallBackAndFailedStepsDoNotStopTheRest) {
  const TrayRun run = run_clicks(true, {click(MouseButton::Left, ButtonState::Up)}, true, [](shell::FakeBackend& fake) {
    fake.set_scale("tray", std::nullopt);      // 1.0 is used
    fake.set_monitor("tray", std::nullopt);    // unclamped
    fake.fail_op("tray.visible", "no answer"); // treated as hidden
    fake.fail_op("tray.position", "refused");
  });
  // The refused move is still logged, with "failed" at the end, and show, focus and the tray-shown
  // message follow it.
  EXPECT_THAT(run.ops, ElementsAre("tray.position 2232,52 failed", "tray.show", "tray.focus"));
  EXPECT_EQ(run.tray_shown, 1);
}

TEST(TrayClicks, AClickThatTookTheFocusFromTheOpenPopupOnlyClosesIt) {
  rules_test::StateReset reset;
  // The clock callback reads t by reference, so adding to t moves time forward for the tray code
  // without sleeping.
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  korvantis::set_clock_for_testing([&] { return t; });
  size_t mark = 0;
  auto log = with_app([](shell::FakeBackend&) {},
                      [&](shell::Core& core, shell::FakeBackend& fake) {
                        ASSERT_FALSE(korvantis::setup_app(core, {}));
                        korvantis::IS_AUTHENTICATED = true;
                        fake.send_status_event(click(MouseButton::Left, ButtonState::Up));  // opens
                        fake.drain();
                        // The mark comes after the opening click, so the expected list starts with
                        // the hide caused by the lost focus.
                        mark = fake.log().size();
                        core.on_focus_lost("tray");  // the press on the icon took the focus
                        t += std::chrono::milliseconds(120);
                        // This click adds no operation. The popup is already hidden by now, so
                        // without the check on the recent focus loss the click would open it
                        // again.
                        fake.send_status_event(click(MouseButton::Left, ButtonState::Up));
                        fake.drain();
                        // A later click opens it again.
                        t += std::chrono::seconds(3);
                        fake.send_status_event(click(MouseButton::Left, ButtonState::Up));
                        fake.drain();
                      });
  EXPECT_THAT(window_ops(log, mark), ElementsAre("tray.hide", "tray.position 2232,52", "tray.show", "tray.focus"));
}

TEST(TraySetup, TheIconCarriesItsSettingsAndABadImageStopsSetup) {
  rules_test::StateReset reset;
  std::optional<shell::StatusItemSpec> spec;
  std::optional<std::string> bad_png_error;
  with_app([](shell::FakeBackend&) {},
           [&](shell::Core& core, shell::FakeBackend& fake) {
             ASSERT_FALSE(korvantis::setup_app(core, {}));
             // The settings are copied out because the pointer comes from the fake backend, which
             // is only handed to this callback. If there is no such item, spec stays empty and the
             // assertion after the run fails.
             if (const shell::StatusItemSpec* s = fake.status_item("main")) spec = *s;
           });
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->tooltip, "Korvantis");
  EXPECT_TRUE(spec->icon_is_template);
  EXPECT_FALSE(spec->show_menu_on_left_click);
  EXPECT_TRUE(spec->show_menu_on_right_click);
  EXPECT_FALSE(spec->title);
  ASSERT_TRUE(spec->icon);
  EXPECT_EQ(spec->icon->width, 64u);
  EXPECT_EQ(spec->icon->height, 64u);
  ASSERT_TRUE(spec->menu);
  EXPECT_EQ(spec->menu->items.size(), 7u);

  // These bytes start like a GIF, so they cannot be read as a PNG. The array and the services
  // object are declared outside the callback and outlive the setup call that uses them.
  const unsigned char not_png[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  korvantis::SetupServices services;
  services.tray_png = not_png;
  with_app([](shell::FakeBackend&) {},
           [&](shell::Core& core, shell::FakeBackend&) { bad_png_error = korvantis::setup_app(core, {}, services); });
  ASSERT_TRUE(bad_png_error);
  EXPECT_THAT(*bad_png_error, ::testing::HasSubstr("tray image"));
}

}  // namespace
