// The pointer's events as an element's handlers get them, and the context a handler acts in.
// The host makes these from its own events and handlers read them; neither needs the element
// tree that the window hit-tests to find who gets them.
#pragma once

#include <functional>

#include "desktop/ui/layout.hpp"

namespace korl_ui {

class App;
class Window;

enum class MouseButton { Left, Right, Middle };

struct MouseEvent {
  float x = 0, y = 0;  // window coordinates
  MouseButton button = MouseButton::Left;
  int click_count = 1;
  bool shift = false, ctrl = false, alt = false;
  // A click delivered by Enter or Space on the focused element, at the element's centre.
  bool keyboard = false;
};

// What a pointer handler gets besides the event: the element's bounds in this frame, and the way
// to keep the event from the elements further up.
class EventContext {
 public:
  EventContext(Window& window, App& app, Rect bounds)
      : window_(window), app_(app), bounds_(bounds) {}
  Window& window() { return window_; }
  App& app() { return app_; }
  Rect bounds() const { return bounds_; }
  void stop_propagation() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  // A press moves focus to the element under it that tracks a handle, unless a handler of the
  // press keeps focus where it is.
  void prevent_focus_change() { keep_focus_ = true; }
  bool keeps_focus() const { return keep_focus_; }

 private:
  Window& window_;
  App& app_;
  Rect bounds_;
  bool stopped_ = false;
  bool keep_focus_ = false;
};

using MouseHandler = std::function<void(const MouseEvent&, EventContext&)>;

}  // namespace korl_ui
