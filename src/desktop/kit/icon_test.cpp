// The kit's foundations headless, on the layer's test clock: icon drawings served by path, the
// spinner's turn and the dot's pulse at known times, reduce_motion holding both still, and the
// kit colours following the theme.
#include <gtest/gtest.h>

#include <chrono>
#include <numbers>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/kit_test.hpp"

namespace korl_desktop::ui {
namespace {

using icon::Assets;
using icon::IconName;
using std::chrono::milliseconds;
using testing::node_with_svg;

TEST(KitAssets, LoadsEveryIconByItsExactPathAndNothingElse) {
  Assets assets;
  EXPECT_EQ(assets.load("icons/check.svg"),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="black" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"><path d="M3.5 8.5 6.6 11.4 12.5 5.2"/></svg>)");
  // Each near miss spoils one part of a real path: the extension dropped, the folder dropped,
  // nothing at all, one character too many, and the enumerator's underscore kept. A lookup by
  // prefix or with a fallback would fail here.
  for (const char* missing : {"icons/check", "check.svg", "", "icons/check.svgx", "icons/delete_.svg"})
    EXPECT_FALSE(assets.load(missing)) << missing;
  // Every icon has a document, and the stem is the name without a keyword's underscore.
  EXPECT_EQ(icon::asset_path(IconName::delete_), "icons/delete.svg");
  EXPECT_EQ(icon::asset_path(IconName::return_), "icons/return.svg");
  for (auto name : icon::all_icons()) {
    auto doc = assets.load(icon::asset_path(name));
    // Stops the test before the next line reads a document that is not there.
    ASSERT_TRUE(doc) << icon::asset_path(name);
    EXPECT_TRUE(doc->ends_with("</svg>"));
  }
}

TEST(KitAssets, ListsByPrefixInIconOrder) {
  Assets assets;
  EXPECT_EQ(assets.list("icons/c"),
            (std::vector<std::string>{"icons/check.svg", "icons/chevron_down.svg",
                                      "icons/chevron_left.svg", "icons/chevron_right.svg",
                                      "icons/chip.svg", "icons/circle_check.svg",
                                      "icons/circle_x.svg", "icons/close.svg",
                                      "icons/command.svg", "icons/control.svg"}));
  // An empty prefix and the bare folder both match every icon. The size is asserted first, so
  // front() and back() have elements to read.
  for (const char* all : {"", "icons/"}) {
    auto paths = assets.list(all);
    ASSERT_EQ(paths.size(), icon::kIconCount);
    EXPECT_EQ(paths.front(), "icons/arrow_down.svg");
    EXPECT_EQ(paths.back(), "icons/wrench.svg");
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  }
  EXPECT_TRUE(assets.list("x").empty());
}

using testing::Desk;

// The expected values fix both speeds. A quarter turn after 225 ms means 900 ms for a full one,
// and the dot fades from 1 to 0.3 in 800 ms, passing the halfway value 0.65 at 400 ms.
TEST(KitMotion, SpinnerTurnsAndDotPulsesOnTheClockUnlessMotionIsReduced) {
  Desk d;
  d.open([](korl_ui::Frame& f) {
    f.begin("row");
    h_flex(f);
    icon::Icon(IconName::loader).spin(true).size(icon::IconSize::Small).render(f);
    icon::Indicator(Color::Error).pulse(true).render(f);
    f.end();
  });
  // Looked up again on each call, so that a check reads the latest frame and not a pointer into
  // the nodes of an earlier one.
  auto pulse = [&] { return testing::node_with_id(*d.window, "row/pulse"); };
  ASSERT_TRUE(pulse());
  EXPECT_FLOAT_EQ(node_with_svg(*d.window, IconName::loader)->paint.rotation, 0);
  EXPECT_FLOAT_EQ(pulse()->paint.opacity, 1);
  // at() moves the clock on by a step and draws; it does not set a time. The steps add up: 225 +
  // 175 = 400 ms, and 400 more make 800 ms.
  d.at(milliseconds(225));
  EXPECT_NEAR(node_with_svg(*d.window, IconName::loader)->paint.rotation,
              std::numbers::pi / 2, 1e-4);
  d.at(milliseconds(175));  // 0.4 s
  EXPECT_NEAR(pulse()->paint.opacity, 0.65, 1e-4);
  d.at(milliseconds(400));  // 0.8 s
  EXPECT_NEAR(pulse()->paint.opacity, 0.3, 1e-4);

  testing::set_reduce_motion(d.app, true);
  d.at(milliseconds(100));
  EXPECT_FLOAT_EQ(node_with_svg(*d.window, IconName::loader)->paint.rotation, 0);
  EXPECT_FALSE(pulse());
  // The still dot no longer carries the pulse's id, so the opacity of every node is checked
  // instead.
  for (const auto& n : d.window->nodes()) EXPECT_FLOAT_EQ(n.paint.opacity, 1);
  // Nothing animates, so the still window asks for no more frames.
  d.app.foreground().run_until_idle();
  // Reset only after the pending work has run, so that requests left over from the earlier frames
  // are not counted.
  d.platform.frames_asked = 0;
  for (int i = 0; i < 10; ++i) {
    d.clock->advance(milliseconds(20));
    d.app.foreground().run_until_idle();
  }
  EXPECT_EQ(d.platform.frames_asked, 0);

  // Motion allowed again: the spinner starts over on the next frame.
  testing::set_reduce_motion(d.app, false);
  // This frame is the first with motion allowed and starts the turn; 450 ms later it is half done.
  // Had the spinner kept its old start, 1551 ms would have passed, which is 651 ms into a turn, or
  // about 4.54 radians instead of pi.
  d.at(milliseconds(1));
  d.at(milliseconds(450));
  EXPECT_NEAR(node_with_svg(*d.window, IconName::loader)->paint.rotation, std::numbers::pi,
              1e-4);
}

TEST(KitColors, ResolveAgainstTheActiveThemeOnEveryFrame) {
  Desk d;
  const korl_ui::Color own{0.5f, 0.25f, 0.75f, 1};
  d.open([&](korl_ui::Frame& f) {
    icon::Icon(IconName::check).color(Color::Accent).render(f);
    icon::Icon(IconName::close).color(Color::custom(own)).render(f);
    icon::Indicator().render(f);
  });
  auto check = [&] { return *node_with_svg(*d.window, IconName::check)->text_style.color; };
  auto close = [&] { return *node_with_svg(*d.window, IconName::close)->text_style.color; };
  // The indicator has neither a drawing nor an id to be found by, but it is built last, so its
  // node ends the list.
  auto dot = [&] { return *d.window->nodes().back().paint.background; };
  const auto& light = active_theme(d.app);
  EXPECT_EQ(check(), to_ui(light.text_accent));
  EXPECT_EQ(close(), own);
  EXPECT_EQ(dot(), to_ui(light.border_chrome));

  testing::set_dark(d.app, true);
  d.window->draw({400, 300});
  const auto& dark = active_theme(d.app);
  // Equal accents would let the checks below pass on stale colours. It also shows that `light`
  // still refers to the earlier theme after the switch.
  ASSERT_NE(dark.text_accent, light.text_accent);
  EXPECT_EQ(check(), to_ui(dark.text_accent));
  EXPECT_EQ(close(), own);
  EXPECT_EQ(dot(), to_ui(dark.border_chrome));
}

TEST(KitIcons, AreSquaresOfTheirSizeInRemsThatNeitherGrowNorShrink) {
  Desk d;
  d.window = nullptr;
  struct Case {
    icon::IconSize size;
    float px;
  } cases[] = {{icon::IconSize::XSmall, 10}, {icon::IconSize::Small, 13},
               {icon::IconSize::Medium, 15}, {icon::IconSize::Large, 18}};
  // The counter starts at 0 in each build, so the boxes get the same distinct ids every time.
  d.open([&](korl_ui::Frame& f) {
    int i = 0;
    for (auto c : cases) {
      f.begin("box" + std::to_string(i++));
      h_flex(f);
      f.style().width = korl_ui::Length::px(4);  // far too narrow: the icon keeps its size
      icon::Icon(IconName::plus).size(c.size).render(f);
      f.end();
    }
  });
  // Nodes are matched to cases by build order, skipping the boxes, which have no drawing. The
  // assertion in the loop keeps the index inside the array.
  size_t at = 0;
  for (const auto& n : d.window->nodes()) {
    if (!n.svg) continue;
    ASSERT_LT(at, std::size(cases));
    EXPECT_FLOAT_EQ(n.bounds.width, cases[at].px);
    EXPECT_FLOAT_EQ(n.bounds.height, cases[at].px);
    ++at;
  }
  // Without this count the loop would also pass when no icon was drawn.
  EXPECT_EQ(at, std::size(cases));
}

}  // namespace
}  // namespace korl_desktop::ui
