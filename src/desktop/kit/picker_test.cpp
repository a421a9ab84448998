/*
 * Drives a real picker with keystrokes, typed text and mouse events in a test window and checks
 * what reaches its delegate. Words is that delegate: it ranks its list and writes the calls it
 * gets into a Journal. Fixture joins the window, the key bindings, the picker and a count of
 * dismissals. A test acts, reads the journal at once, and calls draw() before it looks at changed
 * rows, because nodes and bounds come from the last frame drawn. Where setup could leave
 * selections in the journal, they are cleared first, so that only the calls under test count.
 */
#include "desktop/kit/picker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/kit/fuzzy.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::picker {
namespace {

using testing::Desk;
using testing::node_with_id;

// What the picker told the delegate, in order.
struct Journal {
  std::vector<size_t> selected;  // each set_selected_index
  std::vector<std::string> queries;
  int confirms = 0;
};

// A delegate over a list of words that ranks them and puts the selection on the first match,
// as the command palette does; confirming dismisses.
class Words final : public PickerDelegate {
 public:
  // Keeps a reference to the journal, which therefore has to outlive the delegate and the picker
  // that owns it.
  Words(std::vector<std::string> words, Journal& journal)
      : words_(std::move(words)), journal_(journal) {}
  std::string placeholder() const override { return "Search words"; }
  size_t match_count() const override { return matches_.size(); }
  size_t selected_index() const override { return selected_; }
  void set_selected_index(size_t index, korl_ui::Window&, korl_ui::App&) override {
    selected_ = index;
    journal_.selected.push_back(index);
  }
  // Resets the selection directly, not through set_selected_index, so the journal's selections
  // hold only calls made by the picker. Each match carries an index into words_, which stays
  // unchanged after construction: for "e" over kFive, row 0 is "echo" with index 4.
  void update_matches(std::string_view query) override {
    journal_.queries.emplace_back(query);
    matches_ = fuzzy::rank(query, words_);
    selected_ = 0;
  }
  void render_match(korl_ui::Frame& f, size_t index, bool) const override {
    const auto& m = matches_[index];
    label::HighlightedLabel(words_[m.index], m.positions).render(f);
  }
  // Emits Dismissed itself, so in a Fixture one confirmation raises both confirms and dismissed.
  void confirm(korl_ui::Window&, korl_ui::EntityContext<Picker>& cx) override {
    ++journal_.confirms;
    cx.emit(Dismissed{});
  }
  std::string no_matches_text() const override { return "No matching words"; }
  std::string word(size_t row) const { return words_[matches_[row].index]; }

 private:
  std::vector<std::string> words_;
  std::vector<fuzzy::Match> matches_;
  size_t selected_ = 0;
  Journal& journal_;
};

// A picker over the words, drawn in a window and focused, with the start-up bindings.
struct Fixture {
  // Members are destroyed in reverse order: the subscription first, then the picker handle, then
  // the journal its delegate refers to, and the desk last.
  Desk desk;
  Journal journal;
  std::optional<korl_ui::Entity<Picker>> picker;
  int dismissed = 0;
  korl_ui::Subscription on_dismiss;

  explicit Fixture(std::vector<std::string> words) {
    auto& app = desk.app;
    input::register_actions(app.actions());
    input::bind_keys(app.keymap());
    register_actions(app.actions());
    bind_keys(app.keymap());
    // The window opens before the picker exists because Picker::create needs a window; until then
    // this callback draws nothing. It captures this, as the subscription below does, so a Fixture
    // must stay where it was built.
    desk.open([this](korl_ui::Frame& f) {
      if (picker) render(f, *picker);
    });
    picker = Picker::create(std::make_unique<Words>(std::move(words), journal), *desk.window, app);
    on_dismiss =
        app.subscribe<Dismissed>(*picker, [this](korl_ui::App&, const Dismissed&) { ++dismissed; });
    // The picker is in a frame before it gets the focus, and the second frame is drawn with the
    // focus in place, before a test sends keys or text.
    draw();
    desk.window->focus(picker->read().focus_handle());
    draw();
  }
  void draw() { desk.window->draw({400, 300}); }
  // The static_cast holds because the constructor always gives the picker a Words.
  const Words& words() const { return static_cast<const Words&>(picker->read().delegate()); }
  size_t selected() const { return words().selected_index(); }
  // The parse result is dereferenced unchecked, so keys must spell a valid keystroke such as
  // "ctrl-n".
  bool press(std::string_view keys) {
    return desk.app.dispatch_keystroke(desk.window->id(), *korl_ui::Keystroke::parse(keys));
  }
  // Enters text through the window's input handler, not as keystrokes; with no range given, the
  // handler decides what the text replaces.
  void type(std::string_view text) {
    desk.window->input_handler()->replace_text_in_range(std::nullopt, text);
  }
  // Clears the query entity itself, past the window and its focus, so the picker has to follow a
  // change that no key press announced.
  void erase() {
    desk.app.update(picker->read().query(),
                    [](input::TextInput& t, input::TextInput::Context& cx) { t.clear(cx); });
  }
  std::string row(size_t r) const { return "picker-matches/" + row_id(r); }
  // The rows the last frame drew.
  size_t rows_drawn() const {
    // Counts from row 0 and stops at the first id without a node, so rows behind a gap would not
    // be counted.
    size_t n = 0;
    while (node_with_id(*desk.window, row(n))) ++n;
    return n;
  }
};

// Tests depend on these words: "e" occurs in charlie, delta and echo, while "zzz" matches none of
// them.
const std::vector<std::string> kFive = {"alpha", "bravo", "charlie", "delta", "echo"};

// The window's content leaves the picker out, so whatever the journal holds comes from create()
// alone.
TEST(Picker, CreationRanksTheEmptyQueryWithoutFocusOrSelectionCalls) {
  Desk desk;
  Journal journal;
  desk.open([](korl_ui::Frame&) {});
  auto p = Picker::create(std::make_unique<Words>(kFive, journal), *desk.window, desk.app);
  EXPECT_EQ(journal.queries, std::vector<std::string>{""});
  EXPECT_TRUE(journal.selected.empty());
  EXPECT_EQ(p.read().delegate().match_count(), 5u);
  EXPECT_EQ(p.read().query().read().placeholder(), "Search words");
  EXPECT_FALSE(desk.window->focused().has_value());
}

TEST(Picker, TypingRanksAgainAndHandsTheNewSelectionBack) {
  Fixture fx(kFive);
  fx.press("down");
  fx.press("down");
  ASSERT_EQ(fx.selected(), 2u);
  // Drops the 1 and 2 recorded by the two presses. Ranking resets selected_ without a journal
  // entry, so the single 0 expected below has to be the picker's own call.
  fx.journal.selected.clear();
  fx.type("e");
  EXPECT_EQ(fx.journal.queries.back(), "e");
  // The list is the ranked one, the selection back on its first row, told to the delegate.
  EXPECT_EQ(fx.selected(), 0u);
  EXPECT_EQ(fx.journal.selected, std::vector<size_t>{0});
  fx.draw();
  EXPECT_EQ(fx.rows_drawn(), fx.words().match_count());
  EXPECT_EQ(fx.words().word(0), "echo");
  // Emptying the query lists every word again.
  fx.erase();
  fx.draw();
  EXPECT_EQ(fx.rows_drawn(), 5u);
}

struct Move {
  // At most 5, because the list is cut from the front of kFive.
  size_t count;                     // words in the list
  std::vector<std::string> before;  // keys that place the selection first
  std::string keys;
  size_t expected;
  bool changes;  // the delegate hears of it
};

// Every case gets a new Fixture with row 0 selected. A key whose target is the current row still
// counts as handled, but the delegate is not called and no frame is asked for. With "cmd-down"
// before "down" over five words the selection goes 0, 4, 0, and only the last step is counted.
TEST(Picker, SelectionMovesWrapAndStayPut) {
  const std::vector<Move> moves = {
      {5, {}, "down", 1, true},
      {5, {}, "ctrl-n", 1, true},
      {5, {"cmd-down"}, "down", 0, true},  // last row wraps to the first
      {5, {}, "up", 4, true},              // first row wraps to the last
      {5, {}, "ctrl-p", 4, true},
      {5, {"down", "down"}, "up", 1, true},
      {5, {"down", "down"}, "cmd-up", 0, true},
      {5, {}, "cmd-up", 0, false},  // already first
      {5, {}, "cmd-down", 4, true},
      {5, {"cmd-down"}, "cmd-down", 4, false},  // already last
      {1, {}, "down", 0, false},                // one row: nowhere to go
      {1, {}, "up", 0, false},
      {1, {}, "cmd-up", 0, false},
      {1, {}, "cmd-down", 0, false},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.keys + " over " + std::to_string(m.count) + " after " +
                 std::to_string(m.before.size()) + " keys");
    Fixture fx(std::vector<std::string>(kFive.begin(), kFive.begin() + long(m.count)));
    for (const auto& k : m.before) fx.press(k);
    // Drawing, then emptying the journal and the redraw flag, removes the traces of the setup
    // keys, so the checks below see the tested key alone.
    fx.draw();
    fx.journal.selected.clear();
    fx.desk.window->clear_needs_draw();
    EXPECT_TRUE(fx.press(m.keys));
    EXPECT_EQ(fx.selected(), m.expected);
    EXPECT_EQ(fx.journal.selected.size(), m.changes ? 1u : 0u);
    EXPECT_EQ(fx.desk.window->needs_draw(), m.changes);
  }
}

TEST(Picker, WithoutMatchesNothingMovesOrConfirmsButEscapeStillDismisses) {
  Fixture fx(kFive);
  fx.type("zzz");
  fx.draw();
  ASSERT_EQ(fx.words().match_count(), 0u);
  // Typing may itself have handed a selection to the delegate; that call is not what this test is
  // about.
  fx.journal.selected.clear();
  for (auto keys : {"down", "up", "cmd-up", "cmd-down", "enter"}) fx.press(keys);
  EXPECT_TRUE(fx.journal.selected.empty());
  // An enter that got through would show in both counters, since Words::confirm also dismisses.
  EXPECT_EQ(fx.journal.confirms, 0);
  EXPECT_EQ(fx.dismissed, 0);
  // Only the no-matches text is in the list.
  fx.draw();
  EXPECT_EQ(fx.rows_drawn(), 0u);
  bool shown = false;
  for (const auto& n : fx.desk.window->nodes())
    if (n.text && *n.text == "No matching words") shown = true;
  EXPECT_TRUE(shown);
  fx.press("escape");
  EXPECT_EQ(fx.dismissed, 1);
  EXPECT_EQ(fx.journal.confirms, 0);
}

TEST(Picker, EnterConfirmsTheSelectionAndEscapeDismissesWithoutTheDelegate) {
  {
    Fixture fx(kFive);
    fx.press("down");
    fx.press("enter");
    EXPECT_EQ(fx.journal.confirms, 1);
    // This dismissal comes from the delegate's confirm; the one after escape below has to come
    // from the picker, as confirms stays 0 there.
    EXPECT_EQ(fx.dismissed, 1);
    EXPECT_EQ(fx.selected(), 1u);
  }
  // (One picker at a time: each has a home of its own, which is the process's environment.)
  Fixture other(kFive);
  other.journal.selected.clear();
  other.press("escape");
  EXPECT_EQ(other.dismissed, 1);
  EXPECT_EQ(other.journal.confirms, 0);
  EXPECT_TRUE(other.journal.selected.empty());
}

std::vector<std::string> many_words(size_t n) {
  std::vector<std::string> words;
  for (size_t i = 0; i < n; ++i) words.push_back("word " + std::to_string(i));
  return words;
}

// Twenty rows do not fit in kMaxHeight, so going from row 0 up to row 19 has to scroll. A hover
// must leave the offset alone, or the rows would slide away under the pointer and another one
// would be selected.
TEST(Picker, KeyboardMovesScrollTheRowIntoViewAndThePointerDoesNot) {
  Fixture fx(many_words(20));
  const auto list = *fx.desk.window->bounds_of("picker-matches");
  EXPECT_LE(list.height, kMaxHeight);
  fx.press("up");  // to the last row, far below
  fx.draw();
  ASSERT_EQ(fx.selected(), 19u);
  const auto last = *fx.desk.window->bounds_of(fx.row(19));
  EXPECT_GE(last.y, list.y);
  // Half a pixel of tolerance absorbs rounding in the layout.
  EXPECT_LE(last.y + last.height, list.y + list.height + 0.5f);
  fx.press("cmd-up");
  fx.draw();
  EXPECT_EQ(fx.picker->read().scroll().offset_y(), 0);

  // Hovering the lowest row in view selects it where it lies.
  const auto rows = fx.desk.window->bounds_of(fx.row(6));
  ASSERT_TRUE(rows);
  fx.desk.window->mouse_move({rows->x + 10, rows->y + 10});
  fx.draw();
  EXPECT_EQ(fx.selected(), 6u);
  EXPECT_EQ(fx.picker->read().scroll().offset_y(), 0);
  // Compares position and size with those from before the hover, so a shift by any means fails,
  // not just one through the scroll offset.
  EXPECT_EQ(fx.desk.window->bounds_of(fx.row(6)), rows);
}

// The query's field spans the picker, inside its 8 px padding: a field as wide as its text alone
// showed nothing of what was typed.
TEST(Picker, TheQueryFieldSpansThePicker) {
  Fixture fx(many_words(3));
  const auto list = *fx.desk.window->bounds_of("picker-matches");
  const auto query = fx.desk.window->bounds_of("picker-query");
  ASSERT_TRUE(query);
  // The padding counts on both sides: a list 400 px wide calls for a query field of 384 px that
  // starts 8 px in.
  EXPECT_NEAR(query->width, list.width - 16, 0.5f);
  EXPECT_NEAR(query->x, list.x + 8, 0.5f);
}

TEST(Picker, AClickSelectsTheRowThenConfirmsIt) {
  {
    Fixture fx(kFive);
    fx.journal.selected.clear();
    const auto row = *fx.desk.window->bounds_of(fx.row(3));
    korl_ui::MouseEvent e{row.x + 5, row.y + 5};
    // No mouse_move precedes the press, so the selection has to come from the click and not from
    // hovering. Confirm receives no index, which is why the row must be selected before it runs.
    fx.desk.window->mouse_down(e);
    fx.desk.window->mouse_up(e);
    EXPECT_EQ(fx.selected(), 3u);
    EXPECT_EQ(fx.journal.selected, std::vector<size_t>{3});
    EXPECT_EQ(fx.journal.confirms, 1);
    EXPECT_EQ(fx.dismissed, 1);
  }
  // On the selected row the click confirms at once.
  Fixture again(kFive);
  again.journal.selected.clear();
  const auto first = *again.desk.window->bounds_of(again.row(0));
  korl_ui::MouseEvent f{first.x + 5, first.y + 5};
  again.desk.window->mouse_down(f);
  again.desk.window->mouse_up(f);
  // Row 0 is already selected, so the delegate hears of no selection, only of the confirmation.
  EXPECT_TRUE(again.journal.selected.empty());
  EXPECT_EQ(again.journal.confirms, 1);
}

TEST(Picker, TheSelectedRowAloneHasTheSelectedBackground) {
  Fixture fx(kFive);
  fx.press("down");
  fx.draw();
  const auto selected = to_ui(active_theme(fx.desk.app).ghost_element_selected);
  for (size_t r = 0; r < 5; ++r) {
    const auto* n = node_with_id(*fx.desk.window, fx.row(r));
    ASSERT_NE(n, nullptr);
    // Checks both directions at once: row 1 must have the colour and each other row must not.
    EXPECT_EQ(n->paint.background == selected, r == 1) << r;
  }
}

TEST(Picker, KeyBindingsLiveInThePickerContextInOrder) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& b : key_bindings()) {
    EXPECT_EQ(b.context, "Picker");
    got.emplace_back(b.keystroke.text(), std::string(b.action->name()));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"down", "picker::SelectNext"},     {"ctrl-n", "picker::SelectNext"},
      {"up", "picker::SelectPrevious"},   {"ctrl-p", "picker::SelectPrevious"},
      {"ctrl-up", "picker::SelectFirst"}, {"ctrl-down", "picker::SelectLast"},
      {"escape", "picker::Cancel"},
  };
  // Compares as a sequence, so a reordered, missing or extra binding fails.
  EXPECT_EQ(got, want);
  // A fresh registry holds only what the picker's register_actions adds, so each bound action must
  // be buildable by its name from there.
  korl_ui::ActionRegistry registry;
  register_actions(registry);
  for (const auto& [keys, name] : want) {
    auto built = registry.build(name, nullptr);
    ASSERT_TRUE(built) << name;
    EXPECT_EQ((*built)->name(), name);
  }
}

}  // namespace
}  // namespace korl_desktop::ui::picker
