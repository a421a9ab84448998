// The pace of one window's frames. Whatever asks for a frame (a model that the window shows
// changed, the pointer moved, an animation runs) goes through the window's clock: requests
// coalesce into one frame, frames come at most once per display refresh, and a hidden or
// minimised window asks for none until it shows again.
#pragma once

#include <chrono>
#include <optional>

#include "desktop/ui/executor.hpp"

namespace korl_ui {

class App;
using WindowId = std::uint64_t;

class FrameClock {
 public:
  // Sixty frames a second at most.
  static constexpr Duration kInterval =
      std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(16'666'667));

  FrameClock(App& app, WindowId window) : app_(app), window_(window) {}
  // Something the window shows changed: the platform is asked for a frame now, or once the
  // interval since the last frame is over.
  void request();
  // The frame asked for has to cover more than the platform was told: it is told again.
  void widen();
  // The window drew a frame; what is asked from here on goes into the next one.
  void drew();
  void set_visible(bool visible);
  bool visible() const { return visible_; }

 private:
  void ask();

  App& app_;
  WindowId window_;
  bool wanted_ = false;  // a frame was requested and not drawn yet
  bool asked_ = false;   // the platform was asked for it
  bool visible_ = true;
  std::optional<TimePoint> last_frame_;
  Task timer_;
};

}  // namespace korl_ui
