/*
 * Checks the saved side of recordings at two levels. The first tests call the plain functions
 * directly, over sparse or tiny files in a temporary home, with a fixed time and hand-built
 * boards. The later ones drive a real store: act changes it, until waits for work that finishes on
 * a later turn, now reads its state, and only picks out one kind of event it sent. Those go
 * through the order a recording lives in: a board is watched or run, the recording starts, stops
 * or breaks off, and its file is then listed, replayed, renamed, deleted or pruned.
 */
#include "desktop/store/recordings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub/hub.hpp"
#include "core/hub/records.hpp"
#include "core/project/config/names.hpp"
#include "core/sys/paths.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/store/live.hpp"
#include "desktop/store/times.hpp"
#include "desktop/store/working_store_test.hpp"
#include "desktop/ui/quiet_platform_test.hpp"
#include "support/file_limit.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::store::recording {
namespace {

namespace fs = std::filesystem;
namespace core = korl_core::recording;
using settings::KeepRecordings;
using settings::RecordingSpace;

constexpr std::uint64_t kDay = 86'400'000;
// Fixed, so that ages come out exact. It is far above the largest age used: 40 days is
// 3,456,000,000 ms, which leaves 1,796,544,000,000, so the unsigned subtraction cannot wrap.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// A recording of `bytes` under the board folder, started at `started`; sparse, so that a
// hundred megabytes cost nothing on disk.
fs::path recording(std::uint64_t started, std::uint64_t bytes, const char* board = "ab_cd") {
  const fs::path folder = korl_core::paths::sessions() / board;
  fs::create_directories(folder);
  // The start goes into the file's name, which is the one place these files carry it: they are all
  // created at the moment of the test and hold nothing but zeros.
  const fs::path path = folder / (std::to_string(started) + ".jsonl");
  // Truncating first makes the size come from ftruncate alone, even when the same start and board
  // are asked for twice.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
  return path;
}

// Each case writes its files, runs one list pass, and compares what went and what stayed. A case's
// indices point into its own start times, so index 0 is the oldest file.
TEST(SavedRecordings, ThePruneKeepsWhatTheSettingsAllow) {
  struct Case {
    const char* name;
    KeepRecordings keep;
    RecordingSpace space;
    // Start times in days before now, oldest first, each 100,000,000 bytes.
    std::vector<std::uint64_t> started;
    std::vector<std::size_t> named;    // indices with a name
    std::vector<std::size_t> protect;  // indices kept by the caller
    std::vector<std::size_t> deleted;  // indices the prune takes
  };
  // Three files come to 300,000,000 bytes, over the 250 MB limit, and taking one leaves
  // 200,000,000, under it. So a space case loses exactly one file, the oldest that is neither
  // named nor protected, or none when each is exempt. The age cases stay well inside their space
  // choice, so that age alone decides: 31 days is past a month and 29 is not.
  const Case cases[] = {
      {"no limits", KeepRecordings::Forever, RecordingSpace::Unlimited, {30, 20, 10}, {}, {}, {}},
      {"space takes the oldest",
       KeepRecordings::Forever,
       RecordingSpace::Mb250,
       {3, 2, 1},
       {},
       {},
       {0}},
      {"a named one is passed over",
       KeepRecordings::Forever,
       RecordingSpace::Mb250,
       {3, 2, 1},
       {0},
       {},
       {1}},
      {"a protected one is passed over",
       KeepRecordings::Forever,
       RecordingSpace::Mb250,
       {3, 2, 1},
       {},
       {0},
       {1}},
      {"named and protected stay above the limit",
       KeepRecordings::Forever,
       RecordingSpace::Mb250,
       {3, 2, 1},
       {0, 1},
       {2},
       {}},
      {"a week: eight days goes, exactly seven stays",
       KeepRecordings::Week,
       RecordingSpace::Unlimited,
       {8, 7, 1},
       {},
       {},
       {0}},
      {"a week never takes a named one",
       KeepRecordings::Week,
       RecordingSpace::Unlimited,
       {40, 1},
       {0},
       {},
       {}},
      {"a month", KeepRecordings::Month, RecordingSpace::Gb5, {31, 29}, {}, {}, {0}},
  };
  for (const auto& c : cases) {
    // A new home for each case, since files left by the case before would count towards the space
    // limit and appear in the list.
    korl_test::TempHome home;
    std::vector<fs::path> paths;
    // Pushed in the order of the start times, so that an index in named, protect or deleted finds
    // its file here.
    for (std::uint64_t days : c.started)
      paths.push_back(recording(kNow - days * kDay, 100'000'000));
    // The name has to be on disk before the pass, because list is given only paths to keep and has
    // to find the names itself.
    for (std::size_t i : c.named) ASSERT_TRUE(core::rename(paths[i], "keep me"));
    std::vector<fs::path> kept;
    for (std::size_t i : c.protect) kept.push_back(paths[i]);

    settings::RecordingSettings s;
    s.keep = c.keep;
    s.space = c.space;
    auto listed = list(limits(s), kept, kNow);

    std::vector<fs::path> want;
    for (std::size_t i : c.deleted) want.push_back(paths[i]);
    EXPECT_EQ(listed.pruned, want) << c.name;
    // The list is made after the prune, so a deleted file must be missing from saved as well as
    // from the disk.
    EXPECT_EQ(listed.saved.size(), paths.size() - want.size()) << c.name;
    for (const auto& p : want) EXPECT_FALSE(fs::exists(p)) << c.name;
  }
}

TEST(SavedRecordings, RecordingsInFlightAreProtected) {
  std::map<std::string, Recording> recordings;
  // The map's key is the lower-cased form while the board field keeps the caller's spelling. No
  // attachment is needed, as only the path matters to the protection.
  recordings["ab:cd"] = Recording{"AB:CD", "/s/ab_cd/3.jsonl", nullptr, 3, 0, false};
  std::map<std::string, Change> changing;
  // A start whose file the hub may already write, and a stop that the hub still writes.
  changing["ef:01"].path = "/s/ef_01/1.jsonl";
  changing["ab:02"].path = "/s/ab_02/2.jsonl";
  const fs::path replays[] = {"/s/ab_cd/0.jsonl"};
  auto paths = protected_paths(recordings, changing, replays);
  // Sorted because the result joins two maps and a span, and the test asks which paths are in it,
  // not in what order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{"/s/ab_02/2.jsonl", "/s/ab_cd/0.jsonl",
                                          "/s/ab_cd/3.jsonl", "/s/ef_01/1.jsonl"}));
}

TEST(LiveRecordings, ABoardNamedByIdOrPortHasOneKey) {
  live::Live live;
  // This board has an id that differs from its port path, so two different names must lead to one
  // key. The other board's id is its port path, so both of its names are the same.
  live::Board usb;
  usb.id = "F4:12:FA:00:11:22";
  usb.port.path = "/dev/ttyACM0";
  live.boards.push_back(usb);
  live::Board plain;
  plain.id = "/dev/ttyUSB3";
  plain.port.path = "/dev/ttyUSB3";
  live.boards.push_back(plain);
  struct Case {
    const char* key;
    const char* want;
  };
  // The key is the id in lower case whichever name was given: "/dev/ttyACM0" gives
  // "f4:12:fa:00:11:22". "/dev/ttyACM9" belongs to no present board, so the key itself is
  // lower-cased.
  const Case cases[] = {
      {"F4:12:FA:00:11:22", "f4:12:fa:00:11:22"}, {"f4:12:fa:00:11:22", "f4:12:fa:00:11:22"},
      {"/dev/ttyACM0", "f4:12:fa:00:11:22"},      {"/dev/ttyUSB3", "/dev/ttyusb3"},
      {"/dev/ttyACM9", "/dev/ttyacm9"},
  };
  for (const auto& c : cases) EXPECT_EQ(board_key(live, c.key), c.want) << c.key;
}

TEST(SavedRecordings, RenameCleansTheName) {
  korl_test::TempHome home;
  const auto path = recording(kNow, 10);
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Runs of white space become one space and the ends are trimmed, a name of 100 letters is cut to
  // 80, and one that is blank after trimming counts as no name.
  const Case cases[] = {
      {"  boot\t loop \n test ", "boot loop test"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"     ", std::nullopt},
  };
  // Every case renames the same file, so the blank name at the end also shows that renaming to
  // nothing removes the name set before it.
  for (const auto& c : cases) {
    auto details = core::rename(path, c.name);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->name, c.want);
    // Read back from disk, so that the returned details and the stored ones are known to agree.
    EXPECT_EQ(core::read_details(path).name, c.want);
  }
}

TEST(SavedRecordings, TheBoardOfASavedRecording) {
  korl_test::TempHome home;
  live::Live live;
  live::Board present;
  present.id = "AA:BB";
  present.name = "bench";
  live.boards.push_back(present);
  korl_core::config::Names names;
  // Neither of these boards is present, so they can be found only by matching the folder: "CC:DD"
  // corresponds to the folder "cc_dd".
  names.names["CC:DD"] = "desk";
  names.names["99:88"] = "desk\u202e3c";

  struct Case {
    std::optional<std::string> details_board;
    std::string folder;
    std::string want;
  };
  // The cases follow the order of the lookup: the board in the details wins even though the folder
  // matches a present board, then the present board's label, then a configured name, and last the
  // folder itself, where "ee_ff" reads as "ee:ff".
  const Case cases[] = {
      {"lab board", "aa_bb", "lab board"},
      {std::nullopt, "aa_bb", "bench"},
      {std::nullopt, "cc_dd", "desk"},
      {std::nullopt, "ee_ff", "ee:ff"},
      // A right-to-left override would reverse the rest of the row the board stands in.
      {"lab\u202e3c", "aa_bb", "lab<U+202E>3c"},
      {std::nullopt, "99_88", "desk<U+202E>3c"},
  };
  for (const auto& c : cases) {
    core::Saved saved;
    saved.board = c.folder;
    saved.details.board = c.details_board;
    EXPECT_EQ(saved_board(saved, live, names), c.want) << c.folder;
  }
}

TEST(SavedRecordings, ARecordingIsTitledByNameStartOrFile) {
  // Coordinated time keeps the wording of the day and hour independent of the time zone of the
  // machine that runs the test.
  const auto now = live::Now::at(kNow, live::TimeZone::coordinated());
  EXPECT_EQ(replay::title("boot loop", kNow, "/s/a/1.jsonl", now), "boot loop");
  EXPECT_EQ(replay::title(std::nullopt, kNow, "/s/a/1.jsonl", now),
            "Recording from " + now.day_and_time(kNow));
  // Without a name or a start the title falls back to the file name with its extension, and the
  // folder is left out.
  EXPECT_EQ(replay::title(std::nullopt, std::nullopt, "/s/a/notes.jsonl", now), "notes.jsonl");
  // A right-to-left override in a name would reverse the rest of the title's row.
  EXPECT_EQ(replay::title("boot\u202epool", kNow, "/s/a/1.jsonl", now), "boot<U+202E>pool");
  EXPECT_EQ(replay::title(std::nullopt, std::nullopt, "/s/a/\u202elnosj.jsonl", now),
            "<U+202E>lnosj.jsonl");
}

TEST(SavedRecordings, SummariesSayWhyOneCouldNotBeMade) {
  korl_test::TempDir dir;
  const auto good =
      dir.write("1.jsonl", "{\"ts\":1,\"event\":\"reset\"}\n{\"ts\":9,\"event\":\"done\"}\n");
  const auto bad = dir.write("2.jsonl", "nonsense\n");
  // The size travels with the path and comes back beside the summary, also for a file that cannot
  // be summarized. The results keep this order, which is why they can be checked by index.
  const std::pair<fs::path, std::uint64_t> both[] = {{good, 48}, {bad, 9}};
  auto made = summarize(both);
  ASSERT_EQ(made.size(), 2u);
  const auto* summary = std::get_if<core::Summary>(&made[0].second.summary);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->first, 1u);
  EXPECT_EQ(summary->last, 9u);
  EXPECT_EQ(made[0].second.bytes, 48u);
  EXPECT_TRUE(std::holds_alternative<std::string>(made[1].second.summary));
}

}  // namespace
}  // namespace korl_desktop::store::recording

namespace korl_desktop::store::testing {
namespace {

namespace fs = std::filesystem;
namespace core = korl_core::recording;

// Adds to the working store what these tests share: files of a chosen age, a board that is being
// read, and a wait for the list.
struct StoreRecordings : WorkingStore {
  // A recording `days` old with one line, in the board's folder.
  fs::path old_recording(std::uint64_t days, const std::string& text = "hello") {
    // Counts back from the real clock, since the store's own list pass is run here and the test
    // hands it no time. Calls with different ages also get different file names.
    const std::uint64_t started = korl_core::event::now_ms() - days * 86'400'000;
    const fs::path folder = korl_core::paths::sessions() / "c3bench";
    fs::create_directories(folder);
    const fs::path path = folder / (std::to_string(started) + ".jsonl");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is whole when the path is returned.
    std::ofstream(path) << "{\"ts\":" << started << ",\"event\":\"line\",\"text\":\"" << text
                        << "\"}\n";
    return path;
  }
  // Opens the board's monitor and waits until it reads the board, so that it can be recorded.
  void watch_board() {
    act([&](Store& s, Store::Context& cx) { s.start_monitor(kSerial, cx); });
    auto watching = now().monitor(kSerial);
    // A failed assertion here leaves only this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    ASSERT_TRUE(watching);
    ASSERT_TRUE(until([&] {
      return std::holds_alternative<monitor::watching::Live>(watching->read().watching());
    }));
  }
  // Waits for the latest list pass to be applied.
  bool listed() {
    // The list and the summaries are separate tasks. Both have to be done before saved and
    // summaries can be checked together.
    return until([&] { return !now().listing.pending() && !now().summarizing.pending(); });
  }
};

// All four files are past the week's limit, at 9 to 12 days. Three are held in different ways, by
// a start, a stop and an open replay, and the fourth by nothing, so only that one may go.
TEST_F(StoreRecordings, APruneNeverTakesARecordingBeingStartedOrStopped) {
  configure([](settings::Settings& s) { s.recordings.keep = settings::KeepRecordings::Week; });
  const auto starting = old_recording(9, "starting");
  const auto stopping = old_recording(10, "stopping");
  const auto writing = old_recording(11, "replayed");
  const auto stale = old_recording(12, "stale");
  act([&](Store& s, Store::Context& cx) {
    s.changing["c3bench"].path = starting;
    // The key differs from the file's board because the map holds one change per key. The
    // protection goes by the path.
    s.changing["other"].path = stopping;
    s.open_recording(writing, cx);
    // Last in the turn, so that the pass finds both changes and the open replay already in place.
    s.list_recordings(cx);
  });
  ASSERT_TRUE(listed());
  EXPECT_TRUE(fs::exists(starting));
  EXPECT_TRUE(fs::exists(stopping));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_FALSE(fs::exists(stale));
  auto pruned = only<StoreEvent::RecordingsPruned>();
  ASSERT_FALSE(pruned.empty());
  EXPECT_EQ(pruned.back().count, 1u);
  EXPECT_EQ(now().saved.size(), 3u);
  // These entries were put in by hand and have no running task that would finish them, so the test
  // takes them out itself.
  act([&](Store& s, Store::Context&) { s.changing.clear(); });
}

TEST_F(StoreRecordings, OpenRenameDeleteAndClose) {
  const auto path = old_recording(1);
  act([](Store& s, Store::Context& cx) { s.list_recordings(cx); });
  ASSERT_TRUE(listed());
  ASSERT_EQ(now().saved.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::Summary>(now().summaries.at(path).summary));
  const std::string board = label();
  EXPECT_EQ(now().saved_board(now().saved[0]), board);

  replay::ReplayId first = 0, again = 0;
  act([&](Store& s, Store::Context& cx) {
    first = s.open_recording(path, cx);
    // Opening a file that is already open gives back the id of its replay instead of adding a
    // second one.
    again = s.open_recording(path, cx);
  });
  EXPECT_EQ(first, again);
  auto replay = now().replays.at(0).second;
  EXPECT_TRUE(replay.read().saved());
  ASSERT_TRUE(until([&] { return std::holds_alternative<replay::Shown>(replay.read().state()); }));

  std::optional<std::variant<core::Details, std::string>> renamed;
  // Declared outside the turn so that the task is still held while the wait below lets the rename
  // finish.
  korl_ui::Task renaming;
  act([&](Store& s, Store::Context& cx) {
    renaming = s.rename_recording(
        path, "  first   flash ",
        [&](korl_ui::App&, std::variant<core::Details, std::string> r) { renamed = r; }, cx);
  });
  ASSERT_TRUE(until([&] { return renamed.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<core::Details>(*renamed));
  // The new name, with its spaces cleaned, has to reach both the list and the replay that was
  // already open.
  EXPECT_EQ(now().saved[0].details.name, "first flash");
  EXPECT_EQ(replay.read().details().name, "first flash");

  act([&](Store& s, Store::Context& cx) { s.close_replay(first, cx); });
  EXPECT_TRUE(now().replays.empty());
  act([&](Store& s, Store::Context& cx) { again = s.open_recording(path, cx); });
  // A closed replay's id is not used again: the same file opened anew gets the next number.
  EXPECT_EQ(again, first + 1);

  act([&](Store& s, Store::Context& cx) { s.delete_recording(path, "first flash", cx); });
  ASSERT_TRUE(until([&] { return !only<StoreEvent::RecordingDeleted>().empty(); }));
  EXPECT_EQ(only<StoreEvent::RecordingDeleted>()[0].name, "first flash");
  EXPECT_FALSE(fs::exists(path));
  // The deletion event alone does not say that the list has caught up, so the test waits for the
  // list pass before it looks at saved and summaries.
  ASSERT_TRUE(listed());
  EXPECT_TRUE(now().saved.empty());
  EXPECT_TRUE(now().summaries.empty());
}

// The system's chooser as the store sees it: answers on a later turn with what the test says.
using Chooser = korl_ui::testing::ChoosingPlatform;

TEST_F(StoreRecordings, APickedRecordingOpensAndACancelOpensNothing) {
  const auto path = old_recording(1);
  Chooser chooser;
  chooser.main_loop = &app.foreground();
  app.set_platform(&chooser);
  // A list of optionals tells "no answer yet" from "cancelled": it is empty until the callback
  // runs, and a cancel adds an entry without an id.
  std::vector<std::optional<replay::ReplayId>> picked;
  auto pick = [&] {
    act([&](Store& s, Store::Context& cx) {
      s.pick_recording(
          [&](korl_ui::App&, std::optional<replay::ReplayId> id) { picked.push_back(id); }, cx);
    });
    return until([&] { return !picked.empty(); });
  };
  chooser.answer = std::vector<std::string>{path.string()};
  ASSERT_TRUE(pick());
  ASSERT_TRUE(chooser.asked);
  EXPECT_TRUE(chooser.asked->files);
  EXPECT_FALSE(chooser.asked->directories);
  EXPECT_FALSE(chooser.asked->multiple);
  EXPECT_EQ(chooser.asked->prompt, "Open");
  ASSERT_TRUE(chooser.asked->filter);
  EXPECT_EQ(chooser.asked->filter->patterns, std::vector<std::string>{"*.jsonl"});
  ASSERT_TRUE(picked[0]);
  ASSERT_EQ(now().replays.size(), 1u);
  EXPECT_EQ(now().replays[0].first, *picked[0]);
  EXPECT_EQ(now().replays[0].second.read().path(), path);

  // Without this the wait in pick would end at once on the earlier answer, and the check below
  // would read the old id.
  picked.clear();
  // No answer stands for a cancelled chooser. The callback still runs, and the replay opened
  // before stays the only one.
  chooser.answer.reset();
  ASSERT_TRUE(pick());
  EXPECT_FALSE(picked[0]);
  EXPECT_EQ(now().replays.size(), 1u);
  // The chooser is a local of this test while the app belongs to the fixture, so the app must let
  // go of the pointer before the chooser is destroyed.
  app.set_platform(nullptr);
}

// A board that a monitor watches by its serial is recorded when asked by its port path, once:
// the store knows both names as one board. The recording ends when asked, and by itself when
// nothing reads the board any more.
TEST_F(StoreRecordings, AWatchedBoardIsRecordedOnceWhicheverNameAsks) {
  label();
  const std::string port = board.port().string();
  act([&](Store& s, Store::Context& cx) {
    s.start_recording(port, korl_core::hub::Since::now, false, cx);
  });
  // Read without waiting, because the refusal is reported within the turn that asked.
  auto refused = only<StoreEvent::Reported>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].report.detail,
            "Nothing is reading " + now().live.label(kSerial) +
                " right now. Run a project on it, or open its monitor, then record.");
  // A refused start must not leave an empty folder behind either.
  EXPECT_FALSE(fs::exists(korl_core::paths::sessions()));

  ASSERT_NO_FATAL_FAILURE(watch_board());
  // Both names are asked for in one turn, so the second request arrives while the first start is
  // still in hand and must be recognized as the same board.
  act([&](Store& s, Store::Context& cx) {
    s.start_recording(port, korl_core::hub::Since::now, false, cx);
    s.start_recording(kSerial, korl_core::hub::Since::now, false, cx);
    EXPECT_TRUE(s.recording_changing(kSerial));
  });
  ASSERT_TRUE(until([&] { return now().recording(kSerial) != nullptr; }));
  // Compares pointers: both names must find the same entry, not two equal ones.
  EXPECT_EQ(now().recording(port), now().recording(kSerial));
  EXPECT_EQ(now().recordings.size(), 1u);
  EXPECT_EQ(now().recordings_now().size(), 1u);
  // Copied, since the entry it comes from is gone once the recording has stopped.
  const fs::path path = now().recording(kSerial)->path;
  EXPECT_EQ(core::read_details(path).board, now().live.label(kSerial));

  board.play_lines({"INFO - recorded line"});
  ASSERT_TRUE(until([&] {
    const auto* r = now().recording(kSerial);
    return r != nullptr && r->bytes > 0;
  })) << "the refresh reads the file's size";
  act([&](Store& s, Store::Context& cx) { s.stop_recording(port, cx); });
  ASSERT_TRUE(until([&] { return !only<StoreEvent::RecordingSaved>().empty(); }));
  EXPECT_EQ(only<StoreEvent::RecordingSaved>()[0].path, path);
  EXPECT_FALSE(only<StoreEvent::RecordingSaved>()[0].automatic);
  EXPECT_FALSE(now().recording_changing(kSerial));
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("recorded line"), std::string::npos);

  // Started again and left alone: stopping the monitor ends it at a later refresh.
  act([&](Store& s, Store::Context& cx) {
    s.start_recording(kSerial, korl_core::hub::Since::now, false, cx);
  });
  ASSERT_TRUE(until([&] { return now().recording(kSerial) != nullptr; }));
  act([&](Store& s, Store::Context& cx) { s.stop_monitor(kSerial, cx); });
  // The board may or may not send something between this start and the stop, so the second
  // recording can end as saved or as empty. Together with the one saved above that makes two
  // events.
  ASSERT_TRUE(until([&] {
    return now().recordings.empty() && now().changing.empty() &&
           only<StoreEvent::RecordingSaved>().size() + only<StoreEvent::RecordingEmpty>().size() ==
               2;
  }));
}

// A board named in a right-to-left script is recorded under its name as written: the isolates that
// keep its direction in a row of other text are for showing, and a sidecar kept them for good
// (the command line and the agent server read it too). The list isolates the name once.
TEST_F(StoreRecordings, ARecordingKeepsTheBoardsNameAsGiven) {
  const std::string hebrew = "\u05dc\u05d5\u05d7 \u05e2\u05d1\u05d5\u05d3\u05d4";
  home.dir().write(korl_core::config::Names::path().lexically_relative(home.root()).string(),
                   "[names]\n" + std::string(kSerial) + " = \"" + hebrew + "\"\n");
  // The names file is picked up on a later turn. Recording before that would store the board under
  // another label.
  ASSERT_TRUE(until([&] {
    return !now().live.boards.empty() && now().live.boards[0].name == hebrew;
  }));
  ASSERT_NO_FATAL_FAILURE(watch_board());
  act([&](Store& s, Store::Context& cx) {
    s.start_recording(kSerial, korl_core::hub::Since::now, false, cx);
  });
  ASSERT_TRUE(until([&] { return now().recording(kSerial) != nullptr; }));
  const fs::path path = now().recording(kSerial)->path;
  EXPECT_EQ(core::read_details(path).board, hebrew);
  // Compares the whole sidecar, so that an isolate character around the name, or any further key,
  // would show.
  EXPECT_EQ(korl_test::read_file(fs::path(path).replace_extension(".toml")),
            "board = \"" + hebrew + "\"\n");
  // Only the details are filled in: they come first in the lookup, so the folder is not needed.
  core::Saved saved;
  saved.details = core::read_details(path);
  // U+2068 opens an isolate and U+2069 closes it. Exactly one pair shows that the name was not
  // already wrapped when it was stored.
  EXPECT_EQ(now().saved_board(saved), "\u2068" + hebrew + "\u2069");
}

// A disk that fills up while the desktop records (here a file size limit) stops the recording
// with the reason and what its file kept, rather than a saved recording's success; the file ends
// with its last whole event and reads back.
TEST_F(StoreRecordings, ARecordingThatRunsOutOfRoomSaysItStoppedAndWhatItKept) {
  label();
  ASSERT_NO_FATAL_FAILURE(watch_board());
  act([&](Store& s, Store::Context& cx) {
    s.start_recording(kSerial, korl_core::hub::Since::now, false, cx);
  });
  ASSERT_TRUE(until([&] { return now().recording(kSerial) != nullptr; }));
  const fs::path path = now().recording(kSerial)->path;
  board.play_lines({"INFO - kept line one", "INFO - kept line two"});
  // Waits for the lines to be on disk, so that the limit below is measured from a file that
  // already holds them.
  ASSERT_TRUE(until([&] {
    return korl_test::read_file(path).find("kept line two") != std::string::npos;
  }));
  const std::string kept = korl_test::read_file(path);
  {
    // Room for a little more, not for the long line.
    korl_test::FileSizeLimit full(kept.size() + 40);
    // The 400 letters alone exceed the 40 bytes of room, so the write must fail partway through
    // this event, whatever the event's other fields take.
    board.play_lines({"INFO - " + std::string(400, 'x')});
    // Waits inside the block, so that the limit is still in force until the hub has given up the
    // recording.
    ASSERT_TRUE(until([&] { return !now().hub->recording(kSerial); }));
  }
  // Waits for either outcome, so that a wrongly reported success fails at the next check instead
  // of running into the timeout.
  ASSERT_TRUE(until([&] {
    return !only<StoreEvent::RecordingStopped>().empty() ||
           !only<StoreEvent::RecordingSaved>().empty();
  }));
  EXPECT_TRUE(only<StoreEvent::RecordingSaved>().empty()) << "not a saved recording's success";
  ASSERT_FALSE(only<StoreEvent::RecordingStopped>().empty());
  const auto stopped = only<StoreEvent::RecordingStopped>()[0];
  EXPECT_EQ(stopped.path, path);
  EXPECT_FALSE(stopped.automatic);
  // The reason ends with the system's text for a file over its size limit, which is what the
  // lowered limit produces in place of a full disk.
  EXPECT_EQ(stopped.why, "Failed to write " + path.string() + ": File too large");
  const std::string text = korl_test::read_file(path);
  // The reported size is that of the file as it was left, after any part of the broken event was
  // removed, so it equals what a reader now finds.
  EXPECT_EQ(stopped.bytes, text.size());
  EXPECT_TRUE(text.starts_with(kept));
  EXPECT_EQ(text.back(), '\n');
  auto read = korl_core::monitor::read_recording(path);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_FALSE(read->cut);
  // The reported count leaves out raw byte events, so the same kind is skipped when the file's
  // events are counted here.
  EXPECT_EQ(stopped.events, static_cast<std::uint64_t>(std::count_if(
                                read->events.begin(), read->events.end(), [](const auto& e) {
                                  return !std::holds_alternative<korl_core::event::Bytes>(e.event);
                                })));
  EXPECT_GE(stopped.events, 2u);
  EXPECT_TRUE(now().recordings.empty());
}

// The desktop names a recording by the moment it starts. A file of someone else's at that name
// refuses the recording and stays as it is: here such files stand at every name of the next few
// seconds, so that the name picked is one of them.
TEST_F(StoreRecordings, ARecordingRefusedAtATakenNameLeavesWhatIsThere) {
  label();
  ASSERT_NO_FATAL_FAILURE(watch_board());
  const std::string theirs = "{\"ts\":1,\"event\":\"reset\"}\n";
  // Only the folder of this path is used, which spares the test from repeating how a board's id
  // becomes a folder name.
  const fs::path folder = core::next_path(korl_core::board::BoardId(kSerial)).parent_path();
  fs::create_directories(folder);
  constexpr std::uint64_t kNames = 5000;
  const std::uint64_t from = korl_core::event::now_ms();
  // One file for each millisecond, so 5000 names cover the five seconds from here, and the start
  // below falls on one of them.
  for (std::uint64_t at = from; at < from + kNames; ++at) {
    std::ofstream(folder / (std::to_string(at) + ".jsonl")) << theirs;
  }
  act([&](Store& s, Store::Context& cx) {
    s.start_recording(kSerial, korl_core::hub::Since::now, false, cx);
  });
  ASSERT_TRUE(until([&] { return !only<StoreEvent::Reported>().empty(); }));
  const auto reported = only<StoreEvent::Reported>()[0].report;
  EXPECT_NE(reported.detail.value_or("").find("a file is there already"), std::string::npos)
      << reported.detail.value_or("");
  EXPECT_TRUE(now().recordings.empty());
  // The name that was picked is not known, so every file is checked. Both a missing file and a
  // changed one lower the count.
  std::uint64_t kept = 0;
  for (std::uint64_t at = from; at < from + kNames; ++at) {
    const fs::path file = folder / (std::to_string(at) + ".jsonl");
    if (fs::exists(file) && korl_test::read_file(file) == theirs) ++kept;
  }
  EXPECT_EQ(kept, kNames) << "a file at the refused name was taken away";
}

// "Run and record" records that one run from the board's boot, as asked for, and the refresh
// ends the recording with the run; with the setting on, every run is recorded once, on its own.
TEST_F(StoreRecordings, RunsAreRecordedOnceFromTheirBoot) {
  label();
  const ProjectId sensor = open_sensor();
  ASSERT_EQ(now().projects.size(), 1u);
  auto running = [&] {
    auto found = now().running.find(sensor);
    return found != now().running.end() &&
           std::holds_alternative<session::phase::Running>(found->second.session.read().phase());
  };
  auto run = [&](bool and_record) {
    act([&](Store& s, Store::Context& cx) {
      // Marked in the same turn and before the start, so that the run cannot begin without the
      // request being known.
      if (and_record) s.record_next.insert(sensor);
      s.start(sensor, session::Job::Run, cx);
    });
    EXPECT_TRUE(until(running));
  };
  auto stop = [&] {
    act([&](Store& s, Store::Context& cx) { s.stop(sensor, cx); });
    // Waits for the recording to end too, not just the run, so that its event has been sent and
    // the next run starts with nothing in hand.
    EXPECT_TRUE(
        until([&] { return !running() && now().recordings.empty() && now().changing.empty(); }));
  };

  run(true);
  ASSERT_TRUE(until([&] { return now().recording(kSerial) != nullptr; }));
  // Points into the store's map, so what is needed later is copied out before the run is stopped.
  const auto* recorded = now().recording(kSerial);
  EXPECT_FALSE(recorded->automatic);
  const fs::path path = recorded->path;
  // The home is made canonical because a temporary folder can be reached through a symbolic link,
  // and the recorded project path is the resolved one.
  EXPECT_EQ(core::read_details(path).project, (fs::canonical(home.root()) / "sensor").string());
  EXPECT_TRUE(now().record_next.empty());
  stop();
  auto saved = only<StoreEvent::RecordingSaved>();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].path, path);
  EXPECT_FALSE(saved[0].automatic);

  // The recording replays: from the boot on, as the board sent it.
  act([&](Store& s, Store::Context& cx) { s.open_recording(path, cx); });
  auto replay = now().replays.back().second;
  ASSERT_TRUE(until([&] { return std::holds_alternative<replay::Shown>(replay.read().state()); }));
  bool boot = false;
  // A boot event among the entries shows that the recording reaches back to the start of the run,
  // although it was begun once the run was under way.
  for (const auto& entry : replay.read().console().read().entries()) {
    if (entry.event() && std::holds_alternative<korl_core::event::Boot>(*entry.event()))
      boot = true;
  }
  EXPECT_TRUE(boot);

  // Asked for once: the next run is not recorded while the setting is off.
  run(false);
  // Finding no recording right after the start would prove nothing, since it is a refresh that
  // would begin one. The test therefore waits for a later refresh before it looks.
  const std::uint64_t before = now().refreshed_at;
  ASSERT_TRUE(until([&] { return now().refreshed_at > before; })) << "a refresh saw the run";
  EXPECT_TRUE(now().recordings.empty());
  EXPECT_TRUE(now().changing.empty());
  stop();

  configure([](settings::Settings& s) { s.recordings.record_runs = true; });
  run(false);
  ASSERT_TRUE(until([&] { return now().recording(kSerial) != nullptr; }));
  EXPECT_TRUE(now().recording(kSerial)->automatic);
  stop();
  // Two in all: the run that was asked for and this one. The run between them added none.
  saved = only<StoreEvent::RecordingSaved>();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[1].automatic);
}

}  // namespace
}  // namespace korl_desktop::store::testing
