/*
 * Checks the texts that describe a recording, then the recordings page drawn from a store over
 * real files. The text tests build summaries in memory with the small helpers at the top and
 * compare whole strings, so a change of wording or rounding shows up here. The page tests write
 * recordings under the sessions folder, let the store list and summarise them, and read the drawn
 * texts back by element id. Their order matters: a row can be read by index only once the listing
 * is in, and a change to the store is waited for before the next step relies on it.
 */
#include "desktop/pages/recordings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/hub/records.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/pages/recordings_test.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::views::recordings {
namespace {

namespace fs = std::filesystem;
namespace core = korl_core::recording;
using korl_core::boot::BootReason;
using recordings_test::At;
using settings::KeepRecordings;
using settings::RecordingSpace;
using ui::label::TagKind;

// The two numbers beside the kind are zero for every moment made here, so the expected texts can
// differ only by the kind.
core::Moment moment(core::MomentKind kind) {
  return core::Moment{std::move(kind), 0, 0};
}

// A literal 0 passed as first or last is a time, while std::nullopt means there is none. The kinds
// keep their order, and the event count is given apart from them, so the two need not agree.
core::Summary summary_of(std::optional<std::uint64_t> first, std::optional<std::uint64_t> last,
                         std::uint64_t events, std::vector<core::MomentKind> kinds) {
  core::Summary s;
  s.first = first;
  s.last = last;
  s.events = events;
  for (auto& k : kinds) s.moments.push_back(moment(std::move(k)));
  return s;
}
// An empty reason is a boot whose cause was not recorded, which is different from
// BootReason::unknown: the first reads "Boot", the second "Boot, unknown reset".
core::MomentKind boot_by(std::optional<BootReason> r) {
  return {core::MomentKind::Boot{r}};
}
core::MomentKind panic_of(std::string m) {
  return {core::MomentKind::Panic{std::move(m)}};
}
core::MomentKind exception_of(std::string k) {
  return {core::MomentKind::Exception{std::move(k)}};
}

// Only a count of exactly 1 takes the singular, so 0 reads "0 boots". Commas separate groups of
// three digits from the right: 123 has none and 1234567 has two.
TEST(RecordingTexts, CountsAndFacts) {
  EXPECT_EQ(plural(1234, "recording", "recordings"), "1,234 recordings");
  EXPECT_EQ(plural(1234567, "event", "events"), "1,234,567 events");
  EXPECT_EQ(plural(123, "event", "events"), "123 events");
  EXPECT_EQ(plural(1, "event", "events"), "1 event");
  EXPECT_EQ(plural(0, "boot", "boots"), "0 boots");

  struct Case {
    const char* name;
    core::Summary summary;
    const char* want;
  };
  // Times are in milliseconds: 91'000 - 1000 = 90'000, which reads "1 min 30 s". A last time
  // before the first must not wrap around in unsigned arithmetic to a huge length; it reads "under
  // a second", as missing times do. Boots are mentioned only when there are some, with or without
  // a known reason.
  const Case cases[] = {
      {"three events over 90 s", summary_of(1000, 91'000, 3, {}), "1 min 30 s · 3 events"},
      {"two boots are counted",
       summary_of(1000, 91'000, 3, {boot_by(std::nullopt), boot_by(BootReason::software)}),
       "1 min 30 s · 3 events · 2 boots"},
      {"a last time before the first", summary_of(5000, 1000, 1, {}), "under a second · 1 event"},
      {"no times", summary_of(std::nullopt, std::nullopt, 0, {}), "under a second · 0 events"},
  };
  for (const auto& c : cases) EXPECT_EQ(facts(c.summary), c.want) << c.name;

  // Part seconds are dropped, not rounded: 425'999 ms is 7 min 5.999 s and reads "07:05". Minutes
  // run on past 59 with no hours, so 75 minutes stay "75:05".
  EXPECT_EQ(output::minutes_and_seconds(0), "00:00");
  EXPECT_EQ(output::minutes_and_seconds(7 * 60'000 + 5'999), "07:05");
  EXPECT_EQ(output::minutes_and_seconds(75 * 60'000 + 5'000), "75:05");
}

TEST(RecordingTexts, ProblemTagsComeOncePerKindInOrder) {
  // Panics and exceptions are counted, while each boot reason appears once however often it
  // occurs: the two watchdog boots give one tag. A boot after a panic becomes "panic reset" and
  // does not add to the two panics. The software boot and the one without a reason give no tag.
  const auto tags = problem_tags(summary_of(
      0, 0, 9,
      {boot_by(BootReason::watchdog), boot_by(BootReason::software), panic_of("a"),
       boot_by(BootReason::watchdog), boot_by(BootReason::panic), exception_of("LoadProhibited"),
       panic_of("b"), boot_by(BootReason::brownout), boot_by(std::nullopt)}));
  // The tags are reduced to text and kind, so the comparison covers the tone and the order as well
  // as the words.
  std::vector<std::pair<std::string, std::optional<TagKind>>> got;
  for (const auto& t : tags) got.emplace_back(t.text(), t.kind());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::optional<TagKind>>>{
                     {"2 panics", TagKind::Error},
                     {"1 exception", TagKind::Error},
                     {"watchdog", TagKind::Warning},
                     {"panic reset", TagKind::Warning},
                     {"brownout", TagKind::Warning}}));
  // An ordinary power-on is no problem, so a recording with only that has no tags at all.
  EXPECT_TRUE(problem_tags(summary_of(0, 0, 2, {boot_by(BootReason::power_on)})).empty());
}

TEST(RecordingTexts, MomentLabels) {
  struct Case {
    core::MomentKind kind;
    const char* want;
  };
  const Case cases[] = {
      {boot_by(std::nullopt), "Boot"},
      {boot_by(BootReason::power_on), "Boot, power-on"},
      {boot_by(BootReason::software), "Boot, software reset"},
      {boot_by(BootReason::watchdog), "Boot, watchdog reset"},
      {boot_by(BootReason::brownout), "Boot, brownout reset"},
      {boot_by(BootReason::panic), "Boot, reset after a panic"},
      {boot_by(BootReason::deep_sleep), "Boot, wake from deep sleep"},
      {boot_by(BootReason::external), "Boot, external reset"},
      {boot_by(BootReason::usb), "Boot, reset over USB"},
      {boot_by(BootReason::unknown), "Boot, unknown reset"},
      {panic_of("abc"), "Panic: abc"},
      {exception_of("LoadProhibited"), "Exception: LoadProhibited"},
      {{core::MomentKind::Detached{}}, "Unplugged"},
  };
  for (const auto& c : cases) EXPECT_EQ(moment_label(moment(c.kind)), std::string(c.want));
}

// A limit on age takes the place of the limit on space in the text: a week with 5 GB says only
// "kept a week". With no age limit the space is named, and with neither the line ends after the
// size.
TEST(RecordingTexts, TheSummaryLineSaysWhatTheSettingsKeep) {
  struct Case {
    KeepRecordings keep;
    RecordingSpace space;
    std::uint64_t count, bytes;
    const char* want;
  };
  // Sizes round up to whole KB, so 1 byte reads "1 KB" but 0 stays "0 KB". 1'047'552 bytes are
  // exactly 1023 KB; one byte more would make 1024 KB and so reads "1.0 MB". There is no larger
  // unit than MB: 5 GB reads "5120.0 MB".
  const Case cases[] = {
      {KeepRecordings::Forever, RecordingSpace::Gb1, 1, 1'048'576,
       "1 recording · 1.0 MB · up to 1 GB kept"},
      {KeepRecordings::Forever, RecordingSpace::Mb250, 2, 0,
       "2 recordings · 0 KB · up to 250 MB kept"},
      {KeepRecordings::Forever, RecordingSpace::Gb5, 2, 1, "2 recordings · 1 KB · up to 5 GB kept"},
      {KeepRecordings::Forever, RecordingSpace::Unlimited, 1234, 1'047'552,
       "1,234 recordings · 1023 KB"},
      {KeepRecordings::Week, RecordingSpace::Gb5, 3, 1'047'553,
       "3 recordings · 1.0 MB · kept a week"},
      {KeepRecordings::Month, RecordingSpace::Unlimited, 3, 0,
       "3 recordings · 0 KB · kept a month"},
      {KeepRecordings::ThreeMonths, RecordingSpace::Mb250, 3, 5ull << 30,
       "3 recordings · 5120.0 MB · kept 3 months"},
  };
  for (const auto& c : cases) {
    settings::RecordingSettings s;
    s.keep = c.keep;
    s.space = c.space;
    EXPECT_EQ(summary_text(c.count, c.bytes, s), c.want);
  }
}

// The window's callback holds its own handle to the store and builds a new page each frame, which
// works because the page keeps nothing between frames.
struct RecordingsPageTest : recordings_test::PageTest {
  RecordingsPageTest() {
    open([store = *store](korl_ui::Frame& f) { RecordingsPage(store).render(f); });
  }
};

// Sections by day, newest first, each row under the day it was started; the summary line counts
// only what is listed.
TEST_F(RecordingsPageTest, RecordingsAreGroupedByDay) {
  // With nothing listed, the whole page is these four texts: neither the summary line nor its
  // "Settings" is drawn.
  EXPECT_EQ(shown(), (std::vector<std::string>{"Recordings", "Open file…", "No recordings yet",
                                               "Record a running project or a board's monitor."}));

  const std::uint64_t now_ms = korl_core::event::now_ms();
  // Taking off the remainder of a day's milliseconds leaves the last midnight in UTC, from which
  // the starts below are counted.
  const std::uint64_t today = now_ms - now_ms % 86'400'000;
  const std::uint64_t day = 86'400'000;
  const std::vector<At> one{recordings_test::line(0, "hello")};
  // The first two starts are out of order on purpose of the check: the second is an hour later, so
  // it must be shown first. An hour before midnight falls on yesterday, and 400 days back is
  // longer than a leap year, so it always lands in an earlier year.
  const std::uint64_t starts[] = {today + 3'600'000, today + 7'200'000, today - 3'600'000,
                                  today - 3 * day + 5000, today - 400 * day};
  for (const auto s : starts) recordings_test::write_recording("c3bench", s, one);
  ASSERT_TRUE(listed());

  const auto at = live::Now::system();
  std::vector<std::string> titles;
  for (const auto s : starts) titles.push_back(at.hour_of(s));
  const auto all = shown();
  std::vector<std::string> sections;
  // Each match is kept, repeats included, so a heading drawn twice for the two recordings of today
  // would fail the comparison.
  for (const auto& text : all) {
    if (text == "Today" || text == "Yesterday" || text == at.day(today - 3 * day + 5000) ||
        text == at.day(today - 400 * day))
      sections.push_back(text);
  }
  EXPECT_EQ(sections,
            (std::vector<std::string>{"Today", "Yesterday", at.day(today - 3 * day + 5000),
                                      at.day(today - 400 * day)}));
  EXPECT_NE(at.day(today - 400 * day).find(", "), std::string::npos) << "a past year is named";
  // Rows in the store's order, each under its day: the newest of today first.
  auto position = [&](const std::string& text) {
    // This is the first place the text appears; a text that is not on the page ranks after all the
    // others.
    return std::ranges::find(all, text) - all.begin();
  };
  EXPECT_LT(position("Today"), position(titles[1]));
  EXPECT_LT(position(titles[1]), position(titles[0]));
  EXPECT_LT(position(titles[0]), position("Yesterday"));
  EXPECT_LT(position("Yesterday"), position(titles[2]));
  // Row ids count on across the days instead of starting again under each heading, so the oldest
  // of the five is number 4. These recordings have no name, so their title is the hour they
  // started.
  EXPECT_EQ(shown("recording-file-0").at(0), titles[1]);
  EXPECT_EQ(shown("recording-file-4").at(0), titles[4]);
  std::uint64_t bytes = 0;
  for (const auto& saved : now().saved) bytes += saved.size;
  EXPECT_TRUE(shows("5 recordings · " + wording::size_text(bytes) + " · up to 1 GB kept"));
  EXPECT_TRUE(shows("Settings"));
  EXPECT_FALSE(shows("No recordings yet"));
}

// A row says what its summary says once the summary is for the file as it is, marks what is open
// on a replay page, and keeps an unreadable recording usable.
TEST_F(RecordingsPageTest, RowsDescribeTheirRecordings) {
  // The three files start one millisecond apart, at started, started - 1 and started - 2. Newest
  // first, that fixes them as rows 0, 1 and 2.
  const std::uint64_t started = korl_core::event::now_ms() - 60'000;
  core::Details named;
  named.name = "boot loop";
  named.board = "C3 bench";
  named.project = (home.root() / "blinky").string();
  const auto path = recordings_test::write_recording(
      "c3bench", started,
      {recordings_test::boot(0, "watchdog"), recordings_test::line(10, "INFO starting"),
       recordings_test::panic(20, "boom"), recordings_test::line(90'000, "INFO again")},
      named);
  // The file is named by its start in milliseconds. Its content holds no time, yet the row can
  // still show the hour.
  const auto bad = korl_core::paths::sessions() / "c3bench" / fmt::format("{}.jsonl", started - 1);
  { std::ofstream(bad) << "nonsense\n"; }
  // Stopped mid-event, as a full disk or a crash leaves a recording.
  const auto cut = recordings_test::write_recording(
      "c3bench", started - 2,
      {recordings_test::line(0, "INFO one"), recordings_test::line(10, "INFO two")});
  { std::ofstream(cut, std::ios::app) << R"({"ts":20,"event":"line","te)"; }
  ASSERT_TRUE(listed());
  // The rows and the store's saved list are indexed below, so the test stops here if one is
  // absent.
  ASSERT_EQ(now().saved.size(), 3u);

  const auto at = live::Now::system();
  const std::string size = wording::size_text(fs::file_size(path));
  // The project is shown by its last folder, "blinky", not its full path. The events run from 0 to
  // 90'000 ms, hence 1 min 30 s, and the boot is counted among the 4 events as well as on its own.
  EXPECT_EQ(shown("recording-file-0"),
            (std::vector<std::string>{"boot loop",
                                      at.hour_of(started) +
                                          " · C3 bench · blinky · 1 min 30 s · 4 "
                                          "events · 1 boot · " +
                                          size,
                                      "1 panic", "watchdog", "Play"}));
  const auto unreadable = shown("recording-file-1");
  ASSERT_EQ(unreadable.size(), 4u);
  EXPECT_EQ(unreadable[0], at.hour_of(started - 1));
  // Without details in the file, the board's name comes from the store. The nine bytes of
  // "nonsense" and its line break round up to 1 KB.
  EXPECT_EQ(unreadable[1], now().saved_board(now().saved[1]) + " · could not be read · 1 KB");
  EXPECT_EQ(unreadable[2], "unreadable");
  const auto cut_row = shown("recording-file-2");
  ASSERT_EQ(cut_row.size(), 4u);
  // The half-written third event is left out of the count but reported by its own tag.
  EXPECT_NE(cut_row[1].find(" · 2 events · "), std::string::npos) << cut_row[1];
  EXPECT_EQ(cut_row[2], "last event cut off");

  // A file that grew since its summary was made reads as not summarised yet.
  {
    std::ofstream(path, std::ios::app)
        << "{\"ts\":" << started + 95'000 << ",\"event\":\"reset\"}\n";
  }
  // Only the size in the store is changed and no new listing is asked for, so the summary at hand
  // still belongs to the shorter file. The row must notice the mismatch and not show outdated
  // facts.
  act([&](store::Store& s, store::Store::Context&) { s.saved[0].size = fs::file_size(path); });
  EXPECT_NE(shown("recording-file-0").at(1).find(" · reading… · "), std::string::npos);
  EXPECT_EQ(shown("recording-file-0").at(2), "Play") << "no problem tags while reading";

  replay::ReplayId id = 0;
  act([&](store::Store& s, store::Store::Context& cx) { id = s.open_recording(path, cx); });
  // The "open" mark stands right after the title and pushes the facts one place on; once the
  // replay is closed, the facts are back at index 1.
  EXPECT_EQ(shown("recording-file-0").at(1), "open");
  EXPECT_EQ(open_pages(now()).at(path), Page(page::Recording{id}));
  act([&](store::Store& s, store::Store::Context& cx) { s.close_replay(id, cx); });
  EXPECT_EQ(shown("recording-file-0").at(1).find("open"), std::string::npos);
}

// A recording in progress stands above the saved ones and not among them, and its Stop stops
// it; the Stop only stops: a click that comes after the recording ended on its own starts no new
// one, although the board is watched again and could be recorded.
TEST_F(RecordingsPageTest, StopOnARecordingInProgressOnlyStops) {
  using store::testing::kSerial;
  // Counts the toggle actions that reach the window. It must still be 0 at the end, after two
  // clicks on Stop, since a toggle would start a recording when none is running.
  int toggles = 0;
  // As the window handles a toggle: stop what records, else record from now.
  app.on_action<ToggleRecording>([&](const ToggleRecording& t, korl_ui::App& a) {
    ++toggles;
    a.update(*store, [&](store::Store& s, store::Store::Context& cx) {
      if (s.recording(t.key) != nullptr)
        s.stop_recording(t.key, cx);
      else
        s.start_recording(t.key, korl_core::hub::Since::now, false, cx);
    });
  });
  // Starting a monitor takes effect later, so this waits until it is live; recording is tried only
  // after that.
  auto watch = [&] {
    act([&](store::Store& s, store::Store::Context& cx) { s.start_monitor(kSerial, cx); });
    return until([&] {
      auto m = now().monitor(kSerial);
      return m && std::holds_alternative<monitor::watching::Live>(m->read().watching());
    });
  };
  auto record = [&] {
    act([&](store::Store& s, store::Store::Context& cx) {
      s.start_recording(kSerial, korl_core::hub::Since::now, false, cx);
    });
    return until([&] { return now().recording(kSerial) != nullptr; });
  };
  label();
  ASSERT_TRUE(watch());
  ASSERT_TRUE(record());
  // A line from the board gives the file some content, so that the row's size reads "1 KB" and not
  // "0 KB".
  board.play_lines({"INFO - recorded line"});
  ASSERT_TRUE(until([&] {
    // The recording is looked up anew on each pass because it may not be there, and the pointer is
    // not kept across steps.
    const auto* r = now().recording(kSerial);
    return r != nullptr && r->bytes > 0;
  }));
  // The path is copied now, as the store no longer holds the recording once it is stopped and the
  // path is needed after that.
  const fs::path first = now().recording(kSerial)->path;
  ASSERT_TRUE(listed());
  ASSERT_TRUE(std::ranges::any_of(now().saved, [&](const auto& s) { return s.path == first; }))
      << "the list pass sees the file being written";

  auto row = shown("recording-now-0");
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0], now().live.label(kSerial));
  // The text before the size is left unchecked; only the ending is compared.
  EXPECT_TRUE(row[1].ends_with(" · 1 KB")) << row[1];
  EXPECT_EQ(row[2], "Stop");
  EXPECT_TRUE(shows("Recording now"));
  EXPECT_TRUE(shows("No recordings yet")) << "its file is not listed as saved";

  ASSERT_TRUE(recordings_test::click_id(*window, "recording-now-stop-0"));
  // Right after the click the recording is gone from the store but the board still counts as
  // changing, until the stop has finished.
  EXPECT_EQ(now().recording(kSerial), nullptr);
  EXPECT_TRUE(now().recording_changing(kSerial));
  // Both waits are needed: the stop has to finish, and the listing has to be done before the file
  // can be expected among the saved ones.
  ASSERT_TRUE(until([&] { return now().changing.empty() && !now().listing.pending(); }));
  EXPECT_FALSE(shows("Recording now"));
  EXPECT_TRUE(shows(live::Now::system().hour_of(*replay::started_of(first))))
      << "the stopped recording is listed as saved";

  // Recorded again; the frame shows its Stop, then the recording ends on its own as its monitor
  // stops, and the board is watched again before the click lands.
  ASSERT_TRUE(record());
  ASSERT_EQ(shown("recording-now-0").size(), 3u);
  act([&](store::Store& s, store::Store::Context& cx) { s.stop_monitor(kSerial, cx); });
  // Stopping the monitor ends the recording without any click on Stop.
  ASSERT_TRUE(until([&] { return now().recordings.empty() && now().changing.empty(); }));
  ASSERT_TRUE(watch());
  ASSERT_TRUE(recordings_test::click_id(*window, "recording-now-stop-0"));
  // A recording started by mistake would not appear at once, so a few steps give it time to show
  // before the checks.
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(toggles, 0);
  EXPECT_EQ(now().recording(kSerial), nullptr);
  EXPECT_TRUE(now().changing.empty());
}

}  // namespace
}  // namespace korl_desktop::views::recordings
