// The themes the desktop can show: the ten built-in ones, then those of the user's theme files,
// and the problems met while reading them. Built once per load and shared read-only.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "desktop/shell/theme/file.hpp"
#include "desktop/shell/theme/theme.hpp"

namespace korl_desktop::theme {

struct Registry {
  std::vector<SharedTheme> themes;
  std::vector<Problem> problems;

  // The built-in themes, then each user theme whose name and appearance no earlier theme has
  // (names compared ignoring ASCII case); the others become Duplicate problems.
  static Registry load(const std::filesystem::path& folder);
  // The themes of one appearance, in registry order.
  std::vector<SharedTheme> of(Appearance appearance) const;
  // Stone of that appearance from the list (its name compared ignoring ASCII case), or a new one.
  static SharedTheme stone(const std::vector<SharedTheme>& themes, Appearance appearance);
  // The first theme of the appearance whose name equals the trimmed text ignoring ASCII case.
  SharedTheme find(std::string_view name, Appearance appearance) const;
};

}  // namespace korl_desktop::theme
