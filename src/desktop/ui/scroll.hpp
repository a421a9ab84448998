// Scroll handles: how a view moves its scroll box from outside the frame (to the top, to an
// element, just far enough to show one). The window makes the move when it next lays the box
// out, so the handle holds the request and the offset the last layout gave.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korl_ui {

class Frame;
class Window;

// A scroll box's handle: views keep it between frames, give it to their scroll box on each frame
// and ask it to move; the move is made when the box is next laid out.
class ScrollHandle {
 public:
  ScrollHandle();
  void scroll_to_top();
  // The element (by its full id) at the top of the box.
  void scroll_to_element(std::string element_id);
  // The box moves the least that shows the whole element, or its top when it is taller.
  void scroll_into_view(std::string element_id);
  // The offset of the last frame (px scrolled down and right). A box that leaves the frame and
  // comes back with the handle starts from it, so a view that keeps the handle keeps its place.
  float offset_x() const { return state_->x; }
  float offset_y() const { return state_->y; }

 private:
  friend class Window;
  friend class Frame;
  struct State {
    enum class Kind { Top, Element, IntoView };
    struct Request {
      Kind kind;
      std::string element;
    };
    std::optional<Request> pending;
    float x = 0, y = 0;
    std::function<void()> wake;  // asks the window for a frame
  };
  void request(State::Request r);
  std::shared_ptr<State> state_;
};

}  // namespace korl_ui
