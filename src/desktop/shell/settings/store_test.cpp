/*
 * Runs the store against real files in temporary folders, from the first save to failed ones.
 * Changes go through update where notifications matter and straight through set where only saving
 * does. Results are checked both in the store and by loading the file again, since the two may
 * differ when saving is off or fails. The last test needs no files and covers the sidebar width
 * rule, odd floats included.
 */
#include "desktop/shell/settings/store.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "desktop/shell/settings/settings_test.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::settings {
namespace {
namespace fs = std::filesystem;
using Kind = Problem::Kind;
using korl_test::read_file;

// A store on the test home's desktop.toml that counts its notifications.
struct Watched {
  // The order of the members matters: the store must exist before observe is called on it, and the
  // subscription is destroyed first. The observer captures this, so a Watched must stay where it
  // was built.
  SettingsStore store = SettingsStore::init();
  int notified = 0;
  Subscription subscription = store.observe([this] { ++notified; });
};

TEST(SettingsStore, FirstChangeCreatesTheFileThroughItsSibling) {
  korl_test::TempHome home;
  // Removes the folder too, so the first save has to create it as well as the file.
  fs::remove_all(home.korl_home());
  Watched w;
  EXPECT_EQ(w.store.path(), home.korl_home() / "desktop.toml");
  EXPECT_EQ(w.store.settings(), Settings{});
  EXPECT_TRUE(w.store.problems().empty());
  EXPECT_TRUE(w.store.saving());

  // An equal record writes nothing and tells nobody.
  update(w.store, [](Settings& s) { s.layout.sidebar_width = 208; });
  // 208 is already the default width, so the update ends before anything touches the disk, and
  // even the folder is still absent.
  EXPECT_FALSE(fs::exists(home.korl_home()));
  EXPECT_EQ(w.notified, 0);

  update(w.store, [](Settings& s) { s.appearance.theme = ThemeMode::Dark; });
  EXPECT_EQ(w.notified, 1);
  // The sibling was renamed over the file, so it must not remain after a successful save.
  EXPECT_FALSE(fs::exists(home.korl_home() / "desktop.toml.new"));
  auto back = load(w.store.path());
  EXPECT_EQ(back.settings.appearance.theme, ThemeMode::Dark);
  EXPECT_TRUE(back.problems.empty());

  auto before = read_file(w.store.path());
  update(w.store, [](Settings& s) { s.appearance.theme = ThemeMode::Dark; });
  EXPECT_EQ(w.notified, 1);
  EXPECT_EQ(read_file(w.store.path()), before);
}

TEST(SettingsStore, BrokenFileIsLeftExactlyAsItWas) {
  korl_test::TempHome home;
  // The table header lacks its closing bracket, which makes the whole text invalid rather than one
  // value.
  const std::string broken = "[layout\nsidebar_width = 300\n";
  auto path = home.dir().write("home/.korl/desktop.toml", broken);
  Watched w;
  ASSERT_EQ(w.store.problems().size(), 1u);
  EXPECT_EQ(w.store.problems()[0].kind, Kind::Invalid);
  EXPECT_FALSE(w.store.saving());
  // With saving off, update still changes the record and notifies; only the write is skipped.
  update(w.store, [](Settings& s) { s.output.follow = false; });
  EXPECT_FALSE(w.store.settings().output.follow) << "the change holds for the run";
  EXPECT_EQ(w.notified, 1);
  EXPECT_EQ(read_file(path), broken);
  EXPECT_FALSE(fs::exists(home.korl_home() / "desktop.toml.new"));
}

TEST(SettingsStore, UnreadableFileGivesDefaultsAndNoSaving) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p); },
       "Is a directory"},
      {"not UTF-8",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // The byte 0xff cannot occur in UTF-8. The text would otherwise be good TOML, so the
         // failure comes from the encoding check, before parse is reached.
         std::ofstream(p) << "[layout]\nsidebar = \"\xff\"\n";
       },
       "the text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    korl_test::TempHome home;
    auto path = home.korl_home() / "desktop.toml";
    c.make(path);
    auto loaded = load(path);
    EXPECT_EQ(loaded.settings, Settings{});
    // The message for the folder is the system's own text; the one for the encoding is worded by
    // load.
    EXPECT_EQ(loaded.problems, (std::vector<Problem>{{Kind::Read, "", c.message}}));
    EXPECT_FALSE(loaded.saving);
    EXPECT_TRUE(loaded.file_table.empty());
  }
}

TEST(SettingsStore, ValueProblemLastsUntilASaveAndUnknownKeysStay) {
  korl_test::TempHome home;
  // One entry of each kind: a width below 160, which a save repairs, and an unknown table, which
  // it must carry along.
  home.dir().write("home/.korl/desktop.toml", "[layout]\nsidebar_width = 5\n[colours]\nred = 1\n");
  Watched w;
  const std::vector<Problem> unknown = {{Kind::UnknownKey, "colours", ""}};
  std::vector<Problem> both = {
      unknown[0], {Kind::Value, "layout.sidebar_width", "must be between 160 and 400 pixels"}};
  EXPECT_EQ(w.store.problems(), both);

  update(w.store, [](Settings& s) { s.output.follow = false; });
  // The save wrote 208 over the rejected 5, so the complaint about the width no longer holds and
  // is dropped. The unknown table is still in the file, and so is its problem.
  EXPECT_EQ(w.store.problems(), unknown);
  // A second save works from the table read back after the first one, so this shows that unknown
  // keys survive that step too.
  update(w.store, [](Settings& s) { s.output.follow = true; });
  EXPECT_EQ(w.store.problems(), unknown);
  auto back = load(w.store.path());
  EXPECT_EQ(back.settings.layout.sidebar_width, 208) << "the width in force is written";
  EXPECT_EQ(back.problems, unknown) << "the unknown table survives every save";
}

TEST(SettingsStore, FailedSavesLeaveOneProblemWithTheLatestError) {
  korl_test::TempDir dir;
  // The folder the file goes in is a plain file: creating it fails.
  dir.write("home", "not a folder");
  // Built directly from an empty LoadResult, so nothing is read and saving is on although the path
  // cannot be written.
  SettingsStore store(dir / "home/desktop.toml", LoadResult{});
  store.set([] {
    Settings s;
    s.output.follow = false;
    return s;
  }());
  ASSERT_EQ(store.problems().size(), 1u);
  EXPECT_EQ(store.problems()[0].kind, Kind::Save);
  // The wording of this first error is not pinned; it is kept only to show below that the second
  // failure replaced it.
  auto first = store.problems()[0].message;

  // Now the folder exists but the sibling's name is taken by a folder: the write fails otherwise.
  fs::remove(dir / "home");
  fs::create_directories(dir / "home/desktop.toml.new");
  auto next = store.settings();
  next.output.timestamps = false;
  store.set(next);
  // Comparing the whole list shows that the new Save problem took the place of the old one instead
  // of joining it.
  EXPECT_EQ(store.problems(), (std::vector<Problem>{{Kind::Save, "", "Is a directory"}}));
  EXPECT_NE(first, "Is a directory");
  EXPECT_EQ(store.settings(), next) << "the settings stay in force in memory";

  // Frees the sibling's name, so the next save succeeds and clears the Save problem.
  fs::remove(dir / "home/desktop.toml.new");
  next.output.clock = OutputClock::Local;
  store.set(next);
  EXPECT_TRUE(store.problems().empty());
  // The file holds all three changes, including the two whose saves failed, because each save
  // writes the whole record.
  EXPECT_EQ(load(dir / "home/desktop.toml").settings, next);
}

TEST(SettingsStore, DroppedSubscriptionIsNotCalled) {
  korl_test::TempHome home;
  SettingsStore store = SettingsStore::init();
  int calls = 0;
  {
    // Lives only to the end of this block: the first update is counted, and the one after the
    // block is not.
    auto sub = store.observe([&] { ++calls; });
    update(store, [](Settings& s) { s.layout.status_bar = false; });
  }
  update(store, [](Settings& s) { s.layout.status_bar = true; });
  EXPECT_EQ(calls, 1);
}

TEST(SettingsStore, SidebarWidthForRequestAndLimit) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Negating this sets the sign bit, and the width rule sorts the two apart: the positive one
  // above infinity, the negative one below every number.
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float request, limit;
    uint16_t want;
  };
  // Requests round up and limits round down: 250.2 gives 251, while a limit of 220.9 gives 220. A
  // NaN request counts as larger than any width and gives 400; as a limit it restrains nothing, so
  // 300 stays 300. A negative NaN request or a limit of -0.0 falls to the minimum of 160.
  const Case cases[] = {
      {100, 600, 160},  {250.2f, 600, 251},    {500, 1000, 400}, {300, 220.9f, 220},
      {300, 100, 160},  {159.5f, 159.9f, 160}, {-50, 600, 160},  {208, 600, 208},
      {400, 400, 400},  {inf, inf, 400},       {nan, 600, 400},  {300, nan, 300},
      {-nan, 600, 160}, {300, -0.0f, 160},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sidebar_width_for(c.request, c.limit), c.want) << c.request << " " << c.limit;
}

}  // namespace
}  // namespace korl_desktop::settings
