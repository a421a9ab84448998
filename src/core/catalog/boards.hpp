// The development boards korl knows by name, compiled in: their chip, USB identities, LED, BOOT
// button and console UART pins, and where their user guide is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/catalog/chips.hpp"
#include "core/model/espflash.hpp"

namespace korl_core::boards {

struct Board {
  std::string_view id;    // as people type it ("xiao-esp32c6")
  std::string_view name;  // for display
  std::string_view chip;  // the id of its chip in the chip catalog
  // The USB identities its connectors show: vendor and product ids only, no strings.
  std::vector<espflash::Usb> usb;
  std::optional<uint8_t> led;  // GPIO of an LED a program can drive; absent when there is none
  std::string_view led_kind;   // "active-low", "addressable RGB" or "power LED only"
  uint8_t button;              // GPIO of the BOOT button
  uint8_t uart_tx;             // GPIO of the console UART's transmit pin
  uint8_t uart_rx;             // GPIO of the console UART's receive pin
  std::string_view link;       // the board's user guide
};

// All seven boards, in the order every listing uses.
std::span<const Board> catalog();

// The board with exactly this id (case-sensitive, untrimmed), or UnknownBoard.
Result<const Board*> find(std::string_view id);

// The chip a new project is for: the board's chip when a board is given (BoardChipMismatch when
// a chip is given too and is not exactly the board's), else the given chip, else esp32c6.
// UnknownBoard and UnknownChip name the text as it was used.
Result<const chips::Chip*> select(std::optional<std::string_view> chip,
                                  std::optional<std::string_view> board);

// Which known board a port's USB identity belongs to. Always nothing: the identities in the
// catalog are the chips' own USB port and common bridges, which many boards share, so an
// identity never singles out one board.
const Board* identify(const espflash::Usb& usb);

// `id`, `name`, `chip`, `usb` (array), `led` (number or null), `led_kind`, `button`, `uart_tx`,
// `uart_rx`, `link`.
void to_json(nlohmann::ordered_json& j, const Board& board);

}  // namespace korl_core::boards
