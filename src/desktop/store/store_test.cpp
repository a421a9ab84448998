#include "desktop/store/store.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agent/audit.hpp"
#include "core/hub/hub.hpp"
#include "core/model/event.hpp"
#include "core/hub/serve.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/env.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/first_frame.hpp"
#include "desktop/ui/quiet_platform_test.hpp"
#include "support/fake_programs.hpp"
#include "support/hub_process.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korl_ui::App;
using korl_ui::Entity;

struct Listed {
  std::string path;
  std::optional<std::string> serial;
};

using korl_ui::testing::ChoosingPlatform;

// A home of its own with boards listed through an extra-ports file, the application on the test
// clock with real background threads, and the store's events as they arrive.
struct StoreTest : ::testing::Test {
  korl_test::TempHome home;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  korl_test::ScopedEnv tz{"TZ", "UTC0"};
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  App app{clock, 2};
  ChoosingPlatform platform;
  std::optional<Entity<Store>> store;
  std::vector<StoreEvent::Kind> events;
  korl_ui::Subscription subscription;

  void SetUp() override {
    list({});
    platform.main_loop = &app.foreground();
    app.set_platform(&platform);
    configure([](settings::Settings& s) { s.toolchain.check_at_launch = false; });
  }
  void TearDown() override {
    subscription = {};
    store.reset();
  }

  void configure(const std::function<void(settings::Settings&)>& change) {
    if (!app.has_global<settings::SettingsStore>()) {
      app.set_global(settings::SettingsStore(home.korl_home() / "desktop.toml", {}));
    }
    app.update_global<settings::SettingsStore>(
        [&](settings::SettingsStore& s, App&) { settings::update(s, change); });
  }

  void list(const std::vector<Listed>& ports) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& p : ports) {
      nlohmann::ordered_json usb = {{"vid", 0x303A}, {"pid", 0x1001}};
      if (p.serial) usb["serial_number"] = *p.serial;
      array.push_back({{"path", p.path}, {"usb", usb}, {"description", "test"}});
    }
    ports_dir.write("ports.json", array.dump());
  }

  Store& make() {
    store = Store::create(app);
    subscription = app.subscribe<StoreEvent>(
        *store, [this](App&, const StoreEvent& e) { events.push_back(e.event); });
    return now();
  }
  const Store& now() const { return const_cast<Store&>(store->read()); }
  Store& now() { return const_cast<Store&>(store->read()); }

  // Runs the main thread's ready work until `done` holds.
  bool until(const std::function<bool()>& done,
             std::chrono::milliseconds within = korl_test::kPatience) {
    return korl_test::eventually(
        [&] {
          app.foreground().run_until_idle();
          return done();
        },
        within);
  }
  // One more refresh cycle: the second's wait, the read, the apply.
  void cycle() {
    const auto before = now().refreshed_at;
    // The apply's time is taken in whole milliseconds; let one pass so that it shows.
    std::this_thread::sleep_for(2ms);
    clock->advance(1s);
    ASSERT_TRUE(until([&] { return now().refreshed_at != before; })) << "no refresh was applied";
  }
  template <typename F>
  void act(F&& f) {
    app.update(*store, [&](Store& s, Store::Context& cx) { f(s, cx); });
  }

  fs::path project(const std::string& name, const std::string& toml = "") {
    home.dir().write("work/" + name + "/Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    if (!toml.empty()) home.dir().write("work/" + name + "/korl.toml", toml);
    return home.dir() / ("work/" + name);
  }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    for (const auto& p : now().projects) out.push_back(p.project.dir);
    return out;
  }
};

template <typename T>
std::vector<T> only(const std::vector<StoreEvent::Kind>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
  return out;
}

// ---- serving

// `korl devices --probe` in another process, which goes through the serving hub: what it says
// of the hub and of the board's lease.
std::pair<std::string, std::string> probe_devices() {
  auto devices = korl_test::run_korl({"devices", "--probe", "--json"});
  return {devices.err, devices.out};
}

struct StoreWithFakes : korl_test::WithFakePrograms, StoreTest {};

TEST_F(StoreWithFakes, ServesTheHubSocketAsKorlDesktop) {
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash"});
  list({{"/dev/korl-test-a", "AA01"}});
  Store& s = make();
  ASSERT_NE(s.server, nullptr);
  EXPECT_TRUE(fs::exists(home.korl_home() / "hub.sock"));
  ASSERT_TRUE(s.hub->lease("AA01", "korl desktop"));
  auto [said, listed] = probe_devices();
  EXPECT_NE(said.find("korl desktop holds the boards"), std::string::npos) << said;
  EXPECT_NE(listed.find("\"holder\": \"korl desktop\""), std::string::npos) << listed;

  store.reset();
  EXPECT_FALSE(fs::exists(home.korl_home() / "hub.sock"));
}

TEST_F(StoreWithFakes, ServesOnceTheProcessThatServedFirstHasEnded) {
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash"});
  auto other = std::make_unique<korl_test::HubProcess>(home.korl_home() / "hub.sock");
  ASSERT_TRUE(other->ready());
  make();
  EXPECT_EQ(now().server, nullptr);
  cycle();
  EXPECT_EQ(now().server, nullptr);
  EXPECT_TRUE(now().live.problems.empty());

  other.reset();
  const auto ended = std::chrono::steady_clock::now();
  cycle();
  ASSERT_NE(now().server, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);
  EXPECT_NE(probe_devices().first.find("korl desktop holds the boards"), std::string::npos);
}

// A socket path beyond what a Unix socket can bind failed without a word: the app is said once
// not to share its boards, and goes on with its own hub.
TEST(StoreServing, ASocketPathTooLongForUnixSocketsIsSaidOnce) {
  korl_test::TempHome home;
  const fs::path deep = home.root() / std::string(120, 'k');
  korl_test::ScopedEnv korl_home{"KORL_HOME", deep.string()};
  auto clock = std::make_shared<korl_ui::ManualClock>();
  App app{clock, 2};
  app.set_global(settings::SettingsStore(deep / "desktop.toml", {}));
  app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, App&) {
    settings::update(s, [](settings::Settings& x) { x.toolchain.check_at_launch = false; });
  });
  auto store = Store::create(app);
  auto applied = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const auto before = store.read().refreshed_at;
      std::this_thread::sleep_for(2ms);
      clock->advance(1s);
      ASSERT_TRUE(korl_test::eventually([&] {
        app.foreground().run_until_idle();
        return store.read().refreshed_at != before;
      }));
    }
  };
  applied(3);
  EXPECT_EQ(store.read().server, nullptr);
  const auto& problems = store.read().live.problems;
  ASSERT_EQ(std::count_if(problems.begin(), problems.end(),
                          [](const std::string& p) {
                            return p.find("hub socket") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(problems);
  EXPECT_EQ(unservable(korl_core::paths::hub_socket()), problems.back());
  EXPECT_EQ(unservable(home.root() / "hub.sock"), std::nullopt);
}

// A socket that cannot be made for any reason but another process serving it is said too, once,
// and tried again every cycle: here the path fits a socket, but not the temporary name beside it
// that the server binds before it moves the socket into place.
TEST(StoreServing, AFailureToServeOtherThanAnotherServerIsSaid) {
  korl_test::TempHome home;
  const std::size_t room = 104 - (home.root() / "hub.sock").native().size();
  const fs::path deep = home.root() / std::string(room - 1, 'k');
  korl_test::ScopedEnv korl_home{"KORL_HOME", deep.string()};
  ASSERT_EQ(unservable(korl_core::paths::hub_socket()), std::nullopt);
  auto clock = std::make_shared<korl_ui::ManualClock>();
  App app{clock, 2};
  app.set_global(settings::SettingsStore(deep / "desktop.toml", {}));
  app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, App&) {
    settings::update(s, [](settings::Settings& x) { x.toolchain.check_at_launch = false; });
  });
  auto store = Store::create(app);
  for (int i = 0; i < 2; ++i) {
    const auto before = store.read().refreshed_at;
    std::this_thread::sleep_for(2ms);
    clock->advance(1s);
    ASSERT_TRUE(korl_test::eventually([&] {
      app.foreground().run_until_idle();
      return store.read().refreshed_at != before;
    }));
  }
  EXPECT_EQ(store.read().server, nullptr);
  const auto& problems = store.read().live.problems;
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_TRUE(problems[0].starts_with("The command line and agents cannot share this app's "
                                      "boards: "))
      << problems[0];
}

// ---- board announcements

TEST_F(StoreTest, BoardsAreAnnouncedFromTheSecondSnapshotConnectedBeforeGone) {
  list({{"/dev/korl-test-a", "AA01"}});
  make();
  cycle();
  ASSERT_EQ(now().live.boards.size(), 1u);
  EXPECT_TRUE(events.empty()) << "the first snapshot announces no board";

  list({{"/dev/korl-test-a", "AA01"}, {"/dev/korl-test-b", "BB02"}});
  cycle();
  auto connected = only<StoreEvent::BoardConnected>(events);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].board, "BB02");
  EXPECT_EQ(connected[0].label, now().live.boards[1].label());

  // One arrives and two leave in the same cycle: the arrival first, then the departures in the
  // old order.
  events.clear();
  list({{"/dev/korl-test-c", "CC03"}});
  cycle();
  ASSERT_EQ(events.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<StoreEvent::BoardConnected>(events[0]));
  EXPECT_EQ(std::get<StoreEvent::BoardConnected>(events[0]).board, "CC03");
  ASSERT_TRUE(std::holds_alternative<StoreEvent::BoardGone>(events[1]));
  EXPECT_EQ(std::get<StoreEvent::BoardGone>(events[1]).board, "AA01");
  ASSERT_TRUE(std::holds_alternative<StoreEvent::BoardGone>(events[2]));
  EXPECT_EQ(std::get<StoreEvent::BoardGone>(events[2]).board, "BB02");

  // Showing every port changes the list for that reason alone: that cycle announces nothing.
  events.clear();
  configure([](settings::Settings& s) { s.boards.all_ports = true; });
  list({{"/dev/korl-test-d", "DD04"}});
  cycle();
  EXPECT_TRUE(events.empty());
  list({});
  cycle();
  EXPECT_EQ(only<StoreEvent::BoardGone>(events).size(), 1u);
}

TEST_F(StoreTest, AReturningBoardSettlesTheAgentNeedsToPlugItIn) {
  make();
  cycle();
  using korl_core::recover::HumanAction;
  now().needs = {Need{.board = "aa01", .requester = std::string("codex"), .at = 5,
                      .action = HumanAction::Replug},
                 Need{.board = "AA01", .requester = std::string("codex"), .at = 6,
                      .action = HumanAction::DownloadMode},
                 Need{.board = std::nullopt, .requester = std::string("claude"), .at = 7,
                      .action = HumanAction::Replug},
                 Need{.board = "BB02", .requester = std::string("claude"), .at = 8,
                      .action = HumanAction::Replug}};
  list({{"/dev/korl-test-a", "AA01"}});
  cycle();
  EXPECT_EQ(now().dismissed, (std::set<std::uint64_t>{5, 7}));
}

// ---- projects

TEST_F(StoreTest, OpeningAFolderAddsItOnceAndRemembersIt) {
  const fs::path blink = project("blink");
  make();
  act([&](Store& s, Store::Context& cx) { s.open_dir(blink, cx); });
  ASSERT_TRUE(until([&] { return !now().projects.empty(); }));
  EXPECT_EQ(now().projects[0].id, ProjectId{1});
  ASSERT_EQ(only<StoreEvent::Opened>(events).size(), 1u);
  EXPECT_EQ(only<StoreEvent::Opened>(events)[0].id, ProjectId{1});
  EXPECT_EQ(state::DesktopState::load(state::file()).recent, std::vector<fs::path>{blink});

  // Again, with a trailing separator: the project that is open answers, the new id is spent.
  act([&](Store& s, Store::Context& cx) { s.open_dir(blink / "", cx); });
  ASSERT_TRUE(until([&] { return only<StoreEvent::Opened>(events).size() == 2; }));
  EXPECT_EQ(only<StoreEvent::Opened>(events)[1].id, ProjectId{1});
  EXPECT_EQ(now().projects.size(), 1u);
  EXPECT_EQ(now().next_project, 2u);

  // A folder without Cargo.toml says why, whatever page is shown, naming the folder once, and
  // changes nothing else.
  const fs::path empty = home.dir() / "work/empty";
  fs::create_directories(empty);
  act([&](Store& s, Store::Context& cx) { s.open_dir(empty, cx); });
  ASSERT_TRUE(until([&] { return !only<StoreEvent::Reported>(events).empty(); }));
  const auto told = only<StoreEvent::Reported>(events).back().report;
  EXPECT_EQ(told, (Report{"Could not open " + live::abbreviate(empty),
                          "The folder has no Cargo.toml, so it is not a Rust project. Open the "
                          "project's own folder, or start one with New project.",
                          true}));
  EXPECT_EQ(now().notice, std::nullopt);
  EXPECT_EQ(now().projects.size(), 1u);
  EXPECT_EQ(now().state.recent, std::vector<fs::path>{blink / ""});

  act([&](Store& s, Store::Context& cx) { s.open_dir(project("other"), cx); });
  ASSERT_TRUE(until([&] { return now().projects.size() == 2; }));
}

TEST_F(StoreTest, TheFolderChooserAsksForOneFolderWithOpen) {
  make();
  platform.answer = std::nullopt;  // cancelled
  act([&](Store& s, Store::Context& cx) { s.open_folder(cx); });
  ASSERT_TRUE(platform.asked);
  EXPECT_FALSE(platform.asked->files);
  EXPECT_TRUE(platform.asked->directories);
  EXPECT_FALSE(platform.asked->multiple);
  EXPECT_EQ(platform.asked->prompt, "Open");
  until([] { return true; });
  EXPECT_EQ(now().next_project, 0u);

  platform.answer = std::vector<std::string>{project("chosen").string(), "/elsewhere"};
  act([&](Store& s, Store::Context& cx) { s.open_folder(cx); });
  ASSERT_TRUE(until([&] { return now().projects.size() == 1; }));
  EXPECT_EQ(now().projects[0].project.dir, project("chosen"));
}

TEST_F(StoreTest, RecentProjectsReopenOldestFirstAndFailuresAreForgotten) {
  const fs::path a = project("a"), b = project("b"), c = project("c");
  state::DesktopState saved_state;
  saved_state.recent = {c, b, a, c};  // a file may list a folder twice
  ASSERT_TRUE(saved_state.save(state::file()));
  fs::remove_all(b);

  make();
  ASSERT_TRUE(until([&] { return !now().restoring.pending(); }));
  EXPECT_EQ(folders(), (std::vector<fs::path>{c, a}));
  // The oldest entry came first: c, a, b (gone), c again.
  EXPECT_EQ(now().projects[0].id, ProjectId{1});
  EXPECT_EQ(now().projects[1].id, ProjectId{2});
  EXPECT_EQ(now().next_project, 4u);
  EXPECT_EQ(state::DesktopState::load(state::file()).recent, (std::vector<fs::path>{c, a, c}));
  EXPECT_TRUE(events.empty());

  // Closing forgets the folder for the next launch.
  act([&](Store& s, Store::Context& cx) { s.close_project(ProjectId{2}, cx); });
  EXPECT_EQ(folders(), (std::vector<fs::path>{c}));
  EXPECT_EQ(state::DesktopState::load(state::file()).recent, (std::vector<fs::path>{c, c}));
  until([] { return true; });
  ASSERT_EQ(only<StoreEvent::Closed>(events).size(), 1u);
  EXPECT_EQ(only<StoreEvent::Closed>(events)[0].id, ProjectId{2});

  // An id that is not open writes nothing and is still announced.
  const auto written = fs::last_write_time(state::file());
  std::this_thread::sleep_for(10ms);
  act([&](Store& s, Store::Context& cx) { s.close_project(ProjectId{42}, cx); });
  until([] { return true; });
  EXPECT_EQ(fs::last_write_time(state::file()), written);
  EXPECT_EQ(only<StoreEvent::Closed>(events).size(), 2u);
}

TEST_F(StoreTest, WithReopeningOffNothingOpensAndNothingIsWritten) {
  state::DesktopState saved_state;
  saved_state.recent = {project("a")};
  ASSERT_TRUE(saved_state.save(state::file()));
  const auto written = fs::last_write_time(state::file());
  configure([](settings::Settings& s) { s.layout.reopen_projects = false; });
  make();
  cycle();
  EXPECT_TRUE(now().projects.empty());
  EXPECT_FALSE(now().restoring.pending());
  EXPECT_EQ(fs::last_write_time(state::file()), written);
  EXPECT_EQ(now().default_location(), home.dir() / "work");
}

TEST_F(StoreTest, TheStateFileThatCannotBeWrittenIsTheNotice) {
  make();
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(state::file() / "inside");
  now().state.recent = {"/work/x"};
  now().save_state();
  ASSERT_TRUE(now().notice);
  EXPECT_TRUE(now().notice->starts_with("Could not save the open projects to " +
                                        live::abbreviate(state::file()) + ": "))
      << *now().notice;
}

TEST_F(StoreTest, TheDefaultLocationIsBesideTheNewestProject) {
  make();
  struct Case {
    std::vector<fs::path> recent;
    fs::path location;
  };
  const Case cases[] = {
      {{}, home.home() / "code"},
      {{"/work/blink", "/else/where"}, "/work"},
      {{"/work/blink/"}, "/work"},
      {{"/"}, home.home() / "code"},
  };
  for (const auto& c : cases) {
    now().state.recent = c.recent;
    EXPECT_EQ(now().default_location(), c.location) << ::testing::PrintToString(c.recent);
  }
}

TEST_F(StoreTest, TheAgentContextIsGatheredForAnOpenProject) {
  make();
  act([&](Store& s, Store::Context& cx) { s.open_dir(project("blink"), cx); });
  ASSERT_TRUE(until([&] { return !now().projects.empty(); }));
  EXPECT_EQ(now().agent_context(ProjectId{9}), std::nullopt);
  auto work = now().agent_context(now().projects[0].id);
  ASSERT_TRUE(work);
  auto text = (*work)();
  ASSERT_TRUE(text) << text.error().debug();
  EXPECT_NE(text->find("blink"), std::string::npos) << *text;
  auto gathered = (*now().gather(now().projects[0].id))();
  ASSERT_TRUE(gathered) << gathered.error().debug();
  EXPECT_EQ(gathered->attached, std::nullopt);
}

// korl.toml put back with an older time (cp -p, a checkout of an older revision), or changed
// within the file system's time grain, never reached the open project.
TEST_F(StoreTest, AnOpenProjectFollowsAnyChangeOfItsKorlToml) {
  const fs::path blink = project("blink", "[board]\nid = \"first\"\n");
  const fs::path toml = blink / "korl.toml";
  make();
  act([&](Store& s, Store::Context& cx) { s.open_dir(blink, cx); });
  ASSERT_TRUE(until([&] { return !now().projects.empty(); }));
  cycle();

  struct Case {
    std::string name;
    std::string text;
    fs::file_time_type::duration shift;  // of the new file's time against the old one's
  };
  const Case cases[] = {
      {"an older time, the same size", "[board]\nid = \"other\"\n", -1h},
      {"the same time, another size", "[board]\nid = \"longer-name\"\n", {}},
      {"a later time", "[board]\nid = \"latest\"\n", 1h},
  };
  for (const auto& c : cases) {
    const auto old_time = fs::last_write_time(toml);
    {
      std::ofstream out(toml, std::ios::trunc);
      out << c.text;
    }
    fs::last_write_time(toml, old_time + c.shift);
    cycle();
    ASSERT_TRUE(now().projects[0].config) << c.name;
    EXPECT_EQ(now().projects[0].config->board_id(),
              c.text.substr(c.text.find('"') + 1, c.text.rfind('"') - c.text.find('"') - 1))
        << c.name;
  }
}

// The refresh derives the agents' needs again from each changed snapshot, and leaves a project
// alone while its agent permissions are being written, reloading it once the write is over.
TEST_F(StoreTest, TheRefreshFollowsAgentNeedsAndWaitsForPolicyWrites) {
  const fs::path blink = project("blink", "[board]\nid = \"first\"\n");
  make();
  act([&](Store& s, Store::Context& cx) { s.open_dir(blink, cx); });
  ASSERT_TRUE(until([&] { return !now().projects.empty(); }));
  cycle();

  korl_core::audit::Entry entry;
  entry.ts = korl_core::event::now_ms();
  entry.client = "codex";
  entry.tool = "flash";
  entry.board = "AA01";
  entry.outcome = korl_core::audit::Outcome::failed({korl_core::ErrorCode::BoardUnreachable, "no"});
  entry.needs_human =
      korl_core::recover::NeedsHuman{korl_core::recover::HumanAction::Replug, "plug it in"};
  ASSERT_TRUE(korl_core::audit::append(entry));
  cycle();
  ASSERT_EQ(now().needs.size(), 1u);
  EXPECT_EQ(now().needs[0].at, entry.ts);
  ASSERT_EQ(only<StoreEvent::NeedsYou>(events).size(), 1u);
  cycle();
  EXPECT_EQ(only<StoreEvent::NeedsYou>(events).size(), 1u) << "a need is announced once";

  now().policy_edits[blink] = PolicyEdit{PolicyEdit::Writing{}};
  home.dir().write("work/blink/korl.toml", "[board]\nid = \"second\"\n");
  cycle();
  EXPECT_EQ(now().projects[0].config->board_id(), "first");
  now().policy_edits[blink] = PolicyEdit{PolicyEdit::Failed{"korl.toml was not changed."}};
  cycle();
  EXPECT_EQ(now().projects[0].config->board_id(), "second");
}

// ---- toolchain

// A release service that offers every managed tool and a fake rustup, for a set-up that gets
// past its downloads. The fixture's first base, as korl_test::WithFakePrograms is.
struct StoreSetUpTools {
  StoreSetUpTools() {
    fakes.script("rustup", korl_test::rustup_state_script());
    korl_test::serve_tools(server, {{"espflash", "3.3.0"},
                                    {"cargo-espflash", "3.3.0"},
                                    {"esp-generate", "0.2.2"},
                                    {"espup", "0.13.0"}});
    korl_core::env::detail::forget_cached();
  }
  korl_test::FakePrograms fakes;
  korl_test::ReleaseServer server;
  korl_test::ScopedEnv tools_url{"KORL_TOOLS_URL", server.url()};
};
struct StoreSettingUp : StoreSetUpTools, StoreTest {};

TEST_F(StoreSettingUp, TheSetUpShowsItsLinesEndsIdleAndChecksAgain) {
  make();
  act([&](Store& s, Store::Context& cx) { s.install(cx); });
  EXPECT_EQ(now().setup, store::Setup(setup_state::Running{"Starting"}));
  EXPECT_FALSE(now().setup_chips);
  EXPECT_EQ(now().toolchain, std::nullopt);

  // A second request while one runs changes nothing.
  act([&](Store& s, Store::Context& cx) { s.install_xtensa(cx); });
  EXPECT_FALSE(now().setup_chips);

  std::vector<std::string> lines;
  ASSERT_TRUE(until(
      [&] {
        clock->advance(120ms);
        if (auto* running = std::get_if<setup_state::Running>(&now().setup)) {
          if (lines.empty() || lines.back() != running->line) lines.push_back(running->line);
        }
        return std::holds_alternative<setup_state::Idle>(now().setup);
      },
      30s));
  EXPECT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "Starting");
  // Right after the set-up the toolchain is checked again; its results arrive later.
  ASSERT_TRUE(until([&] { return now().toolchain.has_value(); }, 30s));
  EXPECT_FALSE(now().toolchain->checks.empty());
  EXPECT_TRUE(fs::exists(home.korl_home() / "bin" / "espflash"));
  EXPECT_FALSE(fs::exists(home.korl_home() / "bin" / "espup"));
}

// Install missing tools set up the RISC-V chips alone, and an open ESP32-S3 project's Xtensa
// toolchain stayed missing after it.
TEST_F(StoreSettingUp, InstallSetsUpWhatTheOpenProjectsChipsNeedXtensaIncluded) {
  home.dir().write("work/lamp/.cargo/config.toml",
                   "[build]\ntarget = \"xtensa-esp32s3-none-elf\"\n");
  make();
  EXPECT_EQ(now().needed_chips(), "esp32c2,esp32c3,esp32c5,esp32c6,esp32c61,esp32h2");
  act([&](Store& s, Store::Context& cx) { s.open_dir(project("lamp"), cx); });
  ASSERT_TRUE(until([&] { return now().projects.size() == 1; }));
  EXPECT_EQ(now().needed_chips(), "esp32c2,esp32c3,esp32c5,esp32c6,esp32c61,esp32h2,esp32s3");

  act([&](Store& s, Store::Context& cx) { s.install(cx); });
  // The page shows it as the required tools' set-up, not as the Xtensa toolchain's alone.
  EXPECT_FALSE(now().setup_chips);
  ASSERT_TRUE(until(
      [&] {
        clock->advance(120ms);
        return !std::holds_alternative<setup_state::Running>(now().setup);
      },
      30s));
  ASSERT_TRUE(std::holds_alternative<setup_state::Idle>(now().setup))
      << std::get<setup_state::Failed>(now().setup).sentence;
  EXPECT_TRUE(fs::exists(home.korl_home() / "bin" / "espup"));
  EXPECT_TRUE(fs::exists(home.korl_home() / "export-esp.sh"));
  const auto espup = korl_test::read_file(fakes.scenario() / "espup.log");
  EXPECT_NE(espup.find("install --targets esp32s3 "), std::string::npos) << espup;
}

TEST_F(StoreTest, TheToolchainIsCheckedAtLaunchWhenTheSettingSaysSo) {
  configure([](settings::Settings& s) { s.toolchain.check_at_launch = true; });
  make();
  // Under way from the start, the check runs its programs only once a window has drawn its
  // first frame, which shows it so.
  EXPECT_TRUE(now().checking.pending());
  app.foreground().run_until_idle();
  EXPECT_TRUE(now().checking.pending());
  EXPECT_FALSE(now().toolchain.has_value());
  korl_ui::frame_drawn(app);
  ASSERT_TRUE(until([&] { return now().toolchain.has_value(); }, 30s));
  EXPECT_FALSE(now().toolchain->checks.empty());

  // A second check asked for while one runs is the one whose results count.
  act([&](Store& s, Store::Context& cx) { s.check_toolchain(cx); });
  EXPECT_FALSE(now().toolchain.has_value());
  act([&](Store& s, Store::Context& cx) { s.check_toolchain(cx); });
  ASSERT_TRUE(until([&] { return now().toolchain.has_value(); }, 30s));
  EXPECT_FALSE(now().checking.pending());
}

TEST_F(StoreSettingUp, AFailedSetUpKeepsItsSentenceAndAnXtensaSetUpNamesItsChips) {
  server.status("/v1/tools.txt", 500);
  make();
  act([&](Store& s, Store::Context& cx) { s.install_xtensa(cx); });
  EXPECT_TRUE(now().setup_chips);
  ASSERT_TRUE(until(
      [&] {
        clock->advance(120ms);
        return std::holds_alternative<setup_state::Failed>(now().setup);
      },
      30s));
  EXPECT_FALSE(std::get<setup_state::Failed>(now().setup).sentence.empty());
  ASSERT_TRUE(until([&] { return now().toolchain.has_value(); }, 30s));
}

// Nothing stops a set-up but its own end: a rustup that the system killed fails it by name.
TEST_F(StoreSettingUp, ASetUpWhoseToolIsKilledFailsWithTheSignal) {
  fakes.script("rustup", "[ \"$1 $2\" = \"component add\" ] && kill -KILL $$\n" +
                             korl_test::rustup_state_script());
  make();
  act([&](Store& s, Store::Context& cx) { s.install(cx); });
  ASSERT_TRUE(until(
      [&] {
        clock->advance(120ms);
        return !std::holds_alternative<setup_state::Running>(now().setup);
      },
      30s));
  auto* failed = std::get_if<setup_state::Failed>(&now().setup);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->sentence,
            "rustup component add --toolchain stable rust-src was killed by signal 9 (SIGKILL).");
  ASSERT_TRUE(until([&] { return now().toolchain.has_value(); }, 30s));
}

// ---- shutdown

// Quitting left the flashing tool running in its own process group, still writing the board
// and holding its port.
TEST_F(StoreWithFakes, DroppingTheStoreEndsTheFlashesItsHubRuns) {
  const fs::path pid_file = home.root() / "tool.pid";
  fakes.script("cargo", "echo $$ > '" + pid_file.string() + "'; sleep 60");
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"cargo-espflash", "espflash"});
  korl_core::env::detail::forget_cached();
  korl_test::PtyBoard board;
  list({{board.port().string(), "AA01"}});
  const fs::path blink = project("blink");
  auto cargo_project = korl_core::cargo::Project::open(blink);
  ASSERT_TRUE(cargo_project) << cargo_project.error().debug();

  make();
  auto hub = now().hub;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  korl_core::Result<void> flashed;
  std::thread flashing([&] {
    korl_core::hub::FlashOptions options;
    options.holder = "korl desktop";
    options.stop = stop;
    flashed = hub->flash("AA01", *cargo_project, options, [](const auto&) {});
  });
  if (!korl_test::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; })) {
    flashing.join();
    FAIL() << "the flash never started its tool: "
           << (flashed ? std::string("it worked") : flashed.error().debug());
  }
  const pid_t tool = std::stoi(korl_test::read_file(pid_file));
  ASSERT_TRUE(korl_test::process_runs(tool));

  subscription = {};
  store.reset();
  EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(tool); }))
      << "the flashing tool outlived the store";
  flashing.join();
  ASSERT_FALSE(flashed);
  EXPECT_TRUE(flashed.error().is<korl_core::error::Interrupted>()) << flashed.error().debug();
  hub.reset();
}

// Quitting left the build's cargo (and any monitor's watch) running: only the flashes of the
// hub were stopped, and the process could end before a job's worker saw anything.
TEST_F(StoreWithFakes, QuittingStopsEveryJobAndWaitsForItsTools) {
  const fs::path pid_file = home.root() / "cargo.pid";
  fakes.script("cargo", "echo $$ > '" + pid_file.string() + "'; sleep 60");
  korl_core::env::detail::forget_cached();
  make();
  act([&](Store& s, Store::Context& cx) { s.open_dir(project("blink"), cx); });
  ASSERT_TRUE(until([&] { return !now().projects.empty(); }));
  act([&](Store& s, Store::Context& cx) { s.start(now().projects[0].id, Job::Build, cx); });
  ASSERT_TRUE(until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const pid_t tool = std::stoi(korl_test::read_file(pid_file));
  ASSERT_TRUE(korl_test::process_runs(tool));

  shut_down_all(app);
  EXPECT_FALSE(korl_test::process_runs(tool)) << "cargo outlived the quit";
  EXPECT_EQ(stream::running_workers(), 0u);
}

}  // namespace
}  // namespace korl_desktop::store
