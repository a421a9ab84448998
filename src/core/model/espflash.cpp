/*
 * Turns serial port records into JSON and back, names a port's USB bridge, decides which ports get
 * a driver warning, and looks up a project's pinned port. A port is written through the to_json
 * overloads of its USB identity and its warning, and read back through their matching readers, so
 * a key changed on one side must be changed on the other. The warning's problem travels as a name,
 * which the two name functions translate in opposite directions.
 */
#include "core/model/espflash.hpp"

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/toml_scan.hpp"

namespace korl_core::espflash {
namespace {

using json::Json;

// The names the system's built-in USB serial driver gives on macOS; the CH34x maker's own driver
// names its ports /dev/cu.wchusbserial… instead.
constexpr std::string_view kSystemDriverPrefixes[] = {"/dev/cu.usbmodem", "/dev/tty.usbmodem"};
constexpr uint16_t kWchVendor = 0x1A86;

}  // namespace

std::string Usb::describe() const {
  switch (vid) {
    case 0x303A:
      return "native USB";
    case 0x10C4:
      return "CP210x bridge";
    case kWchVendor:
      return "CH34x bridge";
    case 0x0403:
      return "FTDI bridge";
    case 0x067B:
      return "PL2303 bridge";
    default:
      // Both numbers are padded to four digits: vid 0x2341 with pid 0x43 gives 2341:0043.
      return fmt::format("{:04X}:{:04X}", vid, pid);
  }
}

// Both the vendor and the path must match: vid 0x1A86 at /dev/cu.usbmodem101 gets the warning,
// while the same bridge at /dev/cu.wchusbserial101 gets none, as neither prefix fits. A null `usb`
// gives no warning.
std::optional<PortWarning> PortWarning::of(const Usb* usb, std::string_view path, bool flag) {
  if (usb == nullptr || !flag || usb->vid != kWchVendor) return std::nullopt;
  bool system_driver = false;
  for (std::string_view prefix : kSystemDriverPrefixes) system_driver |= path.starts_with(prefix);
  if (!system_driver) return std::nullopt;
  return PortWarning{
      .problem = PortProblem::system_driver,
      .message = fmt::format(
          "this CH34x bridge runs on macOS's built-in serial driver ({}, not "
          "/dev/cu.wchusbserial\u2026), which corrupts large writes, so flashing will most likely "
          "fail. Install WCH's CH34x driver from {} and turn it on in System Settings > General > "
          "Login Items & Extensions > Driver Extensions, or plug the cable into the board's "
          "native USB port (labelled USB on ESP32-S3 DevKits).",
          path, kCh34xDriverLink),
      .driver = std::string(kCh34xDriverLink),
  };
}

std::string_view problem_name(PortProblem problem) {
  switch (problem) {
    case PortProblem::system_driver:
      return "system_driver";
  }
  // Reached only by a value outside the enum; the answer is still a name that problem_from_name
  // accepts.
  return "system_driver";
}

std::optional<PortProblem> problem_from_name(std::string_view name) {
  if (name == "system_driver") return PortProblem::system_driver;
  return std::nullopt;
}

void to_json(Json& j, const Usb& usb) {
  j = Json::object();
  j["vid"] = usb.vid;
  j["pid"] = usb.pid;
  if (usb.serial_number) j["serial_number"] = *usb.serial_number;
  if (usb.manufacturer) j["manufacturer"] = *usb.manufacturer;
  if (usb.product) j["product"] = *usb.product;
}

void to_json(Json& j, const PortWarning& warning) {
  j = Json::object();
  j["problem"] = problem_name(warning.problem);
  j["message"] = warning.message;
  j["driver"] = warning.driver;
}

void to_json(Json& j, const Port& port) {
  j = Json::object();
  j["path"] = port.path;
  // Both arms are made Json because a conditional needs one common type; the key is written either
  // way, unlike the optional ones below.
  j["usb"] = port.usb ? Json(*port.usb) : Json(nullptr);
  j["description"] = port.description;
  if (port.board_id) j["board_id"] = *port.board_id;
  if (port.warning) j["warning"] = *port.warning;
}

Result<Usb> usb_from_json(const Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "usb"));
  Usb usb;
  usb.vid = KORL_TRY(r.integer<uint16_t>("vid"));
  usb.pid = KORL_TRY(r.integer<uint16_t>("pid"));
  usb.serial_number = KORL_TRY(r.opt_text("serial_number"));
  usb.manufacturer = KORL_TRY(r.opt_text("manufacturer"));
  usb.product = KORL_TRY(r.opt_text("product"));
  return usb;
}

Result<PortWarning> warning_from_json(const Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "warning"));
  std::string problem = KORL_TRY(r.text("problem"));
  auto kind = problem_from_name(problem);
  // An unknown problem fails the whole read, and with it the read of the port that carries the
  // warning, so a new problem needs its name in both name functions.
  if (!kind) return fail(json::read_error(fmt::format("unknown port problem `{}`", problem)));
  PortWarning warning{.problem = *kind};
  warning.message = KORL_TRY(r.text("message"));
  warning.driver = KORL_TRY(r.text("driver"));
  return warning;
}

Result<Port> port_from_json(const Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "port"));
  Port port;
  port.path = KORL_TRY(r.text("path"));
  // A port that isn't a USB device was written with null here and reads back with no identity.
  if (r.present("usb")) port.usb = KORL_TRY(usb_from_json(*r.find("usb")));
  port.description = KORL_TRY(r.text("description"));
  port.board_id = KORL_TRY(r.opt_text("board_id"));
  if (r.present("warning")) port.warning = KORL_TRY(warning_from_json(*r.find("warning")));
  return port;
}

std::optional<std::string> pinned_port(const std::filesystem::path& dir) {
  auto text = files::read_all(dir / "espflash_ports.toml");
  // Bytes that aren't valid UTF-8 count as no pin, just like an unreadable file, and never reach
  // the TOML lookup.
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return cargo::toml_string(*text, "connection", "serial");
}

}  // namespace korl_core::espflash
