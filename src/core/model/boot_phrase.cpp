/*
 * Maps each boot reason to the words shown to people; the switch has no default, so each reason is
 * listed by name.
 */
#include "core/model/boot_phrase.hpp"

namespace korl_core::boot {

std::string_view phrase(BootReason reason) {
  switch (reason) {
    case BootReason::power_on:
      return "power-on";
    case BootReason::software:
      return "software reset";
    case BootReason::watchdog:
      return "watchdog reset";
    case BootReason::brownout:
      return "brownout reset";
    case BootReason::panic:
      return "reset after a panic";
    case BootReason::deep_sleep:
      return "wake from deep sleep";
    case BootReason::external:
      return "external reset";
    case BootReason::usb:
      return "reset over USB";
    // Leaves the switch to share the final return, which also answers a value outside the enum.
    case BootReason::unknown:
      break;
  }
  return "unknown reset";
}

}  // namespace korl_core::boot
