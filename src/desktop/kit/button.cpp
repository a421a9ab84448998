/*
 * Draws the clickable controls of the kit from values set beforehand, taking colours from the
 * active theme at each render. The three button types share one routine that opens the element,
 * sets its look and wires its input; each then draws its own content and closes the element. The
 * copy field and the segmented control build their elements themselves, though the latter takes
 * its height and text size from the same tables as the buttons.
 */
#include "desktop/kit/button.hpp"

namespace korl_desktop::ui::button {

namespace {

using korl_ui::Length;

// Filled by position in look_of, so the order of these fields matters: colours at rest first, then
// background before border for hover.
struct Look {
  korl_ui::Color border, background, hover_background, hover_border;
};

// Dimming replaces only the resting colours. The hover pair can stay as it is, because open uses
// it only for a button that is neither disabled nor loading.
Look look_of(ButtonStyle style, bool selected, bool dims, const theme::Theme& t) {
  Look out;
  switch (style) {
    case ButtonStyle::Primary:
      out = {to_ui(t.text), to_ui(t.text), to_ui(t.text_muted), to_ui(t.text_muted)};
      break;
    case ButtonStyle::Secondary:
      out = {to_ui(t.border), to_ui(t.surface), to_ui(t.element_background),
             to_ui(t.border_strong)};
      break;
    case ButtonStyle::Ghost: {
      const auto rest = selected ? to_ui(t.ghost_element_selected) : transparent();
      out = {rest, rest, to_ui(t.ghost_element_hover), to_ui(t.ghost_element_hover)};
      return out;  // a dimmed ghost keeps its colours
    }
    case ButtonStyle::Destructive: {
      const auto hover = to_ui(t.error).with_alpha_factor(0.85f);
      out = {to_ui(t.error), to_ui(t.error), hover, hover};
      break;
    }
  }
  if (dims) {
    out.border = to_ui(t.border);
    out.background = to_ui(t.element_background);
  }
  return out;
}

float radius(ButtonSize size) { return size == ButtonSize::Small ? 4 : 6; }
float padding(ButtonSize size) { return size == ButtonSize::Small ? 6 : 8; }
// Sizes are relative to the root text size: with a 16-pixel rem, Large gives 13, Medium 12.5 and
// Small 12.
float text_rems(ButtonSize size) {
  switch (size) {
    case ButtonSize::Large: return 0.8125f;
    case ButtonSize::Medium: return 0.78125f;
    case ButtonSize::Small: return 0.75f;
  }
  return 0.78125f;
}

Color label_color(ButtonStyle style) {
  switch (style) {
    case ButtonStyle::Primary: return Color::Inverse;
    case ButtonStyle::Secondary: return Color::Default;
    case ButtonStyle::Ghost: return Color::Muted;
    case ButtonStyle::Destructive: return Color::custom({0, 0, 1, 1});
  }
  return Color::Default;
}

}  // namespace

// RecordingBadge fixes its pill at the Small height, 22, so that its stop button fits; change the
// two together.
float height(ButtonSize size) {
  switch (size) {
    case ButtonSize::Large: return 28;
    case ButtonSize::Medium: return 26;
    case ButtonSize::Small: return 22;
  }
  return 26;
}

// Relies on both enums listing their sizes in the same order, with the label's one step ahead;
// reordering either changes the text size without a compile error.
label::LabelSize label_size(ButtonSize size) {
  return static_cast<label::LabelSize>(static_cast<int>(size) + 1);
}

// Returns with the element still open, on the early return too, so the caller must call f.end() in
// every case. Appearance is set first and applies in any state; input is wired last.
template <typename Self>
void ButtonBase<Self>::open(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  const Look look = look_of(style_, selected_, dims(), t);
  f.begin(id_);
  h_flex(f);
  rigid(f);
  auto& s = f.style();
  const float h = height(size_);
  s.height = Length::px(h);
  switch (width_) {
    case ButtonWidth::Square:
      s.width = Length::px(h);
      s.justify = korl_ui::Justify::Center;
      break;
    case ButtonWidth::Full:
      s.width = Length::percent(100);
      s.padding.left = s.padding.right = padding(size_);
      break;
    case ButtonWidth::Auto: s.padding.left = s.padding.right = padding(size_); break;
  }
  s.gap = 6;
  const float r = radius(size_);
  auto& p = f.paint();
  // A button joined to a neighbour is rounded only on its outer side: with r at 6, Left gives 6,
  // 0, 0, 6 and the remaining case 0, 6, 6, 0.
  p.radii = corners_ == ButtonCorners::All    ? korl_ui::Corners::all(r)
            : corners_ == ButtonCorners::Left ? korl_ui::Corners{r, 0, 0, r}
                                              : korl_ui::Corners{0, r, r, 0};
  p.border = korl_ui::Edges::all(1);
  // A button without a click handler counts as inert too: it gets no hover look, hand cursor or
  // focus tracking.
  const bool interactive = on_click_ && !disabled_ && !loading_;
  const bool hovered = interactive && f.is_hovered();
  p.border_color = hovered ? look.hover_border : look.border;
  p.background = hovered ? look.hover_background : look.background;
  f.text_style().size = f.rems(text_rems(size_));
  f.text_style().wrap = korl_ui::TextWrap::None;
  if (!interactive) return;
  f.cursor(korl_ui::Cursor::PointingHand);
  if (passed_by_) f.pass_by_focus();
  if (focus_) {
    f.track_focus(*focus_);
    // Set after the hover colour, so the focus border wins when the button is both hovered and
    // focused.
    if (focus_->is_focused(f.window())) p.border_color = to_ui(t.border_focused);
    // A mouse press on a button leaves the keyboard focus where it was.
    f.on_mouse_down(korl_ui::MouseButton::Left,
                    [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
                      cx.prevent_focus_change();
                    });
  }
  // The handler is copied into the closure, since the button object may be gone by the time of the
  // click. Propagation stops first, so a clickable element around the button does not act on the
  // same click.
  f.on_click([handler = on_click_](const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
    cx.stop_propagation();
    handler(e, cx.window(), cx.app());
  });
}

// The body of open lives in this source file, so a new button type built on ButtonBase needs its
// own line here or it will not link.
template class ButtonBase<ButtonLike>;
template class ButtonBase<Button>;
template class ButtonBase<IconButton>;

void ButtonLike::render(korl_ui::Frame& f) const {
  open(f);
  render_all(f, children_);
  f.end();
}

void Button::render(korl_ui::Frame& f) const {
  // Dimming beats a colour set by the caller, which in turn beats the style's default.
  const Color text = dims() ? Color(Color::Disabled) : color_ ? *color_ : label_color(style_);
  std::optional<label::KeyHint> hint = key_hint_;
  // A hint given outright wins; otherwise the action's is looked up for this window at each
  // render, and none is drawn if there is no result.
  if (!hint && action_) hint = label::KeyHint::for_action_in(*action_, f.window());
  open(f);
  // The spinner takes the icon's place, and appears even on a button that has no icon.
  if (loading_)
    icon::Icon(icon::IconName::loader).size(icon::IconSize::Small).color(text).spin(true).render(f);
  else if (icon_)
    icon::Icon(*icon_).size(icon::IconSize::Small).color(text).render(f);
  label::Label(label_).color(text).weight(500).size(label_size(size_)).render(f);
  if (hint) {
    const Color hint_color = dims() ? Color(Color::Disabled)
                             : (style_ == ButtonStyle::Secondary || style_ == ButtonStyle::Ghost)
                                 ? Color(Color::Placeholder)
                                 : Color(Color::Disabled);
    hint->color(hint_color).size(label_size(size_)).render(f);
  }
  render_all(f, children_);
  f.end();
}

void IconButton::render(korl_ui::Frame& f) const {
  open(f);
  // Tested before loading, so a dimmed button keeps its own icon instead of the spinner.
  if (dims())
    icon::Icon(icon_).size(icon::IconSize::Small).color(Color::Disabled).render(f);
  else if (loading_)
    icon::Icon(icon::IconName::loader).size(icon::IconSize::Small).color(color_).spin(true).render(f);
  else
    icon::Icon(icon_).size(icon::IconSize::Small).color(color_).render(f);
  render_all(f, children_);
  f.end();
}

void CopyField::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin(id_);
  h_flex(f);
  auto& s = f.style();
  s.width = Length::percent(100);
  // With no minimum width the field can become narrower than its value, which is then truncated.
  s.min_width = Length::px(0);
  s.set_overflow(korl_ui::Overflow::Hidden);
  s.gap = 8;
  s.padding = {4, 8, 4, 8};
  f.paint().radii = korl_ui::Corners::all(5);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = to_ui(f.is_hovered() ? t.border_strong : t.border);
  f.paint().background = to_ui(t.surface_subtle);
  f.cursor(korl_ui::Cursor::PointingHand);
  // Copies the whole value, however much of it the label shows; without a platform the click does
  // nothing.
  f.on_click([value = value_](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
    if (auto* platform = cx.app().platform()) platform->write_clipboard(value);
  });
  label::Label(value_)
      .mono()
      .grow()
      .wrap(label::LabelWrap::Truncate)
      .size(label::LabelSize::Tiny)
      .color(Color::Muted)
      .render(f);
  label::Label("Copy").size(label::LabelSize::Tiny).color(Color::Placeholder).render(f);
  f.end();
}

void SegmentedControl::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  const bool small = size_ == ButtonSize::Small;
  f.begin(id_);
  h_flex(f);
  rigid(f);
  f.style().height = Length::px(height(size_));
  f.style().padding = korl_ui::Edges::all(2);
  f.style().gap = 2;
  f.paint().radii = korl_ui::Corners::all(small ? 4 : 6);
  f.paint().background = to_ui(t.element_background);
  for (size_t i = 0; i < options_.size(); ++i) {
    const auto& o = options_[i];
    // Options are identified by position, so two with the same label stay distinct.
    f.begin(std::to_string(i));
    h_flex(f);
    f.style().height = Length::percent(100);
    f.style().padding.left = f.style().padding.right = 10;
    // The outer radius less the 2 of padding, which keeps the curves parallel: 4 becomes 2, and 6
    // becomes 4.
    f.paint().radii = korl_ui::Corners::all(small ? 2 : 4);
    f.cursor(korl_ui::Cursor::PointingHand);
    // The selected option keeps its surface colour under the pointer.
    if (o.selected)
      f.paint().background = to_ui(t.surface);
    else if (f.is_hovered())
      f.paint().background = to_ui(t.ghost_element_hover);
    if (o.handler)
      f.on_click([handler = o.handler](const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
        handler(e, cx.window(), cx.app());
      });
    label::Label(o.label)
        .weight(500)
        .size(label_size(size_))
        .color(o.selected ? Color::Default : Color::Muted)
        .render(f);
    f.end();
  }
  f.end();
}

}  // namespace korl_desktop::ui::button
