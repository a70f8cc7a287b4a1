// The status-bar icon component: icon checks, ids, shown size, stored
// attributes, the main-thread rule and event delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <shell/core.h>
#include <shell/fake.h>

#include "korvantis/status_icon/status_icon.h"

namespace {

using korvantis::status_icon::BadIcon;
using korvantis::status_icon::Icon;
using korvantis::status_icon::TrayIconBuilder;

// Tests the status-bar icon from the check of its pixels to the delivery of its events.
// Icon::from_rgba() gives either an icon or a BadIcon; a builder collects icon and attributes, and
// build() puts an item on the fake backend. The tray object holds its attributes apart from the
// shown item, so an item that was hidden can be created again from them. Events run separately:
// deliver_event() fills a channel until a handler is set and calls that handler from then on.
TEST(StatusIconImage, RefusesRgbaThatIsNotWholePixelsOrDoesNotFitTheSize) {
  struct Case {
    size_t bytes;
    std::uint32_t width, height;
    // Nothing means the image must be accepted. That includes 0 bytes at 0x7, since 0 divides by 4
    // and 0 times 7 is 0 pixels.
    std::optional<BadIcon::Kind> kind;
    std::string message;
  } cases[] = {
      {10, 1, 1, BadIcon::Kind::ByteCountNotDivisibleBy4,
       "The length of the `rgba` argument (10) isn't divisible by 4, making it impossible to interpret as 32bpp RGBA "
       "pixels."},
      {16, 3, 3, BadIcon::Kind::DimensionsVsPixelCount,
       "The specified dimensions (3x3) don't match the number of pixels supplied by the `rgba` argument (4). For those "
       "dimensions, the expected pixel count is 9."},
      // The divisibility check comes first even when the size is wrong too.
      {7, 5, 5, BadIcon::Kind::ByteCountNotDivisibleBy4,
       "The length of the `rgba` argument (7) isn't divisible by 4, making it impossible to interpret as 32bpp RGBA "
       "pixels."},
      {0, 0, 7, std::nullopt, ""},
      {64 * 64 * 4, 64, 64, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The buffer is zero-filled; the checks look at its length, not at the colours.
    auto icon = Icon::from_rgba(std::vector<std::uint8_t>(c.bytes), c.width, c.height);
    if (!c.kind) {
      EXPECT_TRUE(std::holds_alternative<Icon>(icon)) << c.bytes;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BadIcon>(icon)) << c.bytes;
    EXPECT_EQ(std::get<BadIcon>(icon).kind, *c.kind);
    EXPECT_EQ(std::get<BadIcon>(icon).message, c.message);
  }
  EXPECT_EQ(Icon::os_error("no display").message, "OS error when instantiating the icon: no display");
}

// The width is scaled by 18 over the height: 32x16 gives 32 * 18 / 16 = 36.
TEST(StatusIconImage, IsShownEighteenPointsHighKeepingItsAspect) {
  EXPECT_DOUBLE_EQ(korvantis::status_icon::shown_size(64, 64).width, 18);
  EXPECT_DOUBLE_EQ(korvantis::status_icon::shown_size(32, 16).width, 36);
  EXPECT_DOUBLE_EQ(korvantis::status_icon::shown_size(32, 16).height, 18);
}

// A builder draws its number when it is constructed, even if with_id() replaces the id later. With
// pid 4321 and a first id of "4321-7", the second builder uses up 8 and the third is "4321-9".
TEST(StatusIconIds, DefaultIdsArePidDashCounterAndCountEveryBuilder) {
  const std::string pid = std::to_string(::getpid());
  TrayIconBuilder first;
  TrayIconBuilder second;
  second.with_id("main");
  TrayIconBuilder third;
  // Must hold before the number is parsed, because stoi throws on text that does not start with
  // one.
  ASSERT_EQ(first.id().rfind(pid + "-", 0), 0u);
  const int n1 = std::stoi(first.id().substr(pid.size() + 1));
  EXPECT_EQ(second.id(), "main");
  EXPECT_EQ(third.id(), pid + "-" + std::to_string(n1 + 2));
}

struct App {
  std::unique_ptr<shell::Core> core;
  shell::FakeBackend* fake = nullptr;
};

// Runs the body from inside the core's event loop, on the thread that called run(), which the test
// thread is.
template <class Body>
void with_core(Body body) {
  auto backend = std::make_unique<shell::FakeBackend>();
  // Taken before the core receives the backend; the pointer is good for as long as the core lives.
  shell::FakeBackend* fake = backend.get();
  shell::Core core({}, {}, std::move(backend));
  fake->on_idle([&] {
    body(core, *fake);
    // Ends run(); the loop would otherwise go on after the body is done.
    core.exit(0);
  });
  core.run();
}

TEST(StatusIcon, BuildsOnTheMainThreadOnlyAndKeepsItsAttributes) {
  with_core([](shell::Core& core, shell::FakeBackend& fake) {
    std::string off_thread_error;
    // Joined at once, so the error written by reference is complete when it is read.
    std::thread([&] {
      TrayIconBuilder b;
      // build() consumes its builder, hence the move; the second attempt starts from a new one.
      auto r = std::move(b).build(core);
      off_thread_error = r ? "" : r.error();
    }).join();
    EXPECT_EQ(off_thread_error, "not on the main thread");

    TrayIconBuilder b;
    b.with_id("main").with_tooltip("Korvantis").with_icon_as_template(true).with_menu_on_left_click(false);
    // 4x4 pixels of 4 bytes each need the 64 bytes given here.
    auto icon = std::get<Icon>(Icon::from_rgba(std::vector<std::uint8_t>(16 * 4), 4, 4));
    b.with_icon(icon);
    auto built = std::move(b).build(core);
    ASSERT_TRUE(built);
    auto tray = std::move(built).value();
    ASSERT_NE(fake.status_item("main"), nullptr);

    // Visible again while visible: nothing new is created.
    ASSERT_TRUE(tray->set_visible(true));
    // The count is still the one from build().
    EXPECT_EQ(fake.log_matching("status.create").size(), 1u);

    // Hidden, changed, shown: the new item carries the stored attributes.
    ASSERT_TRUE(tray->set_visible(false));
    EXPECT_EQ(fake.status_item("main"), nullptr);
    tray->set_tooltip(std::string("Syncing"));
    ASSERT_TRUE(tray->set_visible(true));
    ASSERT_NE(fake.status_item("main"), nullptr);
    EXPECT_EQ(fake.status_item("main")->tooltip, "Syncing");
    EXPECT_TRUE(fake.status_item("main")->icon_is_template);
    EXPECT_FALSE(fake.status_item("main")->show_menu_on_left_click);

    // set_icon shows the image as it is but keeps the stored template flag.
    ASSERT_TRUE(tray->set_icon(icon));
    EXPECT_FALSE(fake.status_item("main")->icon_is_template);
    EXPECT_TRUE(tray->attributes().icon_is_template);
    // An image with no pixels cannot be shown; the stored icon stays.
    auto empty = std::get<Icon>(Icon::from_rgba({}, 0, 0));
    EXPECT_FALSE(tray->set_icon(empty));
    // Still the 4-pixel-wide icon set before the empty one was refused.
    EXPECT_EQ(tray->attributes().icon->width(), 4u);
  });
}

TEST(StatusIcon, EventsWaitInTheChannelUntilAHandlerIsSetThenGoToIt) {
  using korvantis::status_icon::TrayIconEvent;
  TrayIconEvent down;
  down.id = "queued";
  down.state = shell::ButtonState::Down;
  TrayIconEvent up = down;
  up.state = shell::ButtonState::Up;
  // Both have to be delivered before a handler is set below, since events bypass the channel from
  // then on.
  korvantis::status_icon::deliver_event(down);
  korvantis::status_icon::deliver_event(up);
  auto rx = korvantis::status_icon::event_receiver();
  std::optional<TrayIconEvent> got1, got2;
  // Received on another thread than the one that delivered, in the order of delivery.
  std::thread([&] {
    got1 = rx.recv_for(std::chrono::seconds(1));
    got2 = rx.recv_for(std::chrono::seconds(1));
  }).join();
  ASSERT_TRUE(got1 && got2);
  EXPECT_EQ(got1->state, shell::ButtonState::Down);
  EXPECT_EQ(got2->state, shell::ButtonState::Up);
  EXPECT_FALSE(rx.try_recv());

  std::vector<std::string> seen;
  korvantis::status_icon::set_event_handler([&](const TrayIconEvent& e) { seen.push_back("first " + e.id); });
  // The first handler stays in place; setting a second one has no effect.
  korvantis::status_icon::set_event_handler([&](const TrayIconEvent& e) { seen.push_back("second " + e.id); });
  korvantis::status_icon::deliver_event(up);
  EXPECT_THAT(seen, ::testing::ElementsAre("first queued"));
  // An event goes to the handler or to the channel, not to both.
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
