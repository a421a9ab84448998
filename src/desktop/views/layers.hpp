// What the main window lays over its page and above its page body: the confirm dialog, the layer
// around the command palette or theme selector, the backdrop that closes a status-bar popover,
// and the banners of what the person must do to a board.
#pragma once

#include <cstddef>
#include <string>

#include "desktop/ui/window.hpp"

namespace korl_desktop::live {
struct Need;
}

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views {
class Workspace;
}

namespace korl_desktop::views::layers {

// The open confirm dialog as a modal; nothing when none is open.
void dialog_layer(korl_ui::Frame& frame, Workspace& workspace);
// The full-window layer around the open palette or theme selector; nothing when closed.
void palette_layer(korl_ui::Frame& frame, Workspace& workspace);
// Under an open status-bar popover: a press anywhere else closes it.
void popover_backdrop(korl_ui::Frame& frame, Workspace& workspace);
// One banner per need of the store, in its order; nothing when there is none.
void needs_layer(korl_ui::Frame& frame, const Workspace& workspace);
// The banner of one need; `position` numbers its buttons' ids.
void need_banner(korl_ui::Frame& frame, std::size_t position, const live::Need& need,
                 const Workspace& workspace);

// The text of a need's banner: what is wrong, what to do, and what to do after.
std::string need_text(const live::Need& need, const store::Store& store);

}  // namespace korl_desktop::views::layers
