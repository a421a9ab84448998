/*
 * Builds a trigger button and, while the menu state says open, an overlay listing the options.
 * option() collects entries and render() turns them into elements, with the open state kept
 * outside the Select, since a new one is built for every frame.
 */
#include "desktop/kit/select.hpp"

#include <memory>

#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::select {

using korl_ui::Length;

Select& Select::option(std::string label, bool current, menu::Handler handler) {
  menu::MenuEntry e(std::move(label), std::move(handler));
  e.leading = menu::Leading::check(current);
  options_.push_back(std::move(e));
  return *this;
}

void Select::render(korl_ui::Frame& f) const {
  f.begin(id_);
  rigid(f);
  auto& s = f.style();
  s.min_width = Length::px(kMinWidth);
  if (full_width_) s.width = Length::percent(100);
  const auto state = menu::menu_state(f);
  const menu::MenuState& m = state.read();
  // The entries are copied into shared storage, so the overlay does not depend on this short-lived
  // Select.
  auto entries = std::make_shared<const std::vector<menu::MenuEntry>>(options_);
  // The same checked index goes to on_open and to the click's toggle, so both agree on the current
  // option.
  const size_t current = menu::checked_index(options_);

  f.begin();
  f.style().width = Length::percent(100);
  menu::on_open(f, state, current, !disabled_);
  button::ButtonLike trigger("trigger");
  trigger.size(button::ButtonSize::Medium)
      .width(button::ButtonWidth::Full)
      .style(button::ButtonStyle::Secondary)
      .disabled(disabled_)
      .track_focus(m.trigger_focus)
      .on_click(menu::toggle_on_click(state.downgrade(), current))
      .child([label = label_](korl_ui::Frame& fr) {
        label::Label(label)
            .grow()
            .wrap(label::LabelWrap::Truncate)
            .size(label::LabelSize::XSmall)
            .render(fr);
      })
      .child([](korl_ui::Frame& fr) {
        icon::Icon(icon::IconName::chevron_down)
            .size(icon::IconSize::Small)
            .color(Color::Muted)
            .render(fr);
      });
  trigger.render(f);
  f.end();
  if (m.open) menu::overlay(f, state, entries);
  f.end();
}

}  // namespace korl_desktop::ui::select
