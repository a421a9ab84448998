/*
 * Draws a horizontal timeline with a track, marks, a playhead and time labels, and lets the
 * pointer scrub it. Hover and drag live in a Scrub entity that the window keeps under the
 * timeline's id, so they outlast a single render. Pointer handlers edit that entity and notify,
 * and the observing window draws again with the new state. An invisible child records the painted
 * bounds, which turn a pointer's x into a fraction from 0 to 1. A drag overrides the given
 * playhead until it ends, when on_scrub receives the fraction.
 */
#include "desktop/kit/timeline.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::layout {

namespace {

using korl_ui::Length;

// The scrub of the timeline's id, kept by the window under that id.
struct ScrubSlot {
  // Empty until the first render under the id creates the entity; later renders find the same one.
  std::optional<korl_ui::Entity<Scrub>> scrub;
};

// A mark without a tone is drawn muted. The last return gives the same colour for a value outside
// the four cases.
korl_ui::Color mark_color(const std::optional<Tone>& tone, const theme::Theme& t) {
  if (!tone) return to_ui(t.text_muted);
  switch (*tone) {
    case Tone::Info:
      return to_ui(t.text_accent);
    case Tone::Success:
      return to_ui(t.success);
    case Tone::Warning:
      return to_ui(t.warning);
    case Tone::Error:
      return to_ui(t.error);
  }
  return to_ui(t.text_muted);
}

// An absolutely placed child of the track area, its left edge at a fraction of the area.
void place(korl_ui::Frame& f, float left_fraction, float top, float width, float height) {
  auto& s = f.style();
  s.absolute = true;
  s.left = Length::percent(left_fraction * 100);
  s.top = Length::px(top);
  s.width = Length::px(width);
  s.height = Length::px(height);
}

// The mark's label, shown where the pointer rests on it.
struct MarkTip final : korl_ui::View {
  std::string text;
  explicit MarkTip(std::string t) : text(std::move(t)) {}
  void render(korl_ui::Frame& f) override {
    const auto& t = active_theme(f.app());
    f.begin();
    f.style().padding = {4, 8, 4, 8};
    f.paint().background = to_ui(t.surface);
    f.paint().border = korl_ui::Edges::all(1);
    f.paint().border_color = to_ui(t.border);
    f.paint().radii = korl_ui::Corners::all(6);
    label::Label(text).size(label::LabelSize::Small).render(f);
    f.end();
  }
};

void mark_element(korl_ui::Frame& f, size_t index, const Mark& mark, korl_ui::Color color,
                  const MarkHandler& on_mark) {
  f.begin(fmt::format("mark-{}", index));
  place(f, std::clamp(mark.position, 0.0f, 1.0f), 5, 8, 14);
  // Half of the 8 px width, so the mark is centred on its position: at 200 px it covers 196 to
  // 204. The 3 px bar inside is what shows, and the rest widens the target for the pointer.
  f.style().margin.left = -4;
  f.style().justify = korl_ui::Justify::Center;
  f.cursor(korl_ui::Cursor::PointingHand);
  // The label is captured by value because the tooltip is built when the pointer rests on the
  // mark, after this render has returned.
  f.tooltip([label = mark.label](korl_ui::Window&, korl_ui::App&) {
    return std::make_shared<MarkTip>(label);
  });
  // A press on a mark is the mark's, never the start of a scrub of the track under it.
  f.on_mouse_down(
      korl_ui::MouseButton::Left,
      [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) { cx.stop_propagation(); });
  if (on_mark)
    f.on_click([index, on_mark](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
      on_mark(index, cx.window(), cx.app());
    });
  f.begin();
  f.style().width = Length::px(3);
  f.style().height = Length::percent(100);
  f.paint().radii = korl_ui::Corners::all(1.5f);
  f.paint().background = color;
  f.end();
  f.end();
}

// The track area's pointer handlers: hover and the scrub, reported once when it ends.
void scrubbable(korl_ui::Frame& f, const korl_ui::Entity<Scrub>& scrub,
                const ScrubHandler& on_scrub) {
  using korl_ui::EventContext;
  using korl_ui::MouseEvent;
  // The handlers hold the scrub weakly, so they don't keep it alive, and once it is gone they do
  // nothing.
  const auto weak = scrub.downgrade();
  auto change = [weak](korl_ui::App& app, auto&& edit) {
    if (auto s = weak.upgrade())
      app.update(*s, [&](Scrub& sc, korl_ui::EntityContext<Scrub>& cx) {
        edit(sc);
        cx.notify();
      });
  };
  f.on_mouse_move([change](const MouseEvent& e, EventContext& cx) {
    change(cx.app(), [&](Scrub& s) {
      s.hover = s.fraction(e.x);
      // A move only continues a drag that a press has begun; otherwise it updates the hover alone.
      if (s.drag) s.drag = s.hover;
    });
  });
  f.on_hover([change](bool hovered, korl_ui::Window&, korl_ui::App& app) {
    if (!hovered) change(app, [](Scrub& s) { s.hover.reset(); });
  });
  f.on_mouse_down(korl_ui::MouseButton::Left, [change](const MouseEvent& e, EventContext& cx) {
    change(cx.app(), [&](Scrub& s) { s.drag = s.fraction(e.x); });
  });
  f.on_drag(Scrubbing{});
  f.on_drag_move<Scrubbing>([change](const Scrubbing&, const MouseEvent& e, EventContext& cx) {
    change(cx.app(), [&](Scrub& s) {
      // The drag is empty unless the press was on this timeline, so a Scrubbing drag from another
      // one can't move it.
      if (s.drag) s.drag = s.fraction(e.x);
    });
  });
  // Several events can end the same scrub. Whichever comes first takes the fraction and leaves the
  // drag empty, so the others find nothing to report. The condition tests whether there is a
  // fraction, not its value, so a scrub to 0 is reported too.
  auto end = [weak, on_scrub](korl_ui::Window& window, korl_ui::App& app) {
    auto s = weak.upgrade();
    if (!s) return;
    if (auto fraction = release(*s, app); fraction && on_scrub) on_scrub(*fraction, window, app);
  };
  f.on_mouse_up(korl_ui::MouseButton::Left,
                [end](const MouseEvent&, EventContext& cx) { end(cx.window(), cx.app()); });
  f.on_mouse_up_outside(korl_ui::MouseButton::Left,
                        [end](const MouseEvent&, EventContext& cx) { end(cx.window(), cx.app()); });
  f.on_drop<Scrubbing>(
      [end](const Scrubbing&, const MouseEvent&, EventContext& cx) { end(cx.window(), cx.app()); });
}

void time_label(korl_ui::Frame& f, std::string text, Color color) {
  label::Label(std::move(text)).mono().size(label::LabelSize::Tiny).color(color).render(f);
}

}  // namespace

float Scrub::fraction(float x) const {
  // Guards the division: a width of zero gives 0, and the negated comparison catches NaN as well.
  // With bounds at x 100 and 200 wide, a pointer at 150 gives 0.25 and one at 350 is held at 1.
  if (!(bounds->width > 0)) return 0;
  return std::clamp((x - bounds->x) / bounds->width, 0.0f, 1.0f);
}

std::optional<float> release(const korl_ui::Entity<Scrub>& scrub, korl_ui::App& app) {
  return app.update(scrub, [](Scrub& s, korl_ui::EntityContext<Scrub>& cx) {
    cx.notify();
    return std::exchange(s.drag, std::nullopt);
  });
}

// No fraction means no playhead at all: neither the filled bar nor the thumb is drawn, unless a
// drag supplies a position.
Timeline& Timeline::playhead(std::optional<float> fraction) {
  playhead_ = fraction ? std::optional<float>(std::clamp(*fraction, 0.0f, 1.0f)) : std::nullopt;
  return *this;
}

void Timeline::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin();
  v_flex(f);
  f.style().width = Length::percent(100);
  f.style().gap = 2;

  f.begin(id);
  // Must come after begin(id), as the state belongs to the element that is open.
  auto& slot = f.state<ScrubSlot>();
  if (!slot.scrub) slot.scrub = f.app().make<Scrub>();
  const auto scrub = *slot.scrub;
  f.window().observe(scrub);
  const Scrub& s = scrub.read();
  // Once the drag ends, the thumb returns to the given playhead, so the owner has to pass the new
  // position for it to stay there.
  const auto shown = s.drag ? s.drag : playhead_;
  const auto pointer = s.drag ? s.drag : s.hover;

  f.style().width = Length::percent(100);
  f.style().height = Length::px(24);
  rigid(f);
  // Without a scrub handler no pointer handlers are attached, so nothing sets hover or drag and
  // the timeline is display only.
  if (on_scrub) {
    f.cursor(korl_ui::Cursor::PointingHand);
    scrubbable(f, scrub, on_scrub);
  }
  // The bounds probe: the pointer handlers turn x into a fraction with what it records.
  f.begin();
  place(f, 0, 0, 0, 0);
  f.style().width = Length::percent(100);
  f.style().height = Length::percent(100);
  // The cell is shared with the Scrub and written at paint time, so the handlers measure against
  // the bounds last painted.
  f.on_paint([cell = s.bounds](korl_ui::PaintContext& cx) { *cell = cx.bounds(); });
  f.end();
  auto bar = [&](float width_fraction, const theme::Hsla& color) {
    f.begin();
    place(f, 0, 10, 0, 4);
    f.style().width = Length::percent(width_fraction * 100);
    f.paint().radii = korl_ui::Corners::all(9999);
    f.paint().background = to_ui(color);
    f.end();
  };
  bar(1, t.border);  // the track
  if (shown) bar(*shown, t.text_placeholder);
  if (s.hover && !s.drag) {
    f.begin();
    place(f, *s.hover, 2, 1, 20);
    f.paint().background = to_ui(t.text_placeholder);
    f.end();
  }
  for (size_t i = 0; i < marks.size(); ++i)
    mark_element(f, i, marks[i], mark_color(marks[i].tone, t), on_mark);
  if (shown) {
    f.begin();
    place(f, *shown, 6, 12, 12);
    // Centres the 12 px thumb on its position. At 0 its left half therefore hangs over the edge of
    // the area.
    f.style().margin.left = -6;
    f.paint().radii = korl_ui::Corners::all(9999);
    f.paint().border = korl_ui::Edges::all(2);
    f.paint().border_color = to_ui(t.surface);
    f.paint().background = to_ui(t.text);
    f.end();
  }
  if (pointer) {
    f.begin();
    auto& b = f.style();
    b.absolute = true;
    // The area is 24 px high, so the time bubble floats 2 px above it.
    b.bottom = Length::px(26);
    b.left = Length::percent(*pointer * 100);
    b.margin.left = -22;
    b.width = Length::px(44);
    h_flex(f);
    b.justify = korl_ui::Justify::Center;
    f.begin();
    f.style().padding.left = f.style().padding.right = 4;
    f.paint().radii = korl_ui::Corners::all(4);
    f.paint().background = to_ui(t.text);
    time_label(f, time(total, *pointer), Color::Inverse);
    f.end();
    f.end();
  }
  f.end();

  // Without a length there is no time to show, so the row is left out. Without a playhead the left
  // label reads as the start.
  if (total > 0) {
    f.begin();
    h_flex(f);
    f.style().justify = korl_ui::Justify::SpaceBetween;
    time_label(f, shown ? time(total, *shown) : clock_of(0), Color::Muted);
    time_label(f, clock_of(total), Color::Placeholder);
    f.end();
  }
  f.end();
}

}  // namespace korl_desktop::ui::layout
