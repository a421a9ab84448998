// Labels and key hints headless: the chips a keystroke shows (the command key as "Ctrl"), the
// runs a highlighted label draws, and the width a balanced paragraph wraps at.
#include <gtest/gtest.h>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::label {
namespace {

using icon::IconName;

std::string shown(const std::vector<std::vector<Key>>& strokes) {
  std::string out;
  for (const auto& stroke : strokes) {
    if (!out.empty()) out += " | ";
    for (const auto& k : stroke) {
      // Appended piece by piece: GCC 12 at -O2 misreads a "[" + text + "]" temporary as an
      // overlapping copy.
      if (const auto* t = std::get_if<std::string>(&k)) {
        out.append("[").append(*t).append("]");
      } else {
        out.append("<").append(icon::asset_path(std::get<IconName>(k)).substr(6)).append(">");
      }
    }
  }
  return out;
}

// Linux writes a keystroke's modifiers as names joined by "+" ("Ctrl+Shift+P"), never the
// glyphs of other systems.
TEST(KeyChips, ShowModifiersInOrderThenTheKey) {
  struct Case {
    const char* text;
    const char* chips;
  } cases[] = {
      {"cmd-shift-p", "[Ctrl+Shift+P]"},
      {"shift-ctrl-p", "[Ctrl+Shift+P]"},
      {"cmd-k cmd-s", "[Ctrl+K] | [Ctrl+S]"},
      {"ctrl-pagedown", "[Ctrl+PgDn]"},
      {"cmd-enter", "[Ctrl+]<return.svg>"},
      {"alt-f6", "[Alt+F6]"},
      {"ctrl-alt-shift-super-x", "[Ctrl+Alt+Shift+Super+X]"},
      {"super-up", "[Super+]<arrow_up.svg>"},
      {"escape", "<escape.svg>"},
      {"home", "[Home]"},
      {"cmd-,", "[Ctrl+,]"},
      {"hyper-q", "[HYPER-Q]"},
      {"  tab   backspace ", "<tab.svg> | <backspace.svg>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parse_keys(c.text)), c.chips) << c.text;
  // Key names of the command and control keys, and names beyond ASCII.
  EXPECT_EQ(shown({keystroke_keys(true, false, false, false, true, "ctrl")}), "[fn+Ctrl+Ctrl]");
  EXPECT_EQ(shown({keystroke_keys(false, false, false, false, false, "shift")}), "[Shift]");
  EXPECT_EQ(shown({keystroke_keys(false, false, false, false, false, "ß")}), "[SS]");
  EXPECT_EQ(shown({keystroke_keys(false, false, false, false, false, "")}), "[]");
}

struct Save : korl_ui::UnitAction<Save> {
  KORL_UI_ACTION_NAME("kit_test::Save")
};

TEST(KeyHints, ComeFromTheKeyMapLastBindingFirst) {
  testing::Desk d;
  d.app.keymap().add({korl_ui::bind("cmd-s", Save{}), korl_ui::bind("alt-s", Save{}, "Editor")});
  auto hints = KeyHint::for_action(Save{}, d.app);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(shown(hints[0].keys()), "[Alt+S]");
  EXPECT_EQ(shown(hints[1].keys()), "[Ctrl+S]");
  d.open([](korl_ui::Frame&) {});
  // No editor on the focus path: only the global binding dispatches.
  auto in = KeyHint::for_action_in(Save{}, *d.window);
  ASSERT_TRUE(in);
  EXPECT_EQ(shown(in->keys()), "[Ctrl+S]");
}

TEST(HighlightRuns, JoinConsecutiveCharactersAndSkipBadPositions) {
  using Runs = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    std::string text;
    std::vector<size_t> positions;
    Runs runs;
  } cases[] = {
      {"abcdefg", {0, 1, 2, 5}, {{0, 3}, {5, 6}}},
      {"h\xC3\xA9llo", {1, 2, 3}, {{1, 4}}},       // 2 is inside "é"
      {"h\xC3\xA9llo", {2}, {}},
      {"abc", {3, 7}, {}},                          // past the end
      {"a\xF0\x9F\x98\x80z", {1, 5}, {{1, 6}}},     // a four-byte character, then z
      {"abc", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(highlight_runs(c.text, c.positions), c.runs) << c.text;
}

TEST(BalancedProse, NarrowsToTheLeastWidthThatKeepsTheLineCount) {
  // A text of 150 px in words of 10 px: lines at a width hold whole words.
  auto lines_at = [](float w) -> size_t {
    const int per_line = std::max(1, int(w) / 10);
    return size_t((15 + per_line - 1) / per_line);
  };
  // Fits on one line: no search.
  EXPECT_FLOAT_EQ(balanced_width(200, lines_at), 200);
  // Two lines at 100 px (10 + 5 words): 80 px keeps two lines (8 + 7), 79 would take three.
  const float w = balanced_width(100, lines_at);
  EXPECT_GE(w, 80);
  EXPECT_LT(w, 81);
  EXPECT_EQ(lines_at(w), 2u);
}

TEST(Labels, TruncateCutsOneLineAndGrowShrinksBelowTheText) {
  testing::Desk d;
  d.open([](korl_ui::Frame& f) {
    f.begin("row");
    h_flex(f);
    f.style().width = korl_ui::Length::px(100);
    Label("a long text that cannot fit").grow().wrap(LabelWrap::Truncate).render(f);
    Tag("7").render(f);
    f.end();
  });
  const auto& nodes = d.window->nodes();
  const auto text = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) {
    return n.text && n.text->starts_with("a long");
  });
  ASSERT_NE(text, nodes.end());
  EXPECT_EQ(text->text_style.wrap, korl_ui::TextWrap::Truncate);
  EXPECT_EQ(text->style.min_width, korl_ui::Length::px(0));
  EXPECT_EQ(text->style.grow, 1);
}

}  // namespace
}  // namespace korl_desktop::ui::label
