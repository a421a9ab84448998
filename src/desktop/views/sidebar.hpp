// The main window's navigation column: the fixed pages with a short live status each, the open
// projects and the boards plugged in, each row leading to its page, and the edge that drags its
// width. Rebuilt on every frame from the page, the store and the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/pages/actions.hpp"

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views {
class Workspace;
enum class Side;
}  // namespace korl_desktop::views

namespace korl_desktop::views::sidebar {

// The sidebar with its resize handle on its inner edge; the back and forward buttons go into
// its top strip when `navigation` is set.
void render(korl_ui::Frame& frame, Workspace& workspace, Side side, bool navigation,
            float window_width);

// The pieces a row is made of, for views that list pages the same way.
struct Item {
  std::string id;
  ui::icon::IconName icon;
  std::string label;
  bool selected = false;
  bool dimmed = false;
  std::vector<ui::Element> trailing;
  ui::ClickHandler on_click;
  void render(korl_ui::Frame& frame) const;
};
// A heading row; `end` goes to its right end.
void heading(korl_ui::Frame& frame, const std::string& text, const ui::Element& end = {});
// The pulsing red dot and its text that mark a board being recorded.
void recording_mark(korl_ui::Frame& frame, const std::string& text);

// "MM:SS" of the time since `started`, minutes not wrapped into hours; 0 when `now` is earlier.
std::string running_time(std::uint64_t started_ms, std::uint64_t now_ms);
// The key of the board row shown selected for the page, if any.
std::optional<std::string> selected_board(const Page& page, const store::Store& store);

}  // namespace korl_desktop::views::sidebar
