/*
 * Draws the recording pill as a single row in the theme's error colours, adding the detail and the
 * stop button only when the builder was given them.
 */
#include "desktop/kit/badge.hpp"

#include "desktop/kit/button.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::label {

void RecordingBadge::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin(id_);
  h_flex(f);
  rigid(f);
  f.style().height = korl_ui::Length::px(22);
  f.style().padding.left = 8;
  // The stop button is a Small square, 22 wide and as tall as the pill, so it needs no padding
  // after it; without one, 8 matches the left side.
  f.style().padding.right = on_stop_ ? 0 : 8;
  f.style().gap = 6;
  f.paint().radii = korl_ui::Corners::all(6);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = to_ui(t.error).with_alpha_factor(0.3f);
  f.paint().background = to_ui(t.error_background);
  icon::Indicator(Color::Error).pulse(true).render(f);
  Label(text_).mono().size(LabelSize::Tiny).weight(500).color(Color::Error).render(f);
  if (detail_) Label(*detail_).mono().size(LabelSize::Tiny).color(Color::Error).render(f);
  if (on_stop_)
    button::IconButton("stop", icon::IconName::stop)
        .color(Color::Error)
        .style(button::ButtonStyle::Ghost)
        .size(button::ButtonSize::Small)
        .width(button::ButtonWidth::Square)
        .loading(stopping_)
        .on_click(on_stop_)
        .render(f);
  f.end();
}

}  // namespace korl_desktop::ui::label
