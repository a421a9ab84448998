// The single-line text input: one line of UTF-8 text with a selection, edited by its actions (bound
// to keys in the key context "TextInput"), the mouse, the clipboard and the system's text input
// (typed text and input methods, which count in UTF-16). Views hold one per field as an entity,
// subscribe to its InputEvents and steer it with set_content, clear, replace and set_disabled.
// This is the model; the field that draws it gives it what it painted (the shaped line and its
// bounds) and its horizontal scroll.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/action.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/input.hpp"
#include "desktop/ui/keymap.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::ui::input {

// Byte offsets into the content, on character boundaries.
struct ByteRange {
  size_t start = 0, end = 0;
  bool empty() const { return start >= end; }
  bool operator==(const ByteRange&) const = default;
};

// What a text input tells its subscribers, with the content at that moment: the text changed
// (only when it really did), or Enter was pressed.
struct InputEvent {
  enum Kind { Changed, Submitted };
  Kind kind = Changed;
  std::string text;
  bool operator==(const InputEvent&) const = default;
};

#define KORL_TEXT_INPUT_ACTION(Type)                    \
  struct Type : korl_ui::UnitAction<Type> {             \
    KORL_UI_ACTION_NAME("text_input::" #Type)           \
  };
KORL_TEXT_INPUT_ACTION(Left)
KORL_TEXT_INPUT_ACTION(Right)
KORL_TEXT_INPUT_ACTION(SelectLeft)
KORL_TEXT_INPUT_ACTION(SelectRight)
KORL_TEXT_INPUT_ACTION(WordLeft)
KORL_TEXT_INPUT_ACTION(WordRight)
KORL_TEXT_INPUT_ACTION(Home)
KORL_TEXT_INPUT_ACTION(End)
KORL_TEXT_INPUT_ACTION(SelectAll)
KORL_TEXT_INPUT_ACTION(Backspace)
KORL_TEXT_INPUT_ACTION(Delete)
KORL_TEXT_INPUT_ACTION(DeleteWordLeft)
KORL_TEXT_INPUT_ACTION(DeleteWordRight)
KORL_TEXT_INPUT_ACTION(DeleteToStart)
KORL_TEXT_INPUT_ACTION(Cut)
KORL_TEXT_INPUT_ACTION(Copy)
KORL_TEXT_INPUT_ACTION(Paste)
KORL_TEXT_INPUT_ACTION(Submit)
KORL_TEXT_INPUT_ACTION(ShowCharacterPalette)
#undef KORL_TEXT_INPUT_ACTION

class TextInput {
 public:
  using Context = korl_ui::EntityContext<TextInput>;

  // Empty, nothing selected, enabled; the placeholder shows while the content is empty.
  explicit TextInput(std::string placeholder);

  const std::string& content() const { return content_; }
  const std::string& placeholder() const { return placeholder_; }
  ByteRange selected_range() const { return selected_; }
  // The selection was made backwards: the cursor is at its start, the anchor at its end.
  bool selection_reversed() const { return reversed_; }
  // The text an input method is composing.
  std::optional<ByteRange> marked_range() const { return marked_; }
  size_t cursor_offset() const { return reversed_ ? selected_.start : selected_.end; }
  bool disabled() const { return disabled_; }
  // A left-button press began on the input and has not been released.
  bool is_selecting() const { return selecting_; }
  korl_ui::FocusHandle focus_handle() const { return focus_; }

  // --- what the field drew last, and its blink cycle
  float scroll_x() const { return scroll_x_; }
  void set_scroll_x(float x) { scroll_x_ = x < 0 ? 0 : x; }
  const std::shared_ptr<const korl_ui::ShapedText>& last_layout() const { return last_layout_; }
  std::optional<korl_ui::Rect> last_bounds() const { return last_bounds_; }
  void painted(std::shared_ptr<const korl_ui::ShapedText> line, korl_ui::Rect bounds);
  bool cursor_hidden() const { return cursor_hidden_; }
  bool blinking() const { return blinking_; }
  // The field's running blink cycle (dropping the task stops it) and its phase.
  void blink(korl_ui::Task cycle) {
    blink_task_ = std::move(cycle);
    blinking_ = true;
  }
  void set_cursor_hidden(bool hidden) { cursor_hidden_ = hidden; }
  // A steady cursor: shown, the cycle dropped.
  void stop_blink() { show_cursor(); }
  // The field re-renders the input whenever its window's activation changes, for as long as the
  // input lives.
  bool follows_activation() const { return activation_.has_value(); }
  void follow_activation(korl_ui::Subscription s) { activation_ = std::move(s); }

  // --- editing
  // Replaces the text and the selection (inside the new text, on character boundaries), drops
  // the composition, tells subscribers when the text differs. Also on a disabled input.
  void set_content(std::string text, ByteRange selection, Context& cx);
  void clear(Context& cx);
  // The range replaced by the text, the cursor after it; nothing while disabled.
  void replace(ByteRange range, std::string_view text, Context& cx);
  // A disabled input refuses edits, presses and Enter, and is no tab stop; it keeps focus.
  void set_disabled(bool disabled, Context& cx);

  // The input's action: false for an action it leaves to others (the character palette, which
  // the system's input method offers on Linux, and every action not its own).
  bool perform(const korl_ui::Action& action, Context& cx);

  // --- the mouse (left button)
  void mouse_down(const korl_ui::MouseEvent& event, korl_ui::Window& window, Context& cx);
  void mouse_move(const korl_ui::MouseEvent& event, Context& cx);
  void mouse_up(Context& cx);

  // --- the system's text input, in UTF-16 code units. Text that arrives this way (typed,
  // composed, pasted) has each line break turned into a space, as the Paste action does.
  korl_ui::Utf16Range range_to_utf16(ByteRange range) const;
  ByteRange range_from_utf16(korl_ui::Utf16Range range) const;
  korl_ui::Utf16Range selected_text_range() const { return range_to_utf16(selected_); }
  std::optional<korl_ui::Utf16Range> marked_text_range() const;
  // The text of the range, nothing for a reversed one; `used` receives the range taken (widened
  // to whole characters, held within the text).
  std::optional<std::string> text_for_range(korl_ui::Utf16Range range,
                                            korl_ui::Utf16Range* used) const;
  // Typed or committed text, in place of the range, else the composition, else the selection.
  void replace_text_in_range(std::optional<korl_ui::Utf16Range> range, std::string_view text,
                             Context& cx);
  // A composition: the text replaces the target as above and is marked; `selected` (counted from
  // the composition's start) places the selection in it, else the cursor goes after it.
  void replace_and_mark_text_in_range(std::optional<korl_ui::Utf16Range> range,
                                      std::string_view text,
                                      std::optional<korl_ui::Utf16Range> selected, Context& cx);
  // Ends the composition; its characters stay.
  void unmark_text() { marked_.reset(); }
  // Where the range lies on the painted line, in the element's bounds.
  std::optional<korl_ui::Rect> bounds_for_range(korl_ui::Utf16Range range,
                                                korl_ui::Rect element) const;
  // The UTF-16 offset of the character under a window point on the painted line.
  std::optional<size_t> character_index_for_point(korl_ui::Point point) const;
  // The system pastes (a clipboard's text, none when it holds none) over the composition or the
  // selection.
  void paste_request(std::optional<std::string> text, Context& cx);

 private:
  void show_cursor();
  void move_to(size_t offset, Context& cx);
  void select_to(size_t offset, Context& cx);
  size_t offset_at(float x, float y) const;
  ByteRange target_of(std::optional<korl_ui::Utf16Range> range) const;

  std::string content_;
  std::string placeholder_;
  ByteRange selected_;
  bool reversed_ = false;
  std::optional<ByteRange> marked_;
  korl_ui::FocusHandle focus_;
  bool disabled_ = false;
  bool selecting_ = false;
  float scroll_x_ = 0;
  std::shared_ptr<const korl_ui::ShapedText> last_layout_;
  std::optional<korl_ui::Rect> last_bounds_;
  bool cursor_hidden_ = false;
  bool blinking_ = false;
  korl_ui::Task blink_task_;
  std::optional<korl_ui::Subscription> activation_;
};

// Word steps: a word is a run of alphabetic or numeric characters; everything else (the
// underscore and all punctuation included) separates words.
// The start of the word before the offset, past the separators before it.
size_t previous_word(std::string_view text, size_t offset);
// The end of the word after the offset, past the separators before it.
size_t next_word(std::string_view text, size_t offset);

// The 18 actions under "text_input::"; each builds from any data, ignoring it.
void register_actions(korl_ui::ActionRegistry& registry);
// The input's key bindings in the key context "TextInput", in registration order.
std::vector<korl_ui::KeyBinding> key_bindings();
void bind_keys(korl_ui::KeyMap& keymap);

// The system's text input for the input, as the window hands it to the focused element.
std::shared_ptr<korl_ui::InputHandler> input_handler(korl_ui::App& app,
                                                     const korl_ui::Entity<TextInput>& input);
// Makes the frame's current element the input: its key context, its focus, its actions, the
// mouse and the system's text input while it has focus.
void attach(korl_ui::Frame& frame, const korl_ui::Entity<TextInput>& input);

}  // namespace korl_desktop::ui::input
