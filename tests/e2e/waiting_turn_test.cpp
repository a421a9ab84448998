// A write that waits its turn behind a flash on the same board (another flash, or an erase or a
// board's information on a port lent by a serving korl) runs only while its requester wants it:
// Ctrl+C on the wait ends it at once, through a serving korl as without one, and the flash that
// was waited for is never disturbed.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/hub/serve.hpp"
#include "support/built_project.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kTurnBlocks = 6;
// How long a stopped command may take to unwind before korl ends it without unwinding: a wait
// that looks at the stop ends well within it, one that does not ends only when it runs out.
constexpr auto kStopGrace = 3s;

class WaitingItsTurn : public testing::Test {
 protected:
  // "blinky" for the ESP32-C6, already built, on a pseudo-terminal board. cargo builds at once;
  // each `cargo espflash flash`, `espflash erase-flash` and `espflash board-info` logs its start,
  // writes half its blocks, waits for the file `go` and writes the rest, each line with its
  // process id; board-info then prints the chip.
  WaitingItsTurn() {
    korl_test::built_blinky(work_);
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin",
                                          {"espflash", "cargo-espflash"});
    ports_ = korl_test::board_listing(work_, board_.port(), "PTYTURN");
    const std::string writes = fmt::format(
        "echo \"start $$\" >> '{0}'\n"
        "for i in $(seq 1 {2}); do echo \"block $i $$\" >> '{0}'; done\n"
        "while [ ! -e '{1}' ]; do sleep 0.05; done\n"
        "for i in $(seq {3} {4}); do echo \"block $i $$\" >> '{0}'; done\n"
        "echo \"end $$\" >> '{0}'\n",
        log().string(), go().string(), kTurnBlocks / 2, kTurnBlocks / 2 + 1, kTurnBlocks);
    fakes_.script("cargo", "if [ \"$1\" != espflash ]; then exit 0; fi\n" + writes);
    fakes_.script("espflash",
                  "case \"$1\" in erase-flash|board-info) ;; *) exit 0 ;; esac\n" + writes +
                      "if [ \"$1\" = board-info ]; then echo 'Chip type: esp32c6'; fi\n");
  }

  fs::path project() const { return work_ / "blinky"; }
  fs::path log() const { return work_ / "blocks"; }
  fs::path go() const { return work_ / "go"; }

  korl_test::RunOptions options() const { return korl_test::beside_board(ports_, project()); }

  std::unique_ptr<korl_test::Terminal> shell() const {
    return std::make_unique<korl_test::Terminal>(
        std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, options());
  }

  // Each run of the flashing tool as the log holds it, in the order the runs began: what it
  // wrote, one word a line ("start", "block 1", ..., "end").
  std::vector<std::vector<std::string>> flasher_runs() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> by_pid;
    std::istringstream in(korl_test::read_file(log()));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.rfind(' ');
      if (space == std::string::npos) continue;
      const std::string pid = line.substr(space + 1);
      const std::string what = line.substr(0, space);
      if (what == "start") by_pid.push_back({pid, {}});
      for (auto& [id, lines] : by_pid) {
        if (id == pid) lines.push_back(what);
      }
    }
    std::vector<std::vector<std::string>> out;
    for (auto& run : by_pid) out.push_back(std::move(run.second));
    return out;
  }
  static std::vector<std::string> whole_run() {
    std::vector<std::string> whole = {"start"};
    for (int i = 1; i <= kTurnBlocks; ++i) whole.push_back(fmt::format("block {}", i));
    whole.push_back("end");
    return whole;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  korl_test::PtyBoard board_;
  fs::path ports_;
};

// B writes the board; C, in a terminal, asks for the same write, waits for B's and is told so;
// Ctrl+C typed there ends C's wait at once with 130. B's write then ends whole, and a later one,
// D, finds the board's turn free: no tool ever ran for C, neither before B's end nor in the turn
// after it. Whose work waits in turn and whose is refused at once is the hub's rule: the same
// command waits for its own kind.
TEST_F(WaitingItsTurn, CtrlCOnTheWaitEndsItAndNoWriteStartsForIt) {
  struct Case {
    const char* name;
    bool served;          // a terminal's `korl monitor` serves the board hub
    const char* command;  // what B, C and D run
    const char* doing;    // what C is told B does
  };
  const Case cases[] = {
      {"a flash with no other korl serving", false, "flash", "flashing"},
      {"a flash through a serving korl monitor", true, "flash", "flashing"},
      {"an erase on a port lent by a serving korl monitor", true, "erase", "using"},
      {"a board's information on a port lent by a serving korl monitor", true, "info", "using"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    fs::remove(go());
    std::unique_ptr<korl_test::Terminal> server;
    if (c.served) {
      server = shell();
      server->type(std::string(KORL_PROGRAM) + " monitor --until never-said\n");
      ASSERT_TRUE(server->wait_for("monitoring", 120s)) << server->text();
    }

    auto b = korl_test::start_korl({c.command}, options());
    ASSERT_TRUE(korl_test::eventually(
        [&] { return !flasher_runs().empty() && flasher_runs()[0].size() > 1; }, 120s))
        << b->err();

    auto c_terminal = shell();
    c_terminal->type(fmt::format("{} {}; echo status=$?\n", KORL_PROGRAM, c.command));
    ASSERT_TRUE(c_terminal->wait_for(
        fmt::format("korl {} (process {}) is {} ", c.command, b->pid(), c.doing), 120s))
        << c_terminal->text();
    ASSERT_TRUE(c_terminal->wait_for("; waiting for it to finish (Ctrl+C ends this wait)", 10s))
        << c_terminal->text();

    const auto interrupted = std::chrono::steady_clock::now();
    c_terminal->type("\x03");
    ASSERT_TRUE(c_terminal->wait_for("status=130", 60s)) << c_terminal->text();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, kStopGrace)
        << "the wait did not look at the stop; the grace ended it";

    work_.write("go", "");
    EXPECT_EQ(b->wait(120s), 0) << b->err();
    // D takes the board's next turn: a write still queued for C would have had it first.
    auto d = korl_test::run_korl({c.command}, options());
    EXPECT_EQ(d.status, 0) << d.err;
    const auto runs = flasher_runs();
    ASSERT_EQ(runs.size(), 2u) << "a tool ran for C:\n" << korl_test::read_file(log());
    EXPECT_EQ(runs[0], whole_run()) << korl_test::read_file(log());
    EXPECT_EQ(runs[1], whole_run()) << korl_test::read_file(log());

    if (server) {
      server->type("\x03");
      server->type("echo status=$?\n");
      EXPECT_TRUE(server->wait_for("status=130", 60s)) << server->text();
    }
  }
}

}  // namespace
