// The toolchain page: what the environment checks found, row by row, split into what every chip
// needs and what only the Xtensa chips need, with the check, the installation of what is missing
// and the Xtensa installation started from here and followed while they run. Built afresh from
// the store at every render.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "desktop/kit/icon.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::doctor {
struct Check;
}

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views {

class ToolchainPage {
 public:
  explicit ToolchainPage(korl_ui::Entity<store::Store> store) : store_(std::move(store)) {}
  void render(korl_ui::Frame& f) const;

 private:
  korl_ui::Entity<store::Store> store_;
};

namespace toolchain {

// The second line under a check that is not installed, or none (empty) for one that needs no
// words: what to do about a missing required tool, or the newer version of an outdated one.
// `installable` says whether the page offers Install missing tools (it needs rustup).
std::string advice(const korl_core::doctor::Check& check, bool installable = true);
// The version an ok check shows: its detail up to its first " (".
std::string short_detail(const std::string& detail);

// The row of the check at `index` of the full list.
ui::Element check_item(std::size_t index, const korl_core::doctor::Check& check,
                       bool installable = true);
// The message of a running installation and its busy button.
ui::Element progress(std::string label, std::string message);

}  // namespace toolchain
}  // namespace korl_desktop::views
