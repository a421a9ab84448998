// The home page: a greeting, the store's notices and read problems, the get-started checklist
// while a first step is left, the open projects as a list or a grid, and the set-up summary once
// the checklist is out of the way. Built afresh from the store and the settings at every render
// of the main window; it keeps nothing between renders.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/store/live.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop::session {
class RunSession;
}

namespace korl_desktop::live {
struct Now;
}

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views {

class HomePage {
 public:
  explicit HomePage(korl_ui::Entity<store::Store> store) : store_(std::move(store)) {}
  void render(korl_ui::Frame& f) const;

 private:
  korl_ui::Entity<store::Store> store_;
};

namespace home {

// The site of the Rust installer, which the "Install Rust" step and row open.
inline constexpr const char* kRustupSite = "rustup.rs";
inline constexpr const char* kRustupUrl = "https://rustup.rs/";

// "Bound to " and the bound board's label (the board written as in korl.toml when it is not
// plugged in), or "No board bound".
std::string bound_text(const live::Opened& project, const std::vector<live::Board>& boards);

// The marker and the words of a project's job: `loader` for a job at work, else a dot whose
// colour is the phase's (none: the neutral dot).
struct RunState {
  bool spinning = false;
  std::optional<ui::Color> dot;
  std::string text;
};
RunState run_state(const session::RunSession& session, const store::Store& store,
                   const live::Now& now);

// The marker, then the words in the smallest muted label.
ui::Element state_line(const RunState& state);

// How many project cards fit side by side: the window's content width less the sidebar and the
// page's margins, in cards of 264 px, between 1 and 4.
int grid_columns(float content_width, float sidebar_width);

}  // namespace home
}  // namespace korl_desktop::views
