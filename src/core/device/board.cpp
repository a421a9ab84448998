/*
 * Lists the serial ports a board may be on and finds one among them. An enumerator reads the
 * system's ports through libserialport, port() turns each into an espflash Port, the ports named
 * by KORL_EXTRA_PORTS are appended, and select() filters, sorts and removes duplicates. find()
 * then looks up a port by path or board id, and attached() reduces the listing to id and path
 * pairs for choosing a board. The only state kept between calls is the system enumerator and the
 * flag that limits a warning to once per process.
 */
#include "core/device/board.hpp"

#include <libserialport.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/warning.hpp"

namespace korl_core::board {
namespace {

using espflash::Port;
using espflash::Usb;
using json::Json;

// USB vendor ids that let a port into the default listing; a port of another vendor shows only
// when all ports are asked for.
constexpr std::array<uint16_t, 5> kBoardVendors = {0x0403, 0x067B, 0x10C4, 0x1A86, 0x303A};
// macOS gives one serial device two nodes, a call-in /dev/tty.* and a call-out /dev/cu.*. Opening
// the call-in node can block until carrier is detected, so select() can drop it and find() maps it
// to its twin.
constexpr std::string_view kCallIn = "/dev/tty.";
constexpr std::string_view kCallOut = "/dev/cu.";

// Plain ranges instead of isalnum, whose answer depends on the locale. "_" need not be listed:
// file_name() replaces it with itself.
bool safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

Error listing_error(std::string_view detail) {
  return Error{error::BoardUnreachable{
      .port = std::nullopt, .detail = fmt::format("could not list the serial ports: {}", detail)}};
}

// Call it right after the failed call, before another one changes the system's last error. The
// library allocates the text, so it is copied and then freed.
std::string last_serialport_error() {
  char* text = sp_last_error_message();
  std::string out = text != nullptr ? text : "unknown error";
  sp_free_error_message(text);
  return out;
}

// The library answers null for a string the device does not give, and the others belong to the
// port list, hence the copy.
std::optional<std::string> owned(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// libserialport reports every port that is not USB or Bluetooth as native; on Linux the port's
// device links to its bus in sysfs, which tells a PCI card from a built-in UART.
bool is_pci(std::string_view path) {
  // For /dev/ttyS4 this reads the link /sys/class/tty/ttyS4/device/subsystem, whose target ends in
  // "pci" for a PCI card. A link that cannot be read counts as not PCI.
  std::filesystem::path dev(path);
  std::error_code ec;
  auto bus = std::filesystem::read_symlink(
      std::filesystem::path("/sys/class/tty") / dev.filename() / "device" / "subsystem", ec);
  return !ec && bus.filename() == "pci";
}

class SerialPortEnumerator final : public Enumerator {
 public:
  Result<std::vector<Listed>> list() const override {
    sp_port** raw = nullptr;
    if (sp_list_ports(&raw) != SP_OK) return fail(listing_error(last_serialport_error()));
    // Frees the list on every way out, so whatever an entry keeps must be copied from it first.
    std::unique_ptr<sp_port*, void (*)(sp_port**)> guard(raw, sp_free_port_list);
    std::vector<Listed> out;
    for (sp_port** p = raw; *p != nullptr; ++p) {
      Listed entry;
      entry.path = sp_get_port_name(*p);
      switch (sp_get_port_transport(*p)) {
        case SP_TRANSPORT_USB: {
          int vid = 0, pid = 0;
          // Leaves the switch, not the loop: a USB port whose ids cannot be read is still listed,
          // without USB details.
          if (sp_get_port_usb_vid_pid(*p, &vid, &pid) != SP_OK) break;
          entry.kind = Listed::Kind::usb;
          entry.usb = Usb{
              .vid = static_cast<uint16_t>(vid),
              .pid = static_cast<uint16_t>(pid),
              .serial_number = owned(sp_get_port_usb_serial(*p)),
              .manufacturer = owned(sp_get_port_usb_manufacturer(*p)),
              .product = owned(sp_get_port_usb_product(*p)),
          };
          break;
        }
        case SP_TRANSPORT_BLUETOOTH:
          entry.kind = Listed::Kind::bluetooth;
          break;
        case SP_TRANSPORT_NATIVE:
          entry.kind = is_pci(entry.path) ? Listed::Kind::pci : Listed::Kind::unknown;
          break;
      }
      out.push_back(std::move(entry));
    }
    return out;
  }
};

// Joins maker and product with one space; a missing or blank part leaves no gap, so " Maker " and
// "UART" give "Maker UART", and a blank maker gives "UART".
std::string usb_description(const Usb& usb) {
  std::string out;
  for (const auto& part : {usb.manufacturer, usb.product}) {
    if (!part) continue;
    std::string_view trimmed = text::trim_unicode(*part);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return out;
}

// A missing file lists no extra ports, as when the variable is unset, but a variable left
// pointing at a simulated board that has gone (or at a mistyped path) would otherwise hide the
// port without a word. So does a name that is no file of ports at all (/dev/null, a folder): the
// variable is the user's to change, and the thing it names not korl's to have deleted. Listings
// repeat (a watch lists every second), so it is said once.
void say_no_extra_ports(const std::string& path, bool missing) {
  // One flag serves both messages, so whichever reason comes first silences the other too. It is
  // atomic because listings may run on several threads.
  static std::atomic_flag said;
  if (said.test_and_set()) return;
  if (missing) {
    warning::say(fmt::format(
        "KORL_EXTRA_PORTS names {}, which does not exist, so no extra ports are listed.",
        text::in_sentence(path)));
    return;
  }
  warning::say(fmt::format(
      "KORL_EXTRA_PORTS names {}, which is not a file, so no extra ports are listed; unset the "
      "variable, or point it at a JSON file of ports.",
      text::in_sentence(path)));
}

}  // namespace

// "/dev/ttyUSB0" becomes "_dev_ttyUSB0" and then "dev_ttyUSB0". Different ids can give one name
// ("a:b" and "a/b" both give "a_b"), so the id cannot be read back from it, and an id made only of
// replaced characters and dots gives an empty name.
std::string BoardId::file_name() const {
  std::string out;
  out.reserve(text_.size());
  for (unsigned char c : text_) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character already gave one "_"
    out += safe_char(c) ? static_cast<char>(c) : '_';
  }
  // Only the ends are stripped, which rules out "." and ".." and hidden files; inner dots stay.
  auto strip = [](char c) { return c == '_' || c == '.'; };
  size_t begin = 0, end = out.size();
  while (begin < end && strip(out[begin])) ++begin;
  while (end > begin && strip(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

void to_json(Json& j, const BoardId& id) {
  j = id.text();
}

Result<BoardId> board_id_from_json(const Json& j) {
  if (!j.is_string()) return fail(json::read_error("a board id must be a string"));
  return BoardId(j.get<std::string>());
}

const Enumerator& system_enumerator() {
  static const SerialPortEnumerator instance;
  return instance;
}

// Unset, missing or not a regular file means no extra ports; a file that cannot be read or parsed
// is a Config error naming it. One bad entry fails the whole list.
Result<std::vector<Port>> extra_ports() {
  const char* name = ::getenv("KORL_EXTRA_PORTS");
  if (name == nullptr || *name == '\0') return std::vector<Port>{};
  std::string path = name;
  auto bad = [&](std::string problem) {
    return fail(Error{error::Config{.path = path, .message = std::move(problem)}});
  };
  std::error_code ec;
  const auto kind = std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::not_found) {
    say_no_extra_ports(path, true);
    return std::vector<Port>{};
  }
  // When the status itself fails, for instance for lack of rights, the type is not regular either.
  // Testing `ec` leaves that case to the read below, which reports the real reason.
  if (!ec && kind != std::filesystem::file_type::regular) {
    say_no_extra_ports(path, false);
    return std::vector<Port>{};
  }
  auto content = files::read_all(path);
  if (!content) {
    // The file may vanish between the status check and the read; that is treated as missing, too.
    const IoError* source = content.error().source();
    if (source != nullptr && source->errno_value == ENOENT) {
      say_no_extra_ports(path, true);
      return std::vector<Port>{};
    }
    return bad(content.error().message());
  }
  auto doc = json::parse_strict(*content);
  if (!doc) return bad(doc.error().message());
  if (!doc->is_array()) return bad("expected a JSON array of ports");
  std::vector<Port> out;
  for (const Json& item : *doc) {
    auto port = espflash::port_from_json(item);
    // Good entries are already in `out`, so its size plus one is the bad entry's place counted
    // from 1: after two good ones, "port 3".
    if (!port) return bad(fmt::format("port {}: {}", out.size() + 1, port.error().message()));
    out.push_back(std::move(*port));
  }
  return out;
}

Port port(const Listed& entry) {
  Port out;
  out.path = entry.path;
  switch (entry.kind) {
    case Listed::Kind::usb:
      out.usb = entry.usb;
      out.description = entry.usb ? usb_description(*entry.usb) : std::string();
      break;
    case Listed::Kind::pci:
      out.description = "PCI serial port";
      break;
    case Listed::Kind::bluetooth:
      out.description = "Bluetooth serial port";
      break;
    case Listed::Kind::unknown:
      out.description = "Unknown type of port";
      break;
  }
  // Comes after the switch because it depends on the USB details set there; a port without them
  // passes null.
  out.warning = espflash::PortWarning::of(out.usb ? &*out.usb : nullptr, out.path, true);
  return out;
}

Result<std::vector<Port>> ports(bool all) {
  return ports(all, system_enumerator());
}

Result<std::vector<Port>> ports(bool all, const Enumerator& enumerator) {
  std::vector<Listed> listed = KORL_TRY(enumerator.list());
  std::vector<Port> out;
  out.reserve(listed.size());
  for (const Listed& entry : listed) out.push_back(port(entry));
  // Appended after the system's ports, so when both have the same path select() keeps the system's
  // entry. Extra ports pass the same vendor filter.
  for (Port& extra : KORL_TRY(extra_ports())) out.push_back(std::move(extra));
  return select(std::move(out), all, /*drop_twins=*/true);
}

bool is_board_vendor(uint16_t vid) {
  return std::find(kBoardVendors.begin(), kBoardVendors.end(), vid) != kBoardVendors.end();
}

std::vector<Port> select(std::vector<Port> ports, bool all, bool drop_twins) {
  // Call-in nodes go even when all ports are wanted; the vendor test, which a port without USB
  // details fails, applies only otherwise.
  std::erase_if(ports, [&](const Port& p) {
    if (drop_twins && p.path.starts_with(kCallIn)) return true;
    return !all && !(p.usb && is_board_vendor(p.usb->vid));
  });
  // std::unique drops only neighbours, so equal paths must be sorted together first, and the
  // stable sort lets the one given first survive. Paths compare as bytes: ttyUSB10 comes before
  // ttyUSB2.
  std::stable_sort(ports.begin(), ports.end(),
                   [](const Port& a, const Port& b) { return a.path < b.path; });
  auto dup = std::unique(ports.begin(), ports.end(),
                         [](const Port& a, const Port& b) { return a.path == b.path; });
  ports.erase(dup, ports.end());
  return ports;
}

// Tries the exact path, then the call-out twin, then the board id, so a path wins over an id with
// the same text. The result points into `ports` and lasts no longer than its storage; null means
// no match.
const Port* find(std::span<const Port> ports, std::string_view query) {
  std::optional<std::string> twin;
  // "/dev/tty.usbserial-10" also looks for "/dev/cu.usbserial-10", the node a listing without
  // call-in twins still holds.
  if (query.size() > 8 && query.starts_with(kCallIn)) {
    twin = std::string(kCallOut) + std::string(query.substr(kCallIn.size()));
  }
  auto by = [&](auto pred) -> const Port* {
    auto it = std::find_if(ports.begin(), ports.end(), pred);
    return it == ports.end() ? nullptr : &*it;
  };
  if (const Port* p = by([&](const Port& p) { return p.path == query; })) return p;
  if (twin) {
    if (const Port* p = by([&](const Port& p) { return p.path == *twin; })) return p;
  }
  return by([&](const Port& p) { return config::board_id(p).text() == query; });
}

}  // namespace korl_core::board

namespace korl_core::config {

// The trimmed USB serial number identifies a board across ports. Without one, or with a blank one,
// the path stands in, and the id then changes with the port.
board::BoardId board_id(const espflash::Port& port) {
  if (port.usb && port.usb->serial_number) {
    std::string_view serial = text::trim_unicode(*port.usb->serial_number);
    if (!serial.empty()) return board::BoardId(std::string(serial));
  }
  return board::BoardId(port.path);
}

// Covers only ports of known board vendors and the extra ports that pass the same filter, in path
// order. Boards reporting the same serial number appear as separate entries with equal ids.
Result<std::vector<Attached>> attached() {
  std::vector<espflash::Port> ports = KORL_TRY(board::ports(/*all=*/false));
  std::vector<Attached> out;
  out.reserve(ports.size());
  for (const auto& p : ports) out.push_back(Attached{.id = board_id(p).text(), .path = p.path});
  return out;
}

}  // namespace korl_core::config
