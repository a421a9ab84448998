#include "core/release/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/release/bundle.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Bundle, AppOfNeedsMacOsInsideContentsInsideAnAppFolder) {
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {"/Applications/korl.app/Contents/MacOS/korl", fs::path("/Applications/korl.app")},
      {"korl.app/Contents/MacOS/korl", fs::path("korl.app")},
      {"/Applications/korl/Contents/MacOS/korl", std::nullopt},
      {"/Applications/korl.APP/Contents/MacOS/korl", std::nullopt},
      {"/Applications/korl.app/Contents/Resources/korl", std::nullopt},
      {"/Applications/korl.app/contents/MacOS/korl", std::nullopt},
      {"Contents/MacOS/korl", std::nullopt},
      {"/opt/korl/korl", std::nullopt},
      {"korl", std::nullopt},
  };
  for (const auto& [program, app] : cases) EXPECT_EQ(bundle::app_of(program), app) << program;
}

TEST(Update, InstallLocationRefusesCopiesOthersUpdate) {
  korl_test::TempHome home;
  const fs::path cargo_bin = home.cargo_home() / "bin";
  fs::create_directories(cargo_bin);

  auto app = install_location("/Applications/korl.app/Contents/MacOS/korl");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().code(), ErrorCode::ManagedByApp);
  EXPECT_NE(app.error().message().find("/Applications/korl.app,"), std::string::npos)
      << app.error().message();

  auto cargo = install_location(cargo_bin / "korl");
  ASSERT_FALSE(cargo);
  EXPECT_EQ(cargo.error().code(), ErrorCode::ManagedByCargo);
  EXPECT_NE(cargo.error().message().find((cargo_bin / "korl").string()), std::string::npos);

  EXPECT_TRUE(install_location(home.root() / "opt" / "korl"));
  EXPECT_TRUE(install_location(cargo_bin / "sub" / "korl"));
  EXPECT_TRUE(install_location("korl"));  // no parent folder
}

TEST(Update, CargoBinFolderIsComparedResolved) {
  korl_test::TempHome home;
  // CARGO_HOME reached through a link, and without CARGO_HOME the one in the user's home.
  const fs::path real = home.root() / "real-cargo";
  fs::create_directories(real / "bin");
  fs::create_directory_symlink(real, home.root() / "cargo-link");
  {
    korl_test::ScopedEnv cargo("CARGO_HOME", (home.root() / "cargo-link").string());
    EXPECT_EQ(install_location(real / "bin" / "korl").error().code(), ErrorCode::ManagedByCargo);
  }
  korl_test::ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
  EXPECT_EQ(install_location(home.home() / ".cargo" / "bin" / "korl").error().code(),
            ErrorCode::ManagedByCargo);
  EXPECT_TRUE(install_location(real / "bin" / "korl"));
}

TEST(Update, OwnPathIsTheRunningProgramResolved) {
  auto path = own_path();
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(*path, fs::canonical(*path));
  EXPECT_EQ(path->filename(), "korl_core_tests");
}

// The cache as the update check writes it.
std::string cache_text(std::uint64_t checked_at, std::string_view latest,
                       std::optional<std::string_view> notes = std::nullopt) {
  std::string text =
      "checked_at=" + std::to_string(checked_at) + "\nlatest=" + std::string(latest) + "\n";
  if (notes) text += "notes_url=" + std::string(*notes) + "\n";
  return text + "tool.espflash=3.3.0\n";
}

std::uint64_t now_s() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Update, NoticeComesFromANewerLatestWhateverTheCachesAge) {
  korl_test::TempHome home;
  korl_test::ScopedEnv checks_on("KORL_NO_UPDATE_CHECK", std::nullopt);
  ASSERT_EQ(running_version(), "0.1.1");
  EXPECT_EQ(cache_path(), home.korl_home() / "update-check");

  EXPECT_EQ(notice(), std::nullopt);  // no cache at all

  struct Case {
    std::string cache;
    std::optional<std::string> latest;  // of the notice, when there is one
  };
  const Case cases[] = {
      {cache_text(now_s(), "0.2.0"), "0.2.0"},
      {cache_text(1, "0.1.2"), "0.1.2"},  // decades old
      {cache_text(now_s(), "0.1.1"), std::nullopt},
      {cache_text(now_s(), "0.1.1-rc.1"), std::nullopt},
      {cache_text(now_s(), "0.1.0"), std::nullopt},
      {"checked_at=1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    home.dir().write("home/.korl/update-check", c.cache);
    auto n = notice();
    ASSERT_EQ(n.has_value(), c.latest.has_value()) << c.cache;
    if (!n) continue;
    EXPECT_EQ(*n, (UpdateCheck{std::nullopt, "0.1.1", *c.latest, std::nullopt, false, true}));
  }

  home.dir().write("home/.korl/update-check",
                   cache_text(now_s(), "1.0.0", "https://example.invalid/notes"));
  ASSERT_TRUE(notice());
  EXPECT_EQ(notice()->notes_url, "https://example.invalid/notes");
  {
    korl_test::ScopedEnv off("KORL_NO_UPDATE_CHECK", "");
    EXPECT_EQ(notice(), std::nullopt);
  }
  // A cache that cannot be read as a file is no cache.
  fs::remove(cache_path());
  fs::create_directories(cache_path());
  EXPECT_EQ(notice(), std::nullopt);
}

TEST(Update, RefreshIsDueOnceADayOrWhenTheCacheSaysNothingUsable) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* what;
    std::optional<std::string> cache;
    std::optional<std::uint64_t> now;
    bool due;
  };
  const Case cases[] = {
      {"no cache", std::nullopt, now, true},
      {"86,399 seconds old", cache_text(now - 86'399, "0.1.1"), now, false},
      {"86,400 seconds old", cache_text(now - 86'400, "0.1.1"), now, true},
      {"in the future", cache_text(now + 5'000'000, "0.1.1"), now, false},
      {"checked just now", cache_text(now, "0.1.1"), now, false},
      {"empty checked_at", "checked_at=\nlatest=0.1.1\n", now, true},
      {"checked_at not a number", "checked_at=yesterday\n", now, true},
      {"negative checked_at", "checked_at=-5\n", now, true},
      {"checked_at past 64 bits", "checked_at=18446744073709551616\n", now, true},
      {"checked_at with a plus", "checked_at=+" + std::to_string(now - 10) + "\n", now, false},
      {"no checked_at", "latest=0.2.0\n", now, true},
      {"empty cache", "", now, true},
      {"clock before 1970", cache_text(now, "0.1.1"), std::nullopt, false},
      {"clock before 1970, unreadable cache", "checked_at=x\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto cache = c.cache ? std::optional<std::string_view>(*c.cache) : std::nullopt;
    EXPECT_EQ(refresh_due(cache, c.now), c.due) << c.what;
  }
}

// The refresh starts the running program itself, so these runs use a small program that calls it
// and, started again by it, leaves a line in refresh-probe.log.
korl_test::RunResult probe(const std::string& run_name,
                           std::optional<std::string> no_update_check = std::nullopt) {
  korl_test::RunOptions options;
  options.env = {{"KORL_PROBE_RUN", run_name}, {"KORL_NO_UPDATE_CHECK", no_update_check}};
  return korl_test::run_program({KORL_REFRESH_PROBE}, options);
}

TEST(Update, RefreshStartsTheProgramDetachedOnlyWhenDue) {
  korl_test::TempHome home;
  const fs::path log = home.korl_home() / "refresh-probe.log";
  fs::create_directories(home.korl_home());

  ASSERT_EQ(probe("turned-off", "").status, 0);  // no cache, but checks are off
  home.dir().write("home/.korl/update-check", cache_text(now_s() - 60, "0.1.1"));
  ASSERT_EQ(probe("fresh").status, 0);
  home.dir().write("home/.korl/update-check", cache_text(now_s() - 86'400, "0.1.1"));
  const auto started = std::chrono::steady_clock::now();
  auto stale = probe("stale");
  ASSERT_EQ(stale.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // it never waits for the child

  const std::string want = "update --check --quiet stale\n";
  EXPECT_TRUE(korl_test::eventually(
      [&] { return korl_test::read_file(log).find(want) != std::string::npos; }));
  // The runs that were not due started before this one; none of them left a line.
  EXPECT_EQ(korl_test::read_file(log), want);
}

}  // namespace
}  // namespace korl_core::update
