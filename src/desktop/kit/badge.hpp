// The red pill an output view shows while its board is recorded: a pulsing dot, the title, an
// optional detail and an optional stop button that shows its loading look while a stop runs.
#pragma once

#include <optional>
#include <string>

#include "desktop/kit/icon.hpp"

namespace korl_desktop::ui::label {

class RecordingBadge {
 public:
  RecordingBadge(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
  RecordingBadge& detail(std::string d) {
    detail_ = std::move(d);
    return *this;
  }
  RecordingBadge& on_stop(ClickHandler h) {
    on_stop_ = std::move(h);
    return *this;
  }
  RecordingBadge& stopping(bool on = true) {
    stopping_ = on;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::string id_;
  std::string text_;
  std::optional<std::string> detail_;
  ClickHandler on_stop_;
  bool stopping_ = false;
};

}  // namespace korl_desktop::ui::label
