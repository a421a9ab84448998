#include "desktop/store/run_jobs.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agent/audit.hpp"
#include "core/model/event.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/working_store_test.hpp"
#include "support/board_firmware.hpp"
#include "support/pty_board.hpp"

namespace korl_desktop::store {
namespace {

using korl_core::recover::HumanAction;
using session::RunSession;
namespace phase = session::phase;

// Every cargo the jobs run keeps working until stopped, so a started job stays busy.
constexpr const char* kBusyCargo = "exec sleep 30\n";

struct RunJobs : testing::WorkingStore {
  const RunSession* session(ProjectId id) const {
    auto found = now().running.find(id);
    return found == now().running.end() ? nullptr : &found->second.session.read();
  }
  template <typename P>
  bool in(ProjectId id) const {
    const auto* s = session(id);
    return s != nullptr && std::holds_alternative<P>(s->phase());
  }
  void start(ProjectId id, Job job) {
    act([&](Store& s, Store::Context& cx) { s.start(id, job, cx); });
  }
  // Starts a build and waits until its cargo runs.
  bool building(ProjectId id) {
    const size_t before = jobs().size();
    start(id, Job::Build);
    return until([&] { return jobs().size() > before && now().busy(id); });
  }
  // The sensor project run until it follows the board; its id.
  ProjectId run_sensor() {
    const ProjectId sensor = open_sensor();
    start(sensor, Job::Run);
    EXPECT_TRUE(until([&] { return in<phase::Running>(sensor); }));
    return sensor;
  }
  // The cargo commands the jobs ran.
  std::vector<korl_test::FakeCall> jobs() const { return fakes.calls("cargo"); }
  bool ran(const std::string& command, ProjectId id) const {
    const auto dir = std::filesystem::canonical(now().project(id)->project.dir);
    for (const auto& call : jobs()) {
      if (!call.args.empty() && call.args[0] == command && std::filesystem::path(call.cwd) == dir) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(RunJobs, AFlashOrRunStopsTheOtherProjectsAndACleanOfABusyProjectIsRefused) {
  fakes.script("cargo", kBusyCargo);
  const ProjectId alpha = open("alpha");
  const ProjectId beta = open("beta");
  struct Case {
    Job job;         // started on alpha
    bool beta_busy;  // beta builds meanwhile
    bool alpha_busy;  // alpha builds already
    bool beta_keeps_working;
    bool refused;
  };
  const Case cases[] = {
      {Job::Run, true, false, false, false},   {Job::Flash, true, false, false, false},
      {Job::Build, true, false, true, false},  {Job::Clean, true, false, true, false},
      {Job::Clean, false, true, false, true},  {Job::Clean, false, false, false, false},
      // A project that runs its job again keeps its session and restarts in it.
      {Job::Run, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(session::display_name(c.job)) + (c.beta_busy ? ", beta busy" : "") +
                 (c.alpha_busy ? ", alpha busy" : ""));
    if (c.beta_busy) {
      ASSERT_TRUE(building(beta));
    }
    if (c.alpha_busy) {
      ASSERT_TRUE(building(alpha));
    }
    const auto* before = session(alpha);
    const size_t calls = jobs().size();
    start(alpha, c.job);
    if (c.refused) {
      for (int i = 0; i < 10; ++i) step();
      EXPECT_TRUE(in<phase::Building>(alpha));
      for (size_t i = calls; i < jobs().size(); ++i) {
        ADD_FAILURE() << "a job ran beside the build: " << jobs()[i].raw.dump();
      }
    } else {
      const std::string command = c.job == Job::Clean ? "clean" : "build";
      ASSERT_TRUE(until([&] { return jobs().size() > calls && ran(command, alpha); }));
      EXPECT_EQ(session(alpha)->job(), c.job);
      EXPECT_TRUE(now().busy(alpha));
      if (before != nullptr) {
        EXPECT_EQ(session(alpha), before) << "a new session for the job";
      }
    }
    if (c.beta_busy) {
      if (c.beta_keeps_working) {
        EXPECT_TRUE(now().busy(beta));
      } else {
        EXPECT_TRUE(until([&] { return in<phase::Stopped>(beta); }));
      }
    }
    act([&](Store& s, Store::Context& cx) {
      s.stop(alpha, cx);
      s.stop(beta, cx);
    });
    ASSERT_TRUE(until([&] { return quiet(); }));
    EXPECT_EQ(now().running_project(), std::nullopt);
  }
}

// What a flash asks of a person: put the board in download mode when its bootloader stays
// silent, plug it in again when it is gone from the bus.
// A signal that asks the app to quit while boards are written lets those writes finish and takes
// no new one, the window's own included: a flash, a run or an erase asked for meanwhile is
// refused with a sentence saying why, and nothing runs, nor does another project's job stop. A
// build writes no board and still starts.
TEST_F(RunJobs, AfterAQuittingSignalTheWindowStartsNoNewWrite) {
  fakes.script("cargo", kBusyCargo);
  const ProjectId alpha = open("alpha");
  const ProjectId beta = open("beta");
  ASSERT_TRUE(building(beta));
  const std::string board = label();
  refuse_new_writes(app);
  const std::string why =
      "korl-desktop is quitting, as a signal asked: it takes no new writes to boards, and quits "
      "once those under way have finished.";
  struct Case {
    std::function<void(Store&, Store::Context&)> ask;
    std::string title;
  };
  const Case cases[] = {
      {[&](Store& s, Store::Context& cx) { s.start(alpha, Job::Flash, cx); }, "Could not flash alpha"},
      {[&](Store& s, Store::Context& cx) { s.start(alpha, Job::Run, cx); }, "Could not run alpha"},
      {[&](Store& s, Store::Context& cx) { s.erase_board(testing::kSerial, cx); },
       "Could not erase " + board},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    events.clear();
    const size_t calls = fakes.calls().size();
    act(c.ask);
    for (int i = 0; i < 10; ++i) step();
    const auto reported = only<StoreEvent::Reported>();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].report, (Report{c.title, why, true}));
    EXPECT_TRUE(only<StoreEvent::BoardTaskStarted>().empty());
    for (size_t i = calls; i < fakes.calls().size(); ++i) {
      ADD_FAILURE() << "a tool ran: " << fakes.calls()[i].raw.dump();
    }
    EXPECT_FALSE(now().busy(alpha));
    EXPECT_TRUE(now().busy(beta)) << "a refused write stopped another project's job";
  }
  const size_t calls = jobs().size();
  start(alpha, Job::Build);
  EXPECT_TRUE(until([&] { return jobs().size() > calls && ran("build", alpha); }));
}

TEST_F(RunJobs, ANeedIsAnnouncedOnceAndEndsWhenDismissedOrWhenTheBoardIsBack) {
  const std::string label = this->label();
  const ProjectId alpha = open("alpha");
  const std::string build = "if [ \"$1\" = build ]; then exit 0; fi\n";

  // The bootloader never answers.
  fakes.script("cargo", build +
                            "echo '[ERROR espflash::connection] Failed to connect to the device' "
                            ">&2; exit 1\n");
  start(alpha, Job::Flash);
  ASSERT_TRUE(until([&] { return !only<StoreEvent::NeedsYou>().empty(); }));
  auto announced = only<StoreEvent::NeedsYou>();
  ASSERT_EQ(announced.size(), 1u);
  const live::Need need = announced[0].need;
  EXPECT_EQ(need, (live::Need{std::string(testing::kSerial), alpha, 0, HumanAction::DownloadMode}));
  EXPECT_EQ(now().all_needs(), std::vector<live::Need>{need});
  EXPECT_EQ(now().need_title(need), "Flashing alpha needs you: put " + label + " in download mode");
  EXPECT_EQ(now().need_mode(need), Job::Flash);
  // The session changes again (its board comes back, which a download-mode need ignores): no
  // second announcement.
  act([&](Store& s, Store::Context& cx) { s.stop(alpha, cx); });
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(only<StoreEvent::NeedsYou>().size(), 1u);

  act([&](Store& s, Store::Context& cx) { s.dismiss_need(need, cx); });
  EXPECT_TRUE(now().all_needs().empty());
  ASSERT_TRUE(in<phase::Failed>(alpha));
  EXPECT_EQ(std::get<phase::Failed>(session(alpha)->phase()).message,
            "The board's bootloader did not answer, so nothing was flashed.");

  // The board is unplugged: a need of the other kind, announced anew.
  fakes.script("cargo", build + "exit 0\n");
  board.unplug();
  plug(false);
  ASSERT_TRUE(until([&] { return now().live.boards.empty(); }));
  start(alpha, Job::Flash);
  ASSERT_TRUE(until([&] { return only<StoreEvent::NeedsYou>().size() == 2; }));
  const live::Need replug = only<StoreEvent::NeedsYou>()[1].need;
  EXPECT_EQ(replug.action, HumanAction::Replug);
  EXPECT_EQ(now().need_title(replug),
            "Flashing alpha needs you: plug " +
                (replug.board ? now().live.label(*replug.board) : std::string("the board")) +
                " in again");
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(only<StoreEvent::NeedsYou>().size(), 2u);

  // Back on the bus: the refresh tells the session, and the need is gone.
  board.replug();
  plug(true);
  ASSERT_TRUE(until([&] { return in<phase::BoardBack>(alpha); }));
  EXPECT_FALSE(only<StoreEvent::BoardConnected>().empty());
  EXPECT_TRUE(now().all_needs().empty());
  EXPECT_EQ(now().running.at(alpha).need_shown, std::nullopt);
  EXPECT_EQ(only<StoreEvent::NeedsYou>().size(), 2u);
}

// An agent waits for the board to be put in download mode; a project's run then takes the board,
// which answers the agent's request as well as any person could.
TEST_F(RunJobs, ARunOnTheBoardSettlesTheAgentsNeedsAboutIt) {
  this->label();
  auto entry = korl_core::audit::Entry::begin("claude-code", "flash", nullptr);
  entry.ts = korl_core::event::now_ms();
  entry.board = testing::kSerial;
  entry.outcome = korl_core::audit::Outcome::failed({korl_core::ErrorCode::BoardUnreachable, "no answer"});
  entry.needs_human = korl_core::recover::NeedsHuman{HumanAction::DownloadMode, "hold BOOT"};
  ASSERT_TRUE(korl_core::audit::append(entry));
  ASSERT_TRUE(until([&] { return now().needs.size() == 1; }));
  const uint64_t at = now().needs[0].at;

  const ProjectId sensor = run_sensor();
  ASSERT_TRUE(in<phase::Running>(sensor));
  EXPECT_TRUE(now().needs.empty());
  EXPECT_TRUE(now().dismissed.contains(at));
  EXPECT_TRUE(now().all_needs().empty());
  // The board page tells who has the board, by its id or by its port.
  EXPECT_EQ(now().users(testing::kSerial), std::vector<std::string>{"sensor, running on it"});
  EXPECT_EQ(now().users(board.port().string()), std::vector<std::string>{"sensor, running on it"});
}

// The board of a running project is unplugged and comes back on another path: the run goes on,
// and what names the run's board follows the board. The strip read "Running on" the old port,
// and the board's page "reading the port, no reset", though the run went on.
TEST_F(RunJobs, ARunFollowsItsBoardThroughAReplugOnAnotherPath) {
  this->label();
  const ProjectId sensor = run_sensor();
  ASSERT_TRUE(in<phase::Running>(sensor));
  EXPECT_EQ(now().project_on(testing::kSerial), sensor);
  EXPECT_FALSE(session_board_gone(*session(sensor), now().live));

  board.unplug();
  plug(false);
  ASSERT_TRUE(until([&] { return now().live.boards.empty(); }));
  EXPECT_TRUE(in<phase::Running>(sensor)) << "the run waits for its board";
  EXPECT_EQ(session_board(*session(sensor), now().live), std::string(testing::kSerial));
  EXPECT_TRUE(session_board_gone(*session(sensor), now().live));
  EXPECT_EQ(now().project_on(testing::kSerial), sensor);

  // Back on another path: a second link to the board's terminal, listed under the same serial.
  board.replug();
  const auto moved = ports_dir / "ttyACM9";
  std::filesystem::create_symlink(board.device(), moved);
  auto ports = nlohmann::ordered_json::array();
  ports.push_back({{"path", moved.string()},
                   {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", testing::kSerial}}},
                   {"description", "USB JTAG/serial debug unit"}});
  ports_dir.write("ports.json", ports.dump());
  ASSERT_TRUE(until([&] {
    return now().live.boards.size() == 1 && now().live.boards[0].port.path == moved.string();
  }));
  board.play_lines({"after the move"});
  ASSERT_TRUE(until([&] {
    for (const auto& entry : session(sensor)->console().read().entries()) {
      const auto* line = entry.event() ? std::get_if<korl_core::event::Line>(entry.event()) : nullptr;
      if (line != nullptr && line->text == "after the move") return true;
    }
    return false;
  })) << "the run goes on";
  EXPECT_TRUE(in<phase::Running>(sensor));
  EXPECT_FALSE(session_board_gone(*session(sensor), now().live));
  EXPECT_EQ(now().project_on(testing::kSerial), sensor);
  EXPECT_EQ(now().project_on(moved.string()), sensor);
  EXPECT_EQ(now().users(testing::kSerial), std::vector<std::string>{"sensor, running on it"});
}

TEST_F(RunJobs, NeedTitlesNameTheAgentOrTheJobAndTheBoard) {
  const std::string label = this->label();
  struct Case {
    live::Need need;
    std::string title;
  };
  const Case cases[] = {
      {{std::string(testing::kSerial), std::string("claude-code"), 7, HumanAction::Replug},
       "claude-code's flash needs you: plug " + label + " in again"},
      {{std::nullopt, std::string("codex"), 8, HumanAction::DownloadMode},
       "codex's flash needs you: put the board in download mode"},
      // A run need whose project was closed has lost its job and its name.
      {{std::nullopt, ProjectId{99}, 0, HumanAction::Replug},
       "Running needs you: plug the board in again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(now().need_title(c.need), c.title);
    EXPECT_EQ(now().need_mode(c.need), Job::Run);
  }
}

}  // namespace
}  // namespace korl_desktop::store
