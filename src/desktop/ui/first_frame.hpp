// Work that waits for the first frame: what no first frame can show the result of starts once a
// window has painted one, rather than taking the main thread and the processors while the window
// is being put on screen.
#pragma once

#include <functional>

#include "desktop/ui/app.hpp"
#include "desktop/ui/executor.hpp"

namespace korl_ui {

// Runs `work` inside an update on a turn after a window first drew a frame, once the paint that
// drew it has returned. Without a platform nothing is painted, and the work runs on the next
// turn. Dropping the task before then cancels it.
Task after_first_frame(App& app, std::function<void(App&)> work);

// A window has drawn a frame (the windows tell).
void frame_drawn(App& app);

}  // namespace korl_ui
