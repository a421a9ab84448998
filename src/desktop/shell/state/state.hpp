// What the desktop remembers between runs that is not a setting: the project folders opened
// recently and when it last checked for an update, in desktop-state.toml in the home folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/error.hpp"

namespace korl_desktop::state {

// desktop-state.toml in the korl home folder.
std::filesystem::path file();

struct DesktopState {
  // Newest first; at most 12 (a file that holds more is read up to its twelfth).
  std::vector<std::filesystem::path> recent;
  // Milliseconds since the Unix epoch; absent when no check is known.
  std::optional<uint64_t> update_checked;

  // Never fails: what cannot be read is the empty state. Each key is read on its own, so a bad
  // time keeps the list and a bad list keeps the time.
  static DesktopState load(const std::filesystem::path& path);
  korl_core::Result<void> save(const std::filesystem::path& path) const;

  // Puts the folder first, once, and keeps the 12 newest.
  void opened(const std::filesystem::path& folder);
  void forget(const std::filesystem::path& folder);

  // Reads the file afresh, applies the change and saves it, so that writers of different keys
  // keep each other's; the state a caller holds is neither read nor updated.
  static korl_core::Result<void> change(const std::filesystem::path& path,
                                        const std::function<void(DesktopState&)>& change);

  bool operator==(const DesktopState&) const = default;
};

// Whether two paths name the same folder, component by component: repeated separators, a
// trailing one and "." in the middle make no difference; ".." and links are not resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Orders folders by the same rule, so that a map keyed by folder holds one entry for all the
// spellings of one folder.
struct FolderOrder {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

}  // namespace korl_desktop::state
