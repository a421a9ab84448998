/*
 * Turns a console's entries into rows on screen and keeps the scroll position steady while output
 * keeps arriving. A change in the console or the settings marks the view for redraw;
 * Painter::render then settles whether the list follows its end, calls sync() to take in new and
 * trimmed entries, and draws the toolbar, notices and a virtual list. The list calls row() with a
 * position, which leads through shown_ to a sequence number and from there to the entry. The
 * list's item count and shown_ describe the same rows, so each change to one is matched in the
 * other. The problem rows at the end stand apart from the view and share just the drawing helpers.
 */
#include "desktop/pages/output.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"
#include "core/firmware/undecoded.hpp"
#include "core/model/boot_phrase.hpp"
#include "core/model/event.hpp"
#include "desktop/kit/badge.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::views::output {

namespace button = ui::button;
namespace layout = ui::layout;
namespace icon = ui::icon;
namespace label = ui::label;
namespace menu = ui::menu;

namespace {

using korl_core::event::Level;
using korl_ui::Length;
using label::Label;
using label::LabelSize;
using label::TagKind;
namespace ev = korl_core::event;

// The row of the last item counts as at the end while its bottom lies less than this below the
// viewport's: a list scrolled by a line or so still follows.
constexpr float kEndSlack = 48;
// Rows are built this far above and below the viewport.
constexpr float kOverdraw = 400;
// A crash shows this many frames however deep its backtrace.
constexpr std::size_t kShownFrames = 12;

// A line's level: the one it carries, else the one its text announces.
std::optional<Level> level_of(const ev::Line& line) {
  if (line.level) return line.level;
  return Level::of_text(line.text);
}

// 0: shown with every filter; 1: from warnings up; 2: errors only; 3: never (makes no row).
int severity(const console::Entry& entry) {
  // A failed note ranks with errors, so it stays visible under the Errors filter; the other notes
  // rank 0 like plain lines.
  if (const auto* note = entry.note()) {
    return note->kind == console::NoteKind::Failed ? 2 : 0;
  }
  const auto* event = entry.event();
  if (!event) return 3;
  return std::visit(
      [](const auto& e) -> int {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Line>) {
          const auto level = level_of(e);
          if (!level) return 0;
          if (*level == Level::error) return 2;
          if (*level == Level::warn) return 1;
          return 0;
        } else if constexpr (std::is_same_v<T, ev::Panic> || std::is_same_v<T, ev::Exception>) {
          return 2;
        } else if constexpr (std::is_same_v<T, ev::Warning> || std::is_same_v<T, ev::Detached>) {
          return 1;
        } else if constexpr (std::is_same_v<T, ev::Reset> || std::is_same_v<T, ev::Boot> ||
                             std::is_same_v<T, ev::Reconnected>) {
          return 0;
        } else {
          // An event type not named above ends up here and makes no row. A new type that should
          // show needs a branch here as well as something to draw it in row() or marker_text().
          return 3;
        }
      },
      *event);
}

// These are the tone numbers that marker_text() and problem() hand out. 0 and unknown numbers
// yield no kind, which leaves the tag neutral.
std::optional<TagKind> tone_kind(int tone) {
  switch (tone) {
    case 1: return TagKind::Accent;
    case 2: return TagKind::Success;
    case 3: return TagKind::Warning;
    case 4: return TagKind::Error;
    default: return std::nullopt;
  }
}

ui::Element tag(std::string text, int tone, bool solid = false) {
  return ui::element(label::Tag(std::move(text)).kind(tone_kind(tone)).solid(solid));
}

// A column that takes the row's free width and may shrink below its text's width, so that long
// lines wrap.
void open_text_column(korl_ui::Frame& f) {
  // This element is left open on purpose: the caller adds its texts and must then call f.end()
  // itself.
  f.begin();
  ui::v_flex(f);
  f.style().grow = 1;
  f.style().shrink = 1;
  f.style().basis = Length::percent(0);
  f.style().min_width = Length::px(0);
}

const console::Console& console_of(const OutputView& v) { return v.console().read(); }

// A toolbar click on the view, if it still exists.
template <typename F>
ui::ClickHandler on_view(korl_ui::WeakEntity<OutputView> weak, F change) {
  // The change is captured by value because the handler runs long after the toolbar call that
  // built it has returned.
  return [weak, change](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& app) {
    if (auto view = weak.upgrade())
      app.update(*view, [&](OutputView& v, OutputView::Context& cx) { change(v, cx); });
  };
}

}  // namespace

// Severity and filter share one scale. Under Warnings (1) a plain line (0) is hidden, while an
// unplugged board (1) and a panic (2) pass. Severity 3 has to be excluded by name, since it would
// otherwise compare as higher than every filter.
bool passes(LevelFilter level, const console::Entry& entry) {
  const int s = severity(entry);
  return s != 3 && s >= int(level);
}

// The part below a second is cut off, not rounded: 59,999 ms gives "00:59", and 3,725,000 ms gives
// "62:05".
std::string minutes_and_seconds(std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000;
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

Recorder recorder(const korl_ui::Entity<store::Store>& store, std::string_view board) {
  const auto& s = store.read();
  Recorder out;
  out.board = std::string(board);
  out.store = store.downgrade();
  if (const auto* r = s.recording(board)) {
    // Elapsed time runs up to the store's last refresh, not to the present moment. A recording
    // that started after that refresh counts as 0, because the unsigned subtraction would
    // otherwise wrap to a huge number.
    const std::uint64_t elapsed = s.refreshed_at > r->started ? s.refreshed_at - r->started : 0;
    out.recording = std::pair(minutes_and_seconds(elapsed), console::kilobytes(r->bytes));
  }
  out.changing = s.recording_changing(board);
  return out;
}

// ---- the view

// Draws the view's entity: a cached child element of its host holds this as its view.
class Painter final : public korl_ui::View {
 public:
  // The view owns its painter through painter_, so the painter refers back weakly; a strong handle
  // here would keep both alive for good.
  explicit Painter(korl_ui::WeakEntity<OutputView> view) : view_(std::move(view)) {}
  void render(korl_ui::Frame& f) override;

 private:
  void toolbar(korl_ui::Frame& f, const OutputView& v);
  korl_ui::WeakEntity<OutputView> view_;
};

OutputView::OutputView(korl_ui::Entity<console::Console> console, std::string empty_text,
                       bool follow)
    : console_(std::move(console)),
      empty_text_(std::move(empty_text)),
      list_(std::make_shared<korl_ui::ListState>(0, kOverdraw)),
      follow_(follow) {}

// The entity has to exist before its painter and subscriptions, since both need its weak handle;
// that is why they are set up in an update afterwards and not in the constructor.
korl_ui::Entity<OutputView> OutputView::create(korl_ui::App& app,
                                                korl_ui::Entity<console::Console> console,
                                                std::string empty_text) {
  const bool follow = store::Store::settings_of(app).output.follow;
  auto entity = app.make<OutputView>(console, std::move(empty_text), follow);
  const auto weak = entity.downgrade();
  // The view stores the subscriptions that hold this callback, so a strong handle in it would keep
  // the view alive through itself.
  auto redraw = [weak](korl_ui::App& a) {
    if (auto v = weak.upgrade()) a.notify(v->id());
  };
  app.update(entity, [&](OutputView& v, Context&) {
    v.painter_ = std::make_shared<Painter>(weak);
    v.subscriptions_.push_back(app.observe(console, redraw));
    // Hands over the shared cell hold_ and not its present value: Painter::render writes the first
    // row to keep into that same cell on every frame.
    app.update(console, [&](console::Console& c, korl_ui::EntityContext<console::Console>&) {
      c.keep_rows_for(v.hold_);
    });
    if (app.has_global<settings::SettingsStore>())
      v.subscriptions_.push_back(app.observe_global<settings::SettingsStore>(redraw));
    // Fills shown_ before the first draw and records the console's counters, so the next sync()
    // starts from here.
    v.rebuild();
  });
  return entity;
}

ui::Element OutputView::reuse(std::optional<korl_ui::Entity<OutputView>>& slot,
                              const korl_ui::Entity<console::Console>& console,
                              std::string empty_text, korl_ui::App& app) {
  // When the slot already shows this console, the new empty_text is ignored and the view keeps the
  // text it was made with, along with its filter, follow state and highlight. Another console gets
  // a fresh view, and those are lost.
  if (!slot || !(slot->read().console() == console))
    slot = create(app, console, std::move(empty_text));
  return cached(*slot);
}

ui::Element OutputView::cached(const korl_ui::Entity<OutputView>& view) {
  return [view](korl_ui::Frame& f) {
    f.begin();
    f.style().width = Length::percent(100);
    f.style().height = Length::percent(100);
    ui::fill_height(f);
    // The painter is handed over with the view, so the drawing happens in Painter::render and not
    // in this closure.
    f.cached_view("output", view, view.read().painter_);
    f.end();
  };
}

void OutputView::set_recorder(const std::optional<korl_ui::Entity<OutputView>>& view,
                              std::optional<Recorder> recorder, korl_ui::App& app) {
  if (!view) return;
  app.update(*view, [&](OutputView& v, Context& cx) {
    // The store handle is not compared: a changed one alone needs no redraw but must be kept.
    const bool same = v.recorder_ == recorder;
    v.recorder_ = std::move(recorder);
    if (!same) cx.notify();
  });
}

// An unchanged generation ends this at once, which keeps redraws cheap. Otherwise trimmed entries
// leave at the front and new ones join at the back. With shown_ {3, 5, 9} and dropped() now 6, the
// rows 3 and 5 go; entries after seen_end_ are then tested against the filter. The result says
// that the console changed, even if no row did.
bool OutputView::sync() {
  const auto& c = console_.read();
  if (c.generation() == seen_generation_) return false;
  // After a clear the remembered positions no longer describe the console's contents, so the list
  // is built anew. rebuild() records the new generation itself.
  if (c.clears() != seen_clears_) {
    rebuild();
    return true;
  }
  seen_generation_ = c.generation();
  // Sequence numbers count from the console's first entry, so the number dropped so far is also
  // the number of the oldest entry still held.
  const std::uint64_t first = c.dropped();
  std::size_t gone = 0;
  while (gone < shown_.size() && shown_[gone] < first) ++gone;
  // Away from the end, the rows on screen went with them: the list falls back to the oldest.
  if (gone > 0 && !follow_ && list_->logical_scroll_top().item < gone) rows_gone_ = true;
  // The scroll position had to be compared with `gone` before this point, while it still counted
  // in the old row positions. shown_ and the list must lose the same rows here.
  if (gone > 0) {
    shown_.erase(shown_.begin(), shown_.begin() + long(gone));
    list_->splice(0, gone, 0);
  }
  const std::uint64_t end = first + c.entries().size();
  const std::size_t before = shown_.size();
  // Starting at the larger of the two matters when the console trimmed entries this view never
  // saw: with seen_end_ at 100 and first at 140, starting at 100 would make seq - first wrap below
  // zero and index far outside the entries.
  for (std::uint64_t seq = std::max(seen_end_, first); seq < end; ++seq) {
    if (passes(level_, c.entries()[std::size_t(seq - first)])) shown_.push_back(seq);
  }
  // Inserts the new rows at the old end and replaces none, so the rows already in the list are
  // left as they were.
  if (shown_.size() > before) list_->splice(before, before, shown_.size() - before);
  // This counts entries the filter turned away too, so they are not tested again on the next call.
  seen_end_ = end;
  return true;
}

// The order matters: shown_ is filled first, then the list is reset to its size, and the scroll to
// the end comes last because it relies on that new count. The three seen_ values are brought up to
// date as well, or the next sync() would add the same entries a second time.
void OutputView::rebuild() {
  const auto& c = console_.read();
  shown_.clear();
  const std::uint64_t first = c.dropped();
  for (std::size_t i = 0; i < c.entries().size(); ++i)
    if (passes(level_, c.entries()[i])) shown_.push_back(first + i);
  seen_generation_ = c.generation();
  seen_clears_ = c.clears();
  seen_end_ = first + c.entries().size();
  revealed_.reset();
  rows_gone_ = false;
  list_->reset(shown_.size());
  if (follow_) scroll_to_end();
}

// The position one past the last row stands for the end. The list must already hold shown_.size()
// items when this is called.
void OutputView::scroll_to_end() { list_->scroll_to({shown_.size(), 0}); }

// Syncing first lets an entry that has just arrived be found. shown_ is in ascending order, which
// the binary search needs. With shown_ {3, 5, 9}, asking for 6 gives 9, and asking for 12 steps
// back to the last, also 9; the check for an empty list is what makes that step back possible.
void OutputView::reveal(std::uint64_t seq, Context& cx) {
  sync();
  if (shown_.empty()) return;
  auto it = std::lower_bound(shown_.begin(), shown_.end(), seq);
  if (it == shown_.end()) --it;
  const auto index = std::size_t(it - shown_.begin());
  // Follow must go off, or new output could pull the list from the revealed row back to the end.
  follow_ = false;
  // Keeps the number of the row that was found and not the one asked for, because row() highlights
  // on an exact match.
  revealed_ = *it;
  // A crash is many lines tall: it is shown whole where it fits, under what came just before.
  list_->reveal(index, 3);
  cx.notify();
}

void OutputView::follow_end(Context& cx) {
  // Takes in pending entries first, so that the end scrolled to below includes them.
  sync();
  follow_ = true;
  revealed_.reset();
  rows_gone_ = false;
  scroll_to_end();
  cx.notify();
}

void OutputView::set_level(LevelFilter level, Context& cx) {
  // A rebuild walks the whole console and drops the highlight, so choosing the current filter
  // again skips it.
  if (level != level_) {
    level_ = level;
    rebuild();
  }
  cx.notify();
}

void OutputView::set_follow(bool on, Context& cx) {
  follow_ = on;
  // Turned off at the end, the list stays there without following until it is moved.
  was_at_end_ = list_->scrolled_to_end();
  if (on) {
    revealed_.reset();
    rows_gone_ = false;
    scroll_to_end();
  }
  cx.notify();
}

void Painter::render(korl_ui::Frame& f) {
  auto entity = view_.upgrade();
  if (!entity) return;
  auto& app = f.app();
  const auto& settings = store::Store::settings_of(app).output;
  const float rem = f.window().rem_size();
  std::optional<Stamps> stamps;
  // The number stands for the kind of stamp in measured_: switching between no stamps, elapsed
  // time and clock time changes the width left for text, and with it where lines wrap.
  int mode = 0;
  if (settings.timestamps) {
    if (settings.clock == settings::OutputClock::Local) {
      stamps = Local{live::TimeZone::system()};
      mode = 2;
    } else {
      stamps = Elapsed{console_of(entity->read()).time_origin()};
      mode = 1;
    }
  }
  // All state is settled in this update before anything is drawn. The steps depend on their order:
  // follow is judged from the last frame's layout, then entries are synced, then heights are
  // dropped if needed, and the row to hold is read from the final position.
  app.update(*entity, [&](OutputView& v, OutputView::Context&) {
    auto& list = *v.list_;
    // Follow says whether the list follows its end: moved well away from the end the list no
    // longer follows, and brought back to it (End, the wheel) it follows again.
    const bool at_end_now = list.scrolled_to_end();
    // Leaving and returning use different tests. A list must be more than kEndSlack from its end
    // to stop following, but must reach the end itself to start again, and must not have been
    // there on the last frame. Without was_at_end_, a Follow switched off at the end would switch
    // itself on at the next draw.
    if (v.follow_ && !at_end_now && !list.near_end(kEndSlack)) {
      v.follow_ = false;
    } else if (!v.follow_ && at_end_now && !v.was_at_end_) {
      v.follow_ = true;
      v.revealed_.reset();
      v.rows_gone_ = false;
    }
    v.was_at_end_ = at_end_now;
    // A list at its end while following stays there when its viewport changes (the window made
    // smaller, a banner shown above it), which the last frame's bounds cannot tell yet.
    list.follow_end(v.follow_);
    if (v.follow_ && !v.shown_.empty()) {
      // Whether the list is at its end has to be known before sync(), since afterwards the last
      // row may be one that was never laid out. With a viewport bottom at 700, a last row ending
      // at 740 is within the 48 of slack and counts as the end; one ending at 760 does not, unless
      // the list itself says it is following.
      bool at_end = list.following();
      const auto last = list.bounds_for_item(v.shown_.size() - 1);
      const auto port = list.viewport();
      if (last && port) at_end |= last->y + last->height < port->y + port->height + kEndSlack;
      const bool changed = v.sync();
      if (changed && at_end) v.scroll_to_end();
    } else {
      // An empty list has no last row to measure, so having been empty stands in for being at the
      // end. sync() comes first in the condition below because it must run even when the view does
      // not follow.
      const bool empty = v.shown_.empty();
      if (v.sync() && v.follow_ && empty) v.scroll_to_end();
    }
    // Another time column or font size changes every row's height: measure them all again.
    const std::pair<int, float> measured{mode, rem};
    // On the first draw measured_ is empty and there is nothing to measure again.
    if (v.measured_ && *v.measured_ != measured) {
      const auto top = list.logical_scroll_top();
      const bool following = list.following();
      // Replaces every item with the same number of unmeasured ones. The position was read
      // beforehand so that a list not following its end can be put back on the same row.
      list.splice(0, list.item_count(), list.item_count());
      if (!following) list.scroll_to(top);
    }
    v.measured_ = measured;
    // The list gives a row position, but the console is told a sequence number: with shown_ {40,
    // 90} and row 1 on top, the value to keep from is 90. When following, or with no rows, nothing
    // is held.
    const auto top = list.logical_scroll_top().item;
    *v.hold_ = !v.follow_ && top < v.shown_.size() ? v.shown_[top] : UINT64_MAX;
  });
  const auto& v = entity->read();
  const auto& t = ui::active_theme(app);
  ui::v_flex(f);
  f.style().width = Length::percent(100);
  f.style().height = Length::percent(100);
  f.style().min_height = Length::px(0);
  toolbar(f, v);
  // A warning of its own: the Errors filter leaves it out as it does warning rows.
  if (auto notice = undecoded_notice(console_of(v).undecoded());
      notice && v.level_ != LevelFilter::Errors) {
    f.begin("undecoded-frames");
    ui::v_flex(f);
    ui::rigid(f);
    f.style().padding = {0, 24, 4, 24};
    // Without a hint the title moves into the banner's body, so the banner does not end up with a
    // heading over nothing.
    layout::Banner banner(layout::Tone::Warning, notice->hint.value_or(notice->title));
    if (notice->hint) banner.title(notice->title);
    banner.render(f);
    f.end();
  }
  if (v.rows_gone_ && !v.follow_) {
    f.begin("rows-gone");
    ui::v_flex(f);
    ui::rigid(f);
    f.style().padding = {4, 24, 4, 24};
    const auto kept = console::max_lines(app) * console::kHeldRowsFactor;
    layout::Banner(layout::Tone::Warning,
                   fmt::format("While you read back, this output keeps at most {} rows, and the "
                               "board printed more since. These are the oldest rows it still has; "
                               "turn Follow on to see the newest.",
                               korl_core::text::thousands(kept)))
        .title("The rows you were reading were dropped")
        .render(f);
    f.end();
  }
  // This covers both an empty console and one whose entries are all turned away by the filter;
  // both show the same text in place of the list.
  if (v.shown_.empty()) {
    f.begin("empty");
    ui::h_flex(f);
    f.style().justify = korl_ui::Justify::Center;
    f.style().align_items = korl_ui::Align::Start;
    f.style().padding.top = 24;
    f.style().grow = 1;
    Label(v.empty_text_).color(ui::Color::Placeholder).size(LabelSize::Small).render(f);
    f.end();
    return;
  }
  f.begin();
  ui::v_flex(f);
  ui::fill_height(f);
  f.style().padding = {4, 0, 8, 0};
  f.text_style().color = ui::to_ui(t.text);
  // The closure holds copies of the weak handle and the stamps, so it does not depend on this
  // call's locals. row() looks the view up again and checks the position.
  f.virtual_list("rows", v.list_, [weak = view_, stamps](korl_ui::Frame& fr, std::size_t i) {
    row(weak, i, stamps, fr);
  });
  f.end();
}

void Painter::toolbar(korl_ui::Frame& f, const OutputView& v) {
  using button::Button;
  using button::ButtonSize;
  using button::ButtonStyle;
  const auto& t = ui::active_theme(f.app());
  f.begin("toolbar");
  ui::h_flex(f);
  ui::rigid(f);
  f.style().gap = 8;
  f.style().padding = {4, 24, 4, 24};
  f.paint().border.bottom = 1;
  f.paint().border_color = ui::to_ui(t.border);

  button::SegmentedControl level("level");
  level.size(ButtonSize::Small);
  const std::pair<const char*, LevelFilter> levels[] = {
      {"All", LevelFilter::All}, {"Warnings", LevelFilter::Warnings}, {"Errors", LevelFilter::Errors}};
  for (const auto& [name, value] : levels) {
    // The control keeps no choice of its own: the selected option is derived from the view's
    // filter on each draw, and a click changes that filter.
    level.option(name, v.level_ == value,
                 on_view(view_, [value](OutputView& o, OutputView::Context& cx) {
                   o.set_level(value, cx);
                 }));
  }
  level.render(f);

  // An empty element that takes up the free width and so pushes the controls after it to the right
  // edge.
  f.begin();
  f.style().grow = 1;
  f.end();

  // Without a recorder there are no record controls at all. With one, the presence of `recording`
  // decides between the Record button with its menu and the badge that can stop the recording.
  if (const auto& r = v.recorder_) {
    if (!r->recording) {
      // Each entry asks for a start only: a click that lands just as another start went through
      // must not end the recording it began.
      auto record = Button("record", "Record")
                        .icon(icon::IconName::record)
                        .style(ButtonStyle::Ghost)
                        .size(ButtonSize::Small)
                        .loading(r->changing)
                        .on_click(dispatch(StartRecording(r->board, false)));
      std::vector<menu::MenuEntry> entries{
          menu::MenuEntry::action("Record from now", StartRecording(r->board, false)),
          menu::MenuEntry::action("Record from the last boot", StartRecording(r->board, true))};
      // The icons are assigned by position, so they have to be moved along if the entries above
      // change order.
      entries[0].leading = menu::Leading::with_icon(icon::IconName::record);
      entries[1].leading = menu::Leading::with_icon(icon::IconName::refresh);
      menu::ContextMenu("record-menu", ui::element(std::move(record)), std::move(entries)).render(f);
    } else {
      label::RecordingBadge badge("recording-badge", "REC " + r->recording->first);
      badge.detail(r->recording->second).stopping(r->changing);
      // A stop that arrives after the recording ended stops nothing, rather than starting one.
      if (auto store = r->store.upgrade()) {
        // The board's name is copied into the handler because set_recorder() may replace the
        // recorder before the click comes. If the store is gone, the badge is drawn without a stop
        // action.
        badge.on_stop(on_store(*store, [board = r->board](store::Store& s, store::Store::Context& cx) {
          s.stop_recording(board, cx);
        }));
      }
      badge.render(f);
    }
  }

  Button("follow-output", "Follow")
      .icon(icon::IconName::arrow_down)
      .style(ButtonStyle::Ghost)
      .size(ButtonSize::Small)
      .selected(v.follow_)
      .on_click(on_view(view_, [](OutputView& o, OutputView::Context& cx) {
        // Reads the follow state at the time of the click and not as it was drawn, as scrolling
        // may have changed it in between.
        o.set_follow(!o.follow(), cx);
      }))
      .render(f);
  Button("clear-output", "Clear")
      .style(ButtonStyle::Ghost)
      .size(ButtonSize::Small)
      .on_click([console = v.console_.downgrade()](const korl_ui::MouseEvent&, korl_ui::Window&,
                                                   korl_ui::App& app) {
        if (auto c = console.upgrade())
          app.update(*c, [](console::Console& k, korl_ui::EntityContext<console::Console>& cx) {
            // This empties the console itself and not just this pane, so another view of the same
            // console loses its rows too. The view finds out through clears() in its next sync().
            k.clear(cx);
          });
      })
      .render(f);
  f.end();
}

namespace {

// The decoder's hint in the desktop's words: its own speak of a terminal's --dir and `korl build`.
// Only a Run hands the board's session a project's firmware; a board page's monitor has none, and
// a Run's firmware reaches the session only with its flash, so a build alone does not do.
std::string undecoded_hint(std::string_view said) {
  namespace decode = korl_core::decode;
  constexpr std::string_view kSentThem =
      "defmt frames are decoded with the firmware that sent them";
  const auto hint = decode::hint_of(said);
  // Names a folder by its last path component, "/work/blinky" as "blinky". It reads `hint`
  // unchecked, so it may be called only in cases where a hint was recognized.
  const auto name = [&] { return std::filesystem::path(hint->folder).filename().string(); };
  // Text that yields no hint is treated as Lacking::Folder, which leads to the general sentence at
  // the end and never calls name().
  switch (hint ? hint->lacking : decode::Lacking::Folder) {
    case decode::Lacking::Folder: break;
    case decode::Lacking::Project:
      return fmt::format("{}, and {} holds no project: run the board's project to see them.",
                         kSentThem, name());
    case decode::Lacking::Firmware:
      return fmt::format("{}, and {} has no built firmware: build it, then run it again to see "
                         "them.",
                         kSentThem, name());
    case decode::Lacking::Defmt:
      return fmt::format("{}, and the firmware built in {} does not log with defmt: they come "
                         "from another project's firmware; run that project to see them.",
                         kSentThem, name());
  }
  return fmt::format("{}: run the board's project to see them.", kSentThem);
}

}  // namespace

std::optional<UndecodedNotice> undecoded_notice(const console::Undecoded& undecoded) {
  if (!undecoded.any()) return std::nullopt;
  const auto frames = [](std::uint64_t n) {
    return fmt::format("{} defmt {}", n, n == 1 ? "frame" : "frames");
  };
  std::vector<std::string> parts;
  if (undecoded.without_firmware > 0) {
    parts.push_back(frames(undecoded.without_firmware) +
                    " could not be decoded without the firmware");
  }
  if (undecoded.against_firmware > 0) {
    parts.push_back(frames(undecoded.against_firmware) + " did not decode against the firmware");
  }
  // The separator and the final period turn the parts into sentences: counts of 3 and 1 give "3
  // defmt frames could not be decoded without the firmware. 1 defmt frame did not decode against
  // the firmware."
  UndecodedNotice notice{fmt::format("{}.", fmt::join(parts, ". ")), std::nullopt};
  // The hint explains how to supply the firmware, so it is left out when the undecoded frames all
  // had firmware to be tried against.
  if (!undecoded.hint.empty() && undecoded.without_firmware > 0) {
    notice.hint = undecoded_hint(undecoded.hint);
  }
  return notice;
}

// ---- rows

std::optional<std::string> time(std::int64_t ms, const std::optional<Stamps>& stamps) {
  if (!stamps) return std::nullopt;
  if (const auto* e = std::get_if<Elapsed>(&*stamps)) {
    // An entry stamped before the origin shows as zero. With since at 1000 and ms at 4460, d is
    // 3460 and the text is "00:03.4"; tenths are cut off, not rounded.
    const std::uint64_t d = ms > e->since ? std::uint64_t(ms - e->since) : 0;
    return fmt::format("{}.{}", minutes_and_seconds(d), (d / 100) % 10);
  }
  return live::clock(ms < 0 ? 0 : std::uint64_t(ms), std::get<Local>(*stamps).zone);
}

// Shows the most precise place the frame allows. Without a function the address stands alone, even
// if a file is known; with a function but no file the address takes the file's place. Addresses
// are padded to eight digits, so 0x1f reads "0x0000001f".
std::string frame_line(const ev::Frame& frame) {
  const std::string address = fmt::format("0x{:08x}", frame.address);
  if (!frame.function) return address;
  if (!frame.file) return fmt::format("at {}  {}", *frame.function, address);
  if (!frame.line) return fmt::format("at {}  {}", *frame.function, *frame.file);
  return fmt::format("at {}  {}:{}", *frame.function, *frame.file, *frame.line);
}

std::optional<std::string> location(const std::vector<ev::Frame>& frames) {
  for (const auto& fr : frames)
    if (fr.file && fr.line) return fmt::format("{}:{}", *fr.file, *fr.line);
  return std::nullopt;
}

std::optional<MarkerText> marker_text(const console::Entry& entry) {
  if (const auto* note = entry.note()) {
    // Indexed by the numeric value of NoteKind. A kind that is added or moved there needs the same
    // change here, since a value above 5 would read past the table.
    static constexpr int kTones[] = {0, 0, 0, 1, 0, 4};
    // The details of these two kinds are set in the interface font; those of the other kinds are
    // set in monospace.
    const bool plain = note->kind == console::NoteKind::Stopped || note->kind == console::NoteKind::Failed;
    std::optional<Detail> detail;
    if (note->detail) detail = Detail{*note->detail, !plain};
    return MarkerText{std::string(console::label(note->kind)), kTones[int(note->kind)], note->title,
                      detail};
  }
  // The events handled from here on must match those severity() lets through, apart from lines and
  // crashes, which row() draws itself. A kind that passes the filter but gets no text here would
  // take up a row with nothing in it.
  const auto* event = entry.event();
  if (!event) return std::nullopt;
  if (std::holds_alternative<ev::Reset>(*event)) return MarkerText{"reset", 0, "Board reset", {}};
  if (const auto* b = std::get_if<ev::Boot>(event))
    return MarkerText{"boot", 2, "Started after a " + std::string(korl_core::boot::phrase(b->reason)),
                      Detail{b->raw, true}};
  if (const auto* w = std::get_if<ev::Warning>(event)) return MarkerText{"warning", 3, w->message, {}};
  if (const auto* d = std::get_if<ev::Detached>(event))
    return MarkerText{"unplugged", 3, "The board went away. Plug it back in to keep watching.",
                      Detail{d->path, true}};
  if (const auto* r = std::get_if<ev::Reconnected>(event))
    return MarkerText{"back", 2, "The board is back", Detail{r->path, true}};
  return std::nullopt;
}

namespace {

void time_column(korl_ui::Frame& f, std::int64_t ms, const std::optional<Stamps>& stamps) {
  // Without stamps no element is made at all, so the row does not spend a gap on an empty column.
  if (auto text = time(ms, stamps)) {
    f.begin();
    ui::rigid(f);
    Label(*text).mono().size(LabelSize::Small).color(ui::Color::Disabled).render(f);
    f.end();
  }
}

void text_line(korl_ui::Frame& f, const ev::Line& line, std::int64_t ms,
               const std::optional<Stamps>& stamps) {
  f.begin();
  ui::h_flex(f);
  f.style().align_items = korl_ui::Align::Start;
  f.style().padding = {0, 24, 0, 24};
  f.style().gap = 12;
  f.text_style().family = korl_ui::kMonospaceFamily;
  f.text_style().size = f.rems(0.75f);
  f.text_style().line_height = f.rems(1.25f);
  time_column(f, ms, stamps);
  // Uses the same rule as severity(), so the word shown agrees with the filter that let the line
  // through.
  const auto level = level_of(line);
  std::string word;
  ui::Color color = ui::Color::Placeholder;
  if (level) {
    switch (level->value) {
      case Level::trace: word = "TRACE"; break;
      case Level::debug: word = "DEBUG"; break;
      case Level::info: word = "INFO", color = ui::Color::Success; break;
      case Level::warn: word = "WARN", color = ui::Color::Warning; break;
      case Level::error: word = "ERROR", color = ui::Color::Error; break;
    }
  }
  f.begin();
  ui::rigid(f);
  // The width is fixed and the column is drawn even when the word is empty, so the texts of lines
  // with and without a level start at the same place.
  f.style().width = Length::px(42);
  f.style().min_width = Length::px(42);
  Label(word).mono().size(LabelSize::Small).color(color).render(f);
  f.end();
  Label(line.text).mono().size(LabelSize::Small).grow().render(f);
  if (line.module) {
    f.begin();
    ui::rigid(f);
    Label(*line.module).mono().size(LabelSize::Small).color(ui::Color::Placeholder).render(f);
    f.end();
  }
  f.end();
}

}  // namespace

void marker(korl_ui::Frame& f, std::int64_t time, const std::optional<Stamps>& stamps,
            const ui::Element& tag_element, std::string text, std::optional<Detail> detail) {
  f.begin();
  ui::h_flex(f);
  f.style().align_items = korl_ui::Align::Start;
  f.style().padding = {2, 24, 2, 24};
  f.style().margin = {2, 0, 2, 0};
  f.style().gap = 12;
  f.text_style().line_height = f.rems(1.25f);
  time_column(f, time, stamps);
  ui::rigid_box(f, tag_element);
  open_text_column(f);
  Label(std::move(text)).size(LabelSize::Small).color(ui::Color::Muted).render(f);
  if (detail) {
    Label(detail->text)
        .mono(detail->code)
        .size(LabelSize::XSmall)
        .color(ui::Color::Placeholder)
        .render(f);
  }
  // Closes the column that open_text_column() left open; the call after it closes the row.
  f.end();
  f.end();
}

void crash(korl_ui::Frame& f, std::string tag_text, std::string message,
           const std::vector<ev::Frame>& frames) {
  const auto& t = ui::active_theme(f.app());
  // Searches the whole backtrace, so the place shown may belong to a frame deeper than the
  // kShownFrames listed below.
  const auto place = location(frames);
  f.begin();
  ui::h_flex(f);
  f.style().align_items = korl_ui::Align::Start;
  f.style().margin = {4, 24, 4, 24};
  f.style().padding = korl_ui::Edges::all(8);
  f.style().gap = 10;
  f.paint().radii = korl_ui::Corners::all(6);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = ui::to_ui(t.error).with_alpha_factor(0.25f);
  f.paint().background = ui::to_ui(t.error_background);
  f.text_style().line_height = f.rems(1.25f);
  ui::rigid_box(f, tag(std::move(tag_text), 4, true));
  open_text_column(f);
  f.style().gap = 6;
  Label(std::move(message)).size(LabelSize::Small).render(f);
  if (!frames.empty()) {
    f.begin();
    ui::v_flex(f);
    for (std::size_t i = 0; i < frames.size() && i < kShownFrames; ++i)
      Label(frame_line(frames[i])).mono().size(LabelSize::XSmall).color(ui::Color::Muted).render(f);
    f.end();
    // Looks at all frames, not just those listed: a single known function anywhere is enough to
    // leave out the advice below.
    const bool named = std::any_of(frames.begin(), frames.end(),
                                   [](const ev::Frame& fr) { return fr.function.has_value(); });
    if (!named)
      Label(
          "Only addresses: the monitor does not know which firmware is on the board. Run the "
          "board's project here to see function names and lines.")
          .size(LabelSize::XSmall)
          .color(ui::Color::Muted)
          .render(f);
  }
  f.end();
  // Drawn after the text column is closed, which puts the place beside the message at the right of
  // the row and keeps it from shrinking.
  if (place) {
    f.begin();
    ui::rigid(f);
    Label(*place).mono().size(LabelSize::XSmall).color(ui::Color::Error).render(f);
    f.end();
  }
  f.end();
}

void row(const korl_ui::WeakEntity<OutputView>& weak, std::size_t position,
         const std::optional<Stamps>& stamps, korl_ui::Frame& f) {
  auto view = weak.upgrade();
  if (!view) return;
  const auto& v = view->read();
  if (position >= v.shown().size()) return;
  const std::uint64_t seq = v.shown()[position];
  const auto& c = v.console().read();
  // The console may have trimmed or been cleared since the last sync(), so the number is checked
  // against what it holds now. The first test must come before the subtraction, which would wrap
  // for an older number. With 100 dropped and 50 held, 120 is entry 20, while 99 and 150 draw
  // nothing.
  if (seq < c.dropped() || seq - c.dropped() >= c.entries().size()) return;
  const auto& entry = c.entries()[std::size_t(seq - c.dropped())];
  f.begin();
  ui::v_flex(f);
  f.style().width = Length::percent(100);
  // With no highlight the optional is empty and equals no sequence number.
  if (v.revealed() == seq)
    f.paint().background = ui::to_ui(ui::active_theme(f.app()).ghost_element_selected);
  if (const auto* event = entry.event()) {
    if (const auto* line = std::get_if<ev::Line>(event)) {
      text_line(f, *line, entry.time(), stamps);
    } else if (const auto* p = std::get_if<ev::Panic>(event)) {
      crash(f, "panic", p->message, p->frames);
    } else if (const auto* x = std::get_if<ev::Exception>(event)) {
      crash(f, "exception", x->kind, x->frames);
    }
  }
  // marker_text() gives nothing for lines and crashes, so an entry drawn above is not drawn a
  // second time.
  if (auto m = marker_text(entry))
    marker(f, entry.time(), stamps, tag(m->tag, m->tone), std::move(m->text), std::move(m->detail));
  f.end();
}

std::pair<std::string, bool> problem_tag(
    const std::variant<korl_core::cargo::Diagnostic, session::Crash>& p) {
  if (std::holds_alternative<session::Crash>(p)) return {"panic", true};
  const auto& d = std::get<korl_core::cargo::Diagnostic>(p);
  // A diagnostic's code follows its level, as in "error E0308"; without a code the level stands
  // alone. Only the exact level "error" counts as an error.
  return {d.code ? d.level + " " + *d.code : d.level, d.level == "error"};
}

void problem(korl_ui::Frame& f, std::size_t index,
             const std::variant<korl_core::cargo::Diagnostic, session::Crash>& p) {
  const auto [tag_text, error] = problem_tag(p);
  std::string text;
  std::optional<std::string> place;
  if (const auto* c = std::get_if<session::Crash>(&p)) {
    text = c->message;
    place = c->location;
  } else {
    const auto& d = std::get<korl_core::cargo::Diagnostic>(p);
    text = d.message;
    place = d.place();
  }
  const bool panic = std::holds_alternative<session::Crash>(p);
  // The index makes each row's element id distinct within the list.
  f.begin(fmt::format("problem-{}", index));
  ui::h_flex(f);
  f.style().width = Length::percent(100);
  f.style().align_items = korl_ui::Align::Start;
  f.style().padding = {8, 24, 8, 24};
  f.style().gap = 12;
  // Diagnostics that are not errors all take the warning tone, whatever their level; the solid tag
  // is kept for crashes.
  ui::rigid_box(f, tag(tag_text, error ? 4 : 3, panic), 1);
  open_text_column(f);
  Label(std::move(text)).size(LabelSize::Small).render(f);
  if (place) Label(*place).mono().size(LabelSize::XSmall).color(ui::Color::Placeholder).render(f);
  f.end();
  f.end();
}

}  // namespace korl_desktop::views::output
