/*
 * Draws the page of one open recording and turns clicks on it into operations on the replay behind
 * it. The view holds the store and a replay id, not the replay, so operations and drawing look the
 * replay up again and do nothing with it once it has left the store. Free functions derive the
 * title, facts, marks, jump buttons and status strip from the replay's state and summary, and the
 * drawing code lays them out. Handlers go back through the view, or straight to the replay, and
 * changes in the store or replay notify the view so that it is drawn again. A seek or scrub moves
 * the replay first, and the position it returns then moves the output.
 */
#include "desktop/pages/recording.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/monitor/recording.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/kit/text_field.hpp"
#include "desktop/kit/timeline.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/pages/recordings.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/timeline_math.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::views::recording {

namespace {

namespace core = korl_core::recording;
using korl_core::boot::BootReason;
using korl_ui::Length;
using replay::Replay;
using ui::Color;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::icon::IconName;
using ui::label::Label;
using ui::label::LabelSize;
using ui::layout::Tone;

constexpr std::uint32_t kSpeeds[] = {1, 2, 5, 10};
// The order of the jump buttons on the page, which differs from the order of the enum values. A
// kind missing here would get no button.
constexpr Jump kJumpOrder[] = {Jump::Panic, Jump::Exception, Jump::Boot, Jump::Unplug};
constexpr const char* kEmptyOutput = "This recording holds no output";

// A linear search by id that hands back a copy of the handle, or nothing when the store has no
// such replay.
std::optional<korl_ui::Entity<Replay>> find_replay(const store::Store& store, replay::ReplayId id) {
  for (const auto& [key, replay] : store.replays)
    if (key == id) return replay;
  return std::nullopt;
}

// The variant's index is taken as the enum value, so the alternatives of the moment kind, the
// values of Jump and the noun table in jumps() must keep the same order. Reordering one of them
// alone would still compile and mislabel the moments.
Jump kind_of(const core::Moment& m) {
  return static_cast<Jump>(m.kind.value.index());
}

// The first event's time of the loaded recording, else the time in the file's name.
std::optional<std::uint64_t> start_of(const Replay& replay) {
  if (const auto* s = replay.summary(); s && s->first) return s->first;
  return replay::started_of(replay.path());
}

// The time between the first and last event. It is 0 without a summary, when either time is
// missing, or when the last lies before the first, since the unsigned subtraction would otherwise
// wrap to a huge number.
std::uint64_t span_of(const core::Summary* s) {
  return s && s->first && s->last && *s->last >= *s->first ? *s->last - *s->first : 0;
}

// Time since the first event, held at 0 for a missing or earlier time. With a first event at 5000,
// 8000 gives 3000 and 4000 gives 0. Without a known first event the time is returned as it is.
std::uint64_t since_first(const core::Summary* s, std::optional<std::uint64_t> at) {
  const std::uint64_t first = s && s->first ? *s->first : 0;
  return at && *at > first ? *at - first : 0;
}

// Matches the replay to the store's saved list by path. The pointer goes into that list, so use it
// only while the list is unchanged; null means the recording is not listed.
const core::Saved* listed(const store::Store& store, const Replay& replay) {
  for (const auto& saved : store.saved)
    if (saved.path == replay.path()) return &saved;
  return nullptr;
}

// Names the starting point when the replay has a pending one. With a first event at 10000 and a
// pending time of 70000, the label shows the clock text for 60000.
std::string play_label(const Replay& replay) {
  if (!replay.pending()) return "Play";
  return "Play from " + ui::layout::clock_of(since_first(replay.summary(), replay.pending_time()));
}

// A click handler that runs an operation of the view with its window.
template <typename F>
ui::ClickHandler on_view(korl_ui::WeakEntity<RecordingView> weak, F operation) {
  // Holds the view weakly, so a handler left in a drawn frame does not keep the view alive, and a
  // click after it is gone does nothing.
  return [weak, operation](const korl_ui::MouseEvent&, korl_ui::Window& window, korl_ui::App& app) {
    if (auto view = weak.upgrade())
      app.update(*view,
                 [&](RecordingView& v, RecordingView::Context& cx) { operation(v, window, cx); });
  };
}

// A click handler that runs an operation of the replay.
template <typename F>
ui::ClickHandler on_replay(korl_ui::Entity<Replay> replay, F operation) {
  // Unlike on_view, this captures a strong handle, so the replay lives at least as long as the
  // handler.
  return [replay, operation](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& app) {
    app.update(replay, [&](Replay& r, Replay::Cx& cx) { operation(r, cx); });
  };
}

// The zero minimum width lets a flex item shrink below the width of its content; without it a long
// title or facts line would push the row wider than the page instead of being cut.
void fill_width(korl_ui::Frame& f) {
  f.style().width = Length::percent(100);
  f.style().min_width = Length::px(0);
}

}  // namespace

// ---- the view

korl_ui::Entity<RecordingView> RecordingView::create(korl_ui::Entity<store::Store> store,
                                                     replay::ReplayId replay, korl_ui::App& app) {
  auto view = app.make<RecordingView>(store, replay);
  const auto weak = view.downgrade();
  // The subscriptions are stored in the view itself, so the callback must hold it weakly; a strong
  // handle here would make the view keep itself alive.
  auto notify = [weak](korl_ui::App& a) {
    if (auto v = weak.upgrade()) a.update(*v, [](RecordingView&, Context& cx) { cx.notify(); });
  };
  app.update(view, [&](RecordingView& v, Context&) {
    v.subscriptions_.push_back(app.observe(store, notify));
    // The replay is observed on its own as well as the store. This happens only if the store has
    // it at this moment; a replay that appears later under the id is not subscribed to here.
    if (auto r = v.replay()) v.subscriptions_.push_back(app.observe(*r, notify));
  });
  return view;
}

RecordingView::RecordingView(korl_ui::Entity<store::Store> store, replay::ReplayId replay)
    : store_(std::move(store)), replay_(replay) {}

RecordingView::~RecordingView() = default;

std::optional<korl_ui::Entity<Replay>> RecordingView::replay() const {
  return find_replay(store_.read(), replay_);
}

void RecordingView::start_rename(korl_ui::Window& window, Context& cx) {
  auto replay = this->replay();
  if (!replay) return;
  // An unnamed recording starts the field empty, and the example text is passed along separately.
  const std::string current = replay->read().details().name.value_or("");
  rename_ = open_rename_field(&RecordingView::rename_, &RecordingView::save_rename,
                              "Boot loop after the OTA update", current, window, cx);
  cx.notify();
}

void RecordingView::save_rename(korl_ui::Window& window, Context& cx) {
  auto replay = this->replay();
  // A second save while one is under way is ignored, so one edit cannot start two renames at a
  // time.
  if (!replay || !rename_ || rename_->is_saving()) return;
  const std::string name = rename_->input.read().content();
  const auto path = replay->read().path();
  const auto weak = cx.weak();
  const auto window_id = window.id();
  rename_->saving = cx.app().update(store_, [&](store::Store& s, store::Store::Context& scx) {
    return s.rename_recording(
        path, name,
        [weak, window_id](korl_ui::App& a, std::variant<core::Details, std::string> renamed) {
          auto view = weak.upgrade();
          if (!view) return;
          a.update(*view, [&](RecordingView& v, Context& vcx) {
            // The field was closed while the save ran, so there is nothing to settle; the page is
            // only drawn again.
            if (!v.rename_) {
              vcx.notify();
              return;
            }
            const auto* failure = std::get_if<std::string>(&renamed);
            // Success passes no message and a failure passes its text. close_rename is handed over
            // as the way to close the field.
            settle_rename(v, &RecordingView::rename_, &RecordingView::close_rename,
                          failure ? std::optional<std::string>(*failure) : std::nullopt, a,
                          window_id, vcx);
          });
        },
        scx);
  });
  cx.notify();
}

void RecordingView::cancel_rename(korl_ui::Window& window, Context& cx) {
  close_rename(window, cx);
}

void RecordingView::close_rename(korl_ui::Window& window, Context& cx) {
  rename_.reset();
  // The field that was being typed in goes away, so focus returns to the page's root, which tracks
  // this handle in render(). Otherwise the page's key context would have no focus inside it.
  window.focus(focus_);
  cx.notify();
}

// Moves to the next moment of a kind, going round at the end. With the kinds boot, panic, boot and
// the last selected, a jump to boot searches nothing after index 2, then starts over and finds
// index 0.
void RecordingView::jump(Jump kind, Context& cx) {
  auto replay = this->replay();
  if (!replay) return;
  const auto* summary = replay->read().summary();
  if (summary == nullptr) return;
  const auto& moments = summary->moments;
  auto find = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < to; ++i)
      if (kind_of(moments[i]) == kind) return i;
    return std::nullopt;
  };
  std::optional<std::size_t> found;
  // An index beyond the list counts as no selection, so the search then covers all moments from
  // the start.
  if (moment_ && *moment_ < moments.size()) {
    // Round the end: after the selected moment, then from the start up to and with it.
    found = find(*moment_ + 1, moments.size());
    // The range ends one past the selected moment, so a kind that occurs only there finds it again
    // and the output is brought back to it.
    if (!found) found = find(0, *moment_ + 1);
  } else {
    found = find(0, moments.size());
  }
  if (found) jump_to(*found, cx);
}

// Shared by the jump buttons and the timeline's marks. The bounds check matters because a mark's
// index comes from an earlier drawing, and the summary may differ by the time of the click.
void RecordingView::jump_to(std::size_t moment, Context& cx) {
  auto replay = this->replay();
  if (!replay) return;
  const auto* summary = replay->read().summary();
  if (summary == nullptr || moment >= summary->moments.size()) return;
  moment_ = moment;
  // The moment carries the index of its event in the recording, and the replay seeks by that
  // number rather than by time.
  const std::uint64_t event = summary->moments[moment].index;
  const auto position =
      cx.app().update(*replay, [&](Replay& r, Replay::Cx& rcx) { return r.seek(event, rcx); });
  show_output(position, false, cx);
  cx.notify();
}

// Leaves the selected moment alone, so the next jump goes on from the last moment jumped to and
// not from the scrubbed place.
void RecordingView::scrub(float fraction, Context& cx) {
  auto replay = this->replay();
  if (!replay) return;
  const auto position =
      cx.app().update(*replay, [&](Replay& r, Replay::Cx& rcx) { return r.scrub(fraction, rcx); });
  show_output(position, true, cx);
}

// Reveals the position if there is one. Without one, a scrub lets the output follow its end, while
// a jump passes false and leaves the output where it is.
void RecordingView::show_output(std::optional<std::uint64_t> position, bool or_follow,
                                Context& cx) {
  if (!output_) return;
  if (!position && !or_follow) return;
  cx.app().update(*output_, [&](output::OutputView& o, output::OutputView::Context& ocx) {
    if (position)
      o.reveal(*position, ocx);
    else
      o.follow_end(ocx);
  });
}

void RecordingView::set_speed(std::uint32_t speed, Context& cx) {
  if (auto replay = this->replay())
    cx.app().update(*replay, [&](Replay& r, Replay::Cx& rcx) { r.set_speed(speed, rcx); });
}

// ---- what the page says

std::string title(const Replay& replay, const live::Now& now) {
  return replay::title(replay.details().name, start_of(replay), replay.path(), now);
}

// Joins the facts that are known, so the line grows as more is loaded: board and size need an
// entry in the saved list, and the counts need a summary. The separator is added only once there
// is text before it, so a single fact stands without one.
std::string facts_line(const store::Store& store, const Replay& replay, const live::Now& now) {
  std::vector<std::string> parts;
  const core::Saved* saved = listed(store, replay);
  if (saved) parts.push_back(store.saved_board(*saved));
  if (const auto& project = replay.details().project)
    parts.push_back(std::filesystem::path(*project).filename().string());
  // The date and time are added only for a recording that has a name.
  if (replay.details().name)
    if (const auto start = start_of(replay)) parts.push_back(now.day_and_time(*start));
  if (const auto* summary = replay.summary()) parts.push_back(recordings::facts(*summary));
  if (saved) parts.push_back(wording::size_text(saved->size));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
  return out;
}

// The visit needs a returning branch for each state, so a new state must get its own here. Only
// playing and paused carry a time and progress.
Strip strip(const Replay& replay) {
  const auto* summary = replay.summary();
  const std::uint64_t span = span_of(summary);
  auto timed = [&](std::string title) {
    const std::uint64_t position = since_first(summary, replay.position_time());
    // Times decide the progress when the recording spans some time: from 1000 to 5000, a position
    // at 2000 gives 1000 / 4000 = 0.25. When there is no span to divide by, the event count
    // decides: with 40 events, position 39 gives 0 and position 40 gives 1. Without a summary the
    // bar is full.
    float progress = 1;
    if (summary && summary->first && summary->last && *summary->first < *summary->last)
      progress = std::min(
          1.0f, static_cast<float>(static_cast<double>(position) / static_cast<double>(span)));
    else if (summary)
      progress = replay.position() < summary->events ? 0.0f : 1.0f;
    return Strip{std::move(title),
                 output::minutes_and_seconds(position) + " of " + output::minutes_and_seconds(span),
                 progress};
  };
  return std::visit(
      [&](const auto& state) -> Strip {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, replay::Reading>) return {"Reading the recording", {}, {}};
        if constexpr (std::is_same_v<S, replay::Shown>) return {"Showing everything", {}, {}};
        if constexpr (std::is_same_v<S, replay::Playing>)
          return timed(fmt::format("Playing at {}×", replay.speed()));
        if constexpr (std::is_same_v<S, replay::Paused>) return timed("Paused");
        if constexpr (std::is_same_v<S, replay::Ended>) return {"Played to the end", {}, {}};
        if constexpr (std::is_same_v<S, replay::Failed>) return {state.message, {}, {}};
      },
      replay.state());
}

// Makes one mark for each moment from the first on, up to kMaxMarks, and skips none. A mark's
// index is therefore the moment's index, which the timeline's on_mark handler passes straight to
// jump_to().
std::vector<ui::layout::Mark> marks(const Replay& replay) {
  std::vector<ui::layout::Mark> out;
  const auto* summary = replay.summary();
  if (summary == nullptr) return out;
  // At least 1, so a recording whose events share one time does not divide by zero; its marks then
  // sit at the start.
  const double span = static_cast<double>(std::max<std::uint64_t>(span_of(summary), 1));
  const std::size_t count = std::min(summary->moments.size(), kMaxMarks);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& m = summary->moments[i];
    const std::uint64_t offset = since_first(summary, m.ts);
    std::optional<Tone> tone;
    // Boots warn only for a watchdog, brownout or panic reason and otherwise stay without a tone.
    // Of the other kinds, only a detach has no tone; the rest are errors.
    if (const auto* boot = std::get_if<core::MomentKind::Boot>(&m.kind.value)) {
      if (boot->reason == BootReason::watchdog || boot->reason == BootReason::brownout ||
          boot->reason == BootReason::panic)
        tone = Tone::Warning;
    } else if (!std::holds_alternative<core::MomentKind::Detached>(m.kind.value)) {
      tone = Tone::Error;
    }
    // The fraction is capped at 1 because a moment may carry a later time than the summary's last
    // event, which would put its mark beyond the end of the line.
    out.push_back({output::minutes_and_seconds(offset) + " · " + recordings::moment_label(m),
                   static_cast<float>(std::min(1.0, static_cast<double>(offset) / span)), tone});
  }
  return out;
}

// Counts the moments by kind and leaves out kinds that do not occur, so a button always has
// somewhere to jump. Two panics and one boot give "2 panics" before "1 boot".
std::vector<std::pair<Jump, std::string>> jumps(const Replay& replay) {
  std::vector<std::pair<Jump, std::string>> out;
  const auto* summary = replay.summary();
  if (summary == nullptr) return out;
  for (const Jump kind : kJumpOrder) {
    const auto n = static_cast<std::uint64_t>(std::ranges::count_if(
        summary->moments, [&](const core::Moment& m) { return kind_of(m) == kind; }));
    if (n == 0) continue;
    static constexpr const char* kNouns[][2] = {
        {"boot", "boots"}, {"panic", "panics"}, {"exception", "exceptions"}, {"unplug", "unplugs"}};
    // Indexed by the enum value and not by the place in kJumpOrder, so rows here follow the enum.
    const auto& noun = kNouns[static_cast<int>(kind)];
    out.emplace_back(kind, recordings::plural(n, noun[0], noun[1]));
  }
  return out;
}

// ---- the page

namespace {

// Shows either the rename field or the title with its button. The rename branch returns early and
// must close the frame it shares with the other branch itself.
void title_area(korl_ui::Frame& f, const korl_ui::Entity<RecordingView>& entity,
                const Replay& replay, const std::string& text) {
  const RecordingView& view = entity.read();
  const auto weak = entity.downgrade();
  f.begin();
  ui::h_flex(f);
  f.style().grow = 1;
  f.style().min_width = Length::px(0);
  f.style().gap = 8;
  if (const auto& rename = view.rename()) {
    ui::v_flex(f);
    f.style().align_items = korl_ui::Align::Start;
    f.style().gap = 6;
    f.key_context("RecordingRename");
    // The action handler keeps the window's id and looks the window up when it runs, since a
    // reference could outlive the window. If the view or window is gone, the action passes on to
    // others.
    const auto window_id = f.window().id();
    f.on_action<CancelRecordingRename>([weak, window_id](const CancelRecordingRename&,
                                                         korl_ui::App& a) {
      auto v = weak.upgrade();
      auto* w = a.window(window_id);
      if (!v || !w) return korl_ui::Propagation::Continue;
      a.update(*v, [&](RecordingView& r, RecordingView::Context& cx) { r.cancel_rename(*w, cx); });
      return korl_ui::Propagation::Stop;
    });
    render_rename_field(
        f, *rename, kRenameHint,
        {.width = 320,
         .buttons = ButtonSize::Small,
         .hint = LabelSize::Small,
         .mark_invalid = true},
        on_view(weak, [](RecordingView& v, korl_ui::Window& w,
                         RecordingView::Context& cx) { v.save_rename(w, cx); }),
        on_view(weak, [](RecordingView& v, korl_ui::Window& w,
                         RecordingView::Context& cx) { v.cancel_rename(w, cx); }));
    f.end();
    return;
  }
  // Only a saved recording can be renamed, so both the click on the title and the button depend on
  // this.
  const bool renameable = replay.saved();
  f.begin("recording-title");
  // One line, whole words: what the line cannot hold ends in an ellipsis, and the tooltip has
  // the whole title.
  f.style().min_width = Length::px(0);
  f.style().overflow_x = korl_ui::Overflow::Hidden;
  f.text_style().wrap = korl_ui::TextWrap::Truncate;
  f.tooltip(ui::overlay::Tooltip::text(text));
  if (renameable) {
    f.cursor(korl_ui::Cursor::PointingHand);
    f.on_click([weak](const korl_ui::MouseEvent&, korl_ui::EventContext& ecx) {
      if (auto v = weak.upgrade())
        ecx.app().update(*v, [&](RecordingView& r, RecordingView::Context& cx) {
          r.start_rename(ecx.window(), cx);
        });
    });
  }
  ui::label::Headline(text).render(f);
  f.end();
  if (renameable) {
    Button("recording-rename", "Rename")
        .icon(IconName::pencil)
        .style(ButtonStyle::Ghost)
        .size(ButtonSize::Small)
        .on_click(on_view(weak, [](RecordingView& v, korl_ui::Window& w,
                                   RecordingView::Context& cx) { v.start_rename(w, cx); }))
        .render(f);
  }
  f.end();
}

void header(korl_ui::Frame& f, const korl_ui::Entity<RecordingView>& entity,
            const store::Store& store, const Replay& replay, const live::Now& now) {
  f.begin();
  ui::v_flex(f);
  ui::rigid(f);
  fill_width(f);
  f.style().padding = {20, 24, 4, 24};
  f.style().gap = 6;
  // The buttons stand beside the title while it fits there, else on a line of their own under it.
  f.begin();
  ui::h_flex(f);
  fill_width(f);
  f.style().wrap = true;
  f.style().gap = 4;
  title_area(f, entity, replay, title(replay, now));
  f.begin("recording-actions");
  ui::h_flex(f);
  ui::rigid(f);
  f.style().gap = 4;
  // Copied, because the click handlers below run after this frame's reference to the replay has
  // ended.
  const auto path = replay.path();
  Button("recording-reveal", std::string(wording::system_words().show_file))
      .icon(IconName::folder)
      .style(ButtonStyle::Ghost)
      .size(ButtonSize::Small)
      .on_click([path](const korl_ui::MouseEvent&, korl_ui::Window& w, korl_ui::App& app) {
        ui::opener::reveal(app, w.id(), path);
      })
      .render(f);
  // Deleting is offered for saved recordings only, and the button dispatches a confirmation action
  // with the path instead of deleting by itself.
  if (replay.saved()) {
    Button("recording-delete", "Delete…")
        .icon(IconName::trash)
        .color(Color::Error)
        .style(ButtonStyle::Ghost)
        .size(ButtonSize::Small)
        .on_click(dispatch(ConfirmDeleteRecording(path)))
        .render(f);
  }
  Button("recording-close", "Close")
      .icon(IconName::close)
      .style(ButtonStyle::Ghost)
      .size(ButtonSize::Small)
      .on_click(dispatch(CloseRecording(replay.id())))
      .render(f);
  f.end();
  f.end();
  f.begin();
  ui::h_flex(f);
  fill_width(f);
  f.style().gap = 6;
  Label(facts_line(store, replay, now))
      .color(Color::Muted)
      .size(LabelSize::Small)
      .wrap(ui::label::LabelWrap::Truncate)
      .render(f);
  if (const auto* summary = replay.summary())
    for (const auto& tag : recordings::problem_tags(*summary)) tag.render(f);
  f.end();
  f.end();
}

// Called only once the summary is there. The row of jump buttons disappears when there are no
// moments to jump to, while the timeline still shows the playhead.
void moments(korl_ui::Frame& f, const korl_ui::Entity<RecordingView>& entity,
             const Replay& replay) {
  const auto weak = entity.downgrade();
  f.begin();
  ui::v_flex(f);
  ui::rigid(f);
  fill_width(f);
  f.style().padding = {8, 24, 0, 24};
  f.style().gap = 6;
  if (const auto buttons = jumps(replay); !buttons.empty()) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 2;
    Label("Jump to").color(Color::Placeholder).size(LabelSize::Small).render(f);
    for (const auto& [kind, text] : buttons) {
      const bool alarming = kind == Jump::Panic || kind == Jump::Exception;
      Button(fmt::format("recording-jump-{}", static_cast<int>(kind)), text)
          .icon(IconName::arrow_right)
          .style(ButtonStyle::Ghost)
          .size(ButtonSize::Small)
          .color(alarming ? Color::Error : Color::Muted)
          .on_click(on_view(weak, [kind](RecordingView& v, korl_ui::Window&,
                                         RecordingView::Context& cx) { v.jump(kind, cx); }))
          .render(f);
    }
    f.end();
  }
  ui::layout::Timeline timeline("recording-timeline");
  timeline.total = span_of(replay.summary());
  timeline.marks = marks(replay);
  timeline.playhead(replay.playhead());
  // The handlers hold the view weakly, as on_view does, but are written out because the timeline
  // passes an index or a fraction instead of a mouse event.
  timeline.on_mark = [weak](std::size_t index, korl_ui::Window&, korl_ui::App& app) {
    if (auto v = weak.upgrade())
      app.update(*v, [&](RecordingView& r, RecordingView::Context& cx) { r.jump_to(index, cx); });
  };
  timeline.on_scrub = [weak](float fraction, korl_ui::Window&, korl_ui::App& app) {
    if (auto v = weak.upgrade())
      app.update(*v, [&](RecordingView& r, RecordingView::Context& cx) { r.scrub(fraction, cx); });
  };
  timeline.render(f);
  f.end();
}

ui::Element speed_control(const korl_ui::Entity<RecordingView>& entity, const Replay& replay) {
  ui::button::SegmentedControl control("recording-speed");
  control.size(ButtonSize::Small);
  for (const std::uint32_t speed : kSpeeds) {
    control.option(fmt::format("{}×", speed), replay.speed() == speed,
                   on_view(entity.downgrade(),
                           [speed](RecordingView& v, korl_ui::Window&, RecordingView::Context& cx) {
                             v.set_speed(speed, cx);
                           }));
  }
  return ui::element(std::move(control));
}

// Builds the strip in two passes over the same state: strip() supplies the words and progress, and
// the visit below the icon, tone and buttons. A new state has to be handled in both.
void status(korl_ui::Frame& f, const korl_ui::Entity<RecordingView>& entity,
            const korl_ui::Entity<Replay>& replay_entity) {
  const Replay& replay = replay_entity.read();
  const Strip text = strip(replay);
  ui::layout::StatusStrip bar(text.title);
  if (text.detail) bar.detail(*text.detail);
  if (text.progress) bar.progress(*text.progress);
  std::vector<ui::Element> actions;
  // Collects buttons instead of drawing them, so they appear in the order of the calls, after the
  // speed control. Their operations go to the replay directly, not through the view.
  auto button = [&](const char* id, std::string label, IconName icon, ButtonStyle style,
                    auto operation) {
    actions.push_back(ui::element(Button(id, std::move(label))
                                      .icon(icon)
                                      .style(style)
                                      .size(ButtonSize::Small)
                                      .on_click(on_replay(replay_entity, operation))));
  };
  auto play = [](Replay& r, Replay::Cx& cx) { r.play(cx); };
  auto show_all = [&] {
    button("recording-all", "Show all", IconName::arrow_down, ButtonStyle::Ghost,
           [](Replay& r, Replay::Cx& cx) { r.show_all(cx); });
  };
  std::visit(
      [&](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, replay::Reading>) {
          bar.leading(ui::element(ui::icon::Icon(IconName::loader).color(Color::Muted).spin(true)));
        } else if constexpr (std::is_same_v<S, replay::Failed>) {
          bar.leading(ui::element(ui::icon::Icon(IconName::circle_x).color(Color::Error)));
          bar.tone(Tone::Error);
        } else {
          // Speed can be chosen in any state but reading and failed, so it can be set before
          // playing starts.
          actions.push_back(speed_control(entity, replay));
          if constexpr (std::is_same_v<S, replay::Shown>) {
            bar.leading(ui::element(ui::icon::Indicator()));
            button("recording-play", play_label(replay), IconName::play, ButtonStyle::Primary,
                   play);
          } else if constexpr (std::is_same_v<S, replay::Playing>) {
            bar.leading(ui::element(ui::icon::Indicator(Color::Success)));
            bar.tone(Tone::Success);
            show_all();
            button("recording-pause", "Pause", IconName::pause, ButtonStyle::Secondary,
                   [](Replay& r, Replay::Cx& cx) { r.pause(cx); });
          } else if constexpr (std::is_same_v<S, replay::Paused>) {
            bar.leading(ui::element(ui::icon::Indicator(Color::Warning)));
            show_all();
            button("recording-resume", "Resume", IconName::play, ButtonStyle::Primary,
                   [](Replay& r, Replay::Cx& cx) { r.resume(cx); });
          } else {
            bar.leading(ui::element(ui::icon::Icon(IconName::circle_check).color(Color::Success)));
            button("recording-again", "Play again", IconName::play, ButtonStyle::Secondary, play);
          }
        }
      },
      replay.state());
  if (!actions.empty()) {
    // The elements are moved into the callback, which owns them until the bar draws its trailing
    // end; references to the local list would tie it to this function's scope.
    bar.trailing([actions = std::move(actions)](korl_ui::Frame& f) {
      f.begin();
      ui::h_flex(f);
      f.style().gap = 6;
      ui::render_all(f, actions);
      f.end();
    });
  }
  bar.render(f);
}

}  // namespace

void render(korl_ui::Frame& f, const korl_ui::Entity<RecordingView>& entity) {
  const RecordingView& view = entity.read();
  const store::Store& store = view.store_.read();
  f.begin();
  ui::v_flex(f);
  fill_width(f);
  f.style().height = Length::percent(100);
  // Focus and key context are set before the replay is looked up, so the root keeps them even when
  // it is drawn empty.
  f.track_focus(view.focus_);
  f.key_context("RecordingView");
  auto replay_entity = find_replay(store, view.replay_);
  // The replay can leave the store while the page is still shown. The page is then blank, and the
  // frame is closed before returning to keep begin and end paired.
  if (!replay_entity) {
    f.end();
    return;
  }
  const Replay& replay = replay_entity->read();
  // Read once per drawing, so the title and the facts line word their dates against the same
  // moment.
  const auto now = live::Now::system();
  header(f, entity, store, replay, now);
  if (replay.summary() != nullptr) moments(f, entity, replay);
  status(f, entity, *replay_entity);
  // Passes in the view's own output_, the one show_output() moves, so that a jump or scrub acts on
  // the output drawn here.
  auto output = output::OutputView::reuse(view.output_, replay.console(), kEmptyOutput, f.app());
  f.begin();
  ui::v_flex(f);
  fill_width(f);
  // The output takes the height left under the header and strip. The zero minimum lets it shrink
  // below its content, so long output does not push the page beyond its full height.
  f.style().grow = 1;
  f.style().shrink = 1;
  f.style().min_height = Length::px(0);
  output(f);
  f.end();
  f.end();
}

}  // namespace korl_desktop::views::recording
