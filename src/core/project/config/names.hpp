// The board names of boards.toml in the home folder, read strictly and replaced whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/project/config/config.hpp"

namespace korl_core::config {

bool valid_board_name(std::string_view name);

struct Names {
  // Board id -> name, in byte order of the id.
  std::map<std::string, std::string> names;
  bool operator==(const Names&) const = default;

  static std::filesystem::path path();  // boards.toml in the home folder
  // A missing file is an empty set of names.
  static Result<Names> load();
  static Result<Names> load_from(const std::filesystem::path& file);
  // Replaces the file whole; on failure the old file stays as it was.
  Result<void> save() const;
  Result<void> save_to(const std::filesystem::path& file) const;
  // The file's text; fails (WriteFailed) on an id or name that is not valid UTF-8.
  Result<std::string> text() const;

  // Stores `name` for the board, replacing any name it had under any letter case of its id.
  Result<void> set(std::string_view id, std::string_view name);
  // The name of the board whose id equals `id` ignoring ASCII case.
  std::optional<std::string> name_of(std::string_view id) const;
  // The id of the first board, in id order, named exactly `name`.
  std::optional<std::string> id_named(std::string_view name) const;
};

struct Named {
  std::string id;
  std::string name;
  bool operator==(const Named&) const = default;
};

// Names the board given by id, current name or port path, and saves boards.toml.
Result<Named> name_board(std::string_view board, std::string_view name);

}  // namespace korl_core::config
