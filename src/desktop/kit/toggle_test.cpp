// Switches and form fields headless: the switch's box, which clicks toggle and with what value,
// a disabled switch that nothing reaches, and a field's error taking the place of its hint.
#include <gtest/gtest.h>

#include "desktop/kit/fixed_line_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/toggle.hpp"

namespace korl_desktop::ui::toggle {
namespace {

using testing::node_with_id;

// ASSERT_TRUE returns from this helper only, so a missed click is reported and the calling test
// goes on.
void click(korl_ui::Window& w, std::string_view id) { ASSERT_TRUE(testing::click(w, id)) << id; }

TEST(Switches, ToggleToTheOppositeValueFromTheSwitchAndTheFieldText) {
  testing::Desk d;
  d.app.set_text_system(std::make_shared<testing::FixedText>());
  std::vector<std::pair<std::string, bool>> told;
  // Each handler writes the name it was made with, so a call that reaches the wrong switch shows
  // up in the list.
  auto note = [&](std::string who) {
    return [&told, who](bool v, korl_ui::Window&, korl_ui::App&) { told.emplace_back(who, v); };
  };
  d.open([&](korl_ui::Frame& f) {
    f.begin("page");
    v_flex(f);
    f.style().align_items = korl_ui::Align::Start;
    Switch("off", false).on_toggle(note("off")).render(f);
    Switch("disabled", false).disabled().on_toggle(note("disabled")).render(f);
    Switch("bare", true).render(f);
    SwitchField("field", "Label", true).description("More words").on_toggle(note("field")).render(f);
    f.end();
  });
  const auto off = *d.window->bounds_of("page/off");
  // The 28 by 16 track plus 3 px of padding on each side: 28 + 6 = 34 and 16 + 6 = 22.
  EXPECT_FLOAT_EQ(off.width, 34);
  EXPECT_FLOAT_EQ(off.height, 22);
  using Told = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* id;
    Told want;
  } cases[] = {
      {"page/off", {{"off", true}}},
      {"page/disabled", {}},
      {"page/bare", {}},
      {"page/field/label", {{"field", false}}},
      {"page/field/field", {{"field", false}}},
  };
  // The page draws constant values, so clicks never change what is shown and the cases do not
  // depend on their order. One entry per click also proves that the field's text and switch do not
  // both call the handler.
  for (const auto& c : cases) {
    told.clear();
    click(*d.window, c.id);
    EXPECT_EQ(told, c.want) << c.id;
  }
  const auto* disabled = node_with_id(*d.window, "page/disabled");
  EXPECT_FLOAT_EQ(disabled->paint.opacity, 0.45f);
  EXPECT_FALSE(disabled->cursor);
  EXPECT_FALSE(disabled->focus);
  // No handler makes a switch inert but does not dim it.
  EXPECT_FLOAT_EQ(node_with_id(*d.window, "page/bare")->paint.opacity, 1);
  // Tab reaches the enabled switches only, and the focused one shows its border.
  ASSERT_TRUE(d.window->focus_next());
  // The border colour is chosen while rendering, so the new focus shows only after another draw.
  d.window->draw({400, 300});
  EXPECT_EQ(node_with_id(*d.window, "page/off")->paint.border_color,
            to_ui(active_theme(d.app).border_focused));
  // From "off" the next stop is the field's switch: "disabled" and "bare" lie between them and are
  // passed over.
  ASSERT_TRUE(d.window->focus_next());
  d.window->draw({400, 300});
  EXPECT_TRUE(node_with_id(*d.window, "page/field/field")->focus->is_focused(*d.window));
  // Thumb at the end when on, at the start when off.
  auto thumb_x = [&](const char* id) {
    // The node found by id is the padded outer box; its first child is the track, whose first
    // child is the thumb. Children are indexes into the window's nodes.
    const auto* n = node_with_id(*d.window, id);
    const auto& track = d.window->nodes()[size_t(n->children.front())];
    return d.window->nodes()[size_t(track.children.front())].bounds.x - n->bounds.x;
  };
  EXPECT_FLOAT_EQ(thumb_x("page/off"), 3 + 2);
  // The outer padding plus the track's width, less its right padding and the thumb: 3 + 28 - 2 -
  // 12 = 17.
  EXPECT_FLOAT_EQ(thumb_x("page/bare"), 3 + 28 - 2 - 12);
}

TEST(FormFields, ShowTheErrorInPlaceOfTheHint) {
  testing::Desk d;
  std::optional<std::string> error = "Name taken";
  // The error is captured by reference, so resetting it and drawing again is enough to bring the
  // hint back.
  d.open([&](korl_ui::Frame& f) {
    form::FormField("Name").optional().hint("Letters and dashes").error(error).render(f);
  });
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& n : d.window->nodes())
      if (n.text) out.push_back(*n.text);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(), (V{"Name", "Optional", "Name taken"}));
  EXPECT_TRUE(testing::node_with_svg(*d.window, icon::IconName::circle_x));
  error.reset();
  d.window->draw({400, 300});
  EXPECT_EQ(texts(), (V{"Name", "Optional", "Letters and dashes"}));
  EXPECT_FALSE(testing::node_with_svg(*d.window, icon::IconName::circle_x));
}

}  // namespace
}  // namespace korl_desktop::ui::toggle
