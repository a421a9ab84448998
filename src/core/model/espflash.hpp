// Serial ports as korl lists them: the port, its USB identity and a warning about its driver.
// These records travel everywhere a board is shown (board states, the `attached` event, hub
// replies, agent replies), always in the one JSON form defined here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_core::espflash {

// A port's USB identity, the strings exactly as the device reports them.
struct Usb {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial_number{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> product{};

  // The bridge's name for people ("CP210x bridge"), chosen by vendor alone; an unknown vendor is
  // shown as "VVVV:PPPP" in upper-case hexadecimal.
  std::string describe() const;

  bool operator==(const Usb&) const = default;
};

enum class PortProblem {
  // The USB bridge runs on the operating system's built-in serial driver, not its maker's.
  system_driver,
};

struct PortWarning {
  PortProblem problem = PortProblem::system_driver;
  std::string message{};
  std::string driver{};  // where the better driver is downloaded

  // The warning a listed port gets, if any. `flag` is always set by the port listing.
  static std::optional<PortWarning> of(const Usb* usb, std::string_view path, bool flag);

  bool operator==(const PortWarning&) const = default;
};

struct Port {
  std::string path{};
  std::optional<Usb> usb{};  // absent for ports that are not USB devices
  std::string description{};
  std::optional<std::string> board_id{};  // filled only by holders that know it; listings leave it
  std::optional<PortWarning> warning{};

  bool operator==(const Port&) const = default;
};

std::string_view problem_name(PortProblem problem);
std::optional<PortProblem> problem_from_name(std::string_view name);

// JSON forms. Port: `path`, `usb` (object or null, always written), `description`, then
// `board_id` and `warning` only when present. Usb: `vid`, `pid` as decimal numbers, then each
// string only when present. PortWarning: `problem`, `message`, `driver`, always all three.
// Readers take keys in any order, skip unknown ones, and treat a missing optional key like null.
void to_json(nlohmann::ordered_json& j, const Usb& usb);
void to_json(nlohmann::ordered_json& j, const PortWarning& warning);
void to_json(nlohmann::ordered_json& j, const Port& port);
Result<Usb> usb_from_json(const nlohmann::ordered_json& j);
Result<PortWarning> warning_from_json(const nlohmann::ordered_json& j);
Result<Port> port_from_json(const nlohmann::ordered_json& j);

// The serial port a project pins for espflash: `serial` in the `connection` table of the folder's
// espflash_ports.toml. Nothing when the file cannot be read or does not set it.
std::optional<std::string> pinned_port(const std::filesystem::path& dir);

}  // namespace korl_core::espflash
