/*
 * Pins the chip table and the functions that read it: lookup by a typed name, the error for an
 * unknown one, selection lists, the RISC-V subset and the JSON form. Most tests walk a table of
 * cases and label each failure with the case's text. Expected chips are spelled out as literals
 * instead of being derived from the catalog, so a chip added there also has to be added to the
 * rows, the `all` list and, for RISC-V, the lists further down.
 */
#include "core/catalog/chips.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace korl_core::chips {
namespace {

// Keeps order and repeats, so a comparison checks both, and a failure prints ids instead of
// addresses. Every pointer is dereferenced, so none may be null.
std::vector<std::string_view> ids(const std::vector<const Chip*>& chips) {
  std::vector<std::string_view> out;
  for (const Chip* c : chips) out.push_back(c->id);
  return out;
}

TEST(ChipCatalog, HoldsTheNineChipsInOrder) {
  struct Row {
    std::string_view id, name;
    Arch arch;
    std::string_view target;
    bool stable;
  };
  // The rows stand in byte order of the id, which puts esp32c61 between esp32c6 and esp32h2.
  const Row rows[] = {
      {"esp32", "ESP32", Arch::xtensa, "xtensa-esp32-none-elf", true},
      {"esp32c2", "ESP32-C2", Arch::riscv, "riscv32imc-unknown-none-elf", true},
      {"esp32c3", "ESP32-C3", Arch::riscv, "riscv32imc-unknown-none-elf", true},
      {"esp32c5", "ESP32-C5", Arch::riscv, "riscv32imac-unknown-none-elf", false},
      {"esp32c6", "ESP32-C6", Arch::riscv, "riscv32imac-unknown-none-elf", true},
      {"esp32c61", "ESP32-C61", Arch::riscv, "riscv32imac-unknown-none-elf", false},
      {"esp32h2", "ESP32-H2", Arch::riscv, "riscv32imac-unknown-none-elf", true},
      {"esp32s2", "ESP32-S2", Arch::xtensa, "xtensa-esp32s2-none-elf", true},
      {"esp32s3", "ESP32-S3", Arch::xtensa, "xtensa-esp32s3-none-elf", true},
  };
  auto all = catalog();
  // Fatal, because the loop indexes `rows` by the catalog's size and a longer catalog would read
  // past the array.
  ASSERT_EQ(all.size(), std::size(rows));
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(all[i].id, rows[i].id);
    EXPECT_EQ(all[i].name, rows[i].name);
    EXPECT_EQ(all[i].arch, rows[i].arch);
    EXPECT_EQ(all[i].rust_target, rows[i].target);
    EXPECT_EQ(all[i].stable, rows[i].stable);
    EXPECT_EQ(find(rows[i].id), &all[i]);  // lookups hand out the table's own entries
  }
}

// A chip is found however people write it: as `korl chips` prints it, in any letter case, with
// or without the hyphen.
TEST(ChipFind, AcceptsEverySpellingOfTheName) {
  struct Case {
    std::string_view text;
    const char* name;  // nullptr: no chip
  };
  // Spaces, hyphens and underscores do not count, even inside the name, but the rest must match in
  // full: "esp32c" and "esp32c6x" find nothing instead of the closest chip.
  const Case cases[] = {
      {" esp32c6\n", "ESP32-C6"}, {"esp32c61", "ESP32-C61"}, {"esp32c6", "ESP32-C6"},
      {"esp32-c6", "ESP32-C6"},   {"ESP32-C3", "ESP32-C3"},  {"ESP32C3", "ESP32-C3"},
      {"Esp32_S3", "ESP32-S3"},   {"ESP32", "ESP32"},        {"esp32-c61", "ESP32-C61"},
      {"", nullptr},              {"esp32c", nullptr},       {"-", nullptr},
      {"esp32c6x", nullptr},      {"esp 32c6", "ESP32-C6"},
  };
  for (const Case& c : cases) {
    const Chip* chip = find(c.text);
    if (c.name == nullptr) {
      EXPECT_EQ(chip, nullptr) << c.text;
    } else {
      // Fatal, since the next line reads through the pointer.
      ASSERT_NE(chip, nullptr) << c.text;
      EXPECT_EQ(chip->name, c.name);
    }
  }
}

// A name that is still no chip is answered with the chips it was probably meant for: those one
// or two typing mistakes away, in catalog order; none when every chip is further.
TEST(ChipUnknown, SuggestsTheChipsANearMissMeant) {
  struct Case {
    std::string_view text;
    std::string suggestion;
  };
  // Only the nearest chips are expected. "esp32c66" is one edit from esp32c6 (drop a 6) and from
  // esp32c61 (6 to 1); esp32c2 takes two edits and is left out. "c3" lacks five letters of
  // esp32c3, so nothing is suggested.
  const Case cases[] = {
      {"esp32c66", "Did you mean esp32c6 or esp32c61? "},
      {"ESP32-C7", "Did you mean esp32c2, esp32c3, esp32c5 or esp32c6? "},
      {"esp23c3", "Did you mean esp32c3? "},
      {"esp32s", "Did you mean esp32, esp32s2 or esp32s3? "},
      {"stm32f4", ""},
      {"c3", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = unknown(c.text);
    EXPECT_EQ(e.code(), ErrorCode::UnknownChip);
    // A suggestion brings its own trailing space, so an empty one leaves a single space between
    // the sentences. The text is quoted as typed, not normalized.
    EXPECT_EQ(e.message(), fmt::format("unknown chip '{}'. {}Run `korl chips` to list them.",
                                       c.text, c.suggestion));
  }
}

TEST(ChipSelect, ListsNamedChipsOrAnswersTheTextThatIsNoChip) {
  struct Case {
    std::string_view selection;
    std::vector<std::string_view> chips;  // when the selection reads
    std::string unknown;                  // otherwise
  };
  const std::vector<std::string_view> all = {"esp32",    "esp32c2", "esp32c3", "esp32c5", "esp32c6",
                                             "esp32c61", "esp32h2", "esp32s2", "esp32s3"};
  // Chips come in the order asked for, a repeat keeping its first place, and blank items are
  // skipped. `all` counts only when it stands alone. A wrong item is answered trimmed, but a
  // selection with no items at all is answered whole, as in " , ,".
  const Case cases[] = {
      {"all", all, ""},
      {"  all \t", all, ""},
      {"esp32s3,esp32c3,esp32s3", {"esp32s3", "esp32c3"}, ""},
      {"esp32s3, esp32c3 , esp32s3", {"esp32s3", "esp32c3"}, ""},
      {",esp32c3,, ,esp32h2,", {"esp32c3", "esp32h2"}, ""},
      {"esp32c3,foo", {}, "foo"},
      {"esp32c3, foo ,esp32", {}, "foo"},
      {"all,esp32", {}, "all"},
      {" , ,", {}, " , ,"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    auto r = select(c.selection);
    // An empty list marks a case that must fail, so no case can expect success with zero chips.
    if (c.chips.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.unknown);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(ids(*r), c.chips);
    }
  }
}

TEST(ChipRiscv, ChipsAndTheirDistinctTargets) {
  EXPECT_EQ(ids(riscv()), (std::vector<std::string_view>{"esp32c2", "esp32c3", "esp32c5", "esp32c6",
                                                         "esp32c61", "esp32h2"}));
  // The targets come sorted, not in order of first use: esp32c2 leads the RISC-V chips with the
  // imc target, yet imac is expected first.
  EXPECT_EQ(riscv_targets(catalog()),
            (std::vector<std::string_view>{"riscv32imac-unknown-none-elf",
                                           "riscv32imc-unknown-none-elf"}));
  // Two chips with one target give it once; Xtensa chips add nothing.
  std::vector<const Chip*> c3_c2 = {find("esp32c3"), find("esp32c2")};
  EXPECT_EQ(riscv_targets(c3_c2), std::vector<std::string_view>{"riscv32imc-unknown-none-elf"});
  std::vector<const Chip*> xtensa = {find("esp32"), find("esp32s3")};
  EXPECT_TRUE(riscv_targets(xtensa).empty());
}

TEST(ChipJson, KeysInOrder) {
  // Compared as text because key order would not show in a comparison of parsed values.
  EXPECT_EQ(json::compact(json::Json(*find("esp32c5"))),
            R"({"id":"esp32c5","name":"ESP32-C5","arch":"riscv",)"
            R"("rust_target":"riscv32imac-unknown-none-elf","stable":false})");
  EXPECT_EQ(json::Json(*find("esp32"))["arch"], "xtensa");
}

}  // namespace
}  // namespace korl_core::chips
