/*
 * Draws the modal, popover and tooltip from the settings their builder calls gathered, anew on
 * each render. The three share one card look, taken from the theme active at that moment. A modal
 * is its panel, laid inside a scrim unless embedded; the panel stops presses that land on it
 * before they bubble out to the scrim. Content arrives as stored callbacks run inside the element
 * open at the time, so begin and end calls must stay paired.
 */
#include "desktop/kit/overlay.hpp"

#include <algorithm>

namespace korl_desktop::ui::overlay {

namespace {

using korl_ui::Length;

std::vector<korl_ui::Shadow> raised(const theme::Theme& t) {
  std::vector<korl_ui::Shadow> out;
  for (const auto& s : t.elevated_shadow())
    out.push_back({to_ui(s.color), s.offset_x, s.offset_y, s.blur_radius, s.spread_radius, s.inset});
  return out;
}

// A surface card with a border; a border takes no room in the layer, so the padding includes it.
void card(korl_ui::Frame& f, float radius) {
  const auto& t = active_theme(f.app());
  f.paint().background = to_ui(t.surface);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = to_ui(t.border);
  f.paint().radii = korl_ui::Corners::all(radius);
  f.paint().shadows = raised(t);
}

// Presses inside stay there.
void keep_presses(korl_ui::Frame& f) {
  // A press bubbles from the innermost element outwards, so stopping it here keeps it from the
  // scrim's handler, which would otherwise dismiss the modal when its own panel is pressed.
  f.on_mouse_down(korl_ui::MouseButton::Left,
                  [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
                    cx.stop_propagation();
                  });
}

void top_line(korl_ui::Frame& f) {
  f.paint().border.top = 1;
  f.paint().border_color = to_ui(active_theme(f.app()).border);
}

}  // namespace

void Modal::panel(korl_ui::Frame& f) const {
  f.begin("modal");
  v_flex(f);
  auto& s = f.style();
  s.width = Length::px(wide_ ? 480 : 380);
  s.max_width = Length::percent(100);
  // The 48 px are the scrim's padding above and below, so a 300 px viewport caps the panel at 252
  // px; a viewport under 48 px gives 0 rather than a negative height.
  if (embedded_)
    s.shrink = 0;  // the panel keeps its whole height wherever it is put
  else
    s.max_height = Length::px(std::max(0.f, f.window().viewport().height - 48));
  s.padding = korl_ui::Edges::all(16);
  card(f, 10);
  keep_presses(f);
  f.begin();
  rigid(f);
  label::Headline(title_).size(label::HeadlineSize::Medium).color(Color::Default).render(f);
  f.end();
  if (description_) {
    f.begin();
    rigid(f);
    f.style().margin.top = 4;
    label::Label(*description_).color(Color::Muted).size(label::LabelSize::Small).render(f);
    f.end();
  }
  if (!children_.empty()) {
    f.begin("modal-body");
    v_flex(f);
    f.style().margin.top = 16;
    f.style().gap = 12;
    // A zero minimum and a shrink of 1 let the body give way when the height cap bites, while the
    // title, description and footer are rigid; the body then scrolls and the buttons stay in view.
    f.style().min_height = Length::px(0);
    f.style().shrink = 1;
    f.style().overflow_y = korl_ui::Overflow::Scroll;
    render_all(f, children_);
    f.end();
  }
  f.begin();
  h_flex(f);
  rigid(f);
  f.style().margin.top = 16;
  f.style().gap = 8;
  // This box is opened even without a footer start: its full width takes up the spare room and
  // pushes the actions to the right end, and the zero minimum lets it yield to them.
  f.begin();
  h_flex(f);
  f.style().width = Length::percent(100);
  f.style().min_width = Length::px(0);
  if (footer_start_) footer_start_(f);
  f.end();
  render_all(f, actions_);
  f.end();
  f.end();
}

void Modal::render(korl_ui::Frame& f) const {
  if (embedded_) {
    panel(f);
    return;
  }
  f.begin("scrim");
  h_flex(f);
  auto& s = f.style();
  s.absolute = true;
  s.left = s.top = Length::px(0);
  s.width = s.height = Length::percent(100);
  s.justify = korl_ui::Justify::Center;
  s.padding = korl_ui::Edges::all(24);
  f.paint().background = to_ui(active_theme(f.app()).scrim);
  f.occlude();
  f.modal();
  // Nothing beneath the scrim takes the press, the elements around the modal included.
  f.on_mouse_down(korl_ui::MouseButton::Left,
                  [h = on_dismiss_](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
                    cx.stop_propagation();
                    // Calling an empty std::function throws, so a modal without a dismiss handler
                    // just swallows the press.
                    if (h) h(cx.window(), cx.app());
                  });
  panel(f);
  f.end();
}

Popover& Popover::row(std::string label, Element value) {
  // The closure owns the label and value because the row is drawn later, in render; the growing
  // label pushes the value to the far end.
  return child([label = std::move(label), value = std::move(value)](korl_ui::Frame& f) {
    f.begin();
    h_flex(f);
    f.style().gap = 10;
    label::Label(label).color(Color::Placeholder).size(label::LabelSize::XSmall).grow().render(f);
    if (value) value(f);
    f.end();
  });
}

void Popover::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin();
  v_flex(f);
  f.style().width = Length::px(280);
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  f.style().padding = korl_ui::Edges::all(1);
  card(f, 8);
  f.occlude();
  // Open, it holds Tab until Escape or a press beside it closes it.
  f.modal();
  keep_presses(f);
  f.begin();
  v_flex(f);
  f.style().padding = {8, 12, 8, 12};
  f.begin();
  h_flex(f);
  f.style().gap = 8;
  if (leading_) leading_(f);
  label::Headline(title_).size(label::HeadlineSize::Small).color(Color::Default).render(f);
  f.end();
  if (description_) {
    f.begin();
    f.style().margin.top = 2;
    label::Label(*description_).color(Color::Muted).size(label::LabelSize::XSmall).render(f);
    f.end();
  }
  f.end();
  // The first child gets a line too, which parts it from the header, so two rows make two lines
  // and a footer adds a third.
  for (const auto& row : children_) {
    f.begin();
    v_flex(f);
    f.style().padding = {7, 12, 6, 12};  // the line's pixel above the 6 px
    top_line(f);
    if (row) row(f);
    f.end();
  }
  if (!footer_.empty()) {
    f.begin();
    h_flex(f);
    f.style().gap = 6;
    f.style().padding = {9, 12, 8, 12};
    top_line(f);
    f.paint().background = to_ui(t.surface_subtle);
    render_all(f, footer_);
    f.end();
  }
  f.end();
}

void Tooltip::render(korl_ui::Frame& f) {
  f.begin();
  f.style().max_width = Length::px(320);
  f.style().padding = {4, 8, 4, 8};
  card(f, 6);
  f.text_style().family = korl_ui::kSystemFamily;
  f.text_style().color = to_ui(active_theme(f.app()).text);
  label::Label(text_).size(label::LabelSize::XSmall).color(Color::Default).render(f);
  f.end();
}

std::function<std::shared_ptr<korl_ui::View>(korl_ui::Window&, korl_ui::App&)> Tooltip::text(
    std::string text) {
  return [text = std::move(text)](korl_ui::Window&, korl_ui::App&) {
    // Copies the text instead of moving it out, so that later showings still have it.
    return std::make_shared<Tooltip>(text);
  };
}

}  // namespace korl_desktop::ui::overlay
