// What the layer's element tests share: a box put at a fixed point of its window, whatever the
// flex layout around it would do.
#pragma once

#include "desktop/ui/window.hpp"

namespace korl_ui::testing {

inline void place(Frame& f, float x, float y, float w, float h) {
  auto& s = f.style();
  s.absolute = true;
  s.left = Length::px(x);
  s.top = Length::px(y);
  s.width = Length::px(w);
  s.height = Length::px(h);
}

}  // namespace korl_ui::testing
