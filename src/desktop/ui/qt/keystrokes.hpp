// Keys between Qt and the key map: a Qt key event read as a keystroke that bindings name, and a
// keystroke turned back into the key event a keyboard would send, for the driver that tests press
// keys with. Both directions live together so that a key named one way is sent the other.
#pragma once

#include <QKeyEvent>
#include <optional>

#include "desktop/ui/keymap.hpp"

namespace korl_ui::qt {

// The keystroke a key event is, as bindings name it; none for a key that no binding can name.
std::optional<Keystroke> keystroke_of(const QKeyEvent& e);

// The key press a keyboard would send for the keystroke, with the text a character key types.
QKeyEvent key_event_of(const Keystroke& k);

}  // namespace korl_ui::qt
