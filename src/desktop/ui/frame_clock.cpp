#include "desktop/ui/frame_clock.hpp"

#include "desktop/ui/app.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_ui {

void FrameClock::request() {
  wanted_ = true;
  if (asked_ || timer_.pending() || !visible_) return;
  const auto now = app_.foreground().clock().now();
  if (last_frame_ && now - *last_frame_ < kInterval) {
    // A timer, never a request from inside the frame being drawn: the host would paint again at
    // once, and a running animation would spin the loop.
    timer_ = app_.foreground().after(*last_frame_ + kInterval - now, [this] { ask(); });
    return;
  }
  ask();
}

void FrameClock::ask() {
  if (!wanted_ || asked_ || !visible_) return;
  asked_ = true;
  if (auto* platform = app_.platform()) platform->request_frame(window_);
}

void FrameClock::widen() {
  if (!asked_ || !visible_) return;
  if (auto* platform = app_.platform()) platform->request_frame(window_);
}

void FrameClock::drew() {
  wanted_ = false;
  asked_ = false;
  timer_.cancel();
  last_frame_ = app_.foreground().clock().now();
}

void FrameClock::set_visible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  asked_ = false;  // a request made while shown may have been dropped with the hiding
  if (!visible_) {
    timer_.cancel();
    return;
  }
  if (wanted_) request();
}

}  // namespace korl_ui
