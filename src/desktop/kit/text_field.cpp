/*
 * Draws a text input and keeps its caret blinking and in view. Rendering the input first settles
 * the blink against focus, window activity and reduced motion, then sets up the clipped element
 * and puts a TextLine in it. The line shapes its text at paint time, works out the scroll from the
 * last one, and stores scroll, layout and bounds back in the input for later use. InputField only
 * adds the box, icon and suffix around that.
 */
#include "desktop/kit/text_field.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace korl_desktop::ui::input {

namespace {

using korl_ui::Color;
using korl_ui::Length;

constexpr korl_ui::Duration kBlinkPhase = std::chrono::milliseconds(500);

// One phase of the blink: waits, then hides a shown caret while the input should blink, shows it
// otherwise, and goes on only while it should blink.
korl_ui::Task blink_phase(korl_ui::App& app, korl_ui::WeakEntity<TextInput> weak,
                          korl_ui::WindowId window) {
  // Each call waits for one phase only, and the callback stores the next task in the input. The
  // weak handle and the window id keep neither alive: if either is gone after the wait, the chain
  // ends. A blinking caret is thus shown for 500 ms, then hidden for 500 ms.
  return app.after(kBlinkPhase, [weak, window](korl_ui::App& app) {
    auto input = weak.upgrade();
    auto* w = app.window(window);
    if (!input || !w) return;
    app.update(*input, [&](TextInput& t, TextInput::Context& cx) {
      const bool blink = should_blink(t, *w, app);
      const bool hide = blink && !t.cursor_hidden();
      if (blink)
        t.blink(blink_phase(app, weak, window));
      else
        t.stop_blink();
      t.set_cursor_hidden(hide);
      cx.notify();
    });
  });
}

}  // namespace

bool should_blink(const TextInput& input, const korl_ui::Window& window, const korl_ui::App& app) {
  return !input.disabled() && !reduce_motion(app) && window.is_active() &&
         input.focus_handle().is_focused(window);
}

void update_blink(const korl_ui::Entity<TextInput>& input, korl_ui::Window& window) {
  auto& app = window.app();
  const auto& t = input.read();
  const bool blink = should_blink(t, window, app);
  // Nothing to do when the timer already agrees with the wanted state, except that an input which
  // should not blink but has a hidden caret still goes on to stop_blink.
  if (blink == t.blinking() && (blink || !t.cursor_hidden())) return;
  app.update(input, [&](TextInput& t, TextInput::Context& cx) {
    t.stop_blink();
    if (blink) t.blink(blink_phase(app, cx.weak(), window.id()));
  });
}

// With scroll 0, width 184 and both caret and line end at 200, the caret's right edge is 201.5, so
// the result is 17.5. If the line then shrinks to 100, the limit becomes 0 and the text moves back
// to the left edge.
float scroll_for(float scroll, float width, float caret_x, float line_width, bool empty) {
  if (empty) return 0;
  float next = scroll;
  if (caret_x < scroll)
    next = caret_x;
  else if (caret_x + kCaretWidth > scroll + width)
    next = caret_x + kCaretWidth - width;
  const float limit = std::max(0.0f, line_width + kCaretWidth - width);
  return std::clamp(next, 0.0f, limit);
}

void render(korl_ui::Frame& frame, const korl_ui::Entity<TextInput>& input) {
  auto& window = frame.window();
  // Subscribes once per input, since blinking depends on the window being active and a change
  // there must cause a new render. The input owns the subscription, so the callback holds it
  // weakly to avoid a cycle.
  if (!input.read().follows_activation()) {
    const auto weak = input.downgrade();
    auto subscription = window.observe_activation([weak](korl_ui::App& app) {
      if (auto in = weak.upgrade())
        app.update(*in, [](TextInput&, TextInput::Context& cx) { cx.notify(); });
    });
    frame.app().update(input, [&](TextInput& t, TextInput::Context&) {
      t.follow_activation(std::move(subscription));
    });
  }
  update_blink(input, window);

  frame.begin();
  auto& s = frame.style();
  s.grow = 1;
  s.shrink = 1;
  s.basis = Length::px(0);
  s.min_width = Length::px(0);
  s.set_overflow(korl_ui::Overflow::Hidden);
  frame.cursor(input.read().disabled() ? korl_ui::Cursor::Arrow : korl_ui::Cursor::IBeam);
  frame.text_style().size = frame.rems(0.8125f);
  frame.text_style().line_height = frame.rems(1.25f);
  attach(frame, input);
  // The field around it turns its border to the focus colour; a ring inside as well would be a
  // second frame in the field.
  frame.own_focus_ring();
  TextLine(input).render(frame);
  frame.end();
}

void TextLine::render(korl_ui::Frame& frame) const {
  frame.begin();
  frame.style().width = Length::percent(100);
  frame.style().height = Length::rems(1.25f);
  // Painting runs after this TextLine, a temporary in render(), is gone; the callback therefore
  // captures its own entity handle.
  frame.on_paint([input = input_](korl_ui::PaintContext& cx) {
    auto* text_system = cx.text_system();
    if (!text_system) return;
    auto& app = cx.window().app();
    const auto& theme = active_theme(app);
    const auto& t = input.read();
    const bool empty = t.content().empty();
    const std::string& shown = empty ? t.placeholder() : t.content();
    const Color color = to_ui(empty ? theme.text_placeholder : theme.text);

    std::vector<korl_ui::TextRun> runs;
    auto run = [&](size_t length, bool underline) {
      if (length == 0) return;
      korl_ui::TextRun r;
      r.length = length;
      r.color = color;
      r.underline = underline;
      runs.push_back(r);
    };
    if (const auto marked = t.marked_range(); marked && !empty) {
      // Clamping keeps start <= end <= size, so the unsigned run lengths cannot wrap. For "hello"
      // with 1 to 3 marked the runs are 1, 2 underlined and 2, which add up to the 5 bytes shown.
      const size_t start = std::min(marked->start, shown.size());
      const size_t end = std::clamp(marked->end, start, shown.size());
      run(start, false);
      run(end - start, true);
      run(shown.size() - end, false);
    } else {
      run(shown.size(), false);
    }
    auto style = cx.text_style();
    style.color = color;
    style.wrap = korl_ui::TextWrap::None;
    auto line = text_system->shape(shown, runs, style, std::nullopt);
    if (!line) return;

    const auto bounds = cx.bounds();
    // For empty content the shaped line is the placeholder, so the caret stays at 0 and takes no
    // position from it.
    const float caret_x = empty ? 0 : line->x_for_index(t.cursor_offset());
    const float scroll = scroll_for(t.scroll_x(), bounds.width, caret_x, line->size().width, empty);
    const float left = bounds.x - scroll;
    const auto selected = t.selected_range();
    const Color accent = to_ui(theme.text_accent);

    // Filled before the text so that the tint lies behind the glyphs.
    if (!selected.empty()) {
      const float from = line->x_for_index(selected.start);
      const float to = line->x_for_index(selected.end);
      cx.fill({left + from, bounds.y, to - from, bounds.height}, accent.with_alpha_factor(0.25f));
    }
    cx.text(line, left, bounds.y);
    if (selected.empty() && !t.cursor_hidden() && t.focus_handle().is_focused(cx.window()))
      cx.fill({left + caret_x, bounds.y, kCaretWidth, bounds.height}, accent);

    // What the mouse and the system's text input work with until the next frame; nobody needs
    // to hear of it, so the input is not notified.
    app.update(input, [&](TextInput& in, TextInput::Context&) {
      // The stored scroll is the starting point for scroll_for in the next paint. The line is
      // moved away here, so its uses must come before.
      in.set_scroll_x(scroll);
      in.painted(std::move(line), bounds);
    });
  });
  frame.end();
}

void InputField::render(korl_ui::Frame& frame) const {
  const auto& theme = active_theme(frame.app());
  const auto& t = input_.read();
  // An error outranks focus: an invalid field keeps the error colour while it is being edited.
  const auto& border = invalid_                                      ? theme.error
                       : t.focus_handle().is_focused(frame.window()) ? theme.border_focused
                                                                     : theme.border_strong;
  frame.begin(id_);
  auto& s = frame.style();
  s.direction = korl_ui::Direction::Row;
  s.align_items = korl_ui::Align::Center;
  s.height = Length::px(kFieldHeight);
  s.gap = 8;
  s.padding.left = s.padding.right = 8;
  auto& p = frame.paint();
  p.radii = korl_ui::Corners::all(6);
  p.border = korl_ui::Edges::all(1);
  p.border_color = to_ui(border);
  p.background = to_ui(theme.surface);
  if (t.disabled()) p.opacity = 0.45f;
  if (icon_)
    icon::Icon(*icon_).size(icon::IconSize::Small).color(ui::Color::Placeholder).render(frame);
  input::render(frame, input_);
  if (suffix_) {
    frame.begin();
    frame.style().grow = 0;
    frame.style().shrink = 0;
    suffix_(frame);
    frame.end();
  }
  frame.end();
}

}  // namespace korl_desktop::ui::input
