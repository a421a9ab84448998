#include "core/model/boot.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace korl_core::boot {
namespace {

constexpr std::array<std::string_view, 9> kNames = {
    "power_on",   "software", "watchdog", "brownout", "panic",
    "deep_sleep", "external", "usb",      "unknown",
};

using R = BootReason;

// The reason of each reset code after the older greeting ("ets ") and the newer one ("ESP-ROM:"),
// indexed by code; codes past the end are unknown to both.
struct Reasons {
  R ets;
  R esp_rom;
};
constexpr std::array<Reasons, 0x19> kReasons = {{
    {R::unknown, R::unknown},        // 0x0
    {R::power_on, R::power_on},      // 0x1
    {R::unknown, R::unknown},        // 0x2
    {R::software, R::software},      // 0x3
    {R::watchdog, R::unknown},       // 0x4
    {R::deep_sleep, R::deep_sleep},  // 0x5
    {R::external, R::external},      // 0x6
    {R::watchdog, R::watchdog},      // 0x7
    {R::watchdog, R::watchdog},      // 0x8
    {R::watchdog, R::watchdog},      // 0x9
    {R::unknown, R::unknown},        // 0xa
    {R::watchdog, R::watchdog},      // 0xb
    {R::software, R::software},      // 0xc
    {R::watchdog, R::watchdog},      // 0xd
    {R::external, R::software},      // 0xe
    {R::brownout, R::brownout},      // 0xf
    {R::watchdog, R::watchdog},      // 0x10
    {R::unknown, R::watchdog},       // 0x11
    {R::unknown, R::watchdog},       // 0x12
    {R::unknown, R::unknown},        // 0x13
    {R::unknown, R::unknown},        // 0x14
    {R::unknown, R::usb},            // 0x15
    {R::unknown, R::usb},            // 0x16
    {R::unknown, R::brownout},       // 0x17
    {R::unknown, R::external},       // 0x18
}};

}  // namespace

std::string_view name(BootReason reason) {
  return kNames[static_cast<size_t>(reason)];
}

Result<BootReason> reason_named(std::string_view n) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == n) return static_cast<BootReason>(i);
  }
  return fail(json::read_error(
      fmt::format("unknown boot reason `{}`, expected one of {}", n, fmt::join(kNames, ", "))));
}

std::optional<Reset> parse(std::string_view line, bool esp_rom) {
  std::string_view s = text::trim(line);
  if (!s.starts_with("rst:")) return std::nullopt;
  s.remove_prefix(4);
  Reset none{BootReason::unknown, std::nullopt};
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return none;
  s.remove_prefix(2);
  // Leading zeros are fine; a run too long for 32 bits is no readable code.
  uint32_t code = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), code, 16);
  if (err != std::errc{}) return none;
  BootReason reason = BootReason::unknown;
  if (code < kReasons.size()) reason = esp_rom ? kReasons[code].esp_rom : kReasons[code].ets;
  return Reset{reason, code};
}

}  // namespace korl_core::boot
