// The words people read for why a board booted, shared by the terminal output and the agent
// server's replies.
#pragma once

#include <string_view>

#include "core/model/boot.hpp"

namespace korl_core::boot {

// "power-on", "watchdog reset", "reset after a panic", ...
std::string_view phrase(BootReason reason);

}  // namespace korl_core::boot
