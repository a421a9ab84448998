/*
 * Checks the board catalog against a second, hand-written copy of its data, then the lookup, the
 * chip selection and the JSON form. The lookup and selection tables hold either the expected id or
 * the full error sentence in one field, so the wording of errors is tested too.
 */
#include "core/catalog/boards.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace korl_core::boards {
namespace {

using espflash::Usb;

// Joins the descriptions with commas, so a native port and a bridge give "native USB, CP210x
// bridge"; the separator is left out while the result is still empty.
std::string usb_ids(const std::vector<Usb>& usb) {
  std::string out;
  for (const Usb& u : usb) out += (out.empty() ? "" : ", ") + u.describe();
  return out;
}

// Rows are matched to the catalog by position, so adding or moving a board means making the same
// change here.
TEST(BoardCatalog, HoldsTheSevenBoardsInOrder) {
  struct Row {
    std::string_view id, name, chip, usb;
    std::optional<uint8_t> led;
    std::string_view led_kind;
    uint8_t button, tx, rx;
  };
  const Row rows[] = {
      {"xiao-esp32c6", "Seeed Studio XIAO ESP32C6", "esp32c6", "native USB", 15, "active-low", 9,
       16, 17},
      {"esp32-c6-devkitc-1", "ESP32-C6-DevKitC-1", "esp32c6", "native USB, CP210x bridge", 8,
       "addressable RGB", 9, 16, 17},
      {"esp32-s3-devkitc-1", "ESP32-S3-DevKitC-1 (initial revision)", "esp32s3",
       "native USB, CP210x bridge", 48, "addressable RGB", 0, 43, 44},
      {"esp32-s3-devkitc-1-v1.1", "ESP32-S3-DevKitC-1 v1.1", "esp32s3", "native USB, CP210x bridge",
       38, "addressable RGB", 0, 43, 44},
      {"esp32-c3-devkitm-1", "ESP32-C3-DevKitM-1", "esp32c3", "CP210x bridge", 8, "addressable RGB",
       9, 21, 20},
      {"esp32-devkitc-v4", "ESP32-DevKitC V4", "esp32", "CP210x bridge", std::nullopt,
       "power LED only", 0, 1, 3},
      {"esp32-s2-saola-1", "ESP32-S2-Saola-1", "esp32s2", "CP210x bridge", 18, "addressable RGB", 0,
       43, 44},
  };
  auto all = catalog();
  // Must stop the test on a difference, because the loop runs to the catalog's size and would read
  // past the end of `rows`.
  ASSERT_EQ(all.size(), std::size(rows));
  for (size_t i = 0; i < all.size(); ++i) {
    const Board& b = all[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(b.id, r.id);
    EXPECT_EQ(b.name, r.name);
    EXPECT_EQ(b.chip, r.chip);
    // Selection looks up the chip by this id, so it has to exist in the chip catalog.
    EXPECT_NE(chips::find(b.chip), nullptr);
    EXPECT_EQ(usb_ids(b.usb), r.usb);
    for (const Usb& u : b.usb) {
      // Accepts just two identities: any vendor other than 0x303A is held to the bridge's product
      // id, so a board with a third kind of port needs a change here.
      EXPECT_EQ(u.pid, u.vid == 0x303A ? 0x1001 : 0xEA60);
      EXPECT_FALSE(u.serial_number || u.manufacturer || u.product);
    }
    EXPECT_EQ(b.led, r.led);
    EXPECT_EQ(b.led_kind, r.led_kind);
    EXPECT_EQ(b.button, r.button);
    EXPECT_EQ(b.uart_tx, r.tx);
    EXPECT_EQ(b.uart_rx, r.rx);
    EXPECT_TRUE(b.link.starts_with("https://"));
    auto found = find(r.id);
    ASSERT_TRUE(found);
    // Same address, not just equal content: the lookup must point into the storage that catalog()
    // shows.
    EXPECT_EQ(*found, &b);
    EXPECT_EQ(identify(Usb{.vid = 0x303A, .pid = 0x1001}), nullptr);
  }
}

// A board is found by its id or by the name `korl boards` prints, in any letter case, with or
// without hyphens; one that is still unknown is answered with the closest board.
TEST(BoardFind, AnySpellingOfItsIdOrNameOrUnknownBoard) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the board's id, or the error's sentence
  };
  // "xiao-esp32-c6" has a hyphen the id lacks and still matches, whereas a wrong last digit or
  // swapped letters only earn a suggestion. Text that is far from every board, or empty, gets the
  // sentence without one.
  const Case cases[] = {
      {"xiao-esp32c6", "xiao-esp32c6"},
      {"XIAO-ESP32C6", "xiao-esp32c6"},
      {" xiao-esp32c6", "xiao-esp32c6"},
      {"Seeed Studio XIAO ESP32C6", "xiao-esp32c6"},
      {"ESP32-C3-DevKitM-1", "esp32-c3-devkitm-1"},
      {"esp32c3devkitm1", "esp32-c3-devkitm-1"},
      {"ESP32-S3-DevKitC-1 v1.1", "esp32-s3-devkitc-1-v1.1"},
      {"esp32-s3-devkitc-1-v1.1", "esp32-s3-devkitc-1-v1.1"},
      {"ESP32-S3-DevKitC-1 (initial revision)", "esp32-s3-devkitc-1"},
      {"xiao-esp32-c6", "xiao-esp32c6"},
      {"esp32-c3-devkitm-2",
       "unknown board 'esp32-c3-devkitm-2'. Did you mean esp32-c3-devkitm-1? Run `korl boards` "
       "to list them."},
      {"esp32-s2-saloa-1",
       "unknown board 'esp32-s2-saloa-1'. Did you mean esp32-s2-saola-1? Run `korl boards` to "
       "list them."},
      {"arduino-uno", "unknown board 'arduino-uno'. Run `korl boards` to list them."},
      {"", "unknown board ''. Run `korl boards` to list them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = find(c.text);
    // Both arms are views, so a found id and an error sentence go through the same comparison.
    EXPECT_EQ(r ? (*r)->id : std::string_view(r.error().message()), c.want);
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::UnknownBoard);
    }
  }
}

TEST(BoardSelect, ChipForANewProject) {
  using Opt = std::optional<std::string_view>;
  // An unset option and an empty one differ: no chip at all means the default, but "" is a given
  // text and gives "unknown chip ''".
  struct Case {
    Opt chip, board;
    std::string_view want;  // the chip's id, or the error's sentence
  };
  // The mismatch sentence repeats the chip as typed ('ESP32-C6') but names the board by its
  // catalog id. In the last row the chip is valid and the unknown board alone decides the result.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "esp32c6"},
      {std::nullopt, "esp32-s3-devkitc-1", "esp32s3"},
      {"esp32s3", "esp32-s3-devkitc-1-v1.1", "esp32s3"},
      {"esp32c3", std::nullopt, "esp32c3"},
      {" esp32c3", std::nullopt, "esp32c3"},
      {"esp32c6", "esp32-c3-devkitm-1",
       "board 'esp32-c3-devkitm-1' does not use chip 'esp32c6'; omit --chip or choose the board's "
       "chip"},
      {" esp32c3", "esp32-c3-devkitm-1", "esp32c3"},
      {"ESP32C3", std::nullopt, "esp32c3"},
      {"ESP32-C3", "ESP32-C3-DevKitM-1", "esp32c3"},
      {"ESP32-C6", "esp32-c3-devkitm-1",
       "board 'esp32-c3-devkitm-1' does not use chip 'ESP32-C6'; omit --chip or choose the "
       "board's chip"},
      {"esp32c7", std::nullopt,
       "unknown chip 'esp32c7'. Did you mean esp32c2, esp32c3, esp32c5 or esp32c6? Run `korl "
       "chips` to list them."},
      {"", std::nullopt, "unknown chip ''. Run `korl chips` to list them."},
      {std::nullopt, "XIAO-ESP32C6", "esp32c6"},
      {"esp32c6", "nope", "unknown board 'nope'. Run `korl boards` to list them."},
  };
  for (const Case& c : cases) {
    // A dash marks an absent argument in the trace. The views are turned into strings because they
    // cannot be joined with +.
    SCOPED_TRACE(std::string(c.chip.value_or("-")) + " / " + std::string(c.board.value_or("-")));
    auto r = select(c.chip, c.board);
    EXPECT_EQ(r ? (*r)->id : std::string_view(r.error().message()), c.want);
  }
  // The table compares sentences only, so the error code is checked here for one pair it already
  // shows to fail.
  EXPECT_EQ(select("esp32c6", "esp32-c3-devkitm-1").error().code(), ErrorCode::BoardChipMismatch);
}

TEST(BoardJson, KeysInOrderWithNullLed) {
  // Comparing the whole text fixes the key order as well as the values. The ids appear in decimal:
  // 0x10C4 is 4292 and 0xEA60 is 60000. The unset USB strings leave no keys behind.
  EXPECT_EQ(json::compact(json::Json(*find("esp32-devkitc-v4").value())),
            R"({"id":"esp32-devkitc-v4","name":"ESP32-DevKitC V4","chip":"esp32",)"
            R"("usb":[{"vid":4292,"pid":60000}],"led":null,"led_kind":"power LED only",)"
            R"("button":0,"uart_tx":1,"uart_rx":3,)"
            R"("link":"https://docs.espressif.com/projects/esp-dev-kits/en/latest/esp32/)"
            R"(esp32-devkitc/user_guide.html"})");
  // Parentheses matter here: with braces the JSON library may build an array holding the board.
  json::Json xiao(*find("xiao-esp32c6").value());
  EXPECT_EQ(xiao["led"], 15);
  EXPECT_EQ(xiao["usb"].size(), 1u);
}

}  // namespace
}  // namespace korl_core::boards
