// The facts of a project that coding agents are given: chip, board, toolchain, the esp-hal
// release and its examples, logging, the release binary and the attached boards, gathered into a
// record and written as Markdown. A new project's AGENTS.md is this text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/model/espflash.hpp"
#include "core/project/cargo.hpp"
#include "core/project/deps.hpp"

namespace korl_core::context {

// A snapshot: every gather reads the project's files again.
struct Context {
  cargo::Project project;
  const chips::Chip* chip = nullptr;  // the project's chip, as its target resolves it
  const boards::Board* board =
      nullptr;                       // named by the caller, else recorded in AGENTS.md/README.md
  std::optional<std::string> bound;  // korl.toml's [board] id
  // What the project's [agent] policy lets agents do to the bound board.
  bool agents_flash = true;
  bool agents_reset = true;
  bool locked = false;               // Cargo.lock could be read
  // Resolved from Cargo.lock when locked; otherwise the requirements of Cargo.toml.
  std::vector<deps::Dependency> crates;
  std::vector<std::string> hal_features;  // enabled on esp-hal in Cargo.toml
  std::optional<std::filesystem::path> binary;
  std::optional<std::string> examples;  // the esp-hal examples of the exact resolved release
  // Absent unless the caller lists the attached boards; present and empty when none is attached.
  std::optional<std::vector<espflash::Port>> attached;

  // The first esp-hal of `crates`.
  const deps::Dependency* hal() const;
};

// Opens the project in `dir` and gathers its facts. Fails only when the project cannot be opened
// or `board` is not in the catalog (UnknownBoard); anything else missing just leaves a fact out.
Result<Context> gather(const std::filesystem::path& dir, std::optional<std::string_view> board);

// The Markdown text agents read. Sections appear as the facts allow; the Attached section only
// when `attached` is present.
std::string markdown(const Context& context);

// The machine's serial ports, unfiltered; empty when they cannot be listed.
std::vector<espflash::Port> attached();

// The catalog board that the project's AGENTS.md, else its README.md, records on a board line.
const boards::Board* recorded_board(const std::filesystem::path& dir);

// The id of the first line carrying "Board: `<id>`".
std::optional<std::string> parse_board(std::string_view text);

// `project`, `chip`, `board`, `bound`, `locked`, `crates`, `hal_features`, `binary`, `examples`,
// then `attached` only when present. Fails only on a path that is not UTF-8.
Result<nlohmann::ordered_json> json_form(const Context& context);

}  // namespace korl_core::context
