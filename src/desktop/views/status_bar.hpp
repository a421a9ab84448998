// The strip along the bottom of the main window: the toolchain, the compiler problems of the open
// projects, the job at work, a ready update, recordings in progress, the boards and the agent
// clients, each a small segment whose click opens its popover or its page and whose right click
// offers quick actions; the sidebar and theme buttons at the ends. The bar is built afresh from
// the store on every frame and keeps nothing itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views::status_bar {

// From this window width on (logical px) the segments add their detail labels.
inline constexpr float kDetailedWidth = 900;

// The pieces of one segment, left to right, all in the small interface font.
class Parts {
 public:
  explicit Parts(bool detailed) : detailed_(detailed) {}
  Parts& text(std::string text);
  Parts& alert(std::string text);
  Parts& faint(std::string text);
  // Dropped unless the bar is detailed.
  Parts& detail(std::string text);
  Parts& dot(ui::Color color, bool pulse = false);
  // Spins when it is the loader.
  Parts& icon(ui::icon::IconName name, ui::Color color);
  bool detailed() const { return detailed_; }
  std::vector<ui::Element> take() { return std::move(pieces_); }

 private:
  Parts& label(std::string text, ui::Color color);
  std::vector<ui::Element> pieces_;
  bool detailed_;
};

// A segment with its context menu, and the open popover above it: flush with the segment's
// left edge, or its right edge, opening upwards from the bar.
ui::Element anchor(ui::menu::ContextMenu menu, ui::Element popover, bool right_edge);

class StatusBar {
 public:
  StatusBar(korl_ui::Entity<store::Store> store, std::optional<StatusPopover> open,
            ui::Element popover)
      : store_(std::move(store)), open_(open), popover_(std::move(popover)) {}
  void render(korl_ui::Frame& f) const;

 private:
  korl_ui::Entity<store::Store> store_;
  std::optional<StatusPopover> open_;
  ui::Element popover_;
};

}  // namespace korl_desktop::views::status_bar
