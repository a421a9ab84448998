// The select: a button showing the current value's label that opens a menu of the possible
// values, the current one checked. It keeps no value: the caller builds it on every frame from
// its own model, marking the current option; choosing an option runs that option's handler.
#pragma once

#include <string>
#include <vector>

#include "desktop/kit/menu.hpp"

namespace korl_desktop::ui::select {

class Select {
 public:
  static constexpr float kMinWidth = 140;
  static constexpr float kPanelMinWidth = 168;

  Select(std::string id, std::string label) : id_(std::move(id)), label_(std::move(label)) {}
  // Appends an option; each has a check-mark slot, so every label lines up.
  Select& option(std::string label, bool current, menu::Handler handler);
  Select& disabled(bool on = true) {
    disabled_ = on;
    return *this;
  }
  Select& full_width(bool on = true) {
    full_width_ = on;
    return *this;
  }
  const std::vector<menu::MenuEntry>& options() const { return options_; }
  void render(korl_ui::Frame& f) const;

 private:
  std::vector<menu::MenuEntry> options_;
  std::string id_;
  std::string label_;
  bool disabled_ = false;
  bool full_width_ = false;
};

}  // namespace korl_desktop::ui::select
