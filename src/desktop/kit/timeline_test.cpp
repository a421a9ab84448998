// The recording timeline headless: where the fill, the knob and the marks lie for a playhead,
// the times it labels, and the scrub driven by the window's pointer events, reported once when
// it ends.
#include "desktop/kit/timeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/kit/fixed_line_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/ui/placed_test.hpp"
#include "desktop/ui/quiet_platform_test.hpp"

namespace korl_desktop::ui::layout {
namespace {

using korl_ui::MouseEvent;
using korl_ui::Rect;

// The track area lies at x 100 to 300 of the window, y 50 to 74.
constexpr float kLeft = 100, kWidth = 200, kTop = 50;

// The view under test and its whole surroundings, headless. Tests set the public fields and then
// call draw(), because render builds a fresh Timeline from them on each draw. A changed field
// therefore has no effect on the next pointer event until a draw has passed.
struct Desk : korl_ui::View {
  testing::KitHome home;
  korl_ui::App app;
  korl_ui::testing::QuietPlatform platform;
  korl_ui::Window* window = nullptr;
  std::uint64_t total = 60'000;
  std::optional<float> playhead;
  std::vector<Mark> marks;
  bool scrubs = true;
  bool mark_clicks = true;
  std::vector<float> scrubbed;
  std::vector<size_t> marked;

  // The platform, the text system and the shell are installed before the window opens, since the
  // first draw already needs text measures and a theme.
  Desk() {
    app.set_platform(&platform);
    app.set_text_system(std::make_shared<testing::FixedText>());
    testing::install_shell(app);
    // The test owns the Desk, so the pointer the window gets has a deleter that does nothing. With
    // an ordinary one, the object would be deleted a second time.
    auto self = std::shared_ptr<Desk>(this, [](Desk*) {});
    window = app.window(*app.open_window(korl_ui::WindowOptions::titled("t"),
                                         [self](korl_ui::App&, korl_ui::Window&) { return self; }));
    // The first draw lays out the track, so that a test may send pointer events at once.
    draw();
  }
  // Members are destroyed in reverse order, so the platform goes before the app; the app must let
  // go of its pointer first.
  ~Desk() override { app.set_platform(nullptr); }
  void render(korl_ui::Frame& f) override {
    f.begin("page");
    korl_ui::testing::place(f, kLeft, kTop, kWidth, 60);
    Timeline timeline("timeline");
    timeline.total = total;
    timeline.playhead(playhead);
    timeline.marks = marks;
    if (scrubs)
      timeline.on_scrub = [this](float at, korl_ui::Window&, korl_ui::App&) {
        scrubbed.push_back(at);
      };
    if (mark_clicks)
      timeline.on_mark = [this](size_t i, korl_ui::Window&, korl_ui::App&) { marked.push_back(i); };
    timeline.render(f);
    f.end();
  }
  void draw() { window->draw({600, 400}); }
  // Sends one pointer event and redraws, so that the next event and the checks meet the new layout
  // and scrub state. The default y is 62, the middle of the 24 px track.
  void mouse(const char* what, float x, float y = kTop + 12) {
    MouseEvent e;
    e.x = x;
    e.y = y;
    const std::string_view w = what;
    if (w == "down") window->mouse_down(e);
    if (w == "move") window->mouse_move(e);
    if (w == "up") window->mouse_up(e);
    draw();
  }
  // The children of the track area by what they look like.
  const korl_ui::Window::Node* area() const {
    return testing::node_with_id(*window, "page/timeline");
  }
  // The knob has no id, so it is recognised by its 2 px border; nullopt means that none was drawn.
  std::optional<Rect> knob() const {
    for (const auto& n : window->nodes())
      if (n.paint.border.left == 2) return n.bounds;
    return std::nullopt;
  }
  // Takes both the colour and the 4 px height to pick out the fill.
  std::optional<Rect> fill() const {
    const auto placeholder = to_ui(active_theme(app).text_placeholder);
    for (const auto& n : window->nodes())
      if (n.paint.background == placeholder && n.bounds.height == 4) return n.bounds;
    return std::nullopt;
  }
  // Texts come in node order, so a time bubble, when there is one, stands before the two times of
  // the row.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& n : window->nodes())
      if (n.text) out.push_back(*n.text);
    return out;
  }
};

TEST(Timeline, PartsAndClockTextOfAFraction) {
  EXPECT_EQ(Timeline::time(60'000, 0.5f), "00:30");
  EXPECT_EQ(Timeline::time(0, 0.7f), "00:00");
  // A fraction above 1 counts as 1: one and a half of an hour is still the hour.
  EXPECT_EQ(Timeline::time(3'600'000, 1.5f), "1:00:00");
  EXPECT_EQ(Timeline("t").playhead(1.2f).playhead(), 1.0f);
  EXPECT_EQ(Timeline("t").playhead(-0.5f).playhead(), 0.0f);
  EXPECT_FALSE(Timeline("t").playhead(std::nullopt).playhead());
  Scrub s;
  *s.bounds = {100, 0, 200, 24};
  // With the track at 100 and 200 wide, x 150 gives (150 - 100) / 200 = 0.25, while 50 and 900 lie
  // outside and are held to 0 and 1.
  for (auto [x, f] :
       std::vector<std::pair<float, float>>{{100, 0}, {150, 0.25f}, {300, 1}, {50, 0}, {900, 1}})
    EXPECT_FLOAT_EQ(s.fraction(x), f) << x;
  *s.bounds = {100, 0, 0, 24};
  EXPECT_EQ(s.fraction(150), 0) << "a track of no width";
}

TEST(Timeline, ThePlayheadPlacesTheFillAndTheKnobAndLabelsTheTime) {
  Desk d;
  ASSERT_TRUE(d.area());
  EXPECT_EQ(d.area()->bounds, (Rect{kLeft, kTop, kWidth, 24}));
  EXPECT_FALSE(d.knob()) << "no playhead, no knob";
  EXPECT_FALSE(d.fill());
  EXPECT_EQ(d.texts(), (std::vector<std::string>{"00:00", "01:00"}));
  d.playhead = 0.25f;
  d.draw();
  // A quarter of 200 px is 50, so the knob's centre is at x 150 and its 12 px box starts 6 px
  // before it. Knob and fill share the centre line y 62: 56 + 6 and 60 + 2.
  EXPECT_EQ(d.knob(), (Rect{kLeft + 50 - 6, kTop + 6, 12, 12}));
  EXPECT_EQ(d.fill(), (Rect{kLeft, kTop + 10, 50, 4}));
  EXPECT_EQ(d.texts(), (std::vector<std::string>{"00:15", "01:00"}));
  d.total = 0;
  d.draw();
  EXPECT_TRUE(d.texts().empty()) << "no time row for an empty recording";
}

TEST(Timeline, AScrubPreviewsUnderThePointerAndReportsOnceWhenItEnds) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, float>> pointer;  // event and x
    float end_y;                                         // where the button goes up
    std::vector<float> scrubbed;
  };
  // The expected fractions follow from the x of the release: 150 gives 0.25, 120 gives 0.1, and
  // 450 is past the right end at 300 and gives 1. The moves in between must leave no entry of
  // their own.
  const std::vector<Case> cases = {
      {"press and release without moving", {{"down", 150}, {"up", 150}}, kTop + 12, {0.25f}},
      {"dragged past the right end, released away from the track",
       {{"down", 150}, {"move", 200}, {"move", 450}, {"up", 450}},
       kTop + 200,
       {1.0f}},
      {"dragged past the left end and dropped on the track",
       {{"down", 250}, {"move", 20}, {"move", 120}, {"up", 120}},
       kTop + 12,
       {0.1f}},
  };
  for (const auto& c : cases) {
    // A new Desk for each case starts with an empty report list and no scrub left over.
    Desk d;
    d.playhead = 0.5f;
    d.draw();
    for (const auto& [what, x] : c.pointer) {
      const std::string_view w = what;
      d.mouse(what, x, w == "up" ? c.end_y : kTop + 12);
      if (w == "down") {
        // The knob and the time follow the press, not the playhead; nothing is reported yet.
        EXPECT_EQ(d.knob()->x, x - 6) << c.what;
        EXPECT_TRUE(d.scrubbed.empty()) << c.what;
      }
    }
    ASSERT_EQ(d.scrubbed.size(), c.scrubbed.size()) << c.what;
    for (size_t i = 0; i < c.scrubbed.size(); ++i)
      EXPECT_NEAR(d.scrubbed[i], c.scrubbed[i], 1e-6) << c.what;
    // Afterwards the knob is the playhead's again.
    EXPECT_EQ(d.knob()->x, kLeft + 100 - 6) << c.what;
  }
}

TEST(Timeline, HoverShowsALineAndTheTimeBubbleUntilThePointerLeaves) {
  Desk d;
  d.mouse("move", 200);
  // x 200 is the middle of the track, so the bubble reads half of 60 s. No playhead is set, which
  // keeps the current time at 00:00 while hovering.
  EXPECT_EQ(d.texts(), (std::vector<std::string>{"00:30", "00:00", "01:00"}));
  bool line = false;
  for (const auto& n : d.window->nodes())
    if (n.bounds == Rect{kLeft + 100, kTop + 2, 1, 20}) line = true;
  EXPECT_TRUE(line);
  // y 150 is below the track, which ends at 74, so this move counts as leaving it.
  d.mouse("move", 200, kTop + 100);
  EXPECT_EQ(d.texts(), (std::vector<std::string>{"00:00", "01:00"}));
  // Without a scrub handler the track takes no pointer input at all.
  d.scrubs = false;
  // The handler is only left out once the timeline is built again, hence a draw before the events.
  d.draw();
  d.mouse("move", 200);
  d.mouse("down", 200);
  d.mouse("up", 200);
  EXPECT_EQ(d.texts(), (std::vector<std::string>{"00:00", "01:00"}));
  EXPECT_TRUE(d.scrubbed.empty());
}

TEST(Timeline, APressOnAMarkStartsNoScrubAndItsClickNamesTheMark) {
  Desk d;
  d.marks = {{"boot", 0.1f, Tone::Info}, {"panic", 0.5f, Tone::Error}, {"note", 0.75f, {}}};
  d.draw();
  const auto& theme = active_theme(d.app);
  // Each mark's box is 8 px wide and centred on its position: 0.1 of 200 px is 20, so the box
  // starts at 100 + 20 - 4. The mark without a tone takes the muted text colour.
  const std::vector<std::pair<Rect, theme::Hsla>> expected = {
      {{kLeft + 20 - 4, kTop + 5, 8, 14}, theme.text_accent},
      {{kLeft + 100 - 4, kTop + 5, 8, 14}, theme.error},
      {{kLeft + 150 - 4, kTop + 5, 8, 14}, theme.text_muted},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto* mark = testing::node_with_id(*d.window, "page/timeline/mark-" + std::to_string(i));
    ASSERT_TRUE(mark) << i;
    EXPECT_EQ(mark->bounds, expected[i].first) << i;
    // The box is the area that takes the click; the visible bar is its first child and narrower,
    // at 3 px.
    const auto& bar = d.window->nodes()[size_t(mark->children.at(0))];
    EXPECT_EQ(bar.paint.background, to_ui(expected[i].second)) << i;
    EXPECT_EQ(bar.bounds.width, 3);
  }
  // x 200 falls in the box of the second mark, 196 to 204, so index 1 is expected.
  d.mouse("down", kLeft + 100);
  d.mouse("up", kLeft + 100);
  EXPECT_EQ(d.marked, (std::vector<size_t>{1}));
  EXPECT_TRUE(d.scrubbed.empty());
  EXPECT_FALSE(d.knob()) << "no scrub started";
  // Without a click handler a press on a mark is still no scrub: both lists stay as they were.
  d.mark_clicks = false;
  d.draw();
  d.mouse("down", kLeft + 20);
  d.mouse("up", kLeft + 20);
  EXPECT_EQ(d.marked, (std::vector<size_t>{1}));
  EXPECT_TRUE(d.scrubbed.empty());
}

}  // namespace
}  // namespace korl_desktop::ui::layout
