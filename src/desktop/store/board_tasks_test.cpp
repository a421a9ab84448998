#include "desktop/store/board_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/hub/hub.hpp"
#include "core/project/cargo.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/working_store_test.hpp"
#include "support/socket_peer.hpp"

namespace korl_desktop::store {
namespace {

using namespace std::chrono_literals;
using korl_core::hub::Hub;
namespace error = korl_core::error;

constexpr const char* kThisApp = "korl desktop";
const std::string kBoard = testing::kSerial;

// The store's hub, with a shared log of the tools' runs on the board.
struct BoardTaskWork : testing::WorkingStore {
  Hub& hub() { return *now().hub; }
  // A fake tool body that notes its start and end in one log shared by every tool, taking
  // `seconds` in between, so that two tools on the port at once show as interleaved lines.
  std::string timed(const std::string& name, const std::string& seconds, const std::string& then) {
    return "echo \"start " + name + "\" >> '" + tools_log.string() + "'\nsleep " + seconds +
           "\necho \"end " + name + "\" >> '" + tools_log.string() + "'\n" + then;
  }
  std::vector<std::string> tool_runs() const {
    std::vector<std::string> lines;
    std::ifstream in(tools_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void uninstall_espflash() { std::filesystem::remove(home.korl_home() / "bin" / "espflash"); }

  std::filesystem::path tools_log = ports_dir / "tools.log";
};

constexpr const char* kBoardInfo =
    "if [ \"$1\" = board-info ]; then printf 'Chip type:         esp32c3 (revision v0.4)\\n"
    "Crystal frequency: 40 MHz\\nMAC address:       aa:bb:cc:dd:ee:ff\\n'; fi\n";

TEST_F(BoardTaskWork, TasksOnABoardThisAppIsFlashingWaitForTheFlashToEnd) {
  home.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  auto project = korl_core::cargo::Project::open(home.root() / "blinky");
  ASSERT_TRUE(project) << project.error().debug();
  fakes.script("cargo", timed("flash", "0.6", ""));
  fakes.script("espflash", timed("$1", "0.2", kBoardInfo));
  // A run follows the board, so its reader holds the port whenever no tool has it.
  auto run = Hub::share(now().hub, kBoard, {});
  ASSERT_TRUE(run) << run.error().debug();

  std::thread flashing([&] {
    korl_core::hub::FlashOptions options;
    options.holder = kThisApp;
    auto flashed = hub().flash(kBoard, *project, options, [](const auto&) {});
    EXPECT_TRUE(flashed) << flashed.error().debug();
  });
  ASSERT_TRUE(korl_test::eventually([&] { return !tool_runs().empty(); }));
  // The same board named two ways: the store's task map keeps them apart, the port may not.
  TaskOutcome info, erased;
  std::thread reading([&] {
    info = run_board_task(BoardTask::ReadInfo, hub(), board.port().string(), kThisApp);
  });
  std::thread erasing([&] { erased = run_board_task(BoardTask::Erase, hub(), kBoard, kThisApp); });
  flashing.join();
  reading.join();
  erasing.join();

  ASSERT_TRUE(info) << info.error().debug();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->chip, "esp32c3");
  ASSERT_TRUE(erased) << erased.error().debug();
  auto runs = tool_runs();
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0], "start flash");
  EXPECT_EQ(runs[1], "end flash");
  for (size_t i = 0; i < runs.size(); i += 2) {
    ASSERT_TRUE(runs[i].starts_with("start ")) << i;
    EXPECT_EQ(runs[i + 1], "end " + runs[i].substr(6)) << "two tools on the port at once";
  }
  EXPECT_EQ(hub().holder(kBoard), std::nullopt);
}

TEST_F(BoardTaskWork, TasksFailWithoutTheToolOrWhileAnotherProgramHoldsTheBoard) {
  // Without espflash nothing reaches the hub: the board is not even leased.
  uninstall_espflash();
  for (auto task : {BoardTask::ReadInfo, BoardTask::Erase}) {
    auto outcome = run_board_task(task, hub(), kBoard, kThisApp);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<error::ToolMissing>()) << outcome.error().debug();
  }
  EXPECT_TRUE(fakes.calls("espflash").empty());

  // An agent holds the board through the hub socket the store serves, from a process of its own.
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash"});
  korl_test::SocketPeer agent(home.korl_home() / "hub.sock");
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.ask(R"x({"request":"lease","board":"C3BENCH","holder":"korl mcp (claude-code)"})x"),
            R"({"response":"done"})");
  for (auto task : {BoardTask::Reset, BoardTask::Erase, BoardTask::ReadInfo}) {
    auto outcome = run_board_task(task, hub(), kBoard, kThisApp);
    ASSERT_FALSE(outcome);
    auto* leased = outcome.error().get<error::BoardLeased>();
    ASSERT_NE(leased, nullptr) << outcome.error().debug();
    EXPECT_EQ(leased->holder, "korl mcp (claude-code)");
    auto report = task_report(task, "Bench board", outcome);
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(report.detail,
              "The board is in use by the agent claude-code. Try again once it is done.");
  }
  EXPECT_TRUE(fakes.calls("espflash").empty());
  EXPECT_EQ(hub().holder(kBoard), "korl mcp (claude-code)");
}

// Nobody stops a board task, so a tool that something else killed (the OOM killer, a crash) is a
// failure that names the signal, never "Stopped.".
TEST_F(BoardTaskWork, AToolKilledByTheSystemFailsTheTaskWithItsSignal) {
  struct Case {
    BoardTask task;
    const char* script;
    const char* title;
    const char* detail;
  };
  const Case cases[] = {
      {BoardTask::ReadInfo, "kill -KILL $$\n", "Could not read board info from Bench board",
       "espflash board-info was killed by signal 9 (SIGKILL)."},
      {BoardTask::Erase, "kill -SEGV $$\n", "Could not erase Bench board",
       "espflash erase-flash was killed by signal 11 (SIGSEGV)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fakes.script("espflash", c.script);
    auto outcome = run_board_task(c.task, hub(), kBoard, kThisApp);
    ASSERT_FALSE(outcome);
    auto report = task_report(c.task, "Bench board", outcome);
    EXPECT_EQ(report.title, c.title);
    EXPECT_EQ(report.detail, c.detail);
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(hub().holder(kBoard), std::nullopt);
  }
}

// espflash that exits 0 without a chip line may well have talked to the board: the page read
// "Could not talk to the board on …: espflash exited with exit status: 0".
TEST_F(BoardTaskWork, AReadingThatEndsWellWithoutBoardInfoSaysWhatEspflashPrinted) {
  struct Case {
    const char* script;
    const char* detail;
  };
  const Case cases[] = {
      {"exit 0\n", "`espflash board-info` gave no board info korl could read; it printed nothing"},
      {"echo 'Serial port: x'; echo 'Chip kind: esp32c9' >&2\n",
       "`espflash board-info` gave no board info korl could read; it printed: Serial port: x / "
       "Chip kind: esp32c9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fakes.script("espflash", c.script);
    auto outcome = run_board_task(BoardTask::ReadInfo, hub(), kBoard, kThisApp);
    ASSERT_FALSE(outcome);
    auto report = task_report(BoardTask::ReadInfo, "Bench board", outcome);
    EXPECT_EQ(report.title, "Could not read board info from Bench board");
    EXPECT_EQ(report.detail, c.detail);
    EXPECT_TRUE(report.failed);
  }
}

// ---- through the store

struct StoreBoardTasks : BoardTaskWork {
  void with(const std::function<void(Store&, Store::Context&)>& f) { act(f); }
  bool idle() const { return now().board_tasks.empty(); }
};

TEST_F(StoreBoardTasks, OneTaskPerBoardKeyEachStartedAndEndedOnce) {
  const std::string label = this->label();
  fakes.script("espflash", std::string("sleep 0.3\n") + kBoardInfo);
  with([&](Store& s, Store::Context& cx) {
    s.read_board_info(kBoard, cx);
    s.read_board_info(kBoard, cx);  // refused: one runs on the board
  });
  EXPECT_EQ(now().board_tasks, (std::map<std::string, BoardTask>{{kBoard, BoardTask::ReadInfo}}));
  EXPECT_EQ(now().users(kBoard), std::vector<std::string>{"this app, reading board info"});
  // The same board in small letters is another key to the task map, and reads again.
  with([&](Store& s, Store::Context& cx) { s.read_board_info("c3bench", cx); });
  EXPECT_EQ(now().board_tasks.size(), 2u);
  ASSERT_TRUE(until([&] { return idle(); }));

  const auto started = only<StoreEvent::BoardTaskStarted>();
  const auto done = only<StoreEvent::BoardTaskDone>();
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(started[0].board, kBoard);
  EXPECT_EQ(started[0].text, "Reading board info from " + label + "\u2026");
  EXPECT_EQ(done[0].task, BoardTask::ReadInfo);
  for (const auto& d : done) {
    if (d.board != kBoard) continue;
    EXPECT_EQ(d.report, (Report{"Read board info from " + label, std::nullopt, false}))
        << d.report.title;
  }
  // Both spellings are one board to the page: one outcome, the last one read.
  ASSERT_NE(now().info("C3bench"), nullptr);
  EXPECT_EQ(now().info("C3bench"), now().info(kBoard));
  EXPECT_EQ(now().info("c3bench"), now().info(kBoard));
  with([&](Store& s, Store::Context& cx) { s.read_board_info(kBoard, cx); });
  ASSERT_TRUE(until([&] { return idle(); }));
  const InfoRead* read = now().info("c3bench");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->chip, "esp32c3");

  // Without espflash the read fails before the board is touched, and the page reads why.
  uninstall_espflash();
  with([&](Store& s, Store::Context& cx) { s.read_board_info(kBoard, cx); });
  ASSERT_TRUE(until([&] { return idle(); }));
  const auto failed = only<StoreEvent::BoardTaskDone>().back().report;
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.title, "Could not read board info from " + label);
  ASSERT_TRUE(failed.detail);
  EXPECT_NE(failed.detail->find("espflash"), std::string::npos) << *failed.detail;
  EXPECT_EQ(*now().info("c3bench"), InfoRead(std::unexpect, *failed.detail));
  // Each start came before its end.
  size_t open = 0;
  for (const auto& e : events) {
    if (std::holds_alternative<StoreEvent::BoardTaskStarted>(e)) ++open;
    if (std::holds_alternative<StoreEvent::BoardTaskDone>(e)) {
      ASSERT_GT(open, 0u);
      --open;
    }
  }
}

TEST_F(StoreBoardTasks, AnEraseStopsEveryRunJobFirst) {
  const std::string label = this->label();
  fakes.script("cargo", "exec sleep 30\n");
  const ProjectId alpha = open("alpha");
  with([&](Store& s, Store::Context& cx) { s.start(alpha, Job::Build, cx); });
  ASSERT_TRUE(until([&] { return now().busy(alpha); }));
  with([&](Store& s, Store::Context& cx) { s.erase_board(kBoard, cx); });
  ASSERT_TRUE(until([&] { return idle() && !now().busy(alpha); }));
  EXPECT_TRUE(std::holds_alternative<session::phase::Stopped>(
      now().running.at(alpha).session.read().phase()));
  EXPECT_EQ(only<StoreEvent::BoardTaskDone>().back().report,
            (Report{"Flash erased on " + label, std::nullopt, false}));
  EXPECT_EQ(fakes.calls("espflash").back().args,
            (std::vector<std::string>{"erase-flash", "--non-interactive", "--port",
                                      board.port().string()}));
}

TEST_F(StoreBoardTasks, UsersSayWhoHasTheBoardAndAnAgentsLeaseRefusesATask) {
  const std::string label = this->label();
  EXPECT_TRUE(now().users(kBoard).empty());

  with([&](Store& s, Store::Context& cx) { s.start_monitor(kBoard, cx); });
  auto watching = now().monitor("c3bench");
  ASSERT_TRUE(watching);
  EXPECT_EQ(watching, now().monitor(kBoard));
  ASSERT_TRUE(until([&] {
    return std::holds_alternative<monitor::watching::Live>(watching->read().watching());
  }));
  EXPECT_EQ(now().users(kBoard), std::vector<std::string>{"the board monitor"});
  with([&](Store& s, Store::Context& cx) { s.stop_monitor("c3bench", cx); });
  ASSERT_TRUE(until([&] { return !watching->read().alive(); }));
  EXPECT_TRUE(now().users(kBoard).empty());
  // Opened again, the monitor is the one the board had, with its console.
  with([&](Store& s, Store::Context& cx) { s.start_monitor(kBoard, cx); });
  EXPECT_EQ(now().monitor(kBoard), watching);
  with([&](Store& s, Store::Context& cx) { s.stop_monitor(kBoard, cx); });
  ASSERT_TRUE(until([&] { return !watching->read().alive(); }));

  korl_test::SocketPeer agent(home.korl_home() / "hub.sock");
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.ask(R"x({"request":"lease","board":"C3BENCH","holder":"korl mcp (claude-code)"})x"),
            R"({"response":"done"})");
  ASSERT_TRUE(until([&] { return !now().users(kBoard).empty(); }));
  EXPECT_EQ(now().users(kBoard), std::vector<std::string>{"the agent claude-code"});
  with([&](Store& s, Store::Context& cx) { s.erase_board(kBoard, cx); });
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_EQ(only<StoreEvent::BoardTaskDone>().back().report,
            (Report{"Could not erase " + label,
                    "The board is in use by the agent claude-code. Try again once it is done.",
                    true}));
  EXPECT_TRUE(fakes.calls("espflash").empty());
}

// A board plugged back prints at once, and its USB bridge keeps what nobody reads for a moment
// only: the monitor shows the board's first line, whether the board was away a few seconds,
// with the monitor watching, or so long that the monitor rested. What is measured is korl's part,
// from the board's log: the time from the listing of its port to the port's open; the board here
// keeps its line until then, and the bound leaves a loaded machine's delays room. A rested monitor's session
// stays open, so that the board is read the moment it is back; it watches again once the store
// sees the board, from where it stopped. A monitor stopped by hand stays stopped and lets go of
// the session.
TEST_F(StoreBoardTasks, AMonitorShowsTheFirstLineOfABoardThatComesBack) {
  // Far longer than the test clock moves while the test waits for the workers, which run on real
  // time: only the test's own advances make the board stay away long.
  constexpr auto kAway = std::chrono::minutes(30);
  act([&](Store& s, Store::Context&) { s.monitor_lets_go_after = kAway; });
  (void)label();
  auto session_open = [&] {
    auto rows = hub().boards();
    return std::any_of(rows.begin(), rows.end(), [](const auto& row) {
      return korl_core::text::iequals_ascii(row.id.text(), kBoard) && row.session.has_value();
    });
  };
  // Another snapshot taken and applied.
  auto refreshed = [&] {
    const auto before = now().refreshed_at;
    return until([&] { return now().refreshed_at != before; });
  };
  auto live = [](const korl_ui::Entity<monitor::BoardMonitor>& m) {
    return std::holds_alternative<monitor::watching::Live>(m.read().watching());
  };
  auto shows = [&](const korl_ui::Entity<monitor::BoardMonitor>& m, const std::string& text) {
    return until([&] {
      for (const auto& entry : m.read().console().read().entries()) {
        const auto* e = entry.event();
        const auto* line = e ? std::get_if<korl_core::event::Line>(e) : nullptr;
        if (line && line->text == text) return true;
      }
      return false;
    });
  };
  with([&](Store& s, Store::Context& cx) { s.start_monitor(kBoard, cx); });
  auto watching = now().monitor(kBoard);
  ASSERT_TRUE(watching);
  ASSERT_TRUE(until([&] { return live(*watching); }));

  // Away five seconds, while the monitor watches; back a little after a whole second, when a
  // reader that looks for the board every second has just looked.
  board.unplug();
  plug(false);
  ASSERT_TRUE(until([&] { return now().live.boards.empty(); }));
  std::this_thread::sleep_for(5400ms);
  // The board's line is in its terminal before the store looks again, as in the app, whose
  // refreshes come a second apart.
  korl_test::PtyBoard::Clock::time_point listed_at;
  auto back = [&](const std::string& line) {
    board.replug();
    board.play_lines({line});
    listed_at = korl_test::PtyBoard::Clock::now();
    plug(true);
    EXPECT_TRUE(board.wait_until_played(korl_test::PtyBoard::Deadline(20s)));
  };
  auto opened_at_once = [&] {
    const auto opened = board.opened_after(listed_at);
    if (!opened) return ::testing::AssertionFailure() << "the port was not opened again";
    if (*opened < 10s) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the port was opened "
                                         << std::chrono::duration<double>(*opened).count()
                                         << " s after it was listed";
  };
  back("back after five seconds");
  EXPECT_TRUE(shows(*watching, "back after five seconds"));
  EXPECT_TRUE(opened_at_once());

  // Away so long that the monitor rests.
  board.unplug();
  plug(false);
  ASSERT_TRUE(until([&] { return now().live.boards.empty(); }));
  clock->advance(kAway / 2);
  ASSERT_TRUE(refreshed());
  EXPECT_TRUE(live(*watching));
  clock->advance(kAway);
  ASSERT_TRUE(until([&] { return !watching->read().alive(); }));
  EXPECT_TRUE(watching->read().resting());
  EXPECT_TRUE(session_open());
  EXPECT_TRUE(now().users(kBoard).empty());
  back("back after a long time");
  ASSERT_TRUE(until([&] { return live(*watching); }));
  EXPECT_TRUE(shows(*watching, "back after a long time"));
  EXPECT_TRUE(opened_at_once());
  EXPECT_FALSE(watching->read().resting());

  // Stopped by hand while the board is away, it stays stopped when the board is back, and the
  // session it rested on closes.
  board.unplug();
  plug(false);
  ASSERT_TRUE(until([&] { return now().live.boards.empty(); }));
  clock->advance(kAway * 2);
  ASSERT_TRUE(until([&] { return watching->read().resting(); }));
  with([&](Store& s, Store::Context& cx) { s.stop_monitor(kBoard, cx); });
  EXPECT_FALSE(watching->read().resting());
  EXPECT_TRUE(until([&] { return !session_open(); }));
  board.replug();
  plug(true);
  // The refresh that finds the board back would have started it.
  ASSERT_TRUE(until([&] { return !now().live.boards.empty(); }));
  EXPECT_FALSE(watching->read().alive());
}

TEST_F(StoreBoardTasks, ATaskEndsUnderTheLabelItStartedWith) {
  const std::string label = this->label();
  // A pseudo-terminal has no reset lines: the reset fails the way any failed reset does.
  with([&](Store& s, Store::Context& cx) { s.reset_board(kBoard, cx); });
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_EQ(only<StoreEvent::BoardTaskStarted>().back().text, "Resetting " + label + "\u2026");
  const auto reset = only<StoreEvent::BoardTaskDone>().back();
  EXPECT_EQ(reset.task, BoardTask::Reset);
  EXPECT_EQ(reset.report.title, "Could not reset " + label);
  EXPECT_TRUE(reset.report.failed);
  ASSERT_TRUE(reset.report.detail);

  // Renamed while its erase runs, the board keeps the name the erase began with.
  fakes.script("espflash", "sleep 0.5\n");
  with([&](Store& s, Store::Context& cx) { s.erase_board(kBoard, cx); });
  EXPECT_EQ(only<StoreEvent::BoardTaskStarted>().back().text, "Erasing " + label + "\u2026");
  std::optional<Naming> named;
  korl_ui::Task naming;
  with([&](Store& s, Store::Context& cx) {
    naming = s.name_board(kBoard, "renamed", cx, [&](korl_ui::App&, Naming n) { named = std::move(n); });
  });
  ASSERT_TRUE(until([&] { return named.has_value(); }));
  ASSERT_TRUE(*named) << named->error().debug();
  EXPECT_EQ(now().live.label(kBoard), "renamed");
  ASSERT_FALSE(idle()) << "the erase ended before the rename";
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_EQ(only<StoreEvent::BoardTaskDone>().back().report,
            (Report{"Flash erased on " + label, std::nullopt, false}));
}

TEST_F(StoreBoardTasks, NamingABoardShowsAtOnceAndATakenNameChangesNothing) {
  this->label();
  home.dir().write("home/.korl/boards.toml", "[names]\nOTHER1 = \"shelf\"\n");
  std::vector<Naming> outcomes;
  auto name = [&](const std::string& board, const std::string& text) {
    korl_ui::Task task;
    with([&](Store& s, Store::Context& cx) {
      task = s.name_board(board, text, cx,
                          [&](korl_ui::App&, Naming named) { outcomes.push_back(std::move(named)); });
    });
    const size_t before = outcomes.size();
    EXPECT_TRUE(until([&] { return outcomes.size() > before; }));
  };
  name(board.port().string(), "bench");
  ASSERT_TRUE(outcomes.back()) << outcomes.back().error().debug();
  EXPECT_EQ(*outcomes.back(), (korl_core::config::Named{kBoard, "bench"}));
  EXPECT_EQ(now().live.boards.at(0).name, "bench");

  name(kBoard, "shelf");
  ASSERT_FALSE(outcomes.back());
  EXPECT_TRUE(outcomes.back().error().is<error::NameTaken>());
  EXPECT_EQ(now().live.boards.at(0).name, "bench");
}

}  // namespace
}  // namespace korl_desktop::store
