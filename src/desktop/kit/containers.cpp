/*
 * Lays out and paints the larger pieces of a page: the page column, sections, cards, notices, the
 * empty state, tabs, progress bars and the status strip. Each render opens boxes with begin, sets
 * layout and paint on the box just opened, draws the content and closes the boxes in reverse
 * order, so every begin needs its end. The notices take background, icon and accent from the three
 * tone functions, which have to agree on each tone. Optional parts such as a description or a
 * trailing element get no box when absent.
 */
#include "desktop/kit/containers.hpp"

#include <algorithm>

namespace korl_desktop::ui::layout {

namespace {

using korl_ui::Length;
using label::Label;
using label::LabelSize;


// The text column of a notice: full width, allowed to shrink, 2 px between lines.
void open_text_column(korl_ui::Frame& f) {
  // The box is still open on return: the caller adds its lines and then calls end.
  f.begin();
  v_flex(f);
  f.style().width = Length::percent(100);
  f.style().min_width = Length::px(0);
  f.style().gap = 2;
}

// Adapts a handler that wants the window and the app to the frame's event callback. The lambda
// keeps its own copy of the handler, so it does not rely on the card or tab that drew it still
// existing. Callers check first that a handler is set.
void clickable(korl_ui::Frame& f, const ClickHandler& handler) {
  f.on_click([handler](const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
    handler(e, cx.window(), cx.app());
  });
}

}  // namespace

korl_ui::Color tone_background(Tone tone, const theme::Theme& t) {
  switch (tone) {
    case Tone::Info: return to_ui(t.accent_background);
    case Tone::Success: return to_ui(t.success_background);
    case Tone::Warning: return to_ui(t.warning_background);
    case Tone::Error: return to_ui(t.error_background);
  }
  // Reached only by a value outside the enum, which then looks like Info. The two functions below
  // fall back the same way, so background, colour and icon still match.
  return to_ui(t.accent_background);
}

Color tone_color(Tone tone) {
  switch (tone) {
    case Tone::Info: return Color::Accent;
    case Tone::Success: return Color::Success;
    case Tone::Warning: return Color::Warning;
    case Tone::Error: return Color::Error;
  }
  return Color::Accent;
}

icon::IconName tone_icon(Tone tone) {
  switch (tone) {
    case Tone::Info: return icon::IconName::light_bulb;
    case Tone::Success: return icon::IconName::circle_check;
    case Tone::Warning: return icon::IconName::warning;
    case Tone::Error: return icon::IconName::circle_x;
  }
  return icon::IconName::light_bulb;
}

// The outer row takes the full width and the padding, and the inner column holds the children. In
// a page 1200 px wide, 1200 - 48 = 1152 px remain and the column stops at 960; at 800 px it gets
// 752.
void Page::render(korl_ui::Frame& f) const {
  f.begin();
  h_flex(f);
  auto& s = f.style();
  s.width = Length::percent(100);
  s.min_width = Length::px(0);
  s.align_items = korl_ui::Align::Start;
  s.padding = {24, 24, 32, 24};
  f.begin();
  v_flex(f);
  f.style().grow = 1;
  f.style().shrink = 1;
  // Starting from zero makes the column's width come from the free space, not from how wide its
  // children are.
  f.style().basis = Length::percent(0);
  f.style().min_width = Length::px(0);
  f.style().max_width = Length::px(960);
  render_all(f, children_);
  f.end();
  f.end();
}

void Section::render(korl_ui::Frame& f) const {
  f.begin();
  h_flex(f);
  auto& s = f.style();
  // The first section needs no gap above it, as the page's own padding already gives one.
  s.margin.top = first_ ? 0 : 24;
  s.margin.bottom = 8;
  s.gap = 12;
  // With a description the text has more than one line, so the trailing element lines up with the
  // top of it.
  if (description_) s.align_items = korl_ui::Align::Start;
  open_text_column(f);
  label::Headline(title_).color(Color::Default).size(label::HeadlineSize::Small).render(f);
  if (description_)
    Label(*description_)
        .color(Color::Muted)
        .size(LabelSize::XSmall)
        .wrap(label::LabelWrap::Balance)
        .measure(65)
        .render(f);
  f.end();
  if (trailing_) rigid_box(f, trailing_);
  f.end();
}

// A card without a click handler is a plain box: the pointing hand, the stronger border on hover
// and the click itself come only with a handler.
void Card::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin(id_);
  v_flex(f);
  auto& s = f.style();
  s.width = Length::percent(100);
  s.min_width = Length::px(0);
  s.min_height = Length::px(64);
  s.gap = 2;
  s.padding = korl_ui::Edges::all(12);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = to_ui(t.border);
  f.paint().radii = korl_ui::Corners::all(8);
  if (on_click_) {
    f.cursor(korl_ui::Cursor::PointingHand);
    if (f.is_hovered()) f.paint().border_color = to_ui(t.border_strong);
    clickable(f, on_click_);
  }
  render_all(f, children_);
  f.end();
}

void Banner::render(korl_ui::Frame& f) const {
  // A title or a footer is enough to make the banner tall. That raises the vertical padding from 6
  // to 8 px and aligns the icon and the trailing element with the top of the text.
  const bool tall = title_ || footer_;
  f.begin();
  h_flex(f);
  auto& s = f.style();
  s.margin.top = 12;
  s.gap = 8;
  if (tall) s.align_items = korl_ui::Align::Start;
  s.padding = {tall ? 8.f : 6.f, 12, tall ? 8.f : 6.f, 12};
  f.paint().radii = korl_ui::Corners::all(6);
  f.paint().background = tone_background(tone_, active_theme(f.app()));
  rigid_box(f, element(icon::Icon(tone_icon(tone_)).color(tone_color(tone_)).size(icon::IconSize::Medium)),
            tall ? 1 : 0);
  open_text_column(f);
  if (title_) Label(*title_).weight(500).color(Color::Default).size(LabelSize::XSmall).render(f);
  Label(text_).color(Color::Muted).size(LabelSize::XSmall).render(f);
  if (footer_) {
    // The footer callback draws inside this box, so it must close whatever it opens; otherwise the
    // end below would close the wrong box.
    f.begin();
    f.style().margin.top = 6;
    footer_(f);
    f.end();
  }
  f.end();
  if (trailing_) rigid_box(f, trailing_);
  f.end();
}

void Callout::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin();
  h_flex(f);
  auto& s = f.style();
  s.align_items = korl_ui::Align::Start;
  s.gap = 8;
  s.padding = {8, 12, 8, 12};
  f.paint().radii = korl_ui::Corners::all(6);
  f.paint().border = korl_ui::Edges::all(1);
  // The border reuses the tone's own colour at a quarter of its alpha, so an opaque colour ends up
  // at 0.25.
  f.paint().border_color = tone_color(tone_).resolve(t).with_alpha_factor(0.25f);
  f.paint().background = tone_background(tone_, t);
  // An icon set by the caller replaces the tone's icon and is drawn as given, without the tone's
  // colour or the small size.
  rigid_box(f,
            icon_ ? icon_
                  : element(icon::Icon(tone_icon(tone_))
                                .color(tone_color(tone_))
                                .size(icon::IconSize::Small)),
            3);
  open_text_column(f);
  Label(text_).color(Color::Default).size(LabelSize::XSmall).render(f);
  if (detail_)
    Label(*detail_)
        .mono()
        .color(Color::Muted)
        .size(LabelSize::Tiny)
        .wrap(label::LabelWrap::Truncate)
        .render(f);
  f.end();
  if (trailing_) rigid_box(f, trailing_);
  f.end();
}

// The outer row centres a column of at most 340 px across the full width. Its minimum height of
// 220 px keeps the area open even when the text is short.
void EmptyState::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin();
  h_flex(f);
  f.style().width = Length::percent(100);
  f.style().min_height = Length::px(220);
  f.style().justify = korl_ui::Justify::Center;
  f.begin();
  v_flex(f);
  f.style().max_width = Length::px(340);
  f.style().align_items = korl_ui::Align::Center;
  f.begin();  // the icon tile
  h_flex(f);
  f.style().width = f.style().height = Length::px(32);
  f.style().justify = korl_ui::Justify::Center;
  f.paint().radii = korl_ui::Corners::all(8);
  f.paint().background = to_ui(t.element_background);
  icon::Icon(icon_).color(Color::Muted).size(icon::IconSize::Large).render(f);
  f.end();
  // The headline gets a box of its own to carry the margins between the icon tile and the text.
  f.begin();
  f.style().margin.top = 12;
  f.style().margin.bottom = 2;
  label::Headline(title_).color(Color::Default).size(label::HeadlineSize::Small).render(f);
  f.end();
  Label(text_).color(Color::Muted).size(LabelSize::Small).centered().render(f);
  f.end();
  f.end();
}

void Tab::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin(id_);
  h_flex(f);
  auto& s = f.style();
  s.height = Length::px(30);
  s.padding.left = s.padding.right = 8;
  s.gap = 6;
  // The underline has the same thickness in both states and is merely transparent when the tab is
  // not selected, so selecting a tab changes no edge sizes.
  f.paint().border = {0, 0, 1.5f, 0};
  f.paint().border_color = selected_ ? to_ui(t.text) : transparent();
  f.cursor(korl_ui::Cursor::PointingHand);
  if (on_click_) clickable(f, on_click_);
  Label(label_)
      .weight(500)
      .size(LabelSize::XSmall)
      .color(selected_ ? Color::Default : Color::Placeholder)
      .render(f);
  // Tests whether a count was set, not its value, so a count of 0 still shows a tag. The second
  // part of the pair turns the tag into a solid error tag.
  if (count_) {
    label::Tag tag(std::to_string(count_->first));
    if (count_->second) tag.kind(label::TagKind::Error).solid();
    tag.render(f);
  }
  f.end();
}

void TabBar::render(korl_ui::Frame& f) const {
  f.begin();
  h_flex(f);
  rigid(f);
  f.style().gap = 2;
  // No padding at the bottom, so the tabs' underlines reach down to the bar's own bottom line.
  f.style().padding = {4, 16, 0, 16};
  f.paint().border = {0, 0, 1, 0};
  f.paint().border_color = to_ui(active_theme(f.app()).border);
  render_all(f, children_);
  f.end();
}

// Keeps the fraction between 0 and 1: 1.4 becomes 1 and -0.2 becomes 0.
ProgressBar::ProgressBar(float fraction) : fraction_(std::clamp(fraction, 0.f, 1.f)) {
  // NaN compares false with both limits, so clamp hands it back unchanged. It is the only value
  // that differs from itself, which is what this test relies on.
  if (fraction != fraction) fraction_ = 0;  // NaN
}

void ProgressBar::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin();
  f.style().width = Length::percent(100);
  f.style().height = Length::px(2);
  rigid(f);
  f.paint().background = to_ui(t.border);
  f.begin();
  f.style().height = Length::percent(100);
  // The fill is a share of the track, so a fraction of 0.25 covers 25 percent at whatever width
  // the parent gives.
  f.style().width = Length::percent(fraction_ * 100);
  f.paint().background = to_ui(t.text);
  f.end();
  f.end();
}

// Stacks a content row and, when progress is set, a bar beneath it. Without a tone the strip uses
// the neutral surface and border; with one it is coloured like a callout.
void StatusStrip::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  const korl_ui::Color background = tone_ ? tone_background(*tone_, t) : to_ui(t.surface_subtle);
  const korl_ui::Color border =
      tone_ ? tone_color(*tone_).resolve(t).with_alpha_factor(0.25f) : to_ui(t.border);
  f.begin();
  v_flex(f);
  rigid(f);
  f.style().margin = {12, 24, 8, 24};
  // Content is cut at the strip's edge, which matters for the bar, as it runs the full width at
  // the bottom.
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  f.paint().radii = korl_ui::Corners::all(6);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = border;
  f.paint().background = background;
  f.begin();
  h_flex(f);
  f.style().gap = 8;
  f.style().padding = {6, 12, 6, 12};
  // The leading callback draws straight into the row, with no box around it, so what it adds
  // becomes an item of the row and it must leave its boxes balanced.
  if (leading_) leading_(f);
  f.begin();
  h_flex(f);
  f.style().width = Length::percent(100);
  // Allows the text to shrink below its natural width, so a long title or detail is truncated and
  // does not push the trailing element out.
  f.style().min_width = Length::px(0);
  f.style().gap = 8;
  Label(title_).color(Color::Default).size(LabelSize::Small).wrap(label::LabelWrap::Truncate).render(f);
  if (detail_)
    Label(*detail_)
        .color(Color::Placeholder)
        .size(LabelSize::Tiny)
        .grow()
        .wrap(label::LabelWrap::Truncate)
        .render(f);
  f.end();
  if (trailing_) rigid_box(f, trailing_);
  f.end();
  // Drawn after the row is closed, so the row's 12 px side padding does not narrow the bar.
  if (progress_) ProgressBar(*progress_).render(f);
  f.end();
}

}  // namespace korl_desktop::ui::layout
