/*
 * Holds the fixed chip table and the ways to look into it: by one name, by a comma-separated
 * selection, or by architecture. Selection resolves its pieces through the single lookup, so both
 * accept the same spellings. Results point into the constant table, which is why chips can be
 * compared by address.
 */
#include "core/catalog/chips.hpp"

#include <algorithm>
#include <array>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace korl_core::chips {
namespace {

// Shared by the C2 and C3; the next one by the C5, C6, C61 and H2.
constexpr std::string_view kRiscvImc = "riscv32imc-unknown-none-elf";
constexpr std::string_view kRiscvImac = "riscv32imac-unknown-none-elf";

// Ids must be written as spelling keys, in lower case without hyphens, because find compares them
// unchanged. The size must match the rows: too few would leave blank chips at the end.
constexpr std::array<Chip, 9> kChips = {{
    {"esp32", "ESP32", Arch::xtensa, "xtensa-esp32-none-elf", true},
    {"esp32c2", "ESP32-C2", Arch::riscv, kRiscvImc, true},
    {"esp32c3", "ESP32-C3", Arch::riscv, kRiscvImc, true},
    {"esp32c5", "ESP32-C5", Arch::riscv, kRiscvImac, false},
    {"esp32c6", "ESP32-C6", Arch::riscv, kRiscvImac, true},
    {"esp32c61", "ESP32-C61", Arch::riscv, kRiscvImac, false},
    {"esp32h2", "ESP32-H2", Arch::riscv, kRiscvImac, true},
    {"esp32s2", "ESP32-S2", Arch::xtensa, "xtensa-esp32s2-none-elf", true},
    {"esp32s3", "ESP32-S3", Arch::xtensa, "xtensa-esp32s3-none-elf", true},
}};

}  // namespace

std::string_view arch_name(Arch arch) {
  return arch == Arch::xtensa ? "xtensa" : "riscv";
}

std::span<const Chip> catalog() {
  return kChips;
}

// Only the id is compared, since a display name such as "ESP32-C3" reduces to the same key,
// "esp32c3".
const Chip* find(std::string_view id) {
  const std::string wanted = text::spelling_key(text::trim_unicode(id));
  for (const Chip& chip : kChips) {
    if (chip.id == wanted) return &chip;
  }
  return nullptr;
}

// Entries follow table order, so the indexes from nearest can be used on kChips.
Error unknown(std::string_view text) {
  std::vector<std::vector<std::string_view>> spellings;
  for (const Chip& chip : kChips) spellings.push_back({chip.id});
  std::vector<std::string> closest;
  for (std::size_t i : text::nearest(text, spellings)) closest.emplace_back(kChips[i].id);
  return Error{error::UnknownChip{std::string(text), std::move(closest)}};
}

std::expected<std::vector<const Chip*>, std::string> select(std::string_view selection) {
  std::vector<const Chip*> out;
  // Matches only as the whole selection and in lower case; in "all,esp32c3" it is a piece like the
  // others and is returned as no chip.
  if (text::trim_unicode(selection) == "all") {
    for (const Chip& chip : kChips) out.push_back(&chip);
    return out;
  }
  std::string_view rest = selection;
  while (true) {
    size_t comma = rest.find(',');
    // For the last piece `comma` is npos, and substr then takes all that is left.
    std::string_view piece = text::trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) {
      const Chip* chip = find(piece);
      if (chip == nullptr) return std::unexpected(std::string(piece));
      if (std::find(out.begin(), out.end(), chip) == out.end()) out.push_back(chip);
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::unexpected(std::string(selection));
  return out;
}

std::vector<const Chip*> riscv() {
  std::vector<const Chip*> out;
  for (const Chip& chip : kChips) {
    if (chip.arch == Arch::riscv) out.push_back(&chip);
  }
  return out;
}

std::vector<std::string_view> riscv_targets(std::span<const Chip* const> chips) {
  std::vector<std::string_view> out;
  for (const Chip* chip : chips) {
    if (chip->arch == Arch::riscv) out.push_back(chip->rust_target);
  }
  // unique drops only neighbouring repeats, so sorting comes first. All the RISC-V chips together
  // leave two targets, riscv32imac before riscv32imc.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string_view> riscv_targets(std::span<const Chip> chips) {
  std::vector<const Chip*> refs;
  for (const Chip& chip : chips) refs.push_back(&chip);
  // The pointer vector selects the other overload, so this does not call itself.
  return riscv_targets(refs);
}

void to_json(json::Json& j, const Chip& chip) {
  j = json::Json::object();
  j["id"] = chip.id;
  j["name"] = chip.name;
  j["arch"] = arch_name(chip.arch);
  j["rust_target"] = chip.rust_target;
  j["stable"] = chip.stable;
}

}  // namespace korl_core::chips
