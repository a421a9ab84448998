// The text input drawn: the input's element (key context, focus, actions, the mouse, its text
// style and the caret's blink), the line inside it (shaped once per frame, scrolled sideways so
// the caret stays in view, with the selection, the caret and the composition's underline) and
// the box that views put around an input.
#pragma once

#include <functional>
#include <optional>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/text_input.hpp"

namespace korl_desktop::ui::input {

// The caret's width: the scroll keeps all of it inside the line.
inline constexpr float kCaretWidth = 1.5f;
// The field box's height.
inline constexpr float kFieldHeight = 28;

// Whether the input's caret blinks now: enabled, motion not reduced, its window active and the
// input focused in it.
bool should_blink(const TextInput& input, const korl_ui::Window& window, const korl_ui::App& app);
// Starts the blink when it should run and does not, stops it when it should not run.
void update_blink(const korl_ui::Entity<TextInput>& input, korl_ui::Window& window);

// The new horizontal scroll of a line `line_width` wide shown in `width`, with the caret at
// `caret_x` and the last scroll `scroll`: the least change that shows the whole caret, never
// past the line's end plus the caret; 0 for an empty content.
float scroll_for(float scroll, float width, float caret_x, float line_width, bool empty);

// Renders the input as one element in the frame's current element: it grows to the width it is
// given and clips its line.
void render(korl_ui::Frame& frame, const korl_ui::Entity<TextInput>& input);

// The line inside the input's element: it fills the element's width, one line high.
class TextLine {
 public:
  explicit TextLine(korl_ui::Entity<TextInput> input) : input_(std::move(input)) {}
  void render(korl_ui::Frame& frame) const;

 private:
  korl_ui::Entity<TextInput> input_;
};

// The box around an input: 28 px high, a border that shows focus or an error, an optional
// leading icon and an optional trailing element.
class InputField {
 public:
  explicit InputField(korl_ui::Entity<TextInput> input) : input_(std::move(input)) {}
  // The leading icon, tinted like the placeholder.
  InputField& icon(icon::IconName name) {
    icon_ = name;
    return *this;
  }
  InputField& invalid(bool on) {
    invalid_ = on;
    return *this;
  }
  // The box's element id, for the layout to keep and tests to find.
  InputField& id(std::string id) {
    id_ = std::move(id);
    return *this;
  }
  // Builds the trailing element in the frame's current element.
  InputField& suffix(std::function<void(korl_ui::Frame&)> build) {
    suffix_ = std::move(build);
    return *this;
  }
  void render(korl_ui::Frame& frame) const;

 private:
  korl_ui::Entity<TextInput> input_;
  std::optional<icon::IconName> icon_;
  bool invalid_ = false;
  std::string id_;
  std::function<void(korl_ui::Frame&)> suffix_;
};

}  // namespace korl_desktop::ui::input
