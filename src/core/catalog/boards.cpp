/*
 * Keeps the table of known boards and answers lookups in it. Board texts are compared by a
 * normalised spelling, and a miss returns an error with the nearest ids. Choosing a chip for a
 * project combines this lookup with the chip catalog, which boards refer to by id. The pointers
 * and spans handed out refer to one static table.
 */
#include "core/catalog/boards.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace korl_core::boards {
namespace {

using espflash::Usb;

// Must be an id in the chip catalog, or a selection with neither chip nor board would fail.
constexpr std::string_view kDefaultChip = "esp32c6";
constexpr std::string_view kActiveLow = "active-low";
constexpr std::string_view kRgb = "addressable RGB";
constexpr std::string_view kPowerOnly = "power LED only";

// The chip's own USB serial and JTAG port, and a Silicon Labs CP210x bridge.
const Usb kNative{.vid = 0x303A, .pid = 0x1001};
const Usb kCp210x{.vid = 0x10C4, .pid = 0xEA60};

// Built on the first call and constant from then on, so addresses of its elements stay valid. Rows
// are positional: in the first, 15 is the LED, 9 the button, 16 transmit and 17 receive, so
// swapped pins would still compile.
const std::vector<Board>& table() {
  static const std::vector<Board> boards = {
      {"xiao-esp32c6",
       "Seeed Studio XIAO ESP32C6",
       "esp32c6",
       {kNative},
       15,
       kActiveLow,
       9,
       16,
       17,
       "https://wiki.seeedstudio.com/xiao_esp32c6_getting_started/"},
      {"esp32-c6-devkitc-1",
       "ESP32-C6-DevKitC-1",
       "esp32c6",
       {kNative, kCp210x},
       8,
       kRgb,
       9,
       16,
       17,
       "https://docs.espressif.com/projects/esp-dev-kits/en/latest/esp32c6/esp32-c6-devkitc-1/"
       "user_guide.html"},
      {"esp32-s3-devkitc-1",
       "ESP32-S3-DevKitC-1 (initial revision)",
       "esp32s3",
       {kNative, kCp210x},
       48,
       kRgb,
       0,
       43,
       44,
       "https://docs.espressif.com/projects/esp-dev-kits/en/latest/esp32s3/esp32-s3-devkitc-1/"
       "user_guide.html"},
      {"esp32-s3-devkitc-1-v1.1",
       "ESP32-S3-DevKitC-1 v1.1",
       "esp32s3",
       {kNative, kCp210x},
       38,
       kRgb,
       0,
       43,
       44,
       "https://docs.espressif.com/projects/esp-dev-kits/en/latest/esp32s3/esp32-s3-devkitc-1/"
       "user_guide.html"},
      {"esp32-c3-devkitm-1",
       "ESP32-C3-DevKitM-1",
       "esp32c3",
       {kCp210x},
       8,
       kRgb,
       9,
       21,
       20,
       "https://docs.espressif.com/projects/esp-dev-kits/en/latest/esp32c3/esp32-c3-devkitm-1/"
       "user_guide.html"},
      {"esp32-devkitc-v4",
       "ESP32-DevKitC V4",
       "esp32",
       {kCp210x},
       std::nullopt,
       kPowerOnly,
       0,
       1,
       3,
       "https://docs.espressif.com/projects/esp-dev-kits/en/latest/esp32/esp32-devkitc/"
       "user_guide.html"},
      {"esp32-s2-saola-1",
       "ESP32-S2-Saola-1",
       "esp32s2",
       {kCp210x},
       18,
       kRgb,
       0,
       43,
       44,
       "https://docs.espressif.com/projects/esp-dev-kits/en/latest/esp32s2/esp32-s2-saola-1/"
       "user_guide.html"},
  };
  return boards;
}

}  // namespace

std::span<const Board> catalog() {
  return table();
}

// Trims the text and compares spelling keys with both id and name, so "esp32c3devkitm1" finds
// esp32-c3-devkitm-1. The first match wins, so a new board needs keys that no earlier row has.
Result<const Board*> find(std::string_view id) {
  const std::string wanted = text::spelling_key(text::trim_unicode(id));
  for (const Board& board : table()) {
    if (text::spelling_key(board.id) == wanted || text::spelling_key(board.name) == wanted) {
      return &board;
    }
  }
  // One entry per board in table order, because the indexes from nearest are used to index the
  // table.
  std::vector<std::vector<std::string_view>> spellings;
  for (const Board& board : table()) spellings.push_back({board.id, board.name});
  std::vector<std::string> closest;
  for (std::size_t i : text::nearest(id, spellings)) closest.emplace_back(table()[i].id);
  return fail(Error{error::UnknownBoard{std::string(id), std::move(closest)}});
}

// The board is resolved before a missing chip is reported, so an unknown board is the error
// returned even beside a bad chip. An unknown chip given with a known board is a mismatch: its
// null pointer differs from the board's chip.
Result<const chips::Chip*> select(std::optional<std::string_view> chip,
                                  std::optional<std::string_view> board) {
  std::string_view chip_id = chip.value_or(kDefaultChip);
  const chips::Chip* found = chips::find(chip_id);
  if (board) {
    const Board* known = KORL_TRY(find(*board));
    const chips::Chip* own = chips::find(known->chip);
    // Both pointers come from the same catalog, so "ESP32-C3" and "esp32c3" compare equal. Without
    // the test of `chip`, the default esp32c6 would clash with every board that has another chip.
    if (chip && found != own) {
      return fail(Error{error::BoardChipMismatch{std::string(known->id), std::string(*chip)}});
    }
    found = own;
  }
  if (found == nullptr) return fail(chips::unknown(chip_id));
  return found;
}

const Board* identify(const espflash::Usb& /*usb*/) {
  return nullptr;
}

void to_json(json::Json& j, const Board& board) {
  j = json::Json::object();
  j["id"] = board.id;
  j["name"] = board.name;
  j["chip"] = board.chip;
  // Set to an array first, so that a board without identities would give [] and not null.
  j["usb"] = json::Json::array();
  for (const Usb& usb : board.usb) j["usb"].push_back(usb);
  // The key is written even without an LED, as null, so readers can rely on it being there.
  j["led"] = board.led ? json::Json(*board.led) : json::Json(nullptr);
  j["led_kind"] = board.led_kind;
  j["button"] = board.button;
  j["uart_tx"] = board.uart_tx;
  j["uart_rx"] = board.uart_rx;
  j["link"] = board.link;
}

}  // namespace korl_core::boards
