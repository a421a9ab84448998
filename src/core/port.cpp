/*
 * Describes USB serial ports as JSON and in words for people. Writing appends an object straight
 * to the caller's string, while reading goes through a checked object reader whose first failure
 * ends the whole read. The two directions share their key names and the one accepted problem name,
 * so a change on one side needs the same change on the other. Warnings are worked out separately,
 * from a port's USB identity and path.
 */
#include "core/port.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace korl_core::espflash {
namespace {

// An absent string loses its key altogether instead of becoming null; the two ids are written as
// decimal numbers, so 0x303A appears as 12346.
void write_usb(json::Writer& w, const Usb& usb) {
  w.begin_object();
  w.key("vid").unsigned_integer(usb.vid);
  w.key("pid").unsigned_integer(usb.pid);
  if (usb.serial_number) w.key("serial_number").string(*usb.serial_number);
  if (usb.manufacturer) w.key("manufacturer").string(*usb.manufacturer);
  if (usb.product) w.key("product").string(*usb.product);
  w.end_object();
}

Result<Usb> read_usb(const json::Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "usb"));
  Usb usb;
  usb.vid = KORL_TRY(r.integer<uint16_t>("vid"));
  usb.pid = KORL_TRY(r.integer<uint16_t>("pid"));
  usb.serial_number = KORL_TRY(r.opt_text("serial_number"));
  usb.manufacturer = KORL_TRY(r.opt_text("manufacturer"));
  usb.product = KORL_TRY(r.opt_text("product"));
  return usb;
}

// The problem name is checked before the other fields are read, so an unknown name is the error
// reported even if the message is missing too.
Result<PortWarning> read_warning(const json::Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "warning"));
  PortWarning w;
  std::string problem = KORL_TRY(r.text("problem"));
  if (problem != "system_driver") {
    return fail(json::read_error(
        fmt::format("unknown port problem `{}`, expected one of system_driver", problem)));
  }
  w.problem = PortProblem::system_driver;
  w.message = KORL_TRY(r.text("message"));
  w.driver = KORL_TRY(r.text("driver"));
  return w;
}

}  // namespace

std::string Usb::describe() const {
  switch (vid) {
    case 0x303A:
      return "native USB";
    case 0x10C4:
      return "CP210x bridge";
    case 0x1A86:
      return "CH34x bridge";
    case 0x0403:
      return "FTDI bridge";
    case 0x067B:
      return "PL2303 bridge";
    default:
      // Both ids are padded to four digits, so 0x00AB and 0xCDEF give "00AB:CDEF".
      return fmt::format("{:04X}:{:04X}", vid, pid);
  }
}

std::optional<PortWarning> PortWarning::of(const Usb* usb, std::string_view path, bool flag) {
  if (usb == nullptr || !flag) return std::nullopt;
  // The device name tells which driver is in charge: the built-in one gives usbmodem names, while
  // "/dev/cu.wchusbserial110" fails both prefixes and gets no warning.
  if (!path.starts_with("/dev/cu.usbmodem") && !path.starts_with("/dev/tty.usbmodem")) {
    return std::nullopt;
  }
  if (usb->vid != 0x1A86) return std::nullopt;
  std::string_view link = ch34x_driver_link();
  return PortWarning{
      PortProblem::system_driver,
      fmt::format("this CH34x bridge runs on macOS's built-in serial driver ({}, not "
                  "/dev/cu.wchusbserial\u2026), which corrupts large writes, so flashing will most "
                  "likely fail. Install WCH's CH34x driver from {} and turn it on in System "
                  "Settings > General > Login Items & Extensions > Driver Extensions, or plug the "
                  "cable into the board's native USB port (labelled USB on ESP32-S3 DevKits).",
                  path, link),
      std::string(link),
  };
}

void write_json(std::string& out, const Port& port) {
  json::Writer w(out);
  w.begin_object();
  w.key("path").string(port.path);
  w.key("usb");
  // The key is already written at this point, so one value has to follow on either branch.
  if (port.usb) {
    write_usb(w, *port.usb);
  } else {
    w.null();
  }
  w.key("description").string(port.description);
  if (port.board_id) w.key("board_id").string(*port.board_id);
  if (port.warning) {
    w.key("warning").begin_object();
    // Written as a fixed string, not derived from the enum. A second problem kind would need a
    // choice here and in the reader.
    w.key("problem").string("system_driver");
    w.key("message").string(port.warning->message);
    w.key("driver").string(port.warning->driver);
    w.end_object();
  }
  w.end_object();
}

Result<Port> read_port(const json::Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "port"));
  Port port;
  port.path = KORL_TRY(r.text("path"));
  // The presence check guards the dereference of the lookup. A port written with a null usb comes
  // back with none.
  if (r.present("usb")) port.usb = KORL_TRY(read_usb(*r.find("usb")));
  port.description = KORL_TRY(r.text("description"));
  port.board_id = KORL_TRY(r.opt_text("board_id"));
  if (r.present("warning")) port.warning = KORL_TRY(read_warning(*r.find("warning")));
  return port;
}

}  // namespace korl_core::espflash
