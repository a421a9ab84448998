/*
 * Draws a checklist as a bordered card: a header with the count of finished steps, a progress bar,
 * then one row for each step. Checklist::render works out the count and the first step not done,
 * and passes each row its position and whether it is that step. ChecklistItem::render lays out the
 * row, short for a finished step and taller for the others, and hands the same values to marker.
 * Nothing is stored between draws, so the current step follows from the item states alone.
 */
#include "desktop/kit/checklist.hpp"

#include <algorithm>

#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::checklist {

namespace {

using korl_ui::Length;
using label::Label;
using label::LabelSize;

// Draws the round 20 px marker. The order of the branches matters: Done and Running come before
// current, so a running step shows the spinner even when it is the first one open. Current comes
// before Waiting, so a waiting step that is current gets the solid accent ring, not the dashed
// one.
void marker(korl_ui::Frame& f, ItemState state, uint64_t number, bool current) {
  const auto& t = active_theme(f.app());
  f.begin();
  h_flex(f);
  rigid(f);
  f.style().justify = korl_ui::Justify::Center;
  f.style().width = f.style().height = Length::px(20);
  auto& p = f.paint();
  // Far more than half of the 20 px box, so the corners meet in a circle.
  p.radii = korl_ui::Corners::all(9999);
  std::optional<theme::Hsla> number_color;
  if (state == ItemState::Done) {
    p.background = to_ui(t.success);
    icon::Icon(icon::IconName::check).color(Color::Inverse).size(icon::IconSize::Small).render(f);
  } else if (state == ItemState::Running) {
    icon::Icon(icon::IconName::loader).color(Color::Accent).size(icon::IconSize::Large).spin(true)
        .render(f);
  } else if (current) {
    p.border = korl_ui::Edges::all(1.5f);
    p.border_color = to_ui(t.text_accent);
    p.background = to_ui(t.accent_background);
    number_color = t.text_accent;
  } else if (state == ItemState::Waiting) {
    p.border = korl_ui::Edges::all(1.5f);
    p.border_style = korl_ui::BorderStyle::Dashed;
    p.border_color = to_ui(t.text_placeholder);
    number_color = t.text_placeholder;
  } else {
    p.border = korl_ui::Edges::all(1.5f);
    p.border_color = to_ui(t.border_strong);
    number_color = t.text_muted;
  }
  // Left empty by the Done and Running branches, whose icon takes the place of the number.
  if (number_color)
    Label(std::to_string(number)).weight(600).size(LabelSize::Tiny)
        .color(Color::custom(to_ui(*number_color))).render(f);
  f.end();
}

}  // namespace

// A finished step takes one line, with title and description side by side and no action buttons.
// The others stack title, description and actions. Both paths must close the boxes they open.
void ChecklistItem::render(korl_ui::Frame& f, uint64_t number, bool current) const {
  // A state past the known ones reads as one that needs the person.
  const ItemState state = state_ > ItemState::Pending ? ItemState::Pending : state_;
  f.begin();
  h_flex(f);
  if (state == ItemState::Done) {
    f.style().gap = 12;
    f.style().padding = {8, 16, 8, 16};
    marker(f, state, number, current);
    f.begin();
    h_flex(f);
    f.style().width = Length::percent(100);
    // Lets the box become narrower than its text; without it the labels could not be truncated.
    f.style().min_width = Length::px(0);
    f.style().gap = 8;
    // A title naming a long port path is cut rather than widening the card.
    f.begin();
    f.style().min_width = Length::px(0);
    Label(title_).size(LabelSize::Small).color(Color::Muted).wrap(label::LabelWrap::Truncate)
        .render(f);
    f.end();
    if (description_)
      Label(*description_).size(LabelSize::XSmall).color(Color::Placeholder)
          .wrap(label::LabelWrap::Truncate).grow().render(f);
    f.end();
    // Closes the row itself, because the early return skips the calls to end at the bottom.
    f.end();
    return;
  }
  f.style().align_items = korl_ui::Align::Start;
  f.style().gap = 12;
  f.style().padding = {12, 16, 12, 16};
  if (current) f.paint().background = to_ui(active_theme(f.app()).surface_subtle);
  marker(f, state, number, current);
  f.begin();
  v_flex(f);
  f.style().width = Length::percent(100);
  f.style().min_width = Length::px(0);
  f.style().gap = 2;
  Label(title_).size(LabelSize::Small).color(Color::Default).weight(500).render(f);
  if (description_) Label(*description_).size(LabelSize::XSmall).color(Color::Muted).render(f);
  // With no actions the box is left out, so its 8 px top margin adds no blank space.
  if (!actions_.empty()) {
    f.begin();
    h_flex(f);
    f.style().wrap = true;
    f.style().margin.top = 8;
    f.style().gap = 6;
    render_all(f, actions_);
    f.end();
  }
  f.end();
  f.end();
}

void Checklist::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  const size_t total = items_.size();
  // Counts finished steps wherever they stand. Done, Pending, Done gives 2 of 3, while the current
  // step is the second.
  const size_t done = size_t(std::count_if(items_.begin(), items_.end(),
                                           [](const auto& i) { return i.state() == ItemState::Done; }));
  // Equals end() when the list is empty or every step is done, and then no row is current.
  const auto first_open = std::find_if(items_.begin(), items_.end(),
                                       [](const auto& i) { return i.state() != ItemState::Done; });
  // An empty list would divide 0 by 0, so it counts as no progress.
  const float progress = total == 0 ? 0 : std::min(1.f, float(done) / float(total));
  f.begin();
  v_flex(f);
  // As wide as the page gives it, whatever its steps say, so that it keeps its width while a
  // step's text changes.
  f.style().width = Length::percent(100);
  f.style().min_width = Length::px(0);
  f.paint().border = korl_ui::Edges::all(1);
  f.style().padding = korl_ui::Edges::all(1);  // room for the border
  f.paint().border_color = to_ui(t.border);
  f.paint().radii = korl_ui::Corners::all(8);
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  f.begin();
  h_flex(f);
  f.style().align_items = korl_ui::Align::Start;
  f.style().gap = 12;
  f.style().padding = {12, 16, 8, 16};
  f.begin();
  v_flex(f);
  f.style().width = Length::percent(100);
  f.style().min_width = Length::px(0);
  f.style().gap = 2;
  f.begin();
  h_flex(f);
  f.style().gap = 8;
  label::Headline(title_).size(label::HeadlineSize::Small).color(Color::Default).render(f);
  Label(std::to_string(done) + " of " + std::to_string(total)).size(LabelSize::Tiny)
      .color(Color::Placeholder).render(f);
  f.end();
  if (description_) Label(*description_).size(LabelSize::XSmall).color(Color::Muted).render(f);
  f.end();
  if (action_) rigid_box(f, action_);
  f.end();
  layout::ProgressBar(progress).render(f);
  for (size_t i = 0; i < items_.size(); ++i) {
    f.begin();
    v_flex(f);
    // The line between rows sits on a wrapper around the row, with 1 px of padding to make room
    // for it. The first row has none.
    if (i > 0) {
      f.paint().border.top = 1;
      f.style().padding.top = 1;
      f.paint().border_color = to_ui(t.border);
    }
    // Numbers start at 1. The iterator comparison holds for at most one row.
    items_[i].render(f, i + 1, items_.begin() + std::ptrdiff_t(i) == first_open);
    f.end();
  }
  f.end();
}

}  // namespace korl_desktop::ui::checklist
