/*
 * Holds the text of a one-line input and turns keys, mouse and the system's text input into
 * changes of it. The selection and the composition are byte offsets that have to lie on character
 * boundaries; UTF-16 offsets are converted where the system's requests come in. Ordinary edits go
 * through replace, a composition builds its own text, and both end in set_content, which reports
 * the change. attach hooks an input to a drawn element, and painted hands back the shaped line and
 * bounds against which later clicks and the system's questions about positions are measured.
 */
#include "desktop/kit/text_input.hpp"

#include <algorithm>
#include <utility>

#include "desktop/kit/unicode.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::ui::input {

namespace {

using korl_ui::Utf16Range;

// Whatever is not alphanumeric separates words, so "foo-bar" is stepped through and deleted as
// two.
bool is_word(char32_t ch) { return unicode::is_alphanumeric(ch); }

// The offset must be above 0, as there is no character before the start; previous_word checks that
// first.
char32_t char_before(std::string_view text, size_t offset) {
  return unicode::decode(text, unicode::previous_boundary(text, offset)).ch;
}

// The UTF-16 length of the characters that begin before the byte offset.
size_t utf16_of(std::string_view text, size_t offset) {
  // An offset inside a character counts the whole of it: in "a", a 3-byte character, "b", the
  // offsets 2 and 4 both give 2 units. One past the end gives the length of the text.
  size_t units = 0;
  for (size_t i = 0; i < text.size() && i < offset;) {
    auto d = unicode::decode(text, i);
    units += unicode::utf16_length(d.ch);
    i += d.length;
  }
  return units;
}

// The UTF-8 length of the characters whose first UTF-16 unit lies before the offset: a cut
// between the halves of a surrogate pair takes the whole character.
size_t bytes_of(std::string_view text, size_t utf16) {
  // An emoji of 4 bytes and 2 units shows the rounding: the UTF-16 offset 1 gives 4 bytes. The
  // result lies on a character boundary and never past the end, so the callers can cut the text
  // there.
  size_t units = 0, i = 0;
  while (i < text.size() && units < utf16) {
    auto d = unicode::decode(text, i);
    units += unicode::utf16_length(d.ch);
    i += d.length;
  }
  return i;
}

// Line breaks from the clipboard or the system's text input would give a one-line field a second
// line (the board's send-line field would send the first one early), so each becomes a space: a
// CR LF two, which keeps every offset counted in the text where it was.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// Calls f with a value of each of the input's actions.
template <typename F>
void each_action(F&& f) {
  // Both register_actions and attach walk this list, so a new action needs a line here as well as
  // a branch in perform; without the line it is neither registered nor listened for.
  f(Left{});
  f(Right{});
  f(SelectLeft{});
  f(SelectRight{});
  f(WordLeft{});
  f(WordRight{});
  f(Home{});
  f(End{});
  f(SelectAll{});
  f(Backspace{});
  f(Delete{});
  f(DeleteWordLeft{});
  f(DeleteWordRight{});
  f(DeleteToStart{});
  f(Cut{});
  f(Copy{});
  f(Paste{});
  f(Submit{});
  f(ShowCharacterPalette{});
}

}  // namespace

// Goes back over the separators first, then over the word: in "foo bar " from 8 it passes the
// space to 7 and stops at 4. Without a word before the offset it ends at 0.
size_t previous_word(std::string_view text, size_t offset) {
  size_t i = std::min(offset, text.size());
  while (i > 0 && !is_word(char_before(text, i))) i = unicode::previous_boundary(text, i);
  while (i > 0 && is_word(char_before(text, i))) i = unicode::previous_boundary(text, i);
  return i;
}

// The mirror of previous_word, so it stops at the end of a word and not at the start of the next:
// in "foo bar" it goes from 0 to 3, and from 3 to 7.
size_t next_word(std::string_view text, size_t offset) {
  size_t i = std::min(offset, text.size());
  while (i < text.size() && !is_word(unicode::decode(text, i).ch))
    i = unicode::next_boundary(text, i);
  while (i < text.size() && is_word(unicode::decode(text, i).ch))
    i = unicode::next_boundary(text, i);
  return i;
}

TextInput::TextInput(std::string placeholder) : placeholder_(std::move(placeholder)) {
  focus_.tab_stop(true);
}

// Until the first call there is no layout, and offset_at answers 0 while the geometry queries
// answer nothing. Line and bounds are replaced together, since positions are worked out from both.
void TextInput::painted(std::shared_ptr<const korl_ui::ShapedText> line, korl_ui::Rect bounds) {
  last_layout_ = std::move(line);
  last_bounds_ = bounds;
}

// Called on every caret move and content change, so that the caret is visible while the user
// works. Giving up the current blink task makes the next off phase come a whole interval after the
// last key, not in the middle of one.
void TextInput::show_cursor() {
  cursor_hidden_ = false;
  blinking_ = false;
  blink_task_ = korl_ui::Task();
}

// The selection is taken as given, so the caller must pass a start and end that fit the new text.
// The disabled flag is not looked at here: the program can still set the text of a disabled input,
// while the user's edits are stopped earlier.
void TextInput::set_content(std::string text, ByteRange selection, Context& cx) {
  const bool changed = text != content_;
  content_ = std::move(text);
  selected_ = selection;
  reversed_ = false;
  // Offsets of a composition in the old text mean nothing in the new one. A caller that wants a
  // mark has to set it after this call.
  marked_.reset();
  // Setting the same text again moves the caret but emits no change. Content, selection and mark
  // are already the new ones when the event is emitted.
  if (changed) cx.emit(InputEvent{InputEvent::Changed, content_});
  show_cursor();
  cx.notify();
}

void TextInput::clear(Context& cx) { set_content({}, {}, cx); }

// Puts the text in place of the range and the caret behind it: "hello world" with {6, 11} replaced
// by "you" becomes "hello you" with the caret at 9. Does nothing while the input is disabled.
void TextInput::replace(ByteRange range, std::string_view text, Context& cx) {
  if (disabled_) return;
  range.end = std::min(range.end, content_.size());
  // With the end already clamped to the content, this also rejects a start past the end, on which
  // the appends below would throw.
  if (range.start > range.end) return;
  std::string next;
  next.reserve(content_.size() - (range.end - range.start) + text.size());
  next.append(content_, 0, range.start).append(text).append(content_, range.end);
  const size_t cursor = range.start + text.size();
  set_content(std::move(next), {cursor, cursor}, cx);
}

// Takes a disabled input out of the tab order and puts it back when enabled. Moving the caret,
// selecting by key and copying still work while disabled, since only the edits and the submit
// check the flag.
void TextInput::set_disabled(bool disabled, Context& cx) {
  if (disabled == disabled_) return;
  disabled_ = disabled;
  focus_.tab_stop(!disabled);
  cx.notify();
}

void TextInput::move_to(size_t offset, Context& cx) {
  selected_ = {offset, offset};
  reversed_ = false;
  show_cursor();
  cx.notify();
}

// Moves the end of the selection that the caret is on and leaves the other where it is. reversed_
// tells which one moves: the start when set, the end otherwise.
void TextInput::select_to(size_t offset, Context& cx) {
  (reversed_ ? selected_.start : selected_.end) = offset;
  // The caret has crossed the fixed end, so the two trade places to keep start <= end. From {3,
  // 5}, a move to 1 gives {3, 1}, which becomes {1, 3} reversed, with 3 still the fixed end.
  if (selected_.end < selected_.start) {
    std::swap(selected_.start, selected_.end);
    reversed_ = !reversed_;
  }
  show_cursor();
  cx.notify();
}

// Returns whether the key is used up, not whether something changed: a copy without a selection or
// a deletion at the edge still counts as handled, so that the key does not go on to another
// listener.
bool TextInput::perform(const korl_ui::Action& action, Context& cx) {
  const std::string_view name = action.name();
  const size_t cursor = cursor_offset();
  const bool selection = !selected_.empty();
  // Only the type of the argument counts; the action is recognised by its name.
  auto is = [&](auto type) { return name == decltype(type)::kName; };
  // The platform can be null, so each use checks it before touching the clipboard.
  auto clipboard = [&]() { return cx.app().platform(); };

  if (is(Left{}) || is(Right{})) {
    const bool left = is(Left{});
    size_t to;
    // With a selection the caret goes to its edge and no further: Left on {2, 5} gives 2 and Right
    // gives 5.
    if (selection)
      to = left ? selected_.start : selected_.end;
    else
      to = left ? unicode::previous_boundary(content_, cursor)
                : unicode::next_boundary(content_, cursor);
    move_to(to, cx);
  } else if (is(SelectLeft{})) {
    select_to(unicode::previous_boundary(content_, cursor), cx);
  } else if (is(SelectRight{})) {
    select_to(unicode::next_boundary(content_, cursor), cx);
  } else if (is(WordLeft{})) {
    move_to(previous_word(content_, cursor), cx);
  } else if (is(WordRight{})) {
    move_to(next_word(content_, cursor), cx);
  } else if (is(Home{})) {
    move_to(0, cx);
  } else if (is(End{})) {
    move_to(content_.size(), cx);
  } else if (is(SelectAll{})) {
    selected_ = {0, content_.size()};
    // The caret is put at the end, so a following Shift+Left shortens the selection from there.
    reversed_ = false;
    show_cursor();
    cx.notify();
  } else if (is(Backspace{}) || is(Delete{}) || is(DeleteWordLeft{}) || is(DeleteWordRight{}) ||
             is(DeleteToStart{})) {
    // A selection is deleted as it is, whichever of the five keys was pressed. Without one the
    // range runs from the caret to where the key reaches; at the start DeleteToStart gives {0, 0},
    // which replaces nothing and so emits no change.
    ByteRange range = selected_;
    if (!selection) {
      if (is(Backspace{}))
        range = {unicode::previous_boundary(content_, cursor), cursor};
      else if (is(Delete{}))
        range = {cursor, unicode::next_boundary(content_, cursor)};
      else if (is(DeleteWordLeft{}))
        range = {previous_word(content_, cursor), cursor};
      else if (is(DeleteWordRight{}))
        range = {cursor, next_word(content_, cursor)};
      else
        range = {0, cursor};
    }
    replace(range, {}, cx);
  } else if (is(Cut{}) || is(Copy{})) {
    // The clipboard keeps what it holds when nothing is selected.
    if (!selection) return true;
    if (auto* platform = clipboard())
      platform->write_clipboard(content_.substr(selected_.start, selected_.end - selected_.start));
    if (is(Cut{})) replace(selected_, {}, cx);
  } else if (is(Paste{})) {
    auto* platform = clipboard();
    auto text = platform ? platform->read_clipboard() : std::nullopt;
    if (!text) return true;
    replace(selected_, one_line(std::move(*text)), cx);
  } else if (is(Submit{})) {
    // The content stays after a submit; clearing it is up to whoever receives the event.
    if (!disabled_) cx.emit(InputEvent{InputEvent::Submitted, content_});
  } else {
    // The character palette has no system counterpart here: the input method offers its own
    // (emoji and symbol pickers), so the key passes on to it.
    return false;
  }
  return true;
}

// Turns a window position into a byte offset for the mouse. A point above the line counts as the
// start and one below as the end, so a drag up or down selects to that end of the text.
size_t TextInput::offset_at(float x, float y) const {
  // With no content the last layout is the placeholder's, whose offsets must not become the
  // caret's.
  if (content_.empty() || !last_bounds_ || !last_layout_) return 0;
  const auto& b = *last_bounds_;
  if (y < b.y) return 0;
  if (y > b.y + b.height) return content_.size();
  // Adding the scroll turns the position in the box into one in the line: with the box at 10 and a
  // scroll of 50, a press at 30 falls at 70. The layout is of the last paint and may be longer
  // than the present content, hence the limit.
  return std::min(last_layout_->closest_index_for_x(x - b.x + scroll_x_), content_.size());
}

// A plain press puts both ends of the selection at the pointer, and the drag that follows extends
// from there. With Shift the existing fixed end is kept instead.
void TextInput::mouse_down(const korl_ui::MouseEvent& event, korl_ui::Window& window,
                           Context& cx) {
  if (disabled_) return;
  window.focus(focus_);
  selecting_ = true;
  const size_t offset = offset_at(event.x, event.y);
  if (event.shift)
    select_to(offset, cx);
  else
    move_to(offset, cx);
}

// Moves arrive without a pressed button too; only those between a press and its release select.
void TextInput::mouse_move(const korl_ui::MouseEvent& event, Context& cx) {
  if (selecting_) select_to(offset_at(event.x, event.y), cx);
}

void TextInput::mouse_up(Context&) { selecting_ = false; }

Utf16Range TextInput::range_to_utf16(ByteRange range) const {
  return {utf16_of(content_, range.start), utf16_of(content_, range.end)};
}

ByteRange TextInput::range_from_utf16(Utf16Range range) const {
  return {bytes_of(content_, range.start), bytes_of(content_, range.end)};
}

std::optional<Utf16Range> TextInput::marked_text_range() const {
  if (!marked_) return std::nullopt;
  return range_to_utf16(*marked_);
}

// Because a range is widened to whole characters and cut at the end of the text, `used` reports
// what was really taken: units {0, 1} of a two-unit emoji return the emoji and {0, 2}. A reversed
// range returns nothing.
std::optional<std::string> TextInput::text_for_range(Utf16Range range, Utf16Range* used) const {
  const auto bytes = range_from_utf16(range);
  if (used) *used = range_to_utf16(bytes);
  if (bytes.start > bytes.end) return std::nullopt;
  return content_.substr(bytes.start, bytes.end - bytes.start);
}

// A range named by the system comes first, then the composition, then the selection. This is how a
// commit replaces its composition: with "ni" marked at {1, 3} in "anib", a commit without a range
// replaces just those two letters.
ByteRange TextInput::target_of(std::optional<Utf16Range> range) const {
  if (range) return range_from_utf16(*range);
  return marked_ ? *marked_ : selected_;
}

void TextInput::replace_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                      Context& cx) {
  replace(target_of(range), one_line(std::string(text)), cx);
}

// Replaces the target as replace does, but with a selection and a mark of its own, and therefore
// repeats the check for a disabled input and the clamping of the end.
void TextInput::replace_and_mark_text_in_range(std::optional<Utf16Range> range,
                                               std::string_view text,
                                               std::optional<Utf16Range> selected, Context& cx) {
  if (disabled_) return;
  auto target = target_of(range);
  target.end = std::min(target.end, content_.size());
  // A reversed range from the system never cuts the content.
  if (target.start > target.end) return;
  const std::string composed = one_line(std::string(text));
  std::string next;
  next.append(content_, 0, target.start).append(composed).append(content_, target.end);
  // The length of `text` serves for `composed` too, since one_line keeps it. Without a selection
  // from the system the caret goes behind the composition.
  ByteRange selection{target.start + text.size(), target.start + text.size()};
  if (selected) {
    // The system counts this selection from the start of the composed text, not of the content, so
    // it is converted within `text` and then shifted by the target's start.
    selection = {target.start + bytes_of(text, selected->start),
                 target.start + bytes_of(text, selected->end)};
    if (selection.start > selection.end) std::swap(selection.start, selection.end);
  }
  set_content(std::move(next), selection, cx);
  // Has to follow set_content, which drops the mark. An empty text leaves none, which ends the
  // composition.
  if (!text.empty()) marked_ = ByteRange{target.start, target.start + text.size()};
}

// The rectangle of a range in the coordinates of `element`, at the element's full height. With the
// element at 10 and a scroll of 50, a range starting at 70 in the line starts at 30; an empty
// range has width 0.
std::optional<korl_ui::Rect> TextInput::bounds_for_range(Utf16Range range,
                                                         korl_ui::Rect element) const {
  if (!last_layout_) return std::nullopt;
  const auto bytes = range_from_utf16(range);
  const float start = last_layout_->x_for_index(bytes.start);
  const float end = last_layout_->x_for_index(bytes.end);
  return korl_ui::Rect{element.x - scroll_x_ + start, element.y, end - start, element.height};
}

// Unlike offset_at, which settles for the nearest offset, this answers nothing for a point outside
// the line's bounds or where the layout finds no character.
std::optional<size_t> TextInput::character_index_for_point(korl_ui::Point point) const {
  if (!last_bounds_ || !last_bounds_->contains(point.x, point.y) || !last_layout_)
    return std::nullopt;
  auto index = last_layout_->index_for_point(point.x - last_bounds_->x + scroll_x_,
                                             point.y - last_bounds_->y);
  if (!index) return std::nullopt;
  return utf16_of(content_, *index);
}

// Without text the content stays untouched. A composition in progress is replaced first, where the
// Paste action replaces the selection.
void TextInput::paste_request(std::optional<std::string> text, Context& cx) {
  if (!text) return;
  replace(marked_ ? *marked_ : selected_, one_line(std::move(*text)), cx);
}

void register_actions(korl_ui::ActionRegistry& registry) {
  each_action([&](auto type) { registry.add_ignoring_data<decltype(type)>(); });
}

std::vector<korl_ui::KeyBinding> key_bindings() {
  auto in_input = [](std::string_view keys, const korl_ui::Action& action) {
    // The context has to be the same string that attach gives the element, or the keys do nothing
    // in the field.
    return korl_ui::bind(keys, action, "TextInput");
  };
  // Linux habits rather than macOS's: Ctrl steps and deletes by word where macOS uses Alt, Home
  // and End go to the line's ends where macOS uses Cmd+Left and Cmd+Right, and Ctrl+Home and
  // Ctrl+End to the field's. Deleting to the start moves to Ctrl+Shift+Backspace, as Ctrl+Backspace
  // now deletes a word; and Alt+Left and Alt+Right stay unbound here, so that they go back and
  // forward in the window's history from a field as from anywhere else. "ctrl-cmd-space" is
  // Ctrl+Space. No two of these share a keystroke.
  return {
      in_input("backspace", Backspace{}),
      in_input("delete", Delete{}),
      in_input("ctrl-backspace", DeleteWordLeft{}),
      in_input("ctrl-delete", DeleteWordRight{}),
      in_input("ctrl-shift-backspace", DeleteToStart{}),
      in_input("left", Left{}),
      in_input("right", Right{}),
      in_input("ctrl-left", WordLeft{}),
      in_input("ctrl-right", WordRight{}),
      in_input("shift-left", SelectLeft{}),
      in_input("shift-right", SelectRight{}),
      in_input("ctrl-a", SelectAll{}),
      in_input("home", Home{}),
      in_input("end", End{}),
      in_input("ctrl-home", Home{}),
      in_input("ctrl-end", End{}),
      in_input("ctrl-v", Paste{}),
      in_input("ctrl-x", Cut{}),
      in_input("ctrl-c", Copy{}),
      in_input("enter", Submit{}),
      in_input("ctrl-cmd-space", ShowCharacterPalette{}),
  };
}

void bind_keys(korl_ui::KeyMap& keymap) { keymap.add(key_bindings()); }

namespace {

// The system's text input reaches the entity through this, each request as one update of it.
class Bridge final : public korl_ui::InputHandler {
 public:
  // Holds the input weakly, so a handler kept by a window does not keep the input alive. The app
  // is held by reference and must outlive the handler.
  Bridge(korl_ui::App& app, korl_ui::WeakEntity<TextInput> input) : app_(app), input_(input) {}

  Utf16Range selected_text_range() override {
    return read([](const TextInput& t) { return t.selected_text_range(); }, Utf16Range{});
  }
  bool selection_reversed() override {
    return read([](const TextInput& t) { return t.selection_reversed(); }, false);
  }
  std::optional<Utf16Range> marked_text_range() override {
    return read([](const TextInput& t) { return t.marked_text_range(); },
                std::optional<Utf16Range>());
  }
  std::optional<std::string> text_for_range(Utf16Range range, Utf16Range* used) override {
    return read([&](const TextInput& t) { return t.text_for_range(range, used); },
                std::optional<std::string>());
  }
  void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) override {
    edit([&](TextInput& t, TextInput::Context& cx) { t.replace_text_in_range(range, text, cx); });
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                      std::optional<Utf16Range> selected) override {
    edit([&](TextInput& t, TextInput::Context& cx) {
      t.replace_and_mark_text_in_range(range, text, selected, cx);
    });
  }
  void unmark_text() override {
    edit([](TextInput& t, TextInput::Context&) { t.unmark_text(); });
  }
  std::optional<korl_ui::Rect> bounds_for_range(Utf16Range range) override {
    return read(
        [&](const TextInput& t) -> std::optional<korl_ui::Rect> {
          // Before the first paint there is no place to report.
          if (!t.last_bounds()) return std::nullopt;
          return t.bounds_for_range(range, *t.last_bounds());
        },
        std::optional<korl_ui::Rect>());
  }

 private:
  // Answers `absent` once the input is gone. R is deduced from that argument, which is why the
  // callers spell out an empty optional of the right type instead of passing nullopt.
  template <typename F, typename R>
  R read(F&& f, R absent) {
    auto input = input_.upgrade();
    return input ? f(input->read()) : absent;
  }
  // A request that comes after the input is gone is dropped.
  template <typename F>
  void edit(F&& f) {
    if (auto input = input_.upgrade()) app_.update(*input, std::forward<F>(f));
  }

  korl_ui::App& app_;
  korl_ui::WeakEntity<TextInput> input_;
};

}  // namespace

std::shared_ptr<korl_ui::InputHandler> input_handler(korl_ui::App& app,
                                                     const korl_ui::Entity<TextInput>& input) {
  return std::make_shared<Bridge>(app, input.downgrade());
}

// Called while the element is being drawn, for each frame anew, as the listeners belong to the
// frame. They hold the input weakly and look it up on each event, so a drawn frame does not extend
// its life.
void attach(korl_ui::Frame& frame, const korl_ui::Entity<TextInput>& input) {
  using korl_ui::EventContext;
  using korl_ui::MouseButton;
  using korl_ui::MouseEvent;
  const auto weak = input.downgrade();
  const auto focus = input.read().focus_handle();
  frame.key_context("TextInput");
  frame.track_focus(focus);
  each_action([&](auto type) {
    frame.on_action(std::string(decltype(type)::kName),
                    [weak](const korl_ui::Action& action, korl_ui::App& app) {
                      auto in = weak.upgrade();
                      const bool handled =
                          in && app.update(*in, [&](TextInput& t, TextInput::Context& cx) {
                            return t.perform(action, cx);
                          });
                      // An action that perform declines, or whose input is gone, goes on to the
                      // next listener.
                      return handled ? korl_ui::Propagation::Stop : korl_ui::Propagation::Continue;
                    });
  });
  frame.on_mouse_down(MouseButton::Left, [weak](const MouseEvent& e, EventContext& ecx) {
    auto in = weak.upgrade();
    if (!in) return;
    // A disabled input takes no press, and so no focus from one.
    if (in->read().disabled()) {
      // The element tracks the focus handle, so returning alone would still let the press focus
      // it.
      ecx.prevent_focus_change();
      return;
    }
    ecx.app().update(*in, [&](TextInput& t, TextInput::Context& cx) {
      t.mouse_down(e, ecx.window(), cx);
    });
  });
  frame.on_mouse_move([weak](const MouseEvent& e, EventContext& ecx) {
    if (auto in = weak.upgrade())
      ecx.app().update(*in, [&](TextInput& t, TextInput::Context& cx) { t.mouse_move(e, cx); });
  });
  auto up = [weak](const MouseEvent&, EventContext& ecx) {
    if (auto in = weak.upgrade())
      ecx.app().update(*in, [](TextInput& t, TextInput::Context& cx) { t.mouse_up(cx); });
  };
  frame.on_mouse_up(MouseButton::Left, up);
  // A drag often ends outside the field; without this listener the input would go on selecting as
  // the pointer moves over it with no button down.
  frame.on_mouse_up_outside(MouseButton::Left, up);
  // Tied to the focus handle, so that the system's text goes to this input while it has the focus.
  frame.input_handler(focus, input_handler(frame.app(), input));
}

}  // namespace korl_desktop::ui::input
