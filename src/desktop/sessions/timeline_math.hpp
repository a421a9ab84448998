// Whole milliseconds of a recording's time span: the moment at a fraction of a duration, and the
// clock text of a moment. The replay scrubs with them and the recording timeline draws with them,
// so they live with the replay, below the controls.
#pragma once

#include <cstdint>
#include <string>

namespace korl_desktop::ui::layout {

// The smallest whole millisecond from 0 to `total` that is at least total × fraction, with the
// fraction clamped to 0..1.
std::uint64_t part_of(std::uint64_t total, float fraction);
// "mm:ss" below an hour, "h:mm:ss" from an hour on.
std::string clock_of(std::uint64_t ms);

}  // namespace korl_desktop::ui::layout
