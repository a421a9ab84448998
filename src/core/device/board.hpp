// Board identity and the machine's serial ports. A board keeps its id across replugs and USB
// sockets when its bridge reports a serial number; otherwise the port path stands in for it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/model/espflash.hpp"

namespace korl_core::board {

// The stable identity of a physical board. Compares exactly, byte for byte; callers that match a
// person's text against ids compare case-insensitively themselves.
class BoardId {
 public:
  BoardId() = default;
  explicit BoardId(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // A name safe to use as one folder name: anything but ASCII letters, digits, "-" and "." becomes
  // "_", and "_" and "." are stripped from both ends. May be empty (an id such as "_._").
  std::string file_name() const;

  bool operator==(const BoardId&) const = default;
  auto operator<=>(const BoardId&) const = default;

 private:
  std::string text_;
};

// The JSON form is the bare string.
void to_json(nlohmann::ordered_json& j, const BoardId& id);
Result<BoardId> board_id_from_json(const nlohmann::ordered_json& j);

// One entry of the operating system's list of serial ports, before korl describes it.
struct Listed {
  enum class Kind { usb, pci, bluetooth, unknown };
  std::string path{};
  Kind kind = Kind::unknown;
  std::optional<espflash::Usb> usb{};  // set exactly when kind is usb
};

// Where port listings come from. The real machine's is system_enumerator(); the hub's backend
// takes one so that its port list can come from elsewhere.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Every serial port of the machine, in the order the system gives them. The error is
  // BoardUnreachable without a port.
  virtual Result<std::vector<Listed>> list() const = 0;
};

// The machine's serial ports through libserialport (on Linux it reads the USB identity from
// sysfs).
const Enumerator& system_enumerator();

// The ports named by the environment variable KORL_EXTRA_PORTS: the path of a JSON file holding
// an array of Port records in their JSON form. They are how tests and people without hardware put
// a pseudo-terminal in front of korl: each listing treats them like ports of the machine, so they
// go through the same narrowing (give one a USB identity with a development-board vendor to have
// it count as an attached board). Unset or empty variable, or a missing file: no extra ports,
// the missing file said once per process on standard error. A file that cannot be read or is not
// such an array: the Config error naming the file, so a typo in a test set-up fails loudly
// instead of hiding the port.
Result<std::vector<espflash::Port>> extra_ports();

// A listed entry as a Port: description composed from its kind and USB strings, board_id left
// absent, warning from PortWarning::of.
espflash::Port port(const Listed& entry);

// The enumerator's ports (the machine's by default) followed by the extra ports, narrowed and
// sorted by select with twins dropped.
Result<std::vector<espflash::Port>> ports(bool all);
Result<std::vector<espflash::Port>> ports(bool all, const Enumerator& enumerator);

// Drops macOS call-in twins (/dev/tty.*) when drop_twins is set, keeps only development-board
// bridges unless all is set, sorts by path bytes (stable) and keeps the first of equal paths.
std::vector<espflash::Port> select(std::vector<espflash::Port> ports, bool all, bool drop_twins);

// The port a query names: its exact path, then the /dev/cu. twin of a /dev/tty. query, then an
// exact (case-sensitive) board id. Nothing when none matches.
const espflash::Port* find(std::span<const espflash::Port> ports, std::string_view query);

// Whether a USB vendor id is one that development boards use (FTDI, Prolific, Silicon Labs, WCH,
// Espressif).
bool is_board_vendor(uint16_t vid);

}  // namespace korl_core::board

// The board-id rule and the list of attached boards belong with the project file's board choice,
// which is where callers look for them.
namespace korl_core::config {

// A development board attached now.
struct Attached {
  std::string id;
  std::string path;
  bool operator==(const Attached&) const = default;
};

// The trimmed USB serial number when the port has a non-blank one, otherwise the path.
board::BoardId board_id(const espflash::Port& port);

// The development boards attached now, sorted by port path.
Result<std::vector<Attached>> attached();

}  // namespace korl_core::config

template <>
struct std::hash<korl_core::board::BoardId> {
  std::size_t operator()(const korl_core::board::BoardId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};

// Displays as the id's text; takes no format options.
template <>
struct fmt::formatter<korl_core::board::BoardId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const korl_core::board::BoardId& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.text());
  }
};
