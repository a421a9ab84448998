// The tables of serial ports and boards: the `devices` listing with and without probing, the
// driver warnings after it, and what `info` prints about one board.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/output.hpp"

namespace korl_core {
namespace config {
struct Names;
}
namespace espflash {
struct Port;
struct Probe;
struct BoardInfo;
}  // namespace espflash
}  // namespace korl_core

namespace korl_cli::output {

// The board's name in bold green with `fallback` dimmed after it, or `fallback` dimmed alone.
std::string board_label(const korl_core::espflash::Port& port,
                        const korl_core::config::Names& names, std::string_view fallback,
                        const Painter& paint);
// One line per port: path, USB bridge, and the name or description.
std::string ports_table(std::span<const korl_core::espflash::Port> ports,
                        const korl_core::config::Names& names, const Painter& paint);
void print_ports(std::span<const korl_core::espflash::Port> ports,
                 const korl_core::config::Names& names);
// One line per probed port: path, the chip it reported (or "unknown"), USB bridge, and the name,
// description or the probe's failure.
std::string probes_table(std::span<const korl_core::espflash::Probe> probes,
                         const korl_core::config::Names& names, const Painter& paint);
void print_probes(std::span<const korl_core::espflash::Probe> probes,
                  const korl_core::config::Names& names);
// A warn line "<path>: <message>" for each port with a driver warning, in list order.
void port_warnings(std::span<const korl_core::espflash::Port> ports);
void probe_warnings(std::span<const korl_core::espflash::Probe> probes);
// "Board on <port>" (or "Board"), then the chip with its revision and each known detail.
std::string board_info_lines(std::optional<std::string_view> port,
                             const korl_core::espflash::BoardInfo& info, const Painter& paint);
void print_board_info(std::optional<std::string_view> port,
                      const korl_core::espflash::BoardInfo& info);

}  // namespace korl_cli::output
