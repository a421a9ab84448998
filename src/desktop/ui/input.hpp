// The system's text input (typed text and input methods that compose before they commit) as it
// reaches the focused text element. Ranges are in UTF-16 code units, as input methods count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/layout.hpp"

namespace korl_ui {

struct Utf16Range {
  size_t start = 0, end = 0;
  bool operator==(const Utf16Range&) const = default;
};

class InputHandler {
 public:
  virtual ~InputHandler() = default;
  virtual Utf16Range selected_text_range() = 0;
  // The selection was made backwards: the caret is at its start.
  virtual bool selection_reversed() { return false; }
  virtual std::optional<Utf16Range> marked_text_range() = 0;
  // The text of the range; `used` receives the range actually taken.
  virtual std::optional<std::string> text_for_range(Utf16Range range, Utf16Range* used) = 0;
  // Commits text in place of the range (else the marked text, else the selection).
  virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) = 0;
  // Composes: the text replaces the range and becomes the marked text; `selected` lies within it.
  virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range,
                                              std::string_view text,
                                              std::optional<Utf16Range> selected) = 0;
  virtual void unmark_text() = 0;
  // Window coordinates of the range, for the input method's candidate window.
  virtual std::optional<Rect> bounds_for_range(Utf16Range range) = 0;
};

}  // namespace korl_ui
