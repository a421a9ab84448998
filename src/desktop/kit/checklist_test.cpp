// Checklists and the recording badge headless: which step is current and how each marker looks,
// the count and the bar, and the badge's stop button.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/kit/badge.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/checklist.hpp"
#include "desktop/kit/kit_test.hpp"

namespace korl_desktop::ui::checklist {
namespace {

// Collects the text of every node that has one, in the order of the window's nodes.
std::vector<std::string> texts(const korl_ui::Window& w) {
  std::vector<std::string> out;
  for (const auto& n : w.nodes())
    if (n.text) out.push_back(*n.text);
  return out;
}

// Draws a checklist for each list of states and walks the nodes from the card down to the markers.
// The cases cover an empty list, all done, a current step after a finished one, a running step
// before a finished one, and a state value beyond the enum.
TEST(Checklists, PointAtTheFirstStepNotDoneAndCountByPosition) {
  using S = ItemState;
  struct Case {
    std::vector<S> states;
    const char* count;
    std::optional<size_t> current;  // the row with the subtle background
    float progress;                 // the bar's fill, of its width
  } cases[] = {
      {{}, "0 of 0", {}, 0},
      {{S::Done, S::Done, S::Done, S::Done}, "4 of 4", {}, 1},
      {{S::Done, S::Pending, S::Waiting}, "1 of 3", 1, 1.f / 3},
      {{S::Running, S::Done, S::Pending}, "1 of 3", 0, 1.f / 3},
      {{S::Waiting, static_cast<S>(7)}, "0 of 2", 0, 0},
  };
  for (const auto& c : cases) {
    // A new window for each case, so no nodes are left over from the one before.
    testing::Desk d;
    d.open([&](korl_ui::Frame& f) {
      f.begin("page");
      v_flex(f);
      // The card's 1 px of padding on each side leaves 400 - 2 = 398 px for the rows, the width
      // expected below.
      f.style().width = korl_ui::Length::px(400);
      Checklist list("Get started");
      // Gives the buttons distinct ids: b0, b1 and so on.
      int n = 0;
      for (auto s : c.states)
        list.item(ChecklistItem("Step", s).action(button::Button(fmt::format("b{}", n++), "Act")));
      list.render(f);
      f.end();
    });
    const auto& t = active_theme(d.app);
    const auto all = texts(*d.window);
    EXPECT_NE(std::find(all.begin(), all.end(), c.count), all.end()) << c.count;
    // Rows are the card's children after the header and the bar.
    const auto& nodes = d.window->nodes();
    const auto* card = &nodes[size_t(testing::node_with_id(*d.window, "page")->children.front())];
    // Header, bar and one wrapper for each step. The assertion stops the test before the indexing
    // below could run past the children.
    ASSERT_EQ(card->children.size(), c.states.size() + 2);
    const auto& bar = nodes[size_t(card->children[1])];
    // The fill is the bar's only child. For 1 of 3 it is a third of 398, about 132.67 px, hence a
    // tolerance instead of an exact match.
    EXPECT_NEAR(nodes[size_t(bar.children.front())].bounds.width, bar.bounds.width * c.progress,
                0.01);
    for (size_t i = 0; i < c.states.size(); ++i) {
      // The wrapper carries the line between rows; the row with the background is its first child.
      const auto& wrapper = nodes[size_t(card->children[i + 2])];
      const auto& row = nodes[size_t(wrapper.children.front())];
      // An empty optional equals no index, so in the cases without a current step every row is
      // expected to be plain.
      const bool current = c.current == i;
      EXPECT_EQ(row.paint.background == to_ui(t.surface_subtle), current) << c.count << " " << i;
      // The current step's background spans the card.
      EXPECT_FLOAT_EQ(row.bounds.width, 398) << c.count << " " << i;
      const auto& mark = nodes[size_t(row.children.front())];
      const auto& inside = nodes[size_t(mark.children.front())];
      // Mirrors the rendering rule: the value 7 lies past Pending and is expected to look like
      // Pending.
      const auto shown = c.states[i] > S::Pending ? S::Pending : c.states[i];
      switch (shown) {
        case S::Done:
          EXPECT_EQ(mark.paint.background, to_ui(t.success));
          EXPECT_EQ(*inside.svg, "icons/check.svg");
          break;
        case S::Running: EXPECT_EQ(*inside.svg, "icons/loader.svg"); break;
        case S::Waiting:
        case S::Pending:
          // The number is the position, the ring says current, waiting or pending.
          EXPECT_EQ(inside.text.value_or(""), std::to_string(i + 1));
          EXPECT_EQ(mark.paint.border_color,
                    to_ui(current                ? t.text_accent
                          : shown == S::Waiting ? t.text_placeholder
                                                : t.border_strong));
          // A waiting step loses its dashes once it is current, as the first row of the last case
          // does.
          EXPECT_EQ(mark.paint.border_style == korl_ui::BorderStyle::Dashed,
                    !current && shown == S::Waiting);
          break;
      }
    }
    // Finished rows leave their buttons out, so "Act" appears once for each open step: Running,
    // Done, Pending gives two.
    const size_t open = size_t(std::count_if(c.states.begin(), c.states.end(),
                                             [](S s) { return s != S::Done; }));
    EXPECT_EQ(size_t(std::count(all.begin(), all.end(), "Act")), open) << c.count;
  }
}

// Draws one badge without a stop handler and one with it, then clicks the stop button before and
// while a stop runs.
TEST(RecordingBadges, PadTheirEndOnlyWithoutAStopButton) {
  testing::Desk d;
  bool stopping = false;
  int stops = 0;
  d.open([&](korl_ui::Frame& f) {
    label::RecordingBadge("plain", "REC").detail("00:12").render(f);
    label::RecordingBadge("stoppable", "REC")
        .stopping(stopping)
        .on_stop([&](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) { ++stops; })
        .render(f);
  });
  const auto* plain = testing::node_with_id(*d.window, "plain");
  const auto* stoppable = testing::node_with_id(*d.window, "stoppable");
  EXPECT_FLOAT_EQ(plain->style.padding.right, 8);
  EXPECT_FLOAT_EQ(stoppable->style.padding.right, 0);
  EXPECT_FALSE(d.window->rendered("plain/stop"));
  const auto button = *d.window->bounds_of("stoppable/stop");
  EXPECT_FLOAT_EQ(button.width, 22);
  // With no end padding, the button's right edge meets the badge's right edge.
  EXPECT_FLOAT_EQ(button.x + button.width, stoppable->bounds.x + stoppable->bounds.width);
  const korl_ui::MouseEvent e{button.x + 5, button.y + 5};
  // The press and the release at the same point together make the click.
  d.window->mouse_down(e);
  d.window->mouse_up(e);
  EXPECT_EQ(stops, 1);
  // While the stop runs the button spins and takes no more clicks.
  stopping = true;
  // The callback reads stopping by reference, so this draw replaces the button with its busy form.
  d.window->draw({400, 300});
  EXPECT_TRUE(d.window->rendered("stoppable/stop/spin"));
  // Reuses the earlier point. The count staying at 1 shows that the second click was not taken.
  d.window->mouse_down(e);
  d.window->mouse_up(e);
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace korl_desktop::ui::checklist
