/*
 * Draws bordered lists, clickable rows, a collapsible section, key and value blocks and setting
 * rows as nested flex boxes. Each render opens a box, styles it, renders its content and closes
 * it, so a begin needs its end on every path. List and SettingGroup share one helper for the
 * hairlines between children. In the rows, side slots are rigid while the text column may shrink
 * to nothing, so long text gives way first. Only Disclosure keeps state between frames.
 */
#include "desktop/kit/list.hpp"

#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::list {

namespace {

using korl_ui::Length;
using label::Label;
using label::LabelSize;

// Rows one under the other, each after the first below a hairline.
void separated(korl_ui::Frame& f, const std::vector<Element>& rows) {
  const auto border = to_ui(active_theme(f.app()).border);
  for (size_t i = 0; i < rows.size(); ++i) {
    f.begin();
    v_flex(f);
    if (i > 0) {
      // The layer draws a border over the box's edge without making room for it.
      f.paint().border.top = 1;
      f.style().padding.top = 1;
      f.paint().border_color = border;
    }
    // An empty Element draws nothing, but its box and hairline stay.
    if (rows[i]) rows[i](f);
    f.end();
  }
}


struct OpenState {
  bool open = false;
};

}  // namespace

void List::render(korl_ui::Frame& f) const {
  f.begin();
  v_flex(f);
  f.paint().border = korl_ui::Edges::all(1);
  f.style().padding = korl_ui::Edges::all(1);  // room for the border, so rows sit inside it
  f.paint().border_color = to_ui(active_theme(f.app()).border);
  f.paint().radii = korl_ui::Corners::all(8);
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  // With no rows the box is just its padding, 1 + 1 = 2 px high.
  separated(f, children_);
  f.end();
}

void ListItem::render(korl_ui::Frame& f) const {
  f.begin(id_);
  h_flex(f);
  auto& s = f.style();
  s.min_height = Length::px(42);
  const float vertical = compact_ ? 6 : 8;
  s.padding = {vertical, 12, vertical, 12};
  s.gap = compact_ ? 8 : 12;
  if (on_click_) {
    f.cursor(korl_ui::Cursor::PointingHand);
    if (f.is_hovered()) f.paint().background = to_ui(active_theme(f.app()).surface_subtle);
    // The closure owns a copy of the handler, since this ListItem may be gone by the time of the
    // click. The click is not stopped here, so an enclosing element's click handler runs too.
    f.on_click([h = on_click_](const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
      h(e, cx.window(), cx.app());
    });
  }
  if (leading_) rigid_box(f, leading_);
  f.begin();
  v_flex(f);
  f.style().width = Length::percent(100);
  // Without a zero minimum the column could not become narrower than its text, and would push the
  // trailing slot out of the row.
  f.style().min_width = Length::px(0);
  f.begin();
  h_flex(f);
  f.style().gap = 8;
  if (compact_) {
    f.style().width = Length::percent(100);
    f.style().min_width = Length::px(0);
  }
  Label title(title_);
  title.weight(500).color(Color::Default).size(LabelSize::Small);
  if (compact_) title.wrap(label::LabelWrap::Truncate);
  title.render(f);
  if (badge_) rigid_box(f, badge_);
  f.end();
  if (description_) {
    Label d(*description_);
    d.color(description_color_).size(LabelSize::XSmall);
    if (compact_) d.wrap(label::LabelWrap::Truncate);
    d.render(f);
  }
  if (footer_) {
    f.begin();
    f.style().margin.top = 6;
    footer_(f);
    f.end();
  }
  f.end();
  if (trailing_) {
    // Rows given the same trailing width have slots that start at the same x; without one, a slot
    // is as wide as its content.
    f.begin();
    h_flex(f);
    rigid(f);
    f.style().justify = korl_ui::Justify::End;
    if (trailing_width_) f.style().width = Length::px(*trailing_width_);
    trailing_(f);
    f.end();
  }
  f.end();
}

void Disclosure::render(korl_ui::Frame& f) const {
  f.begin();
  v_flex(f);
  f.style().gap = 4;
  f.begin(id_);
  auto& state = f.kept_state<OpenState>();
  // Read once, so the chevron and the body agree within a frame; a click shows in the next one.
  const bool open = state.open;
  h_flex(f);
  f.style().gap = 4;
  f.cursor(korl_ui::Cursor::PointingHand);
  // The state lives while the header is rendered, which outlasts the frame's handlers.
  f.on_click([s = &state](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
    cx.stop_propagation();
    s->open = !s->open;
    // Nothing observes this plain flag, so the handler itself must tell the window of the change
    // and ask for a draw.
    cx.window().model_changed(std::nullopt);
    cx.window().request_draw();
  });
  icon::Icon(open ? icon::IconName::chevron_down : icon::IconName::chevron_right)
      .color(Color::Placeholder)
      .size(icon::IconSize::XSmall)
      .render(f);
  Label(title_).color(Color::Muted).size(LabelSize::Tiny).render(f);
  f.end();
  if (open) {
    f.begin();
    v_flex(f);
    f.style().gap = 4;
    f.style().padding.left = 16;
    render_all(f, children_);
    f.end();
  }
  f.end();
}

void Details::render(korl_ui::Frame& f) const {
  f.begin();
  v_flex(f);
  f.style().gap = 6;
  for (const auto& r : rows_) {
    f.begin();
    h_flex(f);
    // Keeps the key level with the first line of a value that wraps.
    f.style().align_items = korl_ui::Align::Start;
    f.begin();
    // A rigid key column makes the values of all rows start at the same x.
    rigid(f);
    f.style().width = Length::px(112);
    Label(r.key).color(Color::Placeholder).size(LabelSize::Small).render(f);
    f.end();
    f.begin();
    f.style().width = Length::percent(100);
    f.style().min_width = Length::px(0);
    Label(r.value)
        .color(Color::Default)
        .mono(r.mono)
        .size(r.mono ? LabelSize::XSmall : LabelSize::Small)
        .render(f);
    f.end();
    f.end();
  }
  f.end();
}

void SettingGroup::render(korl_ui::Frame& f) const {
  f.begin();
  v_flex(f);
  separated(f, children_);
  f.end();
}

// The control keeps its own width and the text wraps in what is left; with no control the text has
// the whole row.
void SettingRow::render(korl_ui::Frame& f) const {
  f.begin();
  h_flex(f);
  f.style().min_height = Length::px(56);
  f.style().padding.top = f.style().padding.bottom = 12;
  f.style().gap = 24;
  f.begin();
  v_flex(f);
  // The text takes the room the control leaves: a whole-width basis would measure its wrapped
  // lines at the row's width, and a long description would spill past the row.
  f.style().grow = 1;
  f.style().basis = Length::px(0);
  f.style().min_width = Length::px(0);
  f.style().gap = 2;
  Label(label_).color(Color::Default).size(LabelSize::Small).render(f);
  if (description_) Label(*description_).color(Color::Muted).size(LabelSize::XSmall).render(f);
  f.end();
  if (control_) rigid_box(f, control_);
  f.end();
}

}  // namespace korl_desktop::ui::list
