/*
 * Draws the on/off switch, the switch with clickable text, and the labelled frame around a form
 * control, as nested boxes opened by begin and closed by end. Neither switch changes its own
 * value: a click hands the opposite of the drawn value to the handler, and the new state shows
 * once the owner renders again with it. SwitchField draws its switch through Switch, so both
 * halves report to one handler.
 */
#include "desktop/kit/toggle.hpp"

#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::toggle {

namespace {

using korl_ui::Length;

// The switch's place in the tab order, kept while the switch is shown.
struct Focus {
  korl_ui::FocusHandle handle;
  Focus() { handle.tab_stop(true).tab_index(0); }
};

}  // namespace

void Switch::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  // Left empty when disabled, so one test of the handler decides focus, cursor, hover and clicks.
  // A switch that was given no handler is just as inert but keeps its full opacity.
  const ToggleHandler handler = disabled_ ? ToggleHandler() : on_toggle_;
  f.begin(id_);
  h_flex(f);
  rigid(f);
  f.group("switch");
  // A border takes no room in the layer: the padding holds the 2 px border and the 1 px gap.
  f.style().padding = korl_ui::Edges::all(3);
  f.paint().radii = korl_ui::Corners::all(9999);
  f.paint().border = korl_ui::Edges::all(2);
  f.paint().border_color = transparent();
  if (disabled_) f.paint().opacity = 0.45f;
  if (handler) {
    const auto& focus = f.state<Focus>().handle;
    f.track_focus(focus);
    f.cursor(korl_ui::Cursor::PointingHand);
    if (focus.is_focused(f.window())) f.paint().border_color = to_ui(t.border_focused);
    // Pressing the mouse leaves the focus where it was; the switch takes it through the tab order.
    f.on_mouse_down(korl_ui::MouseButton::Left,
                    [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
                      cx.prevent_focus_change();
                    });
    // The value is fixed at drawing: a switch drawn off sends true on each click until it is
    // rendered again. The handler is copied in because clicks come after render has returned.
    f.on_click([handler, next = !on_](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
      handler(next, cx.window(), cx.app());
    });
  }
  f.begin();
  h_flex(f);
  f.style().width = Length::px(28);
  f.style().height = Length::px(16);
  f.style().padding.left = f.style().padding.right = 2;
  f.style().justify = on_ ? korl_ui::Justify::End : korl_ui::Justify::Start;
  f.paint().radii = korl_ui::Corners::all(9999);
  // The group is the outer box, so the 3 px rim around the track counts as hovering too.
  const bool hovered = handler && f.is_group_hovered("switch");
  f.paint().background = to_ui(on_ ? (hovered ? t.text_muted : t.text)
                                   : (hovered ? t.text_disabled : t.border_strong));
  f.begin();
  f.style().width = f.style().height = Length::px(12);
  f.paint().radii = korl_ui::Corners::all(9999);
  f.paint().background = to_ui(t.surface);
  f.end();
  f.end();
  f.end();
}

void SwitchField::render(korl_ui::Frame& f) const {
  const auto handler = disabled_ ? nullptr : on_toggle_;
  f.begin(id_);
  h_flex(f);
  f.style().align_items = korl_ui::Align::Start;
  f.style().gap = 8;
  // The switch repeats the field's id inside the field's box: a field "field" holds its switch at
  // "field/field".
  Switch toggle(id_, on_);
  toggle.disabled(disabled_);
  if (handler)
    toggle.on_toggle([handler](bool v, korl_ui::Window& w, korl_ui::App& a) { (*handler)(v, w, a); });
  toggle.render(f);
  f.begin("label");
  v_flex(f);
  // Takes what the switch leaves rather than the row's whole width, so a wrapped description is
  // measured at the width it is drawn in.
  f.style().grow = 1;
  f.style().min_width = Length::px(0);
  if (disabled_) f.paint().opacity = 0.45f;
  if (handler) {
    f.cursor(korl_ui::Cursor::PointingHand);
    // Set on the text and not on the row, so the 8 px gap beside the switch toggles nothing.
    f.on_click([handler, next = !on_](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
      (*handler)(next, cx.window(), cx.app());
    });
  }
  label::Label(label_).size(label::LabelSize::XSmall).color(Color::Default).render(f);
  if (description_)
    label::Label(*description_).size(label::LabelSize::Tiny).color(Color::Muted).render(f);
  f.end();
  f.end();
}

}  // namespace korl_desktop::ui::toggle

namespace korl_desktop::ui::form {

void FormField::render(korl_ui::Frame& f) const {
  using korl_ui::Length;
  f.begin();
  v_flex(f);
  f.style().gap = 4;
  f.begin();
  h_flex(f);
  f.style().gap = 6;
  label::Label(label_).size(label::LabelSize::XSmall).color(Color::Default).weight(500).render(f);
  if (optional_)
    label::Label("Optional").size(label::LabelSize::Tiny).color(Color::Placeholder).render(f);
  f.end();
  render_all(f, children_);
  auto text_cell = [&](const std::string& text, Color color) {
    f.begin();
    // What the icon leaves, so that a sentence that wraps is measured at the width it is drawn in.
    f.style().grow = 1;
    f.style().min_width = Length::px(0);
    label::Label(text).size(label::LabelSize::Tiny).color(color).render(f);
    f.end();
  };
  // An error that is set wins over the hint, even when its text is empty.
  if (error_) {
    f.begin();
    h_flex(f);
    f.style().align_items = korl_ui::Align::Start;
    f.style().gap = 4;
    f.begin();
    // The row aligns at the top, so this lowers the icon 2 px against the first line of text.
    f.style().padding.top = 2;
    icon::Icon(icon::IconName::circle_x).color(Color::Error).size(icon::IconSize::XSmall).render(f);
    f.end();
    text_cell(*error_, Color::Error);
    f.end();
  } else if (hint_) {
    f.begin();
    h_flex(f);
    text_cell(*hint_, Color::Muted);
    f.end();
  }
  f.end();
}

}  // namespace korl_desktop::ui::form
