/*
 * Keeps the recent folders and the time of the last update check in a small TOML file. Loading
 * uses the settings' TOML reader, while saving writes the two keys by hand and leaves the file
 * work to the settings' save. Folders are compared by their components, and that one split serves
 * equality, ordering and the removal of duplicates. A change to the file loads, edits and saves in
 * that order.
 */
#include "desktop/shell/state/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/sys/paths.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/settings/toml_table.hpp"

namespace korl_desktop::state {
namespace fs = std::filesystem;

namespace {
// Bounds the list when it is read and when a folder is opened; save writes the list as it stands.
constexpr size_t kRecentMax = 12;

// "/a//b/./" gives "/", "a", "b". A leading "." is kept, so "./a" and "a" stay different.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    auto text = part.string();
    if (text.empty()) continue;                 // a trailing separator
    if (text == "." && !out.empty()) continue;  // "." only counts at the start
    out.push_back(std::move(text));
  }
  return out;
}
}  // namespace

fs::path file() {
  return korl_core::paths::home() / "desktop-state.toml";
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

bool FolderOrder::operator()(const fs::path& a, const fs::path& b) const {
  return components(a) < components(b);
}

DesktopState DesktopState::load(const fs::path& path) {
  DesktopState state;
  auto text = korl_core::files::read_all(path);
  if (!text || !korl_core::text::is_valid_utf8(*text)) return state;
  auto table = settings::read_table(*text);
  if (!table) return state;
  if (const auto* recent = table->get_as<toml::array>("recent")) {
    std::vector<fs::path> folders;
    bool strings = true;
    for (const auto& item : *recent) {
      auto folder = item.value_exact<std::string>();
      if (!folder) {
        strings = false;
        break;
      }
      // Only the newest are kept: every one is reopened at start-up, and a file that someone
      // filled with thousands must not hold the window up.
      if (folders.size() < kRecentMax) folders.emplace_back(*folder);
    }
    // The list is taken whole or not at all: ["/a", 3] leaves it empty instead of keeping "/a".
    if (strings) state.recent = std::move(folders);
  }
  // The sign is checked before the cast, since -1 would turn into a huge unsigned time. Zero is
  // accepted.
  if (const auto* checked = table->get_as<int64_t>("update_checked");
      checked && checked->get() >= 0)
    state.update_checked = static_cast<uint64_t>(checked->get());
  return state;
}

korl_core::Result<void> DesktopState::save(const fs::path& path) const {
  std::string text = "recent = [";
  for (size_t i = 0; i < recent.size(); ++i) {
    text += i == 0 ? "" : ", ";
    text += korl_core::text::toml_string(korl_core::text::lossy_utf8(recent[i].string()));
  }
  text += "]\n";
  if (update_checked) text += fmt::format("update_checked = {}\n", *update_checked);
  return settings::save(path, text);
}

// Forgetting first removes the other spellings, so the newest spelling is the one kept.
void DesktopState::opened(const fs::path& folder) {
  forget(folder);
  recent.insert(recent.begin(), folder);
  if (recent.size() > kRecentMax) recent.resize(kRecentMax);
}

void DesktopState::forget(const fs::path& folder) {
  std::erase_if(recent, [&](const fs::path& p) { return same_folder(p, folder); });
}

korl_core::Result<void> DesktopState::change(const fs::path& path,
                                             const std::function<void(DesktopState&)>& change) {
  auto state = load(path);
  change(state);
  return state.save(path);
}

}  // namespace korl_desktop::state
