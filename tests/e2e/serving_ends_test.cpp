// A flash that a terminal or an agent asks for goes through whichever korl serves the board hub,
// and that process's hub runs the flashing tool. Whatever ends the serving process during the
// write (a person's keys in its terminal, a signal, the agent host closing it), the board ends
// fully written and the one who asked is told the truth.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/serve.hpp"
#include "core/model/espflash.hpp"
#include "support/fake_programs.hpp"
#include "support/firmware_fixture.hpp"
#include "support/mcp_client.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kEndsTriple = "riscv32imac-unknown-none-elf";
constexpr int kEndsBlocks = 6;
constexpr int kEndsBlocksBeforeGo = 3;
// What the board prints once it runs the firmware just flashed.
const char* const kNewFirmware = "NEW-FIRMWARE-UP";

enum class Server { monitor, run, mcp };
// A terminal's `korl flash`, a terminal's `korl run` (which follows the board after the flash),
// an agent's flash job.
enum class Requester { terminal, terminal_run, agent };
enum class Ending {
  ctrl_c,
  ctrl_z_fg,
  ctrl_z_held,
  sigterm,
  sighup,
  terminal_closed,
  sigkill,
  client_close
};

struct EndsCase {
  Server server;
  Requester requester;
};

const char* ending_name(Ending ending) {
  switch (ending) {
    case Ending::ctrl_c: return "one Ctrl+C";
    case Ending::ctrl_z_fg: return "Ctrl+Z then fg during the write";
    case Ending::ctrl_z_held: return "Ctrl+Z held past the write";
    case Ending::sigterm: return "SIGTERM";
    case Ending::sighup: return "SIGHUP";
    case Ending::terminal_closed: return "its terminal closed";
    case Ending::sigkill: return "SIGKILL";
    case Ending::client_close: return "input closed, SIGTERM after 2 s, SIGKILL after 4 s";
  }
  return "?";
}

// Whether the serving process is gone before the write ends, so that the requester must flash
// again to finish it.
bool ends_mid_write(Ending ending) {
  return ending == Ending::sigkill || ending == Ending::client_close;
}

// "blinky" for the ESP32-C6, already built, on a pseudo-terminal board named in korl.toml, and a
// flashing tool that logs each block it writes with its process id.
class ServedFlash : public testing::Test {
 protected:
  ServedFlash() {
    work_.write("blinky/Cargo.toml",
                "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n[dependencies]\n"
                "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
    work_.write("blinky/.cargo/config.toml", "[build]\ntarget = \"" + kEndsTriple + "\"\n");
    work_.write("blinky/korl.toml", "[board]\nid = \"PTYENDS\"\n");
    fs::create_directories(project() / "target" / kEndsTriple / "release");
    fs::copy_file(korl_test::fixture("size.elf"),
                  project() / "target" / kEndsTriple / "release/blinky");
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin",
                                          {"espflash", "cargo-espflash"});
    Json ports = Json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = board_.port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "PTYENDS"},
        .description = "pseudo-terminal board"});
    extra_ports_.emplace("KORL_EXTRA_PORTS", work_.write("ports.json", ports.dump()).string());
    // cargo builds at once. A flash that a server makes for itself (`korl run`'s own) writes at
    // once too; every other writes its first blocks, waits for the file `go`, and writes the rest.
    fakes_.script("cargo", fmt::format(
                               "if [ \"$1\" != espflash ] || [ -n \"$SERVER_OWN_FLASH\" ]; then "
                               "exit 0; fi\n"
                               "echo \"start $$\" >> '{0}'\n"
                               "for i in $(seq 1 {2}); do echo \"block $i $$\" >> '{0}'; done\n"
                               "while [ ! -e '{1}' ]; do sleep 0.05; done\n"
                               "for i in $(seq 1 ${{CHATTY:-0}}); do echo \"writing region $i of "
                               "the image, as a talkative tool says it at length\"; done\n"
                               "for i in $(seq {3} {4}); do echo \"block $i $$\" >> '{0}'; done\n"
                               "echo \"end $$\" >> '{0}'\n",
                               log().string(), go().string(), kEndsBlocksBeforeGo,
                               kEndsBlocksBeforeGo + 1, kEndsBlocks));
  }

  fs::path project() const { return work_ / "blinky"; }
  fs::path log() const { return work_ / "blocks"; }
  fs::path go() const { return work_ / "go"; }
  fs::path socket() const { return home_.korl_home() / "hub.sock"; }

  korl_test::RunOptions options() const {
    korl_test::RunOptions o;
    o.env = {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}, {"PS1", "$ "}, {"TERM", "dumb"}};
    o.cwd = project();
    o.deadline = 300s;
    return o;
  }

  // The process that serves the hub now, once one does.
  std::optional<pid_t> serving_pid() const {
    auto holder = korl_core::hub::serve::holder(socket());
    if (!holder || holder->pid <= 0) return std::nullopt;
    return holder->pid;
  }

  // The flashing tools' runs as the log holds them: each run's lines by its process id, in the
  // order the runs began.
  std::vector<std::pair<std::string, std::vector<std::string>>> runs() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::istringstream in(korl_test::read_file(log()));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.rfind(' ');
      if (space == std::string::npos) continue;
      std::string pid = line.substr(space + 1);
      std::string what = line.substr(0, space);
      if (what == "start") out.push_back({pid, {}});
      for (auto& run : out) {
        if (run.first == pid) run.second.push_back(what);
      }
    }
    return out;
  }

  // The board was written whole by the last run of the flashing tool, and nothing wrote it after
  // that run began: what is wrong otherwise, else empty.
  std::string board_fault() const {
    auto all = runs();
    if (all.empty()) return "no flashing tool ran";
    std::vector<std::string> whole = {"start"};
    for (int i = 1; i <= kEndsBlocks; ++i) whole.push_back(fmt::format("block {}", i));
    whole.push_back("end");
    if (all.back().second != whole) return "the last flash did not write every block";
    // Every line after the last run's start is that run's own.
    const std::string text = korl_test::read_file(log());
    const std::string last = all.back().first;
    std::istringstream in(text.substr(text.rfind("start " + last)));
    for (std::string line; std::getline(in, line);) {
      if (!line.ends_with(" " + last)) return "another flashing tool wrote on: " + line;
    }
    return "";
  }

  bool whole_run_written() const { return board_fault().empty(); }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  korl_test::PtyBoard board_;
  std::optional<korl_test::ScopedEnv> extra_ports_;
};

class ServingEnds : public ServedFlash, public testing::WithParamInterface<EndsCase> {};

// The serving process of a row: a command in a terminal of its own, or `korl mcp` on pipes.
struct ServingProcess {
  std::unique_ptr<korl_test::Terminal> terminal;
  std::unique_ptr<korl_test::McpClient> agent_host;
  pid_t pid = 0;
};

// The requester of a row: `korl flash` or `korl run`, or an agent's flash job through `korl mcp`.
struct Requesting {
  std::unique_ptr<korl_test::Running> flash;
  std::unique_ptr<korl_test::McpClient> agent;
  std::string job;
};

TEST_P(ServingEnds, TheBoardEndsFullyWrittenAndTheRequesterIsToldTheTruthFor) {
  const EndsCase c = GetParam();
  std::vector<Ending> endings;
  if (c.server == Server::mcp) {
    endings = {Ending::client_close};
  } else {
    endings = {Ending::ctrl_c, Ending::ctrl_z_fg,       Ending::ctrl_z_held, Ending::sigterm,
               Ending::sighup, Ending::terminal_closed, Ending::sigkill};
  }
  std::set<std::string> tools;
  for (const Ending ending : endings) {
    SCOPED_TRACE(ending_name(ending));
    fs::remove(log());
    fs::remove(go());
    ASSERT_TRUE(korl_test::eventually([&] { return !serving_pid(); }, 60s))
        << "the last row's server still serves";

    ServingProcess server;
    std::string server_name;
    if (c.server == Server::mcp) {
      server_name = "korl mcp";
      server.agent_host = std::make_unique<korl_test::McpClient>(project(), "claude-code");
    } else {
      server.terminal =
          std::make_unique<korl_test::Terminal>(std::vector<std::string>{"/bin/bash", "--norc",
                                                                         "--noprofile", "-i"},
                                                options());
      if (c.server == Server::monitor) {
        server_name = "korl monitor";
        server.terminal->type(std::string(KORL_PROGRAM) + " monitor --until never-said\n");
      } else {
        server_name = "korl run";
        server.terminal->type("SERVER_OWN_FLASH=1 " + std::string(KORL_PROGRAM) +
                              " run --until never-said\n");
      }
      ASSERT_TRUE(server.terminal->wait_for("monitoring", 120s)) << server.terminal->text();
    }
    ASSERT_TRUE(korl_test::eventually([&] { return serving_pid().has_value(); }, 60s));
    server.pid = *serving_pid();

    Requesting requester;
    if (c.requester == Requester::terminal) {
      requester.flash = korl_test::start_korl({"flash"}, options());
    } else if (c.requester == Requester::terminal_run) {
      requester.flash = korl_test::start_korl({"run", "--until", kNewFirmware}, options());
    } else {
      requester.agent = std::make_unique<korl_test::McpClient>(project(), "claude-code");
      Json running = requester.agent->call("flash", {{"wait_s", 0}});
      ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
      requester.job = running["structuredContent"]["job"];
    }
    auto requester_text = [&] {
      if (requester.flash) return requester.flash->err();
      return requester.agent->process().err();
    };
    ASSERT_TRUE(korl_test::eventually(
        [&] {
          return korl_test::read_file(log()).find(fmt::format("block {} ", kEndsBlocksBeforeGo)) !=
                 std::string::npos;
        },
        120s))
        << requester_text() << (server.terminal ? server.terminal->text() : "");
    for (const auto& run : runs()) tools.insert(run.first);

    auto let_go = [&] { work_.write("go", ""); };
    switch (ending) {
      case Ending::ctrl_c:
        server.terminal->type("\x03");
        EXPECT_TRUE(server.terminal->wait_for("to finish writing", 30s)) << server.terminal->text();
        let_go();
        break;
      case Ending::ctrl_z_fg:
        server.terminal->type("\x1a");
        ASSERT_TRUE(server.terminal->wait_for("Stopped", 30s)) << server.terminal->text();
        // Continued only once the requester has found its server stopped, as a person is slow
        // to: a continue before that tests nothing of a stopped server.
        if (requester.flash) {
          ASSERT_TRUE(requester.flash->wait_for_err("that serves the boards is stopped", 60s))
              << requester.flash->err();
        } else {
          ASSERT_TRUE(requester.agent->process().wait_for_err("that serves the boards is stopped",
                                                              60s))
              << requester.agent->process().err();
        }
        server.terminal->type("fg\n");
        let_go();
        break;
      case Ending::ctrl_z_held:
        server.terminal->type("\x1a");
        ASSERT_TRUE(server.terminal->wait_for("Stopped", 30s)) << server.terminal->text();
        let_go();
        // The flashing tool writes for another process: the stop of the server does not freeze it.
        EXPECT_TRUE(korl_test::eventually([&] { return whole_run_written(); }, 60s))
            << board_fault();
        server.terminal->type("fg\n");
        break;
      case Ending::sigterm:
      case Ending::sighup:
        ::kill(server.pid, ending == Ending::sigterm ? SIGTERM : SIGHUP);
        EXPECT_TRUE(server.terminal->wait_for("to finish writing", 30s)) << server.terminal->text();
        let_go();
        break;
      case Ending::terminal_closed:
        // Two SIGHUPs, the system's and the shell's, a moment apart: one hang-up, which must not
        // cut the write as a second stop would. Both have been sent once the shell has ended.
        server.terminal->hang_up();
        ASSERT_TRUE(korl_test::eventually(
            [&] { return !korl_test::process_runs(server.terminal->pid()); }, 30s));
        let_go();
        break;
      case Ending::sigkill:
        ::kill(server.pid, SIGKILL);
        ASSERT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(server.pid); }, 30s));
        let_go();
        break;
      case Ending::client_close: {
        // As the official client's close(): the input ends, SIGTERM follows 2 s later and
        // SIGKILL 2 s after that, whatever the server is doing.
        auto& host = server.agent_host->process();
        host.close_input();
        if (!host.wait(2s)) {
          host.signal(SIGTERM);
          if (!host.wait(2s)) host.signal(SIGKILL);
        }
        ASSERT_TRUE(host.wait(30s).has_value());
        let_go();
        break;
      }
    }

    // The requester's outcome: success, and the board written whole.
    if (c.requester == Requester::terminal_run) {
      // It follows the board after the flash until the new firmware says it is up.
      std::optional<int> status;
      EXPECT_TRUE(korl_test::eventually(
          [&] {
            board_.play_lines({kNewFirmware});
            status = requester.flash->wait(500ms);
            return status.has_value();
          },
          120s))
          << requester.flash->err();
      EXPECT_EQ(status, 0) << requester.flash->err();
    } else if (requester.flash) {
      EXPECT_EQ(requester.flash->wait(120s), 0) << requester.flash->err();
    } else {
      Json done;
      for (int turn = 0; turn < 10; ++turn) {
        done = requester.agent->call("job_wait", {{"job", requester.job}, {"wait_s", 30}});
        if (done["structuredContent"]["state"] != "running") break;
      }
      EXPECT_EQ(done["structuredContent"]["state"], "done") << done;
      EXPECT_EQ(done["isError"], false) << done;
    }
    EXPECT_EQ(board_fault(), "") << korl_test::read_file(log());
    for (const auto& run : runs()) tools.insert(run.first);
    if (ends_mid_write(ending) && requester.flash) {
      EXPECT_NE(requester.flash->err().find(fmt::format(
                    "=> {} (process {}), which served the boards, ended during the flash; "
                    "flashing again here\n",
                    server_name, server.pid)),
                std::string::npos)
          << requester.flash->err();
    }
    if (!ends_mid_write(ending)) {
      // The serving process finished the write it ran: nobody flashed twice.
      EXPECT_EQ(runs().size(), 1u) << korl_test::read_file(log());
    }

    // The row's processes end: the server as its ending left it, the agent as its host closes it.
    if (requester.agent) {
      EXPECT_EQ(requester.agent->finish(), 0) << requester_text();
    }
    if (server.terminal) {
      if (ending == Ending::ctrl_z_fg || ending == Ending::ctrl_z_held) {
        server.terminal->type("\x03");
      }
      if (ending != Ending::sigkill && ending != Ending::terminal_closed) {
        server.terminal->type("echo status=$?\n");
        EXPECT_TRUE(server.terminal->wait_for("status=", 60s)) << server.terminal->text();
      }
    }
    EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(server.pid); }, 60s));
  }
  // No flashing tool outlives its row.
  for (const auto& tool : tools) {
    const pid_t pid = std::stoi(tool);
    EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(pid); }, 30s))
        << "flashing tool " << pid << " still runs";
  }
}

// The requester of each row, named for the test.
std::string requester_name(const testing::TestParamInfo<EndsCase>& info) {
  switch (info.param.requester) {
    case Requester::terminal: return "ATerminalsFlash";
    case Requester::terminal_run: return "ATerminalsRun";
    case Requester::agent: return "AnAgentsFlash";
  }
  return "Unknown";
}

// A suite for each server, so that each runs in a process of its own, beside the others.
INSTANTIATE_TEST_SUITE_P(KorlMonitor, ServingEnds,
                         testing::Values(EndsCase{Server::monitor, Requester::terminal},
                                         EndsCase{Server::monitor, Requester::terminal_run},
                                         EndsCase{Server::monitor, Requester::agent}),
                         requester_name);
INSTANTIATE_TEST_SUITE_P(KorlRun, ServingEnds,
                         testing::Values(EndsCase{Server::run, Requester::terminal},
                                         EndsCase{Server::run, Requester::terminal_run},
                                         EndsCase{Server::run, Requester::agent}),
                         requester_name);
INSTANTIATE_TEST_SUITE_P(KorlMcp, ServingEnds,
                         testing::Values(EndsCase{Server::mcp, Requester::terminal},
                                         EndsCase{Server::mcp, Requester::terminal_run},
                                         EndsCase{Server::mcp, Requester::agent}),
                         requester_name);

// Starts `korl monitor` in `terminal`; the process that serves the boards once one does.
std::optional<pid_t> monitor_serving(korl_test::Terminal& terminal,
                                     const std::function<std::optional<pid_t>()>& serving) {
  terminal.type(std::string(KORL_PROGRAM) + " monitor --until never-said\n");
  if (!terminal.wait_for("monitoring", 120s)) return std::nullopt;
  std::optional<pid_t> pid;
  if (!korl_test::eventually([&] { return (pid = serving()).has_value(); }, 60s)) {
    return std::nullopt;
  }
  return pid;
}

// An interactive bash with job control, in a terminal of its own.
std::unique_ptr<korl_test::Terminal> serving_ends_shell(const korl_test::RunOptions& options) {
  return std::make_unique<korl_test::Terminal>(
      std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, options);
}

// A flash request that the serving korl cannot take, because the requester's environment is
// larger than a request may be, is refused saying why, and the requester does not take the
// connection that ends for the server's death: no flash again through the korl that still serves.
TEST_F(ServedFlash, AnEnvironmentTooLargeToSendIsRefusedSayingWhyAndNeverFlashedAgain) {
  auto server = serving_ends_shell(options());
  const auto pid = monitor_serving(*server, [&] { return serving_pid(); });
  ASSERT_TRUE(pid) << server->text();
  auto requesting = options();
  // Each variable below the system's limit on one, together past what a request may carry.
  for (int i = 0; i < 12; ++i) {
    requesting.env.emplace_back(fmt::format("KORL_TEST_LARGE_{}", i), std::string(120'000, 'x'));
  }
  auto flash = korl_test::start_korl({"flash"}, requesting);
  const auto status = flash->wait(90s);
  ASSERT_TRUE(status.has_value()) << "still running; it said:\n" << flash->err().substr(0, 4000);
  EXPECT_EQ(*status, 1) << flash->err();
  const std::string said = flash->err();
  EXPECT_NE(said.find("its environment"), std::string::npos) << said;
  EXPECT_NE(said.find(fmt::format("korl monitor (process {})", *pid)), std::string::npos) << said;
  EXPECT_EQ(said.find("flashing again"), std::string::npos) << said;
  EXPECT_TRUE(runs().empty()) << korl_test::read_file(log());
  EXPECT_TRUE(korl_test::process_runs(*pid));
  server->type("\x03");
  EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(*pid); }, 60s));
}

// A requester stopped in its terminal (Ctrl+Z) for longer than the serving korl waits for a
// client that does not read, while the flash it asked for prints many lines: the flash runs on,
// and once continued the requester is told its outcome and what output it missed. It flashes
// nothing again: the korl that served it never went.
TEST_F(ServedFlash, ARequesterStoppedDuringItsFlashGetsTheOutcomeOnceContinued) {
  auto server = serving_ends_shell(options());
  const auto pid = monitor_serving(*server, [&] { return serving_pid(); });
  ASSERT_TRUE(pid) << server->text();
  auto requester = serving_ends_shell(options());
  // One job with what says its status, which runs only once the flash has ended; the words
  // typed are not the words it prints.
  requester->type("(CHATTY=2000 " + std::string(KORL_PROGRAM) +
                  " flash; echo \"stat\"\"us=$?.\")\n");
  ASSERT_TRUE(korl_test::eventually(
      [&] {
        return korl_test::read_file(log()).find(fmt::format("block {} ", kEndsBlocksBeforeGo)) !=
               std::string::npos;
      },
      120s))
      << requester->text();
  requester->type("\x1a");
  ASSERT_TRUE(requester->wait_for("Stopped", 30s)) << requester->text();
  work_.write("go", "");
  ASSERT_TRUE(korl_test::eventually([&] { return whole_run_written(); }, 60s)) << board_fault();
  // Stopped past the serving korl's wait for a client that does not read: that time is what
  // this case is about.
  std::this_thread::sleep_for(korl_core::hub::serve::Wire::kSendWait + 2s);
  requester->type("fg\n");
  ASSERT_TRUE(requester->wait_for("status=", 120s)) << requester->text();
  const std::string said = requester->text();
  EXPECT_NE(said.find("status=0."), std::string::npos) << said;
  EXPECT_NE(said.find("lines of the flash's output were dropped"), std::string::npos) << said;
  EXPECT_EQ(said.find("flashing again"), std::string::npos) << said;
  EXPECT_EQ(runs().size(), 1u) << korl_test::read_file(log());
  EXPECT_EQ(board_fault(), "") << korl_test::read_file(log());
  server->type("\x03");
  EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(*pid); }, 60s));
}

// The korl that served a flash is killed, and the board is gone by the time the requester would
// flash it again: the requester says the board may be half-written, not only that it is gone.
TEST_F(ServedFlash, AFlashAgainThatCannotRunSaysTheBoardMayBeHalfWritten) {
  auto server = serving_ends_shell(options());
  const auto pid = monitor_serving(*server, [&] { return serving_pid(); });
  ASSERT_TRUE(pid) << server->text();
  auto flash = korl_test::start_korl({"flash"}, options());
  ASSERT_TRUE(korl_test::eventually(
      [&] {
        return korl_test::read_file(log()).find(fmt::format("block {} ", kEndsBlocksBeforeGo)) !=
               std::string::npos;
      },
      120s))
      << flash->err();
  work_.write("ports.json", "[]");
  ::kill(*pid, SIGKILL);
  work_.write("go", "");
  EXPECT_EQ(flash->wait(120s), 1) << flash->err();
  const std::string said = flash->err();
  EXPECT_NE(said.find(fmt::format("korl monitor (process {}), which served the boards, ended "
                                  "during the flash",
                                  *pid)),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("PTYENDS may be half-written"), std::string::npos) << said;
  EXPECT_EQ(runs().size(), 1u) << korl_test::read_file(log());
}

// One korl monitor serves, a second follows the board through it, and a third terminal's
// `korl flash` goes through the first, which is killed mid-write. The requester flashes again,
// once; the follower, which looks for a new server only while that flash writes the board (it
// was stopped meanwhile), waits for the write, saying so, and follows the board on after it.
TEST_F(ServedFlash, AFollowerGoesOnAcrossTheServersEndWhileTheBoardIsFlashedAgain) {
  auto server = serving_ends_shell(options());
  const auto pid = monitor_serving(*server, [&] { return serving_pid(); });
  ASSERT_TRUE(pid) << server->text();
  auto follower = serving_ends_shell(options());
  follower->type(std::string(KORL_PROGRAM) + " monitor --until never-said\n");
  ASSERT_TRUE(follower->wait_for("monitoring", 120s)) << follower->text();
  auto flash = korl_test::start_korl({"flash"}, options());
  ASSERT_TRUE(korl_test::eventually(
      [&] {
        return korl_test::read_file(log()).find(fmt::format("block {} ", kEndsBlocksBeforeGo)) !=
               std::string::npos;
      },
      120s))
      << flash->err();
  follower->type("\x1a");
  ASSERT_TRUE(follower->wait_for("Stopped", 30s)) << follower->text();
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(korl_test::eventually([&] { return runs().size() == 2; }, 120s))
      << flash->err() << korl_test::read_file(log());
  follower->type("fg\n");
  EXPECT_TRUE(follower->wait_for("PTYENDS is being written by korl flash; following it again "
                                 "once that write has ended",
                                 60s))
      << follower->text();
  work_.write("go", "");
  EXPECT_EQ(flash->wait(120s), 0) << flash->err();
  EXPECT_TRUE(korl_test::eventually(
      [&] {
        board_.play_lines({kNewFirmware});
        return follower->text().find(kNewFirmware) != std::string::npos;
      },
      120s))
      << follower->text();
  const std::string said = flash->err();
  const auto again = said.find("flashing again");
  EXPECT_NE(again, std::string::npos) << said;
  EXPECT_EQ(said.find("flashing again", again + 1), std::string::npos) << said;
  EXPECT_EQ(runs().size(), 2u) << korl_test::read_file(log());
  EXPECT_EQ(board_fault(), "") << korl_test::read_file(log());
  EXPECT_EQ(follower->text().find("may have quit"), std::string::npos) << follower->text();
  follower->type("\x03");
  follower->type("echo status=$?\n");
  EXPECT_TRUE(follower->wait_for("status=", 60s)) << follower->text();
}

}  // namespace
