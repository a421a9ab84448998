/*
 * Builds the serial port and board listings as text and prints them. Each table comes from a
 * function that takes the names and the painter as arguments and returns a string, and a thin
 * print function beside it adds this process's painter and passes the whole string to write_fd in
 * one call. Both tables share the label and fallback helpers, so a named board looks the same in
 * either. Paths, names and descriptions go through isolated before they are painted, so the
 * styling added afterwards is not taken for part of the foreign text.
 */
#include "cli/output/ports.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/device/board.hpp"
#include "core/hub/probe.hpp"
#include "core/project/config/names.hpp"

namespace korl_cli::output {
namespace {

using korl_core::espflash::Port;
using korl_core::text::isolated;
using korl_core::text::printable;

constexpr Style kBold{Color::None, Weight::Bold};
constexpr Style kDim{Color::None, Weight::Dim};
constexpr std::string_view kNoBoards =
    "No boards found. Connect one, or run `korl devices --all` to list every serial port.\n";

// A port without a USB identity gives an empty string; the tables still pad it, which keeps the
// last column in place.
std::string usb_text(const Port& port) {
  return port.usb ? port.usb->describe() : std::string();
}

// What the last column shows of a port that has no name: its board id when a holder filled it
// in, else its description. A device writes its own description, so it stands in the row as
// every other text from outside does (see text::isolated).
std::string port_fallback(const Port& port) {
  return isolated(port.board_id ? *port.board_id : port.description);
}

// Takes pointers so that plain ports and the ports inside probes share this loop without copying
// any Port.
void warnings(std::span<const Port* const> ports) {
  for (const auto* port : ports) {
    if (port->warning) {
      warn(fmt::format("{}: {}", isolated(port->path), printable(port->warning->message)));
    }
  }
}

}  // namespace

// The fallback is painted as it comes, so the caller must have isolated it already.
std::string board_label(const Port& port, const korl_core::config::Names& names,
                        std::string_view fallback, const Painter& paint) {
  auto name = names.name_of(korl_core::config::board_id(port).text());
  if (!name) return paint(fallback, kDim);
  return paint(isolated(*name), {Color::Green, Weight::Bold}) + " " + paint(fallback, kDim);
}

std::string ports_table(std::span<const Port> ports, const korl_core::config::Names& names,
                        const Painter& paint) {
  if (ports.empty()) return std::string(kNoBoards);
  std::string text;
  for (const auto& port : ports) {
    // Painting comes before padding because pad counts visible columns only. A path of 12 columns
    // gets 28 spaces, styled or not; one longer than 40 is kept whole and shifts the rest of its
    // row.
    text += fmt::format("{} {} {}\n", pad(paint(isolated(port.path), kBold), 40),
                        pad(paint(usb_text(port), {Color::Cyan, Weight::Normal}), 14),
                        board_label(port, names, port_fallback(port), paint));
  }
  return text;
}

void print_ports(std::span<const Port> ports, const korl_core::config::Names& names) {
  write_fd(STDOUT_FILENO, ports_table(ports, names, painter()));
}

std::string probes_table(std::span<const korl_core::espflash::Probe> probes,
                         const korl_core::config::Names& names, const Painter& paint) {
  if (probes.empty()) return std::string(kNoBoards);
  std::string text;
  for (const auto& probe : probes) {
    std::string chip;
    std::string fallback;
    if (probe.board) {
      chip = paint(isolated(probe.board->chip), {Color::Cyan, Weight::Normal});
      fallback = port_fallback(probe.port);
    } else {
      chip = paint("unknown", {Color::Yellow, Weight::Normal});
      // Without a board the row explains itself: the probe's error if there is one, else the
      // port's description.
      fallback = isolated(probe.error ? *probe.error : probe.port.description);
    }
    text += fmt::format("{} {} {} {}\n", pad(paint(isolated(probe.port.path), kBold), 40),
                        pad(chip, 10), pad(paint(usb_text(probe.port), kDim), 14),
                        board_label(probe.port, names, fallback, paint));
  }
  return text;
}

void print_probes(std::span<const korl_core::espflash::Probe> probes,
                  const korl_core::config::Names& names) {
  write_fd(STDOUT_FILENO, probes_table(probes, names, painter()));
}

void port_warnings(std::span<const Port> ports) {
  // The pointers refer to elements of the caller's span and are used only during this call.
  std::vector<const Port*> list;
  for (const auto& port : ports) list.push_back(&port);
  warnings(list);
}

void probe_warnings(std::span<const korl_core::espflash::Probe> probes) {
  std::vector<const Port*> list;
  for (const auto& probe : probes) list.push_back(&probe.port);
  warnings(list);
}

std::string board_info_lines(std::optional<std::string_view> port,
                             const korl_core::espflash::BoardInfo& info, const Painter& paint) {
  std::string text = port ? paint("Board on", kBold) + " " + paint(isolated(*port), kBold) + "\n"
                          : paint("Board", kBold) + "\n";
  const auto line = [&](std::string_view label, std::string_view value) {
    // What the board told espflash, passed on as text.
    text += fmt::format("  {} {}\n", pad(label, 10), isolated(value));
  };
  // A chip "esp32c6" with revision "v0.1" shows as "esp32c6 (v0.1)"; the details below it get no
  // line when absent.
  line("chip:", info.revision ? fmt::format("{} ({})", info.chip, *info.revision) : info.chip);
  if (info.features) line("features:", *info.features);
  if (info.crystal) line("crystal:", *info.crystal);
  if (info.flash_size) line("flash:", *info.flash_size);
  if (info.mac) line("MAC:", *info.mac);
  return text;
}

void print_board_info(std::optional<std::string_view> port,
                      const korl_core::espflash::BoardInfo& info) {
  write_fd(STDOUT_FILENO, board_info_lines(port, info, painter()));
}

}  // namespace korl_cli::output
