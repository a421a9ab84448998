// The colours of the in-window menu bar and its menus, which the application takes from its
// active theme so that the bar follows a dark theme like the rest of the window.
#pragma once

#include "desktop/ui/style.hpp"

namespace korl_ui {

struct MenuBarPalette {
  Color background;  // the bar and the open menus
  Color text;
  Color muted;  // disabled items
  Color highlight;  // the item under the pointer or the keyboard
  Color highlighted_text;
  Color border;
  bool operator==(const MenuBarPalette&) const = default;
};

}  // namespace korl_ui
