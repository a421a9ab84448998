// Why a board booted, read from the reset line of its ROM banner ("rst:0x1 (POWERON),boot:...").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace korl_core::boot {

// Chip-independent boot reasons; the order is part of the contract.
enum class BootReason : uint8_t {
  power_on,
  software,
  watchdog,
  brownout,
  panic,  // a software reset after a crash; the decoder decides it, the ROM never says so
  deep_sleep,
  external,
  usb,
  unknown,
};

// The JSON name ("power_on").
std::string_view name(BootReason reason);
// Reads one of the nine names exactly; anything else fails naming the accepted ones.
Result<BootReason> reason_named(std::string_view name);

// The reason and, when the line carried a readable one, the reset code.
using Reset = std::pair<BootReason, std::optional<uint32_t>>;

// Reads a ROM reset line. `esp_rom` tells which greeting came last: true after "ESP-ROM:" (the
// newer ROMs), false after "ets " (the older ones); the two number their reset codes differently.
// Gives nothing when the line is not a reset line.
std::optional<Reset> parse(std::string_view line, bool esp_rom);

}  // namespace korl_core::boot
