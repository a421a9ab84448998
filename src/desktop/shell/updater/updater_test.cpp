#include "desktop/shell/updater/updater.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/release/bundle.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/state/state.hpp"
#include "desktop/ui/quiet_platform_test.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Status::Kind;
using Event = UpdaterEvent::Kind;
using Link = CliLink::Kind;

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kEpoch = 1'765'000'000'000;  // the wall clock when the test clock reads 0
const std::string kSignatureSentence =
    "The update did not carry a valid korl signature, so it was not installed. Try again later.";

struct CountingPlatform : korl_ui::testing::QuietPlatform {
  int quits = 0;
  void quit() override { ++quits; }
};

// A copy of korl-desktop installed in a folder of a temporary home (the running test program
// stands in for it), a release service on loopback that offers 0.2.0 signed with the key the
// tests trust, and an application on a clock the test moves. Work folders go to a runtime folder
// of the test's own.
class UpdaterTest : public ::testing::Test {
 protected:
  korl_test::TempHome home;
  korl_test::ReleaseServer server;
  korl_test::ScopedEnv base{"KORL_BASE_URL", server.url() + "/"};
  korl_test::ScopedEnv tools{"KORL_TOOLS_URL", std::nullopt};
  korl_test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.root() / "runtime").string()};
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  CountingPlatform platform;
  fs::path install = home.root() / "opt" / "korl";
  fs::path archive;
  std::vector<korl_ui::Subscription> watches;
  std::vector<Status> seen;  // the status at every notification
  std::vector<UpdaterEvent> events;

  UpdaterTest() {
    fs::create_directories(home.root() / "runtime");
    app.set_platform(&platform);
    put_program(install / "korl-desktop", "#!/bin/sh\necho old desktop\n");
    put_program(install / "korl", "#!/bin/sh\necho old korl\n");
    offer("0.2.0", {{"korl/korl-desktop",
                     "#!/bin/sh\necho \"$KORL_HOME|$KORL_BASE_URL\" > "
                     "\"$KORL_HOME/restarted\"\n"},
                    {"korl/korl", "#!/bin/sh\necho korl 0.2.0\n"}});
  }
  ~UpdaterTest() override { app.set_platform(nullptr); }

  static void put_program(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
  }

  // Serves `version` as the latest desktop release, with an archive of `files` signed for it.
  void offer(const std::string& version,
             const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string file = "korl-desktop-" + version + ".tar.gz";
    archive = korl_test::make_archive(server.root(), file, files);
    server.put("v1/latest.txt", "version=" + version + "\nfile=" + file + "\nurl=" + server.url() +
                                    "/" + file + "\nsha256=" + korl_test::sha256_of(archive) +
                                    "\nsignature_url=" + server.url() + "/" + file + ".minisig\n");
    sign("korl " + version + " " + file);
  }
  void sign(const std::string& comment) {
    server.put(archive.filename().string() + ".minisig",
               korl_test::minisign(korl_test::test_release_key(), archive, comment));
  }

  std::uint64_t now_ms() const {
    return kEpoch +
           std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch())
               .count();
  }
  void last_checked(std::uint64_t ms) {
    ASSERT_TRUE(state::DesktopState::change(
        state::file(), [ms](state::DesktopState& s) { s.update_checked = ms; }));
  }

  korl_ui::Entity<Updater> start(std::optional<fs::path> folder, bool automatic = false) {
    auto entity = Updater::create(app, std::move(folder), automatic, [this] { return now_ms(); });
    watches.push_back(app.observe(
        entity, [this, entity](korl_ui::App&) { seen.push_back(entity.read().status()); }));
    watches.push_back(app.subscribe<UpdaterEvent>(
        entity, [this](korl_ui::App&, const UpdaterEvent& e) { events.push_back(e); }));
    return entity;
  }
  korl_ui::Entity<Updater> start() { return start(install); }

  bool settle(const std::function<bool()>& done) {
    return korl_test::eventually([&] {
      app.foreground().run_until_idle();
      return done();
    });
  }
  bool settled(const korl_ui::Entity<Updater>& u) {
    return settle([&] { return !u.read().status().busy(); });
  }
  void check(const korl_ui::Entity<Updater>& u, bool manual = true) {
    app.update(u, [manual](Updater& self, Updater::Context& cx) { self.check(manual, cx); });
  }
  // Moves the test clock and runs what came due.
  void pass(korl_ui::Duration d) {
    clock->advance(d);
    app.foreground().run_until_idle();
  }
  std::vector<std::string> runtime_left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.root() / "runtime"))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::size_t checks_asked() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.starts_with("/v1/latest.txt?product=desktop");
    return n;
  }
};

std::vector<Kind> kinds(const std::vector<Status>& statuses) {
  std::vector<Kind> out;
  for (const auto& s : statuses) out.push_back(s.kind);
  return out;
}

TEST_F(UpdaterTest, ANewerReleaseIsDownloadedVerifiedInstalledAndReady) {
  auto u = start();
  EXPECT_EQ(u.read().status(), (Status{Kind::Idle, {}}));
  check(u);
  ASSERT_TRUE(settled(u));
  EXPECT_EQ(seen, (std::vector<Status>{{Kind::Checking, {}},
                                       {Kind::Downloading, "0.2.0"},
                                       {Kind::Installing, "0.2.0"},
                                       {Kind::Ready, "0.2.0"}}));
  EXPECT_EQ(events, (std::vector<UpdaterEvent>{{Event::Checking, {}, false, {}},
                                               {Event::Ready, "0.2.0", false, {}}}));
  EXPECT_EQ(korl_test::read_file(install / "korl"), "#!/bin/sh\necho korl 0.2.0\n");
  EXPECT_TRUE(runtime_left().empty());  // the work folder went after the install
  EXPECT_EQ(u.read().last_check(), now_ms());
  EXPECT_EQ(state::DesktopState::load(state::file()).update_checked, now_ms());
  EXPECT_EQ(u.read().status().summary(u.read().last_check(), {}), "korl 0.2.0 is ready");

  // Asked again while Ready, it says so again without asking the service.
  const auto asked = server.requests().size();
  check(u);
  app.foreground().run_until_idle();
  EXPECT_EQ(events.back(), (UpdaterEvent{Event::Ready, "0.2.0", false, {}}));
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_EQ(u.read().status().kind, Kind::Ready);
}

// A tar first on PATH that unpacks as the system's does until the test has it killed as the
// system kills a program. A base of the fixture, so that PATH is set before the application
// starts the threads that read the environment.
struct KillableTar {
  KillableTar() {
    fs::permissions(dir.write("tar", "#!/bin/sh\n[ -e '" + (dir / "kill").string() +
                                         "' ] && kill -KILL $$\nPATH='" + rest +
                                         "' exec tar \"$@\"\n"),
                    fs::perms::owner_all);
  }
  // Whether the next runs of tar are killed.
  void killed(bool yes) const {
    if (yes) {
      dir.write("kill", "");
    } else {
      fs::remove(dir / "kill");
    }
  }
  korl_test::TempDir dir;
  std::string rest = std::getenv("PATH");
  korl_test::ScopedEnv path{"PATH", dir.path().string() + ":" + rest};
};
struct UpdaterWithTar : KillableTar, UpdaterTest {};

TEST_F(UpdaterWithTar, FailuresLeaveTheInstallAndNoWorkFolderAndSpeakWhenTheyShould) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool manual;
    std::vector<Kind> path;
    std::optional<std::string> sentence;  // of the Failed event; none when silent
  };
  const Case cases[] = {
      {"a signature for another version",
       [&] { sign("korl 0.1.9 korl-desktop-0.2.0.tar.gz"); },
       true,
       {Kind::Checking, Kind::Downloading, Kind::Failed},
       kSignatureSentence},
      // A download that fails is announced even when nobody asked.
      {"a signature for another version, unasked",
       [&] { sign("korl 0.1.9 korl-desktop-0.2.0.tar.gz"); },
       false,
       {Kind::Checking, Kind::Downloading, Kind::Failed},
       kSignatureSentence},
      {"an archive without korl-desktop",
       [&] {
         offer("0.2.0", {{"korl/korl", "#!/bin/sh\n"}});
       },
       true,
       {Kind::Checking, Kind::Downloading, Kind::Installing, Kind::Failed},
       "The downloaded update failed its integrity check, so nothing was replaced. Try again "
       "later."},
      {"no release for this computer",
       [&] { server.put("v1/latest.txt", "version=0.2.0\n"); },
       true,
       {Kind::Checking, Kind::Downloading, Kind::Failed},
       "No korl release is published for this computer."},
      // Nothing stops an update but its own end: an unpacker that the system killed fails it.
      {"the unpacker killed by the system",
       [&] { killed(true); },
       true,
       {Kind::Checking, Kind::Downloading, Kind::Installing, Kind::Failed},
       "tar was killed by signal 9 (SIGKILL)."},
      {"the service is down",
       [&] { server.status("v1/latest.txt", 503); },
       true,
       {Kind::Checking, Kind::Failed},
       std::nullopt},
      // A check nobody asked for that cannot reach the service stays quiet.
      {"the service is down, unasked",
       [&] { server.status("v1/latest.txt", 503); },
       false,
       {Kind::Checking, Kind::Failed},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer("0.2.0", {{"korl/korl-desktop", "#!/bin/sh\n"}, {"korl/korl", "#!/bin/sh\n"}});
    server.status("v1/latest.txt", 200);
    c.arrange();
    seen.clear();
    events.clear();
    watches.clear();
    auto u = start();
    check(u, c.manual);
    ASSERT_TRUE(settled(u));
    EXPECT_EQ(kinds(seen), c.path);
    const auto& failed = u.read().status();
    ASSERT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.summary(std::nullopt, {}), "The last update failed");
    std::vector<UpdaterEvent> said;
    for (const auto& e : events)
      if (e.kind == Event::Failed) said.push_back(e);
    if (c.sentence) {
      EXPECT_EQ(failed.text, *c.sentence);
      EXPECT_EQ(said, (std::vector<UpdaterEvent>{{Event::Failed, *c.sentence, true, {}}}));
    } else if (c.manual) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].text, failed.text);
      EXPECT_TRUE(said[0].retry);
    } else {
      EXPECT_TRUE(said.empty());
    }
    EXPECT_EQ(korl_test::read_file(install / "korl"), "#!/bin/sh\necho old korl\n");
    EXPECT_TRUE(runtime_left().empty());
    // Nothing is ready, so a restart does nothing.
    app.update(u, [](Updater& self, Updater::Context& cx) { self.restart(cx); });
    EXPECT_EQ(platform.quits, 0);
    killed(false);
  }
}

TEST_F(UpdaterTest, TheDownloadGoesToAPrivateFolderOfTheUserThatLeavesWithAFailure) {
  // An archive that takes a while to arrive and then fails its digest.
  server.endless(archive.filename().string(), std::uint64_t{64} << 20);
  auto u = start();
  check(u);
  fs::path work;
  ASSERT_TRUE(settle([&] {
    for (const auto& e : fs::directory_iterator(home.root() / "runtime")) work = e.path();
    return !work.empty() || !u.read().status().busy();
  }));
  ASSERT_FALSE(work.empty()) << "the download never showed in the runtime folder";
  EXPECT_TRUE(work.filename().string().starts_with("korl-update-desktop-")) << work;
  struct stat st {};
  if (::lstat(work.c_str(), &st) == 0) {  // it may be gone already
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  ASSERT_TRUE(settled(u));
  EXPECT_EQ(u.read().status().kind, Kind::Failed);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(runtime_left().empty());
}

TEST_F(UpdaterTest, TheLoopChecksOnceADayAndSleepsAtMostAnHour) {
  offer("0.1.1", {{"korl/korl-desktop", "#!/bin/sh\n"}, {"korl/korl", "#!/bin/sh\n"}});
  struct Case {
    const char* what;
    std::optional<std::int64_t> ago;  // of the last check, in ms; none for never
    korl_ui::Duration delay;
    bool checks;  // when that delay has passed
  };
  const Case cases[] = {
      {"never checked", std::nullopt, 10s, true},
      {"a day less a millisecond ago", kDay - 1, 1ms, true},
      {"a day ago", kDay, 10s, true},
      {"two hours ago", 2 * 3'600'000, 3600s, false},
      {"twenty-three and a half hours ago", kDay - 1'800'000, 1800s, true},
      {"in the future: the clock went back", -60'000, 10s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(state::file());
    if (c.ago) last_checked(now_ms() - *c.ago);
    seen.clear();
    auto u = start(install, true);
    EXPECT_EQ(u.read().delay(), c.delay);
    const auto before = checks_asked();
    pass(c.delay - 1ns);
    EXPECT_EQ(checks_asked(), before);
    pass(1ns);
    ASSERT_TRUE(settled(u));
    EXPECT_EQ(checks_asked(), before + (c.checks ? 1 : 0));
    EXPECT_EQ(u.read().status().kind, c.checks ? Kind::UpToDate : Kind::Idle);
    // After a check the next one is a day away; the loop looks again within the hour.
    EXPECT_EQ(u.read().delay(), 3600s);
  }
  EXPECT_TRUE(events.empty());  // an automatic check that finds nothing says nothing
}

TEST_F(UpdaterTest, TheSettingStopsAndRestartsTheLoop) {
  offer("0.1.1", {{"korl/korl-desktop", "#!/bin/sh\n"}, {"korl/korl", "#!/bin/sh\n"}});
  auto u = start(install, true);
  pass(5s);
  app.update(u,
             [](Updater& self, Updater::Context& cx) { self.set_check_automatically(false, cx); });
  pass(3600s);
  EXPECT_EQ(checks_asked(), 0u);
  // Turned on again, a due check waits its 10 s afresh.
  app.update(u,
             [](Updater& self, Updater::Context& cx) { self.set_check_automatically(true, cx); });
  pass(10s - 1ns);
  EXPECT_EQ(checks_asked(), 0u);
  pass(1ns);
  ASSERT_TRUE(settled(u));
  EXPECT_EQ(checks_asked(), 1u);
}

TEST_F(UpdaterTest, TheApplicationsUpdaterFollowsTheSettingsStore) {
  app.set_global(settings::SettingsStore::init());
  init(app);
  ASSERT_TRUE(app.has_global<GlobalUpdater>());
  const auto& u = app.global<GlobalUpdater>().updater;
  // The test program does not run from an install folder.
  EXPECT_EQ(u.read().status().kind, Kind::NotBundled);
  EXPECT_TRUE(u.read().check_automatically());
  auto turn = [&](bool on) {
    app.update_global<settings::SettingsStore>([on](settings::SettingsStore& store, korl_ui::App&) {
      settings::update(store, [on](settings::Settings& s) { s.updates.check_automatically = on; });
    });
  };
  turn(false);
  EXPECT_FALSE(u.read().check_automatically());
  turn(true);
  EXPECT_TRUE(u.read().check_automatically());
}

TEST_F(UpdaterTest, ACopyFromABuildFolderNeverUpdatesAndSaysWhy) {
  const std::string sentence =
      "korl is running from a build folder, not as an installed app, so it cannot update itself.";
  auto u = start(std::nullopt, true);
  EXPECT_EQ(u.read().status().kind, Kind::NotBundled);
  EXPECT_EQ(u.read().status().summary(std::nullopt, {}),
            "Runs from a build folder, so it does not update");
  EXPECT_EQ(u.read().cli().kind, Link::Unavailable);
  pass(25h);
  check(u);
  app.update(u, [](Updater& self, Updater::Context& cx) { self.link_cli(cx); });
  app.foreground().run_until_idle();
  EXPECT_EQ(checks_asked(), 0u);
  // Linking says how to put korl on the PATH, not that korl cannot update itself.
  const std::string put_on_path =
      "There is no korl beside this korl-desktop to link. Put korl on your PATH from your "
      "checkout of korl with `cmake --build build --target korl && cmake --install build "
      "--prefix ~/.local`, which installs it in ~/.local/bin.";
  EXPECT_EQ(events, (std::vector<UpdaterEvent>{{Event::Failed, sentence, false, {}},
                                               {Event::LinkFinished, put_on_path, false, {}}}));
  EXPECT_EQ(not_bundled(), sentence);
  EXPECT_EQ(no_cli_to_link(), put_on_path);
}

// korl-desktop built alone, run from its build folder: the folder is its own, with no korl in it
// to link.
TEST_F(UpdaterTest, LinkingFromAFolderWithoutKorlSaysHowToPutKorlOnThePath) {
  last_checked(now_ms());
  const fs::path alone = home.root() / "build" / "desktop";
  fs::create_directories(alone);
  auto u = start(alone, true);
  app.update(u, [](Updater& self, Updater::Context& cx) { self.link_cli(cx); });
  ASSERT_TRUE(settle([&] { return !events.empty(); }));
  EXPECT_EQ(events, (std::vector<UpdaterEvent>{{Event::LinkFinished, no_cli_to_link(), false, {}}}));
  EXPECT_FALSE(fs::exists(korl_core::bundle::cli_link()));
}

TEST_F(UpdaterTest, SummaryNamesTheLastCheckUntilOneStarts) {
  last_checked(kEpoch - 3'600'000);
  auto u = start();
  auto words = [](std::uint64_t ms) { return "at " + std::to_string(ms); };
  EXPECT_EQ(u.read().status().summary(u.read().last_check(), words),
            "Checked at " + std::to_string(kEpoch - 3'600'000));
  EXPECT_EQ((Status{Kind::Idle, {}}).summary(std::nullopt, words), "Not checked yet");
  EXPECT_EQ((Status{Kind::Checking, {}}).summary(std::nullopt, words),
            "Checking for updates\u2026");
  EXPECT_EQ((Status{Kind::Downloading, "0.2.0"}).summary(std::nullopt, words),
            "Downloading korl 0.2.0\u2026");
  EXPECT_EQ((Status{Kind::Installing, "0.2.0"}).summary(std::nullopt, words),
            "Installing korl 0.2.0\u2026");
  EXPECT_EQ((Status{Kind::UpToDate, {}}).summary(std::nullopt, words), "korl is up to date");
}

TEST(CliLinkRead, TellsWhatIsAtTheLinkPath) {
  korl_test::TempHome home;
  const fs::path app = home.root() / "opt" / "korl";
  const fs::path bare = home.root() / "bare";
  fs::create_directories(bare);
  home.dir().write("opt/korl/korl", "#!/bin/sh\n");
  const fs::path link = korl_core::bundle::cli_link();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<fs::path> app;
    Link expected;
  };
  const Case cases[] = {
      {"no install folder", [] {}, std::nullopt, Link::Unavailable},
      {"an install folder without korl", [] {}, bare, Link::Unavailable},
      {"nothing at the link path", [] {}, app, Link::Missing},
      {"a file of someone else's", [&] { home.dir().write("home/.korl/bin/korl", "x"); }, app,
       Link::Occupied},
      {"a link that leads nowhere", [&] { fs::create_symlink(home.root() / "gone", link); }, app,
       Link::Occupied},
      {"a link to another korl",
       [&] {
         home.dir().write("other/korl", "x");
         fs::create_symlink(home.root() / "other" / "korl", link);
       },
       app, Link::Occupied},
      {"a link to the folder's korl, through another link",
       [&] {
         fs::create_symlink(app / "korl", home.root() / "hop");
         fs::create_symlink(home.root() / "hop", link);
       },
       app, Link::Linked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.korl_home() / "bin");
    fs::remove(home.root() / "hop");
    fs::create_directories(home.korl_home() / "bin");
    c.arrange();
    EXPECT_EQ(CliLink::read(c.app).kind, c.expected);
  }
}

TEST_F(UpdaterTest, LinkingPutsTheFoldersKorlOnThePathAndTheLoopSeesOutsideChanges) {
  last_checked(now_ms());
  auto u = start(install, true);
  EXPECT_EQ(u.read().cli().kind, Link::Missing);
  app.update(u, [](Updater& self, Updater::Context& cx) { self.link_cli(cx); });
  EXPECT_EQ(u.read().cli().kind, Link::Linking);
  // One link at a time.
  app.update(u, [](Updater& self, Updater::Context& cx) { self.link_cli(cx); });
  ASSERT_TRUE(settle([&] { return u.read().cli().kind != Link::Linking; }));
  EXPECT_EQ(u.read().cli().kind, Link::Linked);
  const fs::path link = korl_core::bundle::cli_link();
  EXPECT_EQ(events, (std::vector<UpdaterEvent>{{Event::LinkFinished, {}, false, link}}));
  EXPECT_EQ(fs::read_symlink(link), install / "korl");

  // Removed behind the application's back: the loop's next look, an hour on, notices.
  fs::remove(link);
  EXPECT_EQ(u.read().cli().kind, Link::Linked);
  pass(3600s - 1ns);
  EXPECT_EQ(u.read().cli().kind, Link::Linked);
  pass(1ns);
  EXPECT_EQ(u.read().cli().kind, Link::Missing);
  EXPECT_EQ(checks_asked(), 0u);

  // A bin "folder" that is a file: the link fails, says why and the state is read afresh.
  fs::remove_all(home.korl_home() / "bin");
  home.dir().write("home/.korl/bin", "not a folder");
  events.clear();
  app.update(u, [](Updater& self, Updater::Context& cx) { self.link_cli(cx); });
  ASSERT_TRUE(settle([&] { return !events.empty(); }));
  EXPECT_EQ(events[0].kind, Event::LinkFinished);
  EXPECT_EQ(events[0].linked, std::nullopt);
  EXPECT_TRUE(events[0].text.starts_with("Could not replace " + link.string() + ": "))
      << events[0].text;
  EXPECT_EQ(u.read().cli().kind, Link::Missing);
}

TEST_F(UpdaterTest, RestartStartsTheInstalledCopyOnceThisOneHasEnded) {
  // A folder name that would run a command if it reached the shell inside its script.
  const fs::path pwned = home.root() / "pwned";
  install = home.root() / "opt" / ("korl $(touch " + pwned.string() + ") 'q\"");
  put_program(install / "korl-desktop", "#!/bin/sh\n");
  put_program(install / "korl", "#!/bin/sh\n");
  auto u = start();
  check(u);
  ASSERT_TRUE(settled(u));
  ASSERT_EQ(u.read().status().kind, Kind::Ready);

  // The restart waits for the process that asked for it, so a child process asks and ends.
  const pid_t child = ::fork();
  if (child == 0) {
    app.update(u, [](Updater& self, Updater::Context& cx) { self.restart(cx); });
    ::_exit(platform.quits == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // it asked to quit once
  const fs::path marker = home.korl_home() / "restarted";
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(marker); }));
  ASSERT_TRUE(korl_test::eventually([&] { return !korl_test::read_file(marker).empty(); }));
  EXPECT_EQ(korl_test::read_file(marker), home.korl_home().string() + "|" + server.url() + "/\n");
  EXPECT_FALSE(fs::exists(pwned));
}

}  // namespace
}  // namespace korl_desktop::updater
