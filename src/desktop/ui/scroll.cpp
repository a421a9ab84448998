// Scroll handles and the boxes that track them. A handle records the move a view asks for and
// wakes the window; the move itself is made when the window next lays the box out, since only
// then is it known where the element it names lies.
#include "desktop/ui/window.hpp"

namespace korl_ui {

void Frame::track_scroll(const ScrollHandle& handle) {
  auto& n = nodes_[size_t(current_)];
  n.scroll_handle = handle.state_;
  std::weak_ptr<char> alive = window_.alive_;
  handle.state_->wake = [alive, w = &window_] {
    if (alive.lock()) w->request_draw();
  };
}

ScrollHandle::ScrollHandle() : state_(std::make_shared<State>()) {}

void ScrollHandle::request(State::Request r) {
  state_->pending = std::move(r);
  if (state_->wake) state_->wake();
}

void ScrollHandle::scroll_to_top() {
  request({State::Kind::Top, {}});
}

void ScrollHandle::scroll_to_element(std::string element_id) {
  request({State::Kind::Element, std::move(element_id)});
}

void ScrollHandle::scroll_into_view(std::string element_id) {
  request({State::Kind::IntoView, std::move(element_id)});
}

}  // namespace korl_ui
