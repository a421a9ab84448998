/*
 * Checks the state file from both sides: the exact text that a change writes, and the state that
 * good, damaged and oversized files load as. The list operations are tested in memory, without a
 * file, and the folder comparison is tested together with the ordering built on it. The last test
 * blocks the staging name to make a save fail and looks at the error and at the file left behind.
 */
#include "desktop/shell/state/state.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_desktop::state {
namespace {
namespace fs = std::filesystem;
using korl_test::read_file;

// Both ends are included: folders(1, 12) gives twelve paths, "/p/1" to "/p/12".
std::vector<fs::path> folders(int from, int to) {
  std::vector<fs::path> out;
  for (int i = from; i <= to; ++i) out.push_back("/p/" + std::to_string(i));
  return out;
}

TEST(DesktopState, EachWriterKeepsTheOthersKey) {
  // The temporary home must exist before file() is called, because the path is worked out from the
  // home folder.
  korl_test::TempHome home;
  auto path = file();
  EXPECT_EQ(path, home.korl_home() / "desktop-state.toml");
  EXPECT_EQ(DesktopState::load(path), DesktopState{});

  // There is no file yet, so the change starts from the empty state. The empty list is still
  // written, while an absent time would be left out.
  ASSERT_TRUE(
      DesktopState::change(path, [](DesktopState& s) { s.update_checked = 1700000000123; }));
  EXPECT_EQ(read_file(path), "recent = []\nupdate_checked = 1700000000123\n");
  EXPECT_FALSE(fs::exists(home.korl_home() / "desktop-state.toml.new"));

  // This change sets only the list; the time in the expected text comes from the load inside
  // change. The quotes in the second name check the escaping on the way out and back.
  ASSERT_TRUE(DesktopState::change(path, [](DesktopState& s) {
    s.recent = {"/home/me/blink", "/home/me/a \"quoted\" name"};
  }));
  EXPECT_EQ(read_file(path),
            "recent = [\"/home/me/blink\", \"/home/me/a \\\"quoted\\\" name\"]\n"
            "update_checked = 1700000000123\n");
  auto back = DesktopState::load(path);
  EXPECT_EQ(back.recent, (std::vector<fs::path>{"/home/me/blink", "/home/me/a \"quoted\" name"}));
  EXPECT_EQ(back.update_checked, 1700000000123u);
}

// Each case compares the whole state, so a fault in one key must show both its own loss and the
// survival of the other. A text that fails as a whole gives the empty state.
TEST(DesktopState, ReadingKeepsEveryGoodKey) {
  struct Case {
    const char* what;
    std::string text;
    DesktopState want;
  };
  const Case cases[] = {
      {"not TOML", "recent = [", {}},
      {"not UTF-8", "recent = [\"/a\xff\"]", {}},
      {"both keys", "recent = [\"/a\", \"/b\"]\nupdate_checked = 5\n", {{"/a", "/b"}, 5}},
      // A bad time keeps the list, and a bad list keeps the time.
      {"negative time", "recent = [\"/a\"]\nupdate_checked = -1\n", {{"/a"}, std::nullopt}},
      {"time as text", "recent = [\"/a\"]\nupdate_checked = \"5\"\n", {{"/a"}, std::nullopt}},
      {"list with a number", "recent = [\"/a\", 3]\nupdate_checked = 5\n", {{}, 5}},
      {"list as text", "recent = \"/a\"\nupdate_checked = 5\n", {{}, 5}},
      {"unknown keys ignored", "theme = 1\nrecent = [\"/a\"]\n", {{"/a"}, std::nullopt}},
      // Only the 12 newest are kept: a start-up reopens every one of them.
      {"more than 12 cut to the newest 12",
       "recent = [\"/1\",\"/2\",\"/3\",\"/4\",\"/5\",\"/6\",\"/7\",\"/8\",\"/9\",\"/10\",\"/11\","
       "\"/12\",\"/13\",\"/1\"]\n",
       {{"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8", "/9", "/10", "/11", "/12"},
        std::nullopt}},
      {"duplicates read as they are", "recent = [\"/1\",\"/2\",\"/1\"]\n",
       {{"/1", "/2", "/1"}, std::nullopt}},
      {"20,000 folders", [] {
         std::string text = "recent = [";
         // Every entry ends in a comma, the last one too, which TOML allows in an array.
         for (int i = 1; i <= 20000; ++i) text += "\"/p/" + std::to_string(i) + "\",";
         return text + "]\nupdate_checked = 5\n";
       }(), {folders(1, 12), 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    korl_test::TempDir dir;
    auto path = dir.write("desktop-state.toml", c.text);
    EXPECT_EQ(DesktopState::load(path), c.want);
  }
}

// Loading picks out two keys and saving writes only those two, so "theme" is gone after one change
// while the time survives.
TEST(DesktopState, UnknownKeysDisappearAtTheNextWrite) {
  korl_test::TempDir dir;
  auto path = dir.write("desktop-state.toml", "theme = 1\nupdate_checked = 7\n");
  ASSERT_TRUE(DesktopState::change(path, [](DesktopState& s) { s.opened("/x"); }));
  EXPECT_EQ(read_file(path), "recent = [\"/x\"]\nupdate_checked = 7\n");
}

TEST(DesktopState, OpenedMovesToTheFrontAndKeepsTwelve) {
  DesktopState s;
  // Opening 1 to 13 in turn leaves 13 at the front and 2 at the back; 1 has dropped out.
  for (const auto& folder : folders(1, 13)) s.opened(folder);
  auto want = folders(2, 13);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(s.recent, want) << "the thirteenth drops the oldest";

  s.opened("/p/11/");  // third, named with a trailing separator
  // The old spelling is removed before the new one is added, so the count stays at twelve and
  // nothing falls off the end.
  ASSERT_EQ(s.recent.size(), 12u);
  EXPECT_EQ(s.recent[0], "/p/11/");
  EXPECT_EQ(std::count_if(s.recent.begin(), s.recent.end(),
                          [](const fs::path& p) { return same_folder(p, "/p/11"); }),
            1);

  // A state built by hand may exceed the limit. Of 14 folders "/p/3" moves to the front, which
  // leaves 14, and the cut to 12 drops the last two. "/p/1" was first and is now second.
  DesktopState many{folders(1, 14), std::nullopt};
  many.opened("/p/3");
  EXPECT_EQ(many.recent.size(), 12u);
  EXPECT_EQ(many.recent[0], "/p/3");
  EXPECT_EQ(many.recent[1], "/p/1");
}

// Three of the five entries are the same folder under different spellings. One call removes them
// all, keeps the order of the rest and leaves the time alone.
TEST(DesktopState, ForgetRemovesEverySpellingOfTheFolder) {
  DesktopState s{{"/a/b", "/c", "/a//b/", "/a/./b", "/d"}, 3};
  s.forget("/a/b/");
  EXPECT_EQ(s.recent, (std::vector<fs::path>{"/c", "/d"}));
  EXPECT_EQ(s.update_checked, 3u);
}

TEST(DesktopState, SameFolder) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true},  {"/a//b", "/a/b", true},  {"/a/./b", "/a/b", true},
      {"/a/b/.", "/a/b", true}, {"/a/../b", "/b", false}, {"a/b", "/a/b", false},
      {"./a", "a", false},      {"/a/B", "/a/b", false},
  };
  // A map treats two keys as equal when neither sorts before the other, so both directions are
  // tried.
  const FolderOrder before;
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " " << c.b;
    // A map keyed by folder takes the two as one key exactly when they are the same folder.
    EXPECT_EQ(!before(c.a, c.b) && !before(c.b, c.a), c.same) << c.a << " " << c.b;
  }
}

// A FIFO at the staging name, which no one reads, is refused at once: waiting on it kept the
// desktop from ever ending, since it saves its state on the way out.
TEST(DesktopState, FailedWriteIsReportedAndKeepsTheOldFile) {
  korl_test::TempDir dir;
  auto path = dir.write("desktop-state.toml", "recent = [\"/a\"]\n");
  const fs::path staging = dir / "desktop-state.toml.new";
  struct Case {
    bool fifo;
    std::string message;
  };
  const Case cases[] = {
      {false, "Is a directory"},
      {true, staging.string() + ": not a regular file; remove it and korl makes a new one"},
  };
  // Both cases block the same staging name, first with a folder and then with a FIFO, so each
  // round has to clear it for the next.
  for (const Case& c : cases) {
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0);
    } else {
      fs::create_directories(staging);
    }
    auto changed = DesktopState::change(path, [](DesktopState& s) { s.update_checked = 1; });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), c.message);
    // The failed save must leave the earlier list in place, without the new time.
    EXPECT_EQ(read_file(path), "recent = [\"/a\"]\n");
    fs::remove(staging);
  }
}

}  // namespace
}  // namespace korl_desktop::state
