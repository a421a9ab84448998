#include "desktop/kit/text_input.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/kit/fixed_line_test.hpp"
#include "desktop/ui/placed_test.hpp"
#include "desktop/ui/quiet_platform_test.hpp"

namespace korl_desktop::ui::input {

// GoogleTest finds this by argument-dependent lookup when an expectation on events fails. It
// therefore has to stay in InputEvent's own namespace, since a function in the unnamed namespace
// below would not be found.
void PrintTo(const InputEvent& e, std::ostream* os) {
  *os << (e.kind == InputEvent::Changed ? "Changed(" : "Submitted(") << '"' << e.text << "\")";
}

namespace {

using korl_ui::Utf16Range;

// The system's clipboard, as the platform hands it over.
struct ClipboardPlatform : korl_ui::testing::QuietPlatform {
  // Empty stands for a clipboard without text, which differs from one that holds an empty string.
  // Tests set it directly before a key and read it back afterwards.
  std::optional<std::string> clipboard;
  void write_clipboard(const std::string& text) override { clipboard = text; }
  std::optional<std::string> read_clipboard() const override { return clipboard; }
};

using testing::FixedLine;

// The field covers x 10 to 210 and y 20 to 40 in the window. The mouse and bounds tests count
// their pixels from these edges.
constexpr korl_ui::Rect kField{10, 20, 200, 20};

// One text input in a window, at a fixed place, with the bindings start-up registers.
struct Field : korl_ui::View {
  // Declared before the app, which is given its address, so it is destroyed after the app.
  ClipboardPlatform platform;
  korl_ui::App app;
  korl_ui::Entity<TextInput> input = app.make<TextInput>("Name");
  korl_ui::Window* window = nullptr;
  std::vector<InputEvent> events;
  korl_ui::Subscription subscription;

  // The lambda captures this, so a Field must stay where it was built. The subscription is the
  // last member and is destroyed first, before the events vector its callback writes to.
  Field() {
    app.set_platform(&platform);
    register_actions(app.actions());
    bind_keys(app.keymap());
    subscription = app.subscribe<InputEvent>(
        input, [this](korl_ui::App&, const InputEvent& e) { events.push_back(e); });
  }
  // attach works on the frame's current element, so it has to run between begin and end. The
  // element's fixed place decides which window points reach the input.
  void render(korl_ui::Frame& f) override {
    f.begin("field");
    korl_ui::testing::place(f, kField.x, kField.y, kField.width, kField.height);
    attach(f, input);
    f.end();
  }
  void open() {
    // The window wants shared ownership of its view, but a Field lives on the test's stack. The
    // empty deleter keeps the window's last reference from deleting it.
    auto self = std::shared_ptr<Field>(this, [](Field*) {});
    auto id = app.open_window(korl_ui::WindowOptions::titled("test"),
                              [self](korl_ui::App&, korl_ui::Window&) { return self; });
    window = app.window(*id);
    // The first draw runs render, and with it attach. Until then the window has no element that
    // could take keys or presses.
    window->draw({400, 300});
  }
  // Edits go through App::update, which supplies the entity's context that the input needs to tell
  // its subscribers. What the callback returns is passed back unchanged.
  template <typename F>
  decltype(auto) edit(F&& f) {
    return app.update(input, std::forward<F>(f));
  }
  // The field as painted: its line and bounds.
  void paint() {
    // The line is made from the content at this moment, so a test calls this after set(); a later
    // edit leaves the old line in place until the next call.
    edit([](TextInput& t, TextInput::Context&) {
      t.painted(std::make_shared<FixedLine>(t.content()), kField);
    });
  }
  const TextInput& state() const { return input.read(); }
  // Setting the text can itself emit Changed. Clearing the events afterwards leaves a test with
  // only those its own steps cause.
  void set(std::string text, ByteRange selection) {
    edit([&](TextInput& t, TextInput::Context& cx) { t.set_content(text, selection, cx); });
    events.clear();
  }
  // Returns whether something handled the key, which is not the same as whether the text changed.
  // The window has to be open, as the pointer is null before open(), and the keys must form a
  // valid keystroke.
  bool press(const char* keys) {
    return app.dispatch_keystroke(window->id(), *korl_ui::Keystroke::parse(keys));
  }
  // The coordinates are the window's, not the field's. Only "down", "move" and "up" send an event.
  void mouse(const char* what, float x, float y, bool shift = false) {
    korl_ui::MouseEvent e;
    e.x = x;
    e.y = y;
    e.shift = shift;
    const std::string_view w = what;
    if (w == "down") window->mouse_down(e);
    if (w == "move") window->mouse_move(e);
    if (w == "up") window->mouse_up(e);
  }
};

// A field with its window open and focused.
struct Focused : Field {
  // The second draw builds the frame with the focus already in place, as attach adds the system's
  // text input only while the input has it.
  Focused() {
    open();
    window->focus(state().focus_handle());
    window->draw({400, 300});
  }
};

TEST(TextInputKeys, Actions) {
  struct Case {
    const char* what;
    std::string text;
    ByteRange selection;
    std::vector<const char*> keys;
    std::string expected;
    ByteRange expected_selection;
    bool reversed = false;
    std::optional<std::string> clipboard = std::nullopt;
    bool disabled = false;
    // Defaults to the clipboard the case starts with, so a case that leaves it out also asserts
    // that the clipboard stays untouched. The default reads an earlier member, so it must stay
    // declared after clipboard.
    std::optional<std::string> clipboard_after = clipboard;
  };
  const Case cases[] = {
      // Linux habits: Ctrl moves and deletes by word, Home and End go to the line's ends and
      // Ctrl+Home and Ctrl+End to the field's.
      {"a word step left stops after the underscore", "foo_bar", {7, 7}, {"ctrl-left"}, "foo_bar",
       {4, 4}},
      {"and the next one goes past it to the start", "foo_bar", {7, 7}, {"ctrl-left", "ctrl-left"},
       "foo_bar", {0, 0}},
      {"word steps right over foo_bar", "foo_bar", {0, 0}, {"ctrl-right", "ctrl-right"},
       "foo_bar", {7, 7}},
      {"a word step right skips the separators first", "foo, bar", {3, 3}, {"ctrl-right"},
       "foo, bar", {8, 8}},
      {"a word step from a selection starts at the cursor", "foo bar", {0, 5}, {"ctrl-left"},
       "foo bar", {4, 4}},
      {"left collapses a selection to its start", "hello", {0, 5}, {"left"}, "hello", {0, 0}},
      {"right collapses it to its end", "hello", {0, 5}, {"right"}, "hello", {5, 5}},
      {"left at the start stays", "hello", {0, 5}, {"left", "left"}, "hello", {0, 0}},
      {"selecting left twice from 3 keeps the anchor at 3", "abcde", {3, 3},
       {"shift-left", "shift-left"}, "abcde", {1, 3}, true},
      {"selecting right across the anchor swaps the ends", "abcde", {3, 3},
       {"shift-left", "shift-left", "shift-right", "shift-right", "shift-right"}, "abcde", {3, 4}},
      {"an e with a combining accent takes two steps", "e\u0301x", {4, 4}, {"left", "left"},
       "e\u0301x", {1, 1}},
      {"an emoji is one step of four bytes", "a\U0001F600b", {5, 5}, {"left"}, "a\U0001F600b",
       {1, 1}},
      {"backspace takes the whole emoji", "a\U0001F600b", {5, 5}, {"backspace"}, "ab", {1, 1}},
      {"delete takes the character after the cursor", "abc", {1, 1}, {"delete"}, "ac", {1, 1}},
      {"backspace at the start changes nothing", "abc", {0, 0}, {"backspace"}, "abc", {0, 0}},
      {"delete at the end changes nothing", "abc", {3, 3}, {"delete"}, "abc", {3, 3}},
      {"ctrl-backspace deletes the word before the cursor", "foo bar", {7, 7},
       {"ctrl-backspace"}, "foo ", {4, 4}},
      {"and from inside a word only the part before it", "foo bar", {5, 5}, {"ctrl-backspace"},
       "foo ar", {4, 4}},
      {"ctrl-delete deletes the word after the cursor", "foo bar baz", {3, 3}, {"ctrl-delete"},
       "foo baz", {3, 3}},
      {"ctrl-delete at the end changes nothing", "foo", {3, 3}, {"ctrl-delete"}, "foo", {3, 3}},
      {"a word deletion with a selection takes only the selection", "foo bar", {4, 6},
       {"ctrl-delete"}, "foo r", {4, 4}},
      {"delete to start without a selection", "foo bar", {5, 5}, {"ctrl-shift-backspace"}, "ar",
       {0, 0}},
      {"delete to start with a selection takes only the selection", "foo bar", {4, 6},
       {"ctrl-shift-backspace"}, "foo r", {4, 4}},
      {"select all, then home and end", "foo", {1, 1}, {"ctrl-a"}, "foo", {0, 3}},
      {"home", "foo", {2, 2}, {"home"}, "foo", {0, 0}},
      {"end", "foo", {1, 1}, {"end"}, "foo", {3, 3}},
      {"ctrl-end goes to the end of the field", "foo bar", {0, 0}, {"ctrl-end"}, "foo bar",
       {7, 7}},
      {"ctrl-home goes to its start", "foo bar", {6, 6}, {"ctrl-home"}, "foo bar", {0, 0}},
      {"paste over the selection; CR LF becomes two spaces", "xyz", {1, 2}, {"ctrl-v"},
       "xa  bz", {5, 5}, false, "a\r\nb"},
      {"a paste of a lone CR or LF gives one space each", "", {0, 0}, {"ctrl-v"}, "1 2 3", {5, 5},
       false, "1\r2\n3"},
      {"paste with nothing on the clipboard does nothing", "abc", {0, 3}, {"ctrl-v"}, "abc",
       {0, 3}},
      {"copy puts the selection on the clipboard", "hello", {1, 3}, {"ctrl-c"}, "hello", {1, 3},
       false, "old", false, "el"},
      {"copy of nothing leaves the clipboard", "hello", {2, 2}, {"ctrl-c"}, "hello", {2, 2}, false,
       "old"},
      {"cut takes the selection to the clipboard", "hello", {1, 3}, {"ctrl-x"}, "hlo", {1, 1},
       false, "old", false, "el"},
      {"cut on a disabled input only copies", "hello", {1, 3}, {"ctrl-x"}, "hello", {1, 3}, false,
       "old", true, "el"},
      {"a disabled input moves and selects", "hello", {5, 5}, {"shift-left", "ctrl-left"}, "hello",
       {0, 0}, false, std::nullopt, true},
      {"a disabled input refuses edits and pastes", "hello", {5, 5},
       {"backspace", "ctrl-a", "delete", "ctrl-v"}, "hello", {0, 5}, false, "x", true},
  };
  // A fresh field for each case keeps selection, clipboard and events from carrying over into the
  // next.
  for (const auto& c : cases) {
    Focused fx;
    fx.platform.clipboard = c.clipboard;
    fx.set(c.text, c.selection);
    fx.edit([&](TextInput& t, TextInput::Context& cx) { t.set_disabled(c.disabled, cx); });
    // The key counts as handled even where it changes nothing, as with backspace at the start or
    // an edit on a disabled input. Otherwise it would travel on to whatever else listens for it.
    for (const char* k : c.keys) EXPECT_TRUE(fx.press(k)) << c.what << ": " << k;
    EXPECT_EQ(fx.state().content(), c.expected) << c.what;
    EXPECT_EQ(fx.state().selected_range(), c.expected_selection) << c.what;
    EXPECT_EQ(fx.state().selection_reversed(), c.reversed) << c.what;
    EXPECT_EQ(fx.platform.clipboard, c.clipboard_after) << c.what;
    // Every real change of the text is told once; an edit that changes nothing is not.
    std::vector<InputEvent> told;
    // Relies on no case changing the text more than once. A case with two edits would emit two
    // events and need its own list here.
    if (c.expected != c.text) told.push_back({InputEvent::Changed, c.expected});
    EXPECT_EQ(fx.events, told) << c.what;
  }
}

// The second Enter is still handled but emits nothing, so the list holds the one Submitted from
// before the input was disabled. Setting the text leaves no Changed in it, because set() clears
// the events.
TEST(TextInputKeys, EnterSubmitsTheContentUnlessDisabled) {
  Focused fx;
  fx.set("flash", {5, 5});
  EXPECT_TRUE(fx.press("enter"));
  fx.edit([](TextInput& t, TextInput::Context& cx) { t.set_disabled(true, cx); });
  EXPECT_TRUE(fx.press("enter"));
  EXPECT_EQ(fx.events, (std::vector<InputEvent>{{InputEvent::Submitted, "flash"}}));
  // Disabled, it is no tab stop but keeps its focus.
  EXPECT_FALSE(fx.state().focus_handle().is_tab_stop());
  EXPECT_TRUE(fx.state().focus_handle().is_focused(*fx.window));
}

// Keys a field leaves to others: Ctrl+Space to the input method, Alt+Left and Alt+Right to the
// window's history, as browsers and file managers on Linux go back and forward with them.
TEST(TextInputKeys, KeysOfTheInputMethodAndTheHistoryPassOn) {
  // A false result means that nothing took the key, so it remains free for the others. The cursor
  // sits inside the second word, where a move in either direction would show.
  for (const char* keys : {"ctrl-space", "alt-left", "alt-right"}) {
    Focused fx;
    fx.set("abc def", {5, 5});
    EXPECT_FALSE(fx.press(keys)) << keys;
    EXPECT_EQ(fx.state().content(), "abc def") << keys;
    EXPECT_EQ(fx.state().selected_range(), (ByteRange{5, 5})) << keys;
  }
}

// Each keystroke does one thing in a field: where two bindings of the field shared one, the later
// would quietly take it from the earlier.
TEST(TextInputKeys, NoTwoBindingsShareAKeystroke) {
  const auto bindings = key_bindings();
  for (size_t i = 0; i < bindings.size(); ++i) {
    EXPECT_EQ(bindings[i].context, "TextInput");
    // Comparing with earlier bindings only checks each pair once and never a binding with itself.
    // The message names both actions, so a clash can be found from the failure alone.
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(bindings[i].keystroke, bindings[j].keystroke)
          << bindings[i].keystroke.text() << ": " << bindings[j].action->name() << " and "
          << bindings[i].action->name();
  }
}

TEST(TextInputActions, BuildFromAnyDataAndCompareByType) {
  korl_ui::ActionRegistry registry;
  register_actions(registry);
  // The number of action types the header declares through its macro. Adding or removing an action
  // there and in the registration means changing it here.
  EXPECT_EQ(registry.names().size(), 19u);
  // An arbitrary object the actions have no use for. Building with it and building with no data
  // must give actions that compare as the same.
  const nlohmann::ordered_json data = {{"any", 1}};
  for (const auto& name : registry.names()) {
    EXPECT_TRUE(name.starts_with("text_input::")) << name;
    auto built = registry.build(name, &data);
    ASSERT_TRUE(built) << name;
    EXPECT_EQ((*built)->name(), name);
    auto plain = registry.build(name, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*built)->same_as(**plain));
  }
  EXPECT_FALSE(Left{}.same_as(Right{}));
}

// Offsets count bytes. "été" takes 5 and the space 1, so the word before 9 starts at 6. "½" is
// numeric and forms a word of its own, from 3 to 5. Where only separators lie ahead or behind, as
// in "--" or after "foo bar", the step runs to the end of the text.
TEST(TextInputWords, PreviousAndNextWord) {
  struct Case {
    std::string text;
    size_t offset, previous, next;
  };
  const Case cases[] = {
      {"foo bar", 7, 4, 7},     {"foo bar", 4, 0, 7},   {"foo bar  ", 9, 4, 9},
      {"foo_bar", 7, 4, 7},     {"foo bar", 0, 0, 3},   {"foo bar", 3, 0, 7},
      {"foo  ", 3, 0, 5},       {"été où", 9, 6, 9},    {"日本 語", 7, 0, 10},
      {"x2 ½", 5, 3, 5},       {"x2 ½", 2, 0, 5},        {"--", 2, 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(previous_word(c.text, c.offset), c.previous) << c.text << " from " << c.offset;
    EXPECT_EQ(next_word(c.text, c.offset), c.next) << c.text << " from " << c.offset;
  }
}

// The anchor stays at 3 throughout. The drag to 71 px selects 3 to 7, and the one back to 10 px
// crosses the anchor and gives 1 to 3, reversed. The later shift-press at 90 px turns it round
// again to 3 to 9.
TEST(TextInputMouse, PressShiftPressAndDrag) {
  Focused fx;
  // Focused has already given the input focus, so it is taken away first. The focus found after
  // the press can then only come from the press.
  fx.window->blur();
  fx.set("hello world", {0, 0});
  fx.paint();
  // Each character is 10 px wide from the field's left edge at 10.
  fx.mouse("down", 10 + 32, 30);
  EXPECT_TRUE(fx.state().focus_handle().is_focused(*fx.window));
  EXPECT_TRUE(fx.state().is_selecting());
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{3, 3}));
  fx.mouse("move", 10 + 71, 30);
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{3, 7}));
  // Outside the input the drag does not extend the selection, until it comes back.
  fx.mouse("move", 10 + 100, 150);
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{3, 7}));
  fx.mouse("move", 10 + 10, 25);
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{1, 3}));
  EXPECT_TRUE(fx.state().selection_reversed());
  fx.mouse("up", 10 + 100, 150);  // released outside
  EXPECT_FALSE(fx.state().is_selecting());
  // The pointer is back over the input but the button is up, so this must not change the
  // selection.
  fx.mouse("move", 10 + 90, 30);
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{1, 3}));
  // A shift-press extends from the anchor, across it too.
  fx.mouse("down", 10 + 90, 30, true);
  fx.mouse("up", 10 + 90, 30);
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{3, 9}));
  EXPECT_FALSE(fx.state().selection_reversed());
}

// With no characters on the line, a press 150 px in still has to give offset 0. On the disabled
// input the cursor stays at 5, where the press would otherwise have moved it near the start.
TEST(TextInputMouse, AnEmptyInputTakesTheCursorAtZeroAndADisabledOneNothing) {
  Focused fx;
  fx.window->blur();
  fx.paint();
  fx.mouse("down", 10 + 150, 30);
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{0, 0}));
  fx.mouse("up", 10 + 150, 30);

  Focused off;
  off.window->blur();
  off.set("hello", {5, 5});
  off.paint();
  off.edit([](TextInput& t, TextInput::Context& cx) { t.set_disabled(true, cx); });
  off.mouse("down", 10 + 12, 30);
  EXPECT_FALSE(off.state().is_selecting());
  EXPECT_FALSE(off.state().focus_handle().is_focused(*off.window));
  EXPECT_EQ(off.state().selected_range(), (ByteRange{5, 5}));
}

// "a", an emoji above U+FFFF (4 bytes, 2 UTF-16 units), "b".
const std::string kEmoji = "a\U0001F600b";

TEST(TextInputPlatform, Utf16Conversions) {
  Field fx;
  fx.set(kEmoji, {0, 0});
  const auto& t = fx.state();
  EXPECT_EQ(t.range_to_utf16({1, 5}), (Utf16Range{1, 3}));
  // An end past the text is held at its length, here 4 units.
  EXPECT_EQ(t.range_to_utf16({0, 99}), (Utf16Range{0, 4}));
  EXPECT_EQ(t.range_from_utf16({2, 2}), (ByteRange{5, 5}));  // inside the pair: the whole emoji
  EXPECT_EQ(t.range_from_utf16({3, 1}), (ByteRange{5, 1}));  // each end on its own
  struct Case {
    Utf16Range asked;
    std::optional<std::string> text;
    Utf16Range used;
  };
  const Case cases[] = {
      {{0, 100}, kEmoji, {0, 4}},
      {{0, 2}, "a\U0001F600", {0, 3}},  // ends inside the pair: widened
      {{3, 4}, "b", {3, 4}},
      {{2, 2}, "", {3, 3}},
      {{3, 1}, std::nullopt, {3, 1}},
  };
  // The range taken is reported even when no text comes back: the reversed 3 to 1 returns nothing,
  // yet used still reads 3 to 1.
  for (const auto& c : cases) {
    Utf16Range used;
    EXPECT_EQ(t.text_for_range(c.asked, &used), c.text) << c.asked.start << ".." << c.asked.end;
    EXPECT_EQ(used, c.used) << c.asked.start << ".." << c.asked.end;
  }
}

// "x" and the emoji text make 7 bytes, with the cursor at 6. Each Japanese character takes 3 bytes
// but one UTF-16 unit, so the composition is 6 to 15 in bytes and 4 to 7 in units. The asked
// cursor of 3 counts from the composition's start and lands at byte 15. The two-character commit
// then ends at 12.
TEST(TextInputPlatform, ComposingMarksAndCommittingEnds) {
  Field fx;
  fx.set("x" + kEmoji, {6, 6});  // the cursor after the emoji
  auto bridge = input_handler(fx.app, fx.input);
  // Three Japanese characters composed, the input method's cursor after the third.
  bridge->replace_and_mark_text_in_range(std::nullopt, "日本語", Utf16Range{3, 3});
  EXPECT_EQ(fx.state().content(), "xa\U0001F600日本語b");
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{15, 15}));
  EXPECT_EQ(fx.state().marked_range(), (ByteRange{6, 15}));
  EXPECT_EQ(bridge->marked_text_range(), (Utf16Range{4, 7}));
  EXPECT_EQ(bridge->selected_text_range(), (Utf16Range{7, 7}));
  // A commit without a range replaces the composition, not the selection, and ends it.
  bridge->replace_text_in_range(std::nullopt, "日本");
  EXPECT_EQ(fx.state().content(), "xa\U0001F600日本b");
  EXPECT_EQ(fx.state().marked_range(), std::nullopt);
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{12, 12}));
  // Unmarking keeps what was composed.
  bridge->replace_and_mark_text_in_range(std::nullopt, "か", std::nullopt);
  bridge->unmark_text();
  EXPECT_EQ(fx.state().content(), "xa\U0001F600日本かb");
  EXPECT_EQ(fx.state().marked_range(), std::nullopt);
  // An empty composition marks nothing.
  bridge->replace_and_mark_text_in_range(Utf16Range{0, 1}, "", std::nullopt);
  EXPECT_EQ(fx.state().content(), "a\U0001F600日本かb");
  EXPECT_EQ(fx.state().marked_range(), std::nullopt);
  // Disabled, nothing edits.
  fx.edit([](TextInput& t, TextInput::Context& cx) { t.set_disabled(true, cx); });
  bridge->replace_and_mark_text_in_range(std::nullopt, "z", std::nullopt);
  bridge->replace_text_in_range(std::nullopt, "z");
  EXPECT_EQ(fx.state().content(), "a\U0001F600日本かb");
}

// A point's distance into the line is its x, less the field's left edge, plus the scroll. The
// point at x 30 lies 25 px in, on the third glyph, whose UTF-16 index is 3 because the emoji
// before it takes two units.
TEST(TextInputPlatform, BoundsAndIndexesOnThePaintedLine) {
  Field fx;
  fx.set(kEmoji, {0, 0});
  auto bridge = input_handler(fx.app, fx.input);
  // Before the first paint there is nothing to measure.
  EXPECT_EQ(bridge->bounds_for_range({0, 1}), std::nullopt);
  EXPECT_EQ(fx.state().character_index_for_point({15, 25}), std::nullopt);
  fx.paint();
  // The text has moved 5 px to the left, which has to lower the bounds' x and raise the distance a
  // point lies into the line.
  fx.edit([](TextInput& t, TextInput::Context&) { t.set_scroll_x(5); });
  // The emoji is the second glyph, 10 px wide: UTF-16 1..3.
  EXPECT_EQ(bridge->bounds_for_range({1, 3}), (korl_ui::Rect{10 - 5 + 10, 20, 10, 20}));
  struct Case {
    korl_ui::Point point;
    std::optional<size_t> index;
  };
  const Case cases[] = {
      {{10, 20}, 0},              // the top-left corner is inside
      {{10 + 10, 25}, 1},         // 15 px into the line with the scroll: the emoji
      {{10 + 20, 39}, 3},         // the b, as UTF-16 after the pair
      {{10 + 200, 25}, std::nullopt},  // the right edge is outside
      {{15, 40}, std::nullopt},        // and so is the bottom one
      {{10 + 100, 25}, std::nullopt},  // past the text
  };
  for (const auto& c : cases)
    EXPECT_EQ(fx.state().character_index_for_point(c.point), c.index)
        << c.point.x << "," << c.point.y;
}

// A one-line field never holds a line break: one pasted or typed into the board's send-line
// field would send the line early, and the rest as a line of its own.
TEST(TextInputPlatform, LineBreaksFromTheSystemBecomeSpaces) {
  struct Case {
    const char* what;
    std::function<void(Field&)> request;
    std::string expected;
    // Only the composition leaves a marked range. "a\r" stays two bytes once its break is a space,
    // so after the bracket it spans 1 to 3.
    std::optional<ByteRange> marked;
  };
  const Case cases[] = {
      {"the system's paste",
       [](Field& fx) {
         fx.edit([](TextInput& t, TextInput::Context& cx) { t.paste_request("a\r\nb", cx); });
       },
       "[a  b]", std::nullopt},
      {"committed text",
       [](Field& fx) { input_handler(fx.app, fx.input)->replace_text_in_range(std::nullopt, "a\nb"); },
       "[a b]", std::nullopt},
      {"a composition",
       [](Field& fx) {
         input_handler(fx.app, fx.input)
             ->replace_and_mark_text_in_range(std::nullopt, "a\r", std::nullopt);
       },
       "[a ]", ByteRange{1, 3}},
  };
  for (const auto& c : cases) {
    Field fx;
    fx.set("[]", {1, 1});
    c.request(fx);
    EXPECT_EQ(fx.state().content(), c.expected) << c.what;
    EXPECT_EQ(fx.state().marked_range(), c.marked) << c.what;
  }
}

// The first paste replaces "ell" and leaves the cursor at 3. The composed "x" then occupies 3 to
// 4, and "yz" takes its place rather than being inserted beside it.
TEST(TextInputPlatform, PasteReplacesTheCompositionElseTheSelection) {
  Field fx;
  fx.set("hello", {1, 4});
  fx.edit([](TextInput& t, TextInput::Context& cx) { t.paste_request("EL", cx); });
  EXPECT_EQ(fx.state().content(), "hELo");
  EXPECT_EQ(fx.state().selected_range(), (ByteRange{3, 3}));
  input_handler(fx.app, fx.input)->replace_and_mark_text_in_range(std::nullopt, "x", std::nullopt);
  fx.edit([](TextInput& t, TextInput::Context& cx) {
    t.paste_request("yz", cx);
    // No text must not be treated as empty text, which would delete a selection.
    t.paste_request(std::nullopt, cx);  // a clipboard without text
  });
  EXPECT_EQ(fx.state().content(), "hELyzo");
  fx.edit([](TextInput& t, TextInput::Context& cx) {
    t.set_disabled(true, cx);
    t.paste_request("q", cx);
  });
  EXPECT_EQ(fx.state().content(), "hELyzo");
}

}  // namespace
}  // namespace korl_desktop::ui::input
