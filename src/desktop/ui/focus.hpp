// Focus handles: what a view keeps between frames to name an element that may take the keyboard.
// The handle stands apart from the window that walks the focus chain, as a view's field needs only
// the handle, and the window's own header is the frame's whole vocabulary.
#pragma once

#include <cstdint>
#include <memory>

namespace korl_ui {

class Window;

using FocusId = std::uint64_t;

// An element that can take focus. Views keep their handles between frames and hand them to the
// element that tracks them on each frame.
class FocusHandle {
 public:
  FocusHandle();
  FocusId id() const { return state_->id; }
  // Tab and shift-tab visit tab stops by their index, then in the order they were rendered.
  FocusHandle& tab_stop(bool on);
  FocusHandle& tab_index(int index);
  // Only the keyboard moves focus here: a press on the element leaves focus to its ancestors,
  // as though it had no handle.
  FocusHandle& keyboard_only(bool on);
  bool is_tab_stop() const { return state_->tab_stop; }
  bool is_keyboard_only() const { return state_->keyboard_only; }
  int index() const { return state_->tab_index; }
  bool is_focused(const Window& window) const;
  // The focused element is this one or lies inside it.
  bool contains_focused(const Window& window) const;

 private:
  struct State {
    FocusId id;
    bool tab_stop = false;
    bool keyboard_only = false;
    int tab_index = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace korl_ui
