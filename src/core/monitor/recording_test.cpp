/*
 * Exercises a recording's life on disk: choosing its path, writing it through monitor::Recorder,
 * listing it, naming it, summing up its events, and deleting it directly or by pruning. Most tests
 * build a folder tree in a TempDir and hand its root to saved_in or prune_in; next_path, saved and
 * prune take no root, so their tests set up a TempHome first. A recording is a `.jsonl` file
 * inside a board's folder, a numeric stem being its start time in milliseconds. Its details sit
 * beside it under the same stem with `.toml`, so the tests write that file by hand to stage good,
 * broken and hostile content.
 */
#include "core/monitor/recording.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/base/text.hpp"
#include "core/monitor/monitor.hpp"
#include "core/sys/paths.hpp"
#include "support/temp_home.hpp"

namespace korl_core::recording {
namespace {

namespace fs = std::filesystem;
using boot::BootReason;

event::Stamped at(std::uint64_t ts, event::Event e) { return {ts, std::move(e)}; }
event::Event line(std::string text) { return event::Line{std::move(text), {}, {}, {}}; }
event::Event boot_with(BootReason reason) { return event::Boot{reason, std::nullopt, "rst"}; }

// Keeps the order of the list, which is what the listing test checks, and drops the temporary
// root, which differs from run to run.
std::vector<std::string> names(const std::vector<Saved>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.board + "/" + s.path.filename().string());
  return out;
}

TEST(Recording, NextPathLiesInTheBoardsFolderAndCreatesNothing) {
  korl_test::TempHome home;
  // The two clock readings bracket the one next_path takes, so no fixed time is needed. Equality
  // is allowed because all three can fall in the same millisecond.
  const auto before = event::now_ms();
  const fs::path path = next_path(board::BoardId("usb-123"));
  const auto after = event::now_ms();
  EXPECT_EQ(path.parent_path(), paths::sessions() / "usb-123");
  EXPECT_EQ(path.extension(), ".jsonl");
  const auto stem = std::stoull(path.stem().string());
  EXPECT_GE(stem, before);
  EXPECT_LE(stem, after);
  // Asking for a path must leave no empty board folder behind; the next test shows
  // Recorder::create making the folder when it is first needed.
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST(Recording, AnIdWithNoSafeCharacterStillGetsAFolderThatIsListedAndPruned) {
  korl_test::TempHome home;
  // Nothing of this id is usable as a folder name. Without the fallback folder the file would land
  // directly in the sessions folder, a depth the listing skips.
  const fs::path path = next_path(board::BoardId("_._"));
  EXPECT_EQ(path.parent_path(), paths::sessions() / kUnnamedBoardFolder);
  auto recorder = monitor::Recorder::create(path);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->write(line("x")));
  auto list = saved();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, path);
  // A limit of 0 bytes pushes out any recording that is neither named nor in the keep list, so
  // this one must go if the fallback folder is visited at all.
  EXPECT_EQ(prune(Limits{.max_age = {}, .max_bytes = 0}, {}), std::vector<fs::path>{path});
}

TEST(Recording, CleanNameJoinsWordsAndCuts) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // The limit is 80 characters, not bytes: the last input is a two-byte letter and 83 x's, and it
  // keeps the letter and 79 x's, 81 bytes in all. The case before it is cut to 79 a's and a space,
  // and the space then goes too, leaving 79.
  const Case cases[] = {
      {"  my \t first   run  ", "my first run"},
      {"    ", std::nullopt},
      {"", std::nullopt},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " b", std::string(79, 'a')},
      {std::string(85, 'x').replace(0, 2, "\xc3\xa9"), "\xc3\xa9" + std::string(79, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.want) << c.in;
}

TEST(Recording, DetailsLiveInASidecarThatRenameKeepsOrRemoves) {
  korl_test::TempDir dir;
  const fs::path path = dir.write("b/1000.jsonl", "{\"ts\":1,\"event\":\"reset\"}\n");
  EXPECT_EQ(read_details(path), Details{});

  // The quotes inside the text must survive being written as TOML and read back.
  ASSERT_TRUE(write_details(path, Details{std::nullopt, "ESP32-C3 \"dev\"", "blinky"}));
  // Qualified, as is remove further down, because an fs::path argument also brings in the
  // std::filesystem functions of the same name. The new name is tidied as clean_name does it, and
  // the other details carry over from the existing sidecar.
  auto named = recording::rename(path, "  first   run ");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (Details{"first run", "ESP32-C3 \"dev\"", "blinky"}));
  EXPECT_EQ(read_details(path), *named);
  // Once a rename has succeeded, nothing may be left under the `.new` name.
  EXPECT_FALSE(fs::exists(dir / "b/1000.toml.new"));

  // The name is the only detail here, so clearing it leaves nothing to store and the sidecar is
  // deleted rather than kept empty.
  ASSERT_TRUE(write_details(path, Details{"only", std::nullopt, std::nullopt}));
  auto cleared = recording::rename(path, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, Details{});
  EXPECT_FALSE(fs::exists(dir / "b/1000.toml"));

  // A key the reader does not know is passed over; text that is not TOML at all costs every detail
  // but is no error.
  dir.write("b/1000.toml", "name = \"kept\"\nother = 3\n");
  EXPECT_EQ(read_details(path).name, "kept");
  dir.write("b/1000.toml", "this is [not toml");
  EXPECT_EQ(read_details(path), Details{});
}

// Sidecars written while the desktop stored a board's shown label kept the isolates around a
// right-to-left name: they read back as the name. Isolates inside a name, or only on one side,
// are the name's own.
TEST(Recording, ABoardNameStoredIsolatedReadsBackAsTheName) {
  korl_test::TempDir dir;
  const fs::path path = dir.write("b/1000.jsonl", "{\"ts\":1,\"event\":\"reset\"}\n");
  struct Case {
    std::string stored, want;
  };
  const std::string hebrew = "\u05dc\u05d5\u05d7";
  // Exactly one outer pair comes off: the doubled case keeps its inner pair, so the unwrapping
  // must not repeat until none is left.
  const Case cases[] = {
      {"\u2068" + hebrew + "\u2069", hebrew},
      {hebrew, hebrew},
      {"\u2068\u2068" + hebrew + "\u2069\u2069", "\u2068" + hebrew + "\u2069"},
      {"\u2068" + hebrew, "\u2068" + hebrew},
      {"a\u2068" + hebrew + "\u2069b", "a\u2068" + hebrew + "\u2069b"},
  };
  for (const auto& c : cases) {
    dir.write("b/1000.toml", "board = " + text::toml_string(c.stored) + "\n");
    EXPECT_EQ(read_details(path).board, c.want) << c.stored;
  }
}

// Anyone can put a file where a sidecar goes. None of these may stop the list (a FIFO blocks a
// plain read for good) or fill memory (a link to /dev/zero never ends); each reads as no details.
TEST(Recording, SidecarsThatAreNotSmallRegularFilesReadAsNoDetails) {
  korl_test::TempDir dir;
  const fs::path path = dir.write("b/1000.jsonl", "{\"ts\":1,\"event\":\"reset\"}\n");
  const fs::path side = dir / "b/1000.toml";
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  // The huge file is valid TOML with a name of 1048576 letters, so its size alone must disqualify
  // it.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", side); }},
      {"a folder", [&] { fs::create_directory(side); }},
      {"a huge file", [&] { dir.write("b/1000.toml", "name = \"" + std::string(1 << 20, 'x') + "\"\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever kind of entry the last case placed, a folder included. A link is removed
    // itself, not what it points to.
    fs::remove_all(side);
    c.place();
    EXPECT_EQ(read_details(path), Details{});
    // The recording must still be listed, only without details; at(0) throws if a bad sidecar has
    // hidden it.
    EXPECT_EQ(saved_in(dir.path()).at(0).details, Details{});
  }
  fs::remove_all(side);
  // Being a link is not what disqualifies a sidecar: one that leads to a small regular file is
  // followed.
  dir.write("b/real.toml", "name = \"linked\"\n");
  fs::create_symlink(dir / "b/real.toml", side);
  EXPECT_EQ(read_details(path).name, "linked");
}

// A link in the sidecar's place is replaced by a rename, never written through: its target may
// be any file of the user's.
TEST(Recording, RenameReplacesALinkedSidecarAndLeavesItsTarget) {
  korl_test::TempDir dir;
  const fs::path path = dir.write("b/1000.jsonl", "{\"ts\":1,\"event\":\"reset\"}\n");
  const fs::path target = dir.write("elsewhere/notes.toml", "name = \"theirs\"\n");
  fs::create_symlink(target, dir / "b/1000.toml");
  auto renamed = recording::rename(path, "mine");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(korl_test::read_file(target), "name = \"theirs\"\n");
  // is_symlink looks at the entry itself, so this shows the link gone, not merely that its target
  // reads well.
  EXPECT_FALSE(fs::is_symlink(dir / "b/1000.toml"));
  EXPECT_EQ(read_details(path).name, "mine");
}

TEST(Recording, SavedListsRecordingsNewestFirst) {
  korl_test::TempDir dir;
  const std::string event = "{\"ts\":1,\"event\":\"reset\"}\n";
  // Listing looks exactly one folder deep: loose.jsonl lies too high and b/deeper/5000.jsonl too
  // low. The `.toml` is no recording, the empty 4000.jsonl is left out, and the tie at 3000 puts a
  // before b.
  dir.write("b/1000.jsonl", event);
  dir.write("b/3000.jsonl", event);
  dir.write("a/3000.jsonl", event);
  dir.write("b/notes.jsonl", event);
  dir.write("b/2000.toml", "name = \"x\"\n");
  dir.write("b/4000.jsonl", "");
  dir.write("loose.jsonl", event);
  dir.write("b/deeper/5000.jsonl", event);
  // notes has no number for a stem, so its modification time (now) counts: newest of all.
  EXPECT_EQ(names(saved_in(dir.path())),
            (std::vector<std::string>{"b/notes.jsonl", "a/3000.jsonl", "b/3000.jsonl",
                                      "b/1000.jsonl"}));
  auto list = saved_in(dir.path());
  EXPECT_EQ(list[1].started, 3000u);
  EXPECT_FALSE(list[0].started);
  EXPECT_TRUE(list[0].modified);
  EXPECT_EQ(list[1].size, event.size());
  // A root that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(saved_in(dir / "missing").empty());
}

TEST(Recording, SummarizeFindsTheMoments) {
  const std::vector<event::Stamped> events = {
      at(10000, event::Bytes{"00"}),
      at(10000, event::Reset{}),
      at(11500, boot_with(BootReason::software)),
      at(11600, line("[WARN ] hot")),
      at(11700, event::Line{"e", event::Level::error, {}, {}}),
      at(11800, event::Panic{"boom", {}}),
      at(11900, event::Detached{"/dev/x"}),
      at(12000, event::Reconnected{"/dev/x"}),
      at(15000, boot_with(BootReason::power_on)),
      at(16000, event::Exception{"LoadProhibited", std::nullopt, {}}),
  };
  // Byte events are dropped before anything is counted, so 10 events give 9 and the reset has
  // index 0. The boot 1500 ms after the reset only supplies that moment's reason. The reconnection
  // opens a boot without a reason, and the boot 3000 ms after it is a moment of its own.
  Summary s = summarize(events);
  EXPECT_EQ(s.first, 10000u);
  EXPECT_EQ(s.last, 16000u);
  EXPECT_EQ(s.events, 9u);
  EXPECT_EQ(s.lines, 2u);
  // The line has no level of its own, so the warning is recognised from its text. The panic and
  // the exception do not add to the errors.
  EXPECT_EQ(s.warnings, 1u);
  EXPECT_EQ(s.errors, 1u);
  const std::vector<Moment> want = {
      {MomentKind{MomentKind::Boot{BootReason::software}}, 0, 10000},
      {MomentKind{MomentKind::Panic{"boom"}}, 4, 11800},
      {MomentKind{MomentKind::Detached{}}, 5, 11900},
      {MomentKind{MomentKind::Boot{}}, 6, 12000},
      {MomentKind{MomentKind::Boot{BootReason::power_on}}, 7, 15000},
      {MomentKind{MomentKind::Exception{"LoadProhibited"}}, 8, 16000},
  };
  EXPECT_EQ(s.moments, want);
  EXPECT_EQ(s.boots(), 3u);
  EXPECT_EQ(s.panics(), 1u);
  EXPECT_EQ(s.exceptions(), 1u);
  // Three boots but two reasons: the boot from the reconnection has none to give.
  EXPECT_EQ(s.reasons(), (std::vector<BootReason>{BootReason::software, BootReason::power_on}));
}

TEST(Recording, OpenDropsByteEventsAndRemoveTidiesTheFolder) {
  korl_test::TempDir dir;
  const fs::path path = dir / "b/1000.jsonl";
  {
    auto recorder = monitor::Recorder::create(path);
    ASSERT_TRUE(recorder);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(recorder->write(event::Bytes{"0a"}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(recorder->write(line("l")));
  }
  auto opened = open(path);
  ASSERT_TRUE(opened);
  // Eight events went in and the five byte events are gone. The summary counts the same three, so
  // its indexes fit this list.
  EXPECT_EQ(opened->events.size(), 3u);
  EXPECT_EQ(opened->summary.events, 3u);
  EXPECT_TRUE(open(dir / "b/none.jsonl").error().is<error::Recording>());

  ASSERT_TRUE(recording::remove(path));
  // The board's folder goes together with its last recording.
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(recording::remove(path));  // already gone is fine
}

TEST(Recording, PruneDeletesTheOldestUnnamedFirst) {
  // With the newline each file is 60 bytes. It holds no events, which does not matter here, as
  // pruning goes by size, age and name.
  const std::string sixty(59, 'x');
  {
    korl_test::TempDir dir;
    auto make = [&](const std::string& rel) { return dir.write(rel, sixty + "\n"); };
    const auto oldest = make("b/1000.jsonl");
    const auto middle = make("b/2000.jsonl");
    const auto newest = make("b/3000.jsonl");
    EXPECT_TRUE(prune_in(dir.path(), Limits{}, 5000, {}).empty());
    // 180 bytes exceed 100; without the oldest 120 remain, still too many; without the middle one
    // 60 remain, and pruning stops.
    EXPECT_EQ(prune_in(dir.path(), Limits{.max_age = {}, .max_bytes = 100}, 5000, {}),
              (std::vector<fs::path>{oldest, middle}));
    EXPECT_TRUE(fs::exists(newest));
  }
  {
    // Named recordings and those in the keep list stay, even over the limit.
    korl_test::TempDir dir;
    auto make = [&](const std::string& rel) { return dir.write(rel, sixty + "\n"); };
    const auto named = make("b/1000.jsonl");
    const auto kept = make("b/2000.jsonl");
    const auto other = make("b/3000.jsonl");
    ASSERT_TRUE(recording::rename(named, "keep me"));
    const std::vector<fs::path> keep = {kept};
    // The newest goes although two older ones stay: it is the only one not protected, and the 120
    // bytes or more left over do not change that.
    EXPECT_EQ(prune_in(dir.path(), Limits{.max_age = {}, .max_bytes = 100}, 5000, keep),
              std::vector<fs::path>{other});
    EXPECT_TRUE(fs::exists(named));
    EXPECT_TRUE(fs::exists(kept));
  }
  {
    korl_test::TempDir dir;
    auto make = [&](const std::string& rel) { return dir.write(rel, sixty + "\n"); };
    const auto week = std::chrono::milliseconds(7LL * 24 * 3600 * 1000);
    // Puts the cutoff at exactly 3000, a week before now. The recording of 2999 is past it, while
    // the one of 3000 is just as old as allowed and stays.
    const std::uint64_t now = 3000 + week.count();
    const auto too_old = make("b/2999.jsonl");
    const auto at_cutoff = make("b/3000.jsonl");
    EXPECT_EQ(prune_in(dir.path(), Limits{.max_age = week, .max_bytes = {}}, now, {}),
              std::vector<fs::path>{too_old});
    EXPECT_TRUE(fs::exists(at_cutoff));
  }
}

}  // namespace
}  // namespace korl_core::recording
