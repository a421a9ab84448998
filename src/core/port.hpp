// The records that describe a serial port as korl lists it: its USB identity and a warning about
// its driver. Plain values, copied wherever a board state, an event or a reply needs one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace korl_core::espflash {

struct Usb {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  // The name of the USB serial bridge for people, chosen by the vendor id alone ("CP210x bridge");
  // an unknown vendor gives "VVVV:PPPP" in upper-case hexadecimal.
  std::string describe() const;
  bool operator==(const Usb&) const = default;
};

enum class PortProblem : uint8_t {
  // The bridge runs on the operating system's built-in serial driver instead of its maker's.
  system_driver,
};

struct PortWarning {
  PortProblem problem = PortProblem::system_driver;
  std::string message;
  std::string driver;  // where the better driver is downloaded

  // The warning a listed port gets, if any: a CH34x bridge behind macOS's built-in driver, which
  // corrupts large writes. `flag` turns the check on; the port listing always sets it.
  static std::optional<PortWarning> of(const Usb* usb, std::string_view path, bool flag);
  bool operator==(const PortWarning&) const = default;
};

struct Port {
  std::string path;
  std::optional<Usb> usb;
  std::string description;
  std::optional<std::string> board_id;
  std::optional<PortWarning> warning;
  bool operator==(const Port&) const = default;
};

// Compact JSON of a port appended to `out`: `usb` always written (null when absent), `board_id`
// and `warning` left out when absent.
void write_json(std::string& out, const Port& port);
Result<Port> read_port(const nlohmann::ordered_json& j);

}  // namespace korl_core::espflash
