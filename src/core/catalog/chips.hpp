// The chips korl supports, compiled in. Every lookup hands out pointers into the static table,
// which lives for the whole program.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_core::chips {

enum class Arch { xtensa, riscv };

std::string_view arch_name(Arch arch);  // "xtensa", "riscv"

struct Chip {
  std::string_view id;    // lower case, as people type it ("esp32c6")
  std::string_view name;  // for display ("ESP32-C6")
  Arch arch;
  std::string_view rust_target;  // the firmware's target triple
  bool stable;                   // whether support for the chip is stable
};

// All nine chips, in the order every listing uses.
std::span<const Chip> catalog();

// The chip the trimmed text names, as its id or its display name in any letter case, with or
// without the hyphen ("ESP32-C3", "esp32-c3" and "esp32c3" name one chip).
const Chip* find(std::string_view id);
// UnknownChip for a text that names no chip, with the chips it was probably meant for.
Error unknown(std::string_view text);

// A comma-separated list of chip ids, or "all". Gives the chips in the order first named, without
// repeats; or, as the unexpected value, the first trimmed piece that is no chip. A selection that
// names nothing (empty, or only commas and white space) comes back unchanged as the unexpected
// value.
std::expected<std::vector<const Chip*>, std::string> select(std::string_view selection);

// The RISC-V chips, in catalog order.
std::vector<const Chip*> riscv();

// The distinct firmware targets of the RISC-V chips among `chips`, sorted by bytes.
std::vector<std::string_view> riscv_targets(std::span<const Chip* const> chips);
std::vector<std::string_view> riscv_targets(std::span<const Chip> chips);

// `id`, `name`, `arch`, `rust_target`, `stable`.
void to_json(nlohmann::ordered_json& j, const Chip& chip);

}  // namespace korl_core::chips
