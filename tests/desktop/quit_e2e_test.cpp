// korl-desktop serves the boards while a terminal's `korl flash` or `korl erase`, or an agent's
// flash, goes through it, and is ended: by SIGTERM, as a logout, a shutdown or a service manager
// ends it, and by its own Quit. A flash the app runs for another process ends whole when the app
// waits for it, and when the app cuts it the requester says who cut it; an erase on a port the
// app lent runs in the terminal's own process and finishes whatever happens to the app.
#include <signal.h>

#include <fstream>

#include "core/hub/serve.hpp"
#include "desktop_e2e.hpp"
#include "support/built_project.hpp"
#include "support/mcp_client.hpp"
#include "support/process.hpp"

namespace {

using korl_e2e::Desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSerial = "PTY0001";

// A write of 15 blocks, as a flashing tool logs them to `log`: three, then the rest once the
// file `go` is there, then "end".
std::string writes_blocks(const fs::path& log, const fs::path& go) {
  return "for i in 1 2 3; do echo block $i >> '" + log.string() + "'; done\nwhile [ ! -e '" +
         go.string() + "' ]; do sleep 0.05; done\nfor i in $(seq 4 15); do echo block $i >> '" +
         log.string() + "'; done\necho end >> '" + log.string() + "'\n";
}

std::string whole_write() {
  std::string whole;
  for (int i = 1; i <= 15; ++i) whole += "block " + std::to_string(i) + "\n";
  return whole + "end\n";
}

// Plugs `board` in and waits until the app serves the boards to other processes.
bool serves(const Desktop& app, const korl_test::PtyBoard& board) {
  app.plug({{&board, kSerial}});
  return korl_e2e::until([&] {
    return korl_core::hub::serve::holder(app.home().korl_home() / "hub.sock").has_value();
  });
}

// How a terminal's korl runs beside the app, in `cwd`: with the app's boards, without colour.
korl_test::RunOptions beside(const Desktop& app, const fs::path& cwd) {
  korl_test::RunOptions options;
  options.env = {{"KORL_EXTRA_PORTS", app.ports_file().string()}, {"NO_COLOR", "1"}};
  options.cwd = cwd;
  return options;
}

// Asks the app to quit (Ctrl+Q), saves the question it puts up as artifacts/<picture>.png, and
// answers it Quit (Tab from Wait to Quit).
void quit_anyway(const Desktop& app, const std::string& picture) {
  const std::vector<std::string> window{app.area(0, 0, 1000, 680)};
  const auto before = app.look_settled(picture, window);
  app.keys("ctrl+q");
  app.look_settled(picture, window, before);
  app.keys("Tab");
  app.keys("Return");
}

enum class End { sigterm, sigterm_twice, quit };

// The end-to-end table: korl-desktop serving, ended by SIGTERM or Quit, against a terminal's
// `korl flash` that the app's hub runs. Waited for, the board ends fully written and the flash
// succeeds; cut, the flash fails and says exactly who cut it.
TEST(DesktopE2E, AFlashThroughTheAppEndsWholeOrSaysWhoCutIt) {
  ASSERT_TRUE(fs::exists(KORL_PROGRAM)) << "the korl program is built with every target";
  struct Case {
    const char* name;
    End end;
    bool whole;
    bool agent = false;  // the flash is an agent's, through korl mcp's flash tool
  };
  const Case cases[] = {
      {"SIGTERM waits for the flash", End::sigterm, true},
      {"a second SIGTERM cuts it", End::sigterm_twice, false},
      {"Quit, answered Quit, cuts it", End::quit, false},
      {"SIGTERM waits for an agent's flash", End::sigterm, true, true},
      {"a second SIGTERM cuts an agent's flash", End::sigterm_twice, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korl_test::TempDir work;
    const fs::path log = work / "blocks", go = work / "go";
    const fs::path project = korl_test::built_blinky(work);
    korl_test::PtyBoard board;
    Desktop app([&](Desktop& d) {
      korl_test::FakePrograms::install_into(d.home().korl_home() / "bin",
                                            {"espflash", "cargo-espflash"});
      d.fakes().script("cargo",
                       "if [ \"$1\" != espflash ]; then exit 0; fi\n" + writes_blocks(log, go));
    });
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(serves(app, board));
    const pid_t desktop = app.program().pid();
    std::unique_ptr<korl_test::Running> flash;
    std::optional<korl_test::ScopedEnv> ports;
    std::optional<korl_test::McpClient> agent;
    std::string whose, job;
    if (c.agent) {
      work.write("blinky/korl.toml",
                 std::string("[agent]\nboards = [\"") + kSerial + "\"]\nflash = true\n");
      ports.emplace("KORL_EXTRA_PORTS", app.ports_file().string());
      agent.emplace(project, "test-agent");
      const auto running = agent->call("flash", {{"wait_s", 0}});
      ASSERT_EQ(running["structuredContent"]["state"], "running") << running.dump();
      job = running["structuredContent"]["job"];
      // Its name holds its process already, and is said once.
      whose = "korl mcp (test-agent, process " + std::to_string(agent->process().pid()) + ")";
    } else {
      flash = korl_test::start_korl({"flash"}, beside(app, project));
      whose = "korl flash (process " + std::to_string(flash->pid()) + ")";
    }
    ASSERT_TRUE(korl_e2e::until(
        [&] { return korl_test::read_file(log).find("block 3") != std::string::npos; }))
        << (flash ? flash->err() : agent->call("job_wait", {{"job", job}, {"wait_s", 0}}).dump())
        << app.program().err();
    if (flash) {
      ASSERT_TRUE(flash->wait_for_err("going through it", 10s)) << flash->err();
    }
    // The outcome the requester reports: its exit status and what it said, or the agent's job.
    const auto outcome = [&]() -> std::pair<int, std::string> {
      if (flash) {
        const auto status = flash->wait(korl_e2e::kPatience);
        return {status.value_or(-1), flash->err()};
      }
      const auto waited = agent->call("job_wait", {{"job", job}, {"wait_s", 60}});
      return {waited["structuredContent"]["state"] == "done" ? 0 : 1, waited.dump()};
    };

    if (c.end == End::quit) {
      quit_anyway(app, "e2e-quit-flash-question");
    } else {
      app.program().signal(SIGTERM);
      ASSERT_TRUE(app.program().wait_for_err(
          "korl-desktop: SIGTERM asks it to quit while boards are being written: " + whose +
              " is writing ",
          korl_e2e::kPatience))
          << app.program().err();
      EXPECT_EQ(app.program().err().find("(process " + std::to_string(
                    c.agent ? agent->process().pid() : flash->pid()) + ") (process"),
                std::string::npos)
          << app.program().err();
      EXPECT_FALSE(app.program().wait(2s)) << "the app ended while it wrote the board";
      if (c.end == End::sigterm_twice) app.program().signal(SIGTERM);
    }
    if (c.whole) {
      work.write("go", "");
      const auto [status, said] = outcome();
      EXPECT_EQ(status, 0) << said;
      EXPECT_EQ(korl_test::read_file(log), whole_write());
      EXPECT_TRUE(app.program().wait_for_err(
          "korl-desktop: the writes to boards have finished; quitting.", korl_e2e::kPatience))
          << app.program().err();
    } else {
      const auto [status, said] = outcome();
      EXPECT_EQ(status, 1) << said;
      EXPECT_NE(said.find("korl desktop (process " + std::to_string(desktop) +
                          "), which served the board hub, was stopped and cut this flash"),
                std::string::npos)
          << said;
      EXPECT_EQ(korl_test::read_file(log).find("end"), std::string::npos);
    }
    EXPECT_EQ(app.program().wait(korl_e2e::kPatience), 0) << app.program().err();
    work.write("go", "");
    if (agent) {
      EXPECT_EQ(agent->finish(), 0);
    }
  }
}

// A terminal's `korl erase` on a port the app lends: the app's quit question says that quitting
// does not stop it, and once the app has quit the erase finishes, and the command succeeds with
// a word on whose hub went away.
TEST(DesktopE2E, AnEraseOnALentPortFinishesWhenTheAppQuits) {
  ASSERT_TRUE(fs::exists(KORL_PROGRAM)) << "the korl program is built with every target";
  korl_test::TempDir work;
  const fs::path log = work / "blocks", go = work / "go";
  korl_test::PtyBoard board;
  Desktop app([&](Desktop& d) {
    korl_test::FakePrograms::install_into(d.home().korl_home() / "bin", {"espflash"});
    d.fakes().script("espflash",
                     "if [ \"$1\" != erase-flash ]; then exit 0; fi\n" + writes_blocks(log, go));
  });
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(serves(app, board));
  const pid_t desktop = app.program().pid();
  auto erase = korl_test::start_korl({"erase"}, beside(app, work.path()));
  ASSERT_TRUE(korl_e2e::until(
      [&] { return korl_test::read_file(log).find("block 3") != std::string::npos; }))
      << erase->err() << app.program().err();

  quit_anyway(app, "e2e-quit-loan-question");
  EXPECT_EQ(app.program().wait(korl_e2e::kPatience), 0) << app.program().err();
  work.write("go", "");
  EXPECT_EQ(erase->wait(korl_e2e::kPatience), 0) << erase->err();
  EXPECT_EQ(korl_test::read_file(log), whole_write());
  EXPECT_NE(erase->err().find("warn: korl desktop (process " + std::to_string(desktop) +
                              "), which served the board hub, went away while this command had "
                              "the board's port; the command's own work on the board finished "
                              "all the same"),
            std::string::npos)
      << erase->err();
  EXPECT_NE(erase->out().find("flash erased"), std::string::npos) << erase->out();
}

}  // namespace
