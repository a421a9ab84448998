/*
 * Opens recordings written to disk through the store, draws their page without a screen and checks
 * the texts, node ids and view state that come out. The fixture keeps one view and the id of its
 * replay: show() sets both and has to come first, and loaded() has to follow before anything that
 * depends on the recording's moments. Steps then go in by a click on a drawn node, or by a call on
 * the view or the replay inside an app update. The checks read the replay through the view, so
 * they see the same object the page draws.
 */
#include "desktop/pages/recording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/kit/timeline.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/pages/recordings_test.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::views::recording {
namespace {

namespace fs = std::filesystem;
namespace core = korl_core::recording;
using recordings_test::At;
using ui::layout::Tone;

constexpr std::uint64_t kStart = 1'700'000'000'000;  // a Tuesday in November 2023
constexpr std::uint64_t kMinute = 60'000;

// The page of one recording, opened as the workspace opens it, drawn headless.
struct RecordingPageTest : recordings_test::PageTest {
  // Empty until show() runs, and replaced by each further show(), so one test can open several
  // recordings in turn.
  std::optional<korl_ui::Entity<RecordingView>> view;
  replay::ReplayId id = 0;

  // Opens the recording's page; the replay starts reading.
  void show(const fs::path& path) {
    // The id has to be set before the view is created, since it is all the view is given to find
    // its replay by.
    act([&](store::Store& s, store::Store::Context& cx) { id = s.open_recording(path, cx); });
    view = RecordingView::create(*store, id, app);
    // The draw callback gets its own copy of the entity handle, so it does not depend on the
    // member, which a later show() overwrites.
    open([v = *view](korl_ui::Frame& f) { render(f, v); });
  }
  // Needs a shown page whose replay the store still has open: both optionals are dereferenced
  // without a check.
  korl_ui::Entity<replay::Replay> replay() { return *view->read().replay(); }
  // Waits until the replay has left the Reading state. A recording that failed to read counts as
  // loaded too, so a test that cares has to look at the state itself.
  bool loaded() {
    return until([&] { return !std::holds_alternative<replay::Reading>(replay().read().state()); });
  }
  // Calls the view's methods directly with a context of its own, for steps that have no button or
  // that need no drawn page.
  template <typename F>
  void with_view(F&& f) {
    app.update(*view, [&](RecordingView& v, RecordingView::Context& cx) { f(v, cx); });
  }
  // Does the same for the replay and hands back what the callback returns, as the seeks below do.
  template <typename F>
  auto with_replay(F&& f) {
    return app.update(replay(),
                      [&](replay::Replay& r, replay::Replay::Cx& cx) { return f(r, cx); });
  }
  // Draws first, so that the click is looked up among nodes that match the current state and not
  // those of an earlier frame. The parameter hides the replay id of the same name.
  bool click(std::string_view id) {
    draw();
    return recordings_test::click_id(*window, id);
  }
  // The pointer over the title, which shows whether a click there renames.
  std::optional<korl_ui::Cursor> title_cursor() {
    // An empty result has two causes, no title node or a title without a cursor, so a test that
    // expects it should also check that the title is shown.
    draw();
    const int n = recordings_test::node_of(*window, "recording-title");
    return n < 0 ? std::nullopt : window->nodes()[n].cursor;
  }
  // Waits for the rename's save to end.
  bool saved() {
    // A save ends in one of two ways: the rename is gone, or it stays open and is no longer saving
    // because the write failed. Callers check afterwards which one it was.
    return until([&] {
      const auto& r = view->read().rename();
      return !r || !r->is_saving();
    });
  }
};

// Jump buttons count each kind and cycle through its moments round the end, the play button then
// offers to play from the moment jumped to, and the output highlights it.
TEST_F(RecordingPageTest, JumpsCycleThroughTheMomentsOfAKind) {
  // Seven events give five moments, as the two lines are none: 0 boot, 1 panic, 2 boot, 3 panic, 4
  // unplug. The view's selection counts in these numbers.
  show(recordings_test::write_recording(
      "c3bench", kStart,
      {recordings_test::boot(0, "watchdog"), recordings_test::line(1000, "INFO up"),
       recordings_test::panic(10'000, "first"), recordings_test::boot(20'000, "software"),
       recordings_test::panic(30'000, "second"), recordings_test::unplugged(40'000),
       recordings_test::line(100'000, "INFO end")}));
  ASSERT_TRUE(loaded());
  // The number at the end of a jump button's id is the value of its Jump, so 1 is the panics and 0
  // the boots.
  EXPECT_EQ(shown("recording-jump-1"), std::vector<std::string>{"2 panics"});
  const auto all = shown();
  const auto jump_row = std::ranges::find(all, "Jump to");
  ASSERT_NE(jump_row, all.end());
  // Panics stand before boots although a boot came first, and exceptions get no button because
  // there are none.
  EXPECT_EQ(std::vector<std::string>(jump_row, jump_row + 4),
            (std::vector<std::string>{"Jump to", "2 panics", "2 boots", "1 unplug"}));

  std::vector<std::size_t> selected;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(click("recording-jump-1"));
    // 99 is no index among five moments, so a click that selected nothing shows up as a mismatch
    // in the list below.
    selected.push_back(view->read().moment().value_or(99));
  }
  // The search goes on from the moment selected last, whatever its kind: from panic 1 the next
  // boot is 2, and from 2 it wraps round to 0.
  ASSERT_TRUE(click("recording-jump-0"));
  selected.push_back(view->read().moment().value_or(99));
  ASSERT_TRUE(click("recording-jump-0"));
  selected.push_back(view->read().moment().value_or(99));
  EXPECT_EQ(selected, (std::vector<std::size_t>{1, 3, 1, 2, 0}));

  // The boot at 0 is selected now, so the next panic is moment 1, ten seconds in, which is where
  // the play button then offers to start.
  with_view([](RecordingView& v, RecordingView::Context& cx) { v.jump(Jump::Panic, cx); });
  EXPECT_EQ(view->read().moment(), 1u);
  EXPECT_TRUE(shows("Play from 00:10"));
  ASSERT_TRUE(view->read().output());
  const auto& output = view->read().output()->read();
  EXPECT_FALSE(output.follow());
  ASSERT_TRUE(output.revealed());
  // The 2 counts events, not moments: the first panic is moment 1 but the third event, after the
  // boot and a line.
  EXPECT_EQ(*output.revealed(), replay().read().entry_number(2)) << "the panic's own row";

  with_view([](RecordingView& v, RecordingView::Context& cx) { v.jump(Jump::Exception, cx); });
  EXPECT_EQ(view->read().moment(), 1u) << "no exception to go to";
}

// Six different moments and 450 unplugs make 456, more than the 400 marks allowed, while the jump
// buttons still count all of them. The closing line at 100 s is no moment; it sets the span, so
// that every ten seconds are a tenth of the timeline.
TEST_F(RecordingPageTest, MarksFollowTheMomentsUpToTheLimit) {
  std::vector<At> events{recordings_test::boot(0, "watchdog"),
                         recordings_test::panic(10'000, "first"),
                         recordings_test::boot(20'000, "software"),
                         recordings_test::exception(30'000, "LoadProhibited"),
                         recordings_test::unplugged(40'000),
                         recordings_test::boot(50'000, "brownout")};
  for (std::uint64_t i = 0; i < 450; ++i) events.push_back(recordings_test::unplugged(60'000 + i));
  events.push_back(recordings_test::line(100'000, "INFO end"));
  show(recordings_test::write_recording("c3bench", kStart, events));
  ASSERT_TRUE(loaded());
  const auto got = marks(replay().read());
  ASSERT_EQ(got.size(), kMaxMarks);
  struct Want {
    const char* label;
    float position;
    std::optional<Tone> tone;
  };
  // The tone depends on the reason of a boot and not just on the kind: watchdog and brownout
  // resets warn, a software reset has no tone, like an unplug. Panics and exceptions are errors.
  const Want want[] = {
      {"00:00 · Boot, watchdog reset", 0.0f, Tone::Warning},
      {"00:10 · Panic: first", 0.1f, Tone::Error},
      {"00:20 · Boot, software reset", 0.2f, std::nullopt},
      {"00:30 · Exception: LoadProhibited", 0.3f, Tone::Error},
      {"00:40 · Unplugged", 0.4f, std::nullopt},
      {"00:50 · Boot, brownout reset", 0.5f, Tone::Warning},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_NEAR(got[i].position, want[i].position, 1e-6);
    EXPECT_EQ(got[i].tone, want[i].tone) << want[i].label;
  }
  const auto buttons = jumps(replay().read());
  std::vector<std::string> labels;
  for (const auto& [kind, text] : buttons) labels.push_back(text);
  // The 451 unplugs are the one at 40 s and the 450 added in the loop, so the limit on marks does
  // not reach the counts.
  EXPECT_EQ(labels, (std::vector<std::string>{"1 panic", "1 exception", "3 boots", "451 unplugs"}));
}

// The strip says where playback stands: the position and span in minutes past the hour, the
// progress, and what playing would start from.
TEST_F(RecordingPageTest, TheStripFollowsPlayback) {
  show(recordings_test::write_recording(
      "c3bench", kStart,
      {recordings_test::line(0, "INFO a"), recordings_test::line(80'000, "INFO b"),
       recordings_test::line(5 * kMinute, "INFO c")}));
  // Checked before loaded() is waited for, while the replay is still reading: the strip has a
  // title for that state and the timeline is not drawn.
  EXPECT_EQ(strip(replay().read()).title, "Reading the recording");
  draw();
  EXPECT_EQ(recordings_test::node_of(*window, "recording-timeline"), -1);
  ASSERT_TRUE(loaded());
  EXPECT_EQ(strip(replay().read()).title, "Showing everything");
  EXPECT_TRUE(shows("Play"));

  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { r.play(cx); });
  with_view([](RecordingView& v, RecordingView::Context& cx) { v.set_speed(5, cx); });
  // Event 1 lies 80 s into a span of 300 s, hence 01:20 of 05:00 and a progress of about 0.27.
  // Seeking leaves playback running, as the title shows.
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { return r.seek(1, cx); });
  auto s = strip(replay().read());
  EXPECT_EQ(s.title, "Playing at 5×");
  EXPECT_EQ(s.detail, "01:20 of 05:00");
  ASSERT_TRUE(s.progress);
  EXPECT_NEAR(*s.progress, 80.0 / 300.0, 1e-4);
  EXPECT_TRUE(shows("Pause"));
  EXPECT_TRUE(shows("Show all"));

  ASSERT_TRUE(click("recording-pause"));
  EXPECT_EQ(strip(replay().read()).title, "Paused");
  EXPECT_TRUE(shows("Resume"));
  // Playback stood at event 1, so the next start is event 2 at 300 s, although the output shows
  // everything again.
  ASSERT_TRUE(click("recording-all"));
  EXPECT_EQ(strip(replay().read()).title, "Showing everything");
  EXPECT_TRUE(shows("Play from 05:00")) << "the event after the last one played";
}

// Covers the two ends of the time format. 75 minutes and 3 seconds read 1:15:03 on the play
// button, but 75:03 in the strip, where minutes count on past 59. A recording whose events share
// one instant has a span of zero and still needs a progress.
TEST_F(RecordingPageTest, LongAndInstantRecordings) {
  show(recordings_test::write_recording(
      "c3bench", kStart,
      {recordings_test::line(0, "INFO a"), recordings_test::line(75 * kMinute + 3000, "INFO b"),
       recordings_test::line(120 * kMinute, "INFO c")}));
  ASSERT_TRUE(loaded());
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { return r.seek(1, cx); });
  EXPECT_TRUE(shows("Play from 1:15:03"));
  // Played and paused before the seek, so that the strip describes a held position with a time and
  // not the whole recording.
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { r.play(cx); });
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { r.pause(cx); });
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { return r.seek(1, cx); });
  EXPECT_EQ(strip(replay().read()).detail, "75:03 of 120:00");

  // A start one millisecond later keeps this recording apart from the first one of the same board.
  show(recordings_test::write_recording(
      "c3bench", kStart + 1,
      {recordings_test::line(0, "INFO a"), recordings_test::line(0, "INFO b")}));
  ASSERT_TRUE(loaded());
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { r.play(cx); });
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { r.pause(cx); });
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { return r.seek(0, cx); });
  auto s = strip(replay().read());
  EXPECT_EQ(s.detail, "00:00 of 00:00");
  // With no span to divide by, the progress goes by the event: 0 at the first and 1 at the last,
  // though both read 00:00.
  EXPECT_EQ(s.progress, 0.0f) << "short of the last event";
  with_replay([](replay::Replay& r, replay::Replay::Cx& cx) { return r.seek(1, cx); });
  s = strip(replay().read());
  EXPECT_EQ(s.progress, 1.0f);
}

// What the header says of a recording: its name or start, then its board, project, start,
// summary and size, in that order, each only where it is known.
TEST_F(RecordingPageTest, TheHeaderTitlesAndDescribesTheRecording) {
  core::Details named;
  named.name = "boot loop";
  named.board = "C3 bench";
  // The details hold the project's whole path; the header shows its last folder, blinky.
  named.project = (home.root() / "blinky").string();
  const auto path = recordings_test::write_recording(
      "c3bench", kStart,
      {recordings_test::boot(0, "watchdog"), recordings_test::line(90'000, "INFO end")}, named);
  const auto plain = recordings_test::write_recording("c3bench", kStart + kMinute,
                                                      {recordings_test::line(0, "INFO a")});
  // The saved list is searched further down without a check for a miss, so both files have to be
  // in it first.
  ASSERT_TRUE(listed());
  const auto at = live::Now::system();
  const std::string size = wording::size_text(fs::file_size(path));

  // Not followed by loaded() on purpose: the checks up to the next show() are about the page while
  // the recording is read, when span and events are not known yet.
  show(plain);
  EXPECT_EQ(shown("recording-title"),
            std::vector<std::string>{"Recording from " + at.day_and_time(kStart + kMinute)});
  const std::string board = now().saved_board(
      *std::ranges::find_if(now().saved, [&](const auto& s) { return s.path == plain; }));
  EXPECT_TRUE(shows(board + " · " + wording::size_text(fs::file_size(plain))))
      << "while it is read: the board and the size";
  EXPECT_TRUE(shows("Reading the recording"));
  EXPECT_EQ(recordings_test::node_of(*window, "recording-timeline"), -1);
  EXPECT_EQ(recordings_test::node_of(*window, "recording-play"), -1);

  show(path);
  ASSERT_TRUE(loaded());
  EXPECT_EQ(shown("recording-title"), std::vector<std::string>{"boot loop"});
  // The last event is 90'000 ms after the first, which gives 1 min 30 s; the boot is counted both
  // as an event and as a boot.
  EXPECT_TRUE(shows("C3 bench · blinky · " + at.day_and_time(kStart) +
                    " · 1 min 30 s · 2 events · 1 boot · " + size));
  EXPECT_TRUE(shows("watchdog"));
  EXPECT_GE(recordings_test::node_of(*window, "recording-timeline"), 0);
  EXPECT_GE(recordings_test::node_of(*window, "recording-delete"), 0);

  // A file from elsewhere can be played, shown and closed, but neither renamed nor deleted.
  const auto elsewhere = home.root() / "copy.jsonl";
  // The copy lies outside the recordings folder, which is what takes the rename and delete buttons
  // away; its content is the same as before.
  fs::copy_file(plain, elsewhere);
  show(elsewhere);
  ASSERT_TRUE(loaded());
  EXPECT_EQ(shown("recording-title"),
            std::vector<std::string>{"Recording from " + at.day_and_time(kStart + kMinute)})
      << "the start in the file's name is gone, the first event's time stays";
  EXPECT_EQ(recordings_test::node_of(*window, "recording-rename"), -1);
  EXPECT_EQ(recordings_test::node_of(*window, "recording-delete"), -1);
  EXPECT_GE(recordings_test::node_of(*window, "recording-reveal"), 0);
  EXPECT_EQ(title_cursor(), std::nullopt) << "the title takes no clicks";

  // A file that cannot be read: the strip says why, nothing to play.
  const auto broken = recordings_test::write_recording("c3bench", kStart + 2 * kMinute, {});
  { std::ofstream(broken) << "nonsense\n"; }
  show(broken);
  // True for the unreadable file as well, since Failed is no longer Reading.
  ASSERT_TRUE(loaded());
  const auto* failed = std::get_if<replay::Failed>(&replay().read().state());
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(shows(failed->message));
  EXPECT_TRUE(shows("This recording holds no output"));
  EXPECT_EQ(recordings_test::node_of(*window, "recording-speed"), -1);
  // Renaming goes by where the file lies and not by whether it can be read, so it stays on offer
  // here.
  EXPECT_GE(recordings_test::node_of(*window, "recording-rename"), 0);

  // A recording that stopped mid-event (a full disk, a crash) plays its whole events and says
  // that its last one was cut off.
  const auto cut = recordings_test::write_recording(
      "c3bench", kStart + 3 * kMinute,
      {recordings_test::line(0, "INFO one"), recordings_test::line(10, "INFO two")});
  { std::ofstream(cut, std::ios::app) << R"({"ts":20,"event":"line","te)"; }
  show(cut);
  ASSERT_TRUE(loaded());
  // The half-written line at the end does not turn the recording into a failed one; it is left out
  // of the two events and reported by a tag.
  EXPECT_EQ(std::get_if<replay::Failed>(&replay().read().state()), nullptr);
  ASSERT_NE(replay().read().summary(), nullptr);
  EXPECT_EQ(replay().read().summary()->events, 2u);
  EXPECT_TRUE(shows("last event cut off"));
}

// Renaming from the page: the form starts from the stored name, a failure shows its sentence
// until the next edit, a name of spaces removes the name, and escape in the field cancels.
TEST_F(RecordingPageTest, RenameFromTheTitle) {
  const auto path =
      recordings_test::write_recording("c3bench", kStart, {recordings_test::line(0, "INFO a")});
  ASSERT_TRUE(listed());
  show(path);
  ASSERT_TRUE(loaded());
  EXPECT_EQ(title_cursor(), korl_ui::Cursor::PointingHand);
  ASSERT_TRUE(click("recording-rename"));
  ASSERT_TRUE(view->read().rename());
  auto input = view->read().rename()->input;
  EXPECT_EQ(input.read().content(), "");
  EXPECT_EQ(input.read().placeholder(), "Boot loop after the OTA update");
  EXPECT_TRUE(input.read().focus_handle().is_focused(*window));
  EXPECT_TRUE(shows(kRenameHint));

  // Takes the field by reference, so that after the second rename assigns a new input the same
  // helper types into that one. The cursor is put behind the last character.
  auto type = [&](const std::string& text) {
    app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
      i.set_content(text, {text.size(), text.size()}, cx);
    });
  };
  // The sidecar's place is taken by a folder: the name cannot be written.
  const fs::path sidecar = fs::path(path).replace_extension("toml");
  fs::create_directories(sidecar);
  type("first flash");
  ASSERT_TRUE(click("rename-save"));
  // The save runs on after the click returns, so the form can be seen in its saving state before
  // saved() waits for the end.
  EXPECT_TRUE(view->read().rename()->is_saving());
  EXPECT_TRUE(shows("Saving…"));
  ASSERT_TRUE(saved());
  // A failed save keeps the form open with its text, so the name can be corrected or saved again.
  ASSERT_TRUE(view->read().rename());
  const auto failure = view->read().rename()->error;
  ASSERT_TRUE(failure);
  EXPECT_TRUE(shows(*failure));
  EXPECT_FALSE(shows(kRenameHint));
  type("first flash!");
  EXPECT_FALSE(view->read().rename()->error);
  EXPECT_TRUE(shows(kRenameHint));

  fs::remove(sidecar);
  // Spaces at both ends and a run of them inside: the stored name has to come out as "first
  // flash".
  type("  first   flash ");
  with_view([&](RecordingView& v, RecordingView::Context& cx) { v.save_rename(*window, cx); });
  ASSERT_TRUE(saved());
  EXPECT_FALSE(view->read().rename());
  // Closing the form gives the focus back to the page, after the field had it.
  EXPECT_TRUE(view->read().focus_handle().is_focused(*window));
  EXPECT_EQ(shown("recording-title"), std::vector<std::string>{"first flash"});
  EXPECT_EQ(now().saved.at(0).details.name, "first flash");

  ASSERT_TRUE(click("recording-rename"));
  input = view->read().rename()->input;
  EXPECT_EQ(input.read().content(), "first flash") << "from the stored name";
  // Cleaned, this text is empty, which removes the stored name; the title falls back to the start.
  type("   ");
  with_view([&](RecordingView& v, RecordingView::Context& cx) { v.save_rename(*window, cx); });
  ASSERT_TRUE(saved());
  EXPECT_FALSE(view->read().rename());
  const auto at = live::Now::system();
  EXPECT_EQ(shown("recording-title"),
            std::vector<std::string>{"Recording from " + at.day_and_time(kStart)});

  ASSERT_TRUE(click("recording-rename"));
  // The form has to be drawn with the field focused before the action is dispatched, as the action
  // is handled only inside the form.
  draw();
  EXPECT_TRUE(window->dispatch(CancelRecordingRename()));
  EXPECT_FALSE(view->read().rename());
  draw();
  EXPECT_FALSE(window->dispatch(CancelRecordingRename())) << "only from inside the form";
}

}  // namespace
}  // namespace korl_desktop::views::recording
