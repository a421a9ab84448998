// A write that ends early once its tool wrote the board leaves it half-written, whoever ended it:
// a Ctrl+C that cut it, or the tool failing on its own (a board unplugged part-way). The person
// who asked for it is told so on standard error, through a serving korl as without one; a write
// that failed before it wrote anything is not said to have left anything behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/built_project.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// How the tool of a case ends.
enum class Ends {
  fails_part_way,       // it writes a block, then the port goes away under it
  cut_by_ctrl_c,        // it writes a block and waits; Ctrl+C comes to korl
  cut_while_it_ends,    // the same, and it is slow to end: a second Ctrl+C comes while it ends
  cut_unheard,          // it writes a block before it says so, and waits; Ctrl+C comes to korl
  fails_before_writing  // the port is busy before it writes anything
};

class EndingPartWay : public testing::Test {
 protected:
  // "blinky" for the ESP32-C6, already built, on a pseudo-terminal board.
  EndingPartWay() {
    korl_test::built_blinky(work_);
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin",
                                          {"espflash", "cargo-espflash"});
    ports_ = korl_test::board_listing(work_, board_.port(), "PTYPART");
  }

  fs::path project() const { return work_ / "blinky"; }
  fs::path log() const { return work_ / "blocks"; }

  // The flashing tool (cargo espflash) and the erasing one (espflash erase-flash) end as `ends`
  // says, each logging its blocks. A flash tells korl of each block as espflash's debug lines do.
  void tools_that(Ends ends) const {
    const std::string note = fmt::format("echo \"$1\" >> '{}'\n", log().string());
    std::string body;
    if (ends == Ends::fails_before_writing) {
      body = "echo 'Error: the serial port is busy' >&2\nexit 1\n";
    } else if (ends == Ends::cut_unheard) {
      // What a serving korl's requester sees of a tool whose progress has not reached it yet.
      body = fmt::format("echo block >> '{}'\nwhile true; do sleep 0.05; done\n", log().string());
    } else {
      body = fmt::format(
          "echo '[2025-01-01T10:00:02Z DEBUG] Writing command: FlashDeflBegin {{ size: 1000, "
          "blocks: 4, block_size: 4000, offset: 10000 }}' >&2\n"
          "echo '[2025-01-01T10:00:02Z DEBUG] Writing command: FlashDeflData {{ sequence: 0 }}' "
          ">&2\necho block >> '{}'\n",
          log().string());
      if (ends == Ends::fails_part_way) {
        body += "echo 'Error: the serial port went away' >&2\nexit 1\n";
      } else {
        // Slow to end: it notes the stop and writes on until the grace runs out.
        if (ends == Ends::cut_while_it_ends) {
          body += fmt::format("trap \"echo stopping >> '{}'\" TERM INT\n", log().string());
        }
        body += "while true; do sleep 0.05; done\n";
      }
    }
    fakes_.script("cargo", "if [ \"$1\" != espflash ]; then exit 0; fi\n" + note + body);
    fakes_.script("espflash", "if [ \"$1\" != erase-flash ]; then exit 0; fi\n" + note + body);
  }

  korl_test::RunOptions options() const { return korl_test::beside_board(ports_, project()); }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  korl_test::PtyBoard board_;
  fs::path ports_;
};

TEST_F(EndingPartWay, AWriteThatEndsAfterItsToolWroteSaysTheBoardMayBeHalfWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool served;  // a terminal's `korl monitor` serves the board hub
    Ends ends;
    int status;
    const char* said;  // on standard error; none: nothing of a half-written board
  };
  const Case cases[] = {
      {"a flash whose tool fails part-way", {"flash"}, false, Ends::fails_part_way, 1,
       "failed part-way; the board may be half-written"},
      {"a flash through korl monitor whose tool fails part-way", {"flash"}, true,
       Ends::fails_part_way, 1, "failed part-way; the board may be half-written"},
      {"korl run through korl monitor whose tool fails part-way", {"run", "--until", "never"},
       true, Ends::fails_part_way, 1, "failed part-way; the board may be half-written"},
      {"a flash cut by Ctrl+C", {"flash"}, false, Ends::cut_by_ctrl_c, 130,
       "was cut part-way; the board may be half-written"},
      {"a flash whose tool fails before it writes", {"flash"}, false, Ends::fails_before_writing,
       1, nullptr},
      {"an erase cut by Ctrl+C", {"erase"}, false, Ends::cut_by_ctrl_c, 130,
       "was cut part-way; the board may be half-erased"},
      {"an erase through korl monitor cut by Ctrl+C", {"erase"}, true, Ends::cut_by_ctrl_c, 130,
       "was cut part-way; the board may be half-erased"},
      {"an erase whose tool fails part-way", {"erase"}, false, Ends::fails_part_way, 1,
       "failed part-way; the board may be half-erased"},
      // A second Ctrl+C ends korl at once, also while the tool it cut is still ending.
      {"a flash cut by Ctrl+C, ended by a second as its tool ends", {"flash"}, false,
       Ends::cut_while_it_ends, 130, "was cut part-way; the board may be half-written"},
      {"a flash through korl monitor cut by Ctrl+C, ended by a second as its tool ends",
       {"flash"}, true, Ends::cut_while_it_ends, 130,
       "was cut part-way; the board may be half-written"},
      {"korl run cut by Ctrl+C, ended by a second as its tool ends", {"run", "--until", "never"},
       false, Ends::cut_while_it_ends, 130, "was cut part-way; the board may be half-written"},
      {"an erase cut by Ctrl+C, ended by a second as its tool ends", {"erase"}, false,
       Ends::cut_while_it_ends, 130, "was cut part-way; the board may be half-erased"},
      // The serving korl took the flash up: its tool may have written before its progress
      // reached the requester, or the requester's hang-up reached the server.
      {"a flash through korl monitor cut by Ctrl+C before its progress came", {"flash"}, true,
       Ends::cut_unheard, 130, "was cut part-way; the board may be half-written"},
      {"korl run through korl monitor cut by Ctrl+C before its progress came",
       {"run", "--until", "never"}, true, Ends::cut_unheard, 130,
       "was cut part-way; the board may be half-written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    tools_that(c.ends);
    std::unique_ptr<korl_test::Terminal> server;
    if (c.served) {
      server = std::make_unique<korl_test::Terminal>(
          std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, options());
      server->type(std::string(KORL_PROGRAM) + " monitor --until never-said\n");
      ASSERT_TRUE(server->wait_for("monitoring", 120s)) << server->text();
    }

    auto k = korl_test::start_korl(c.args, options());
    if (c.ends == Ends::cut_by_ctrl_c || c.ends == Ends::cut_while_it_ends ||
        c.ends == Ends::cut_unheard) {
      ASSERT_TRUE(korl_test::eventually(
          [&] { return korl_test::read_file(log()).find("block") != std::string::npos; }, 120s))
          << k->err();
      k->signal(SIGINT);
    }
    if (c.ends == Ends::cut_while_it_ends) {
      ASSERT_TRUE(korl_test::eventually(
          [&] { return korl_test::read_file(log()).find("stopping") != std::string::npos; },
          120s))
          << k->err();
      k->signal(SIGINT);
    }
    EXPECT_EQ(k->wait(120s), c.status) << k->err();
    if (c.said != nullptr) {
      EXPECT_NE(k->err().find(c.said), std::string::npos) << k->err();
    } else {
      EXPECT_EQ(k->err().find("half-written"), std::string::npos) << k->err();
    }

    if (server) {
      server->type("\x03");
      server->type("echo status=$?\n");
      EXPECT_TRUE(server->wait_for("status=130", 60s)) << server->text();
    }
  }
}

// A flash that hands its tool the terminal (`korl flash -i`) is not read by korl: a Ctrl+C there
// reaches the tool alone, and once it ran, korl cannot tell what it wrote. The person is told the
// board may be half-written, on the port korl holds as on one a serving korl lends; also when korl
// is told to stop from elsewhere (SIGTERM) and a second SIGTERM ends it while the tool it cut is
// still ending.
TEST_F(EndingPartWay, AFlashWithTheTerminalCutByCtrlCSaysTheBoardMayBeHalfWritten) {
  korl_test::RunOptions at_prompt = options();
  at_prompt.env.push_back({"PS1", "$ "});
  at_prompt.env.push_back({"TERM", "dumb"});
  for (const Ends ends : {Ends::cut_by_ctrl_c, Ends::cut_while_it_ends}) {
    for (const bool served : {false, true}) {
      SCOPED_TRACE(served ? "on a port lent by korl monitor" : "on its own port");
      SCOPED_TRACE(ends == Ends::cut_by_ctrl_c ? "one Ctrl+C" : "a second SIGTERM as it ends");
      fs::remove(log());
      tools_that(ends);
      std::unique_ptr<korl_test::Terminal> server;
      if (served) {
        server = std::make_unique<korl_test::Terminal>(
            std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, options());
        server->type(std::string(KORL_PROGRAM) + " monitor --until never-said\n");
        ASSERT_TRUE(server->wait_for("monitoring", 120s)) << server->text();
      }
      korl_test::Terminal shell({"/bin/bash", "--norc", "--noprofile", "-i"}, at_prompt);
      shell.type(std::string(KORL_PROGRAM) + " flash -i\n");
      ASSERT_TRUE(korl_test::eventually(
          [&] { return korl_test::read_file(log()).find("block") != std::string::npos; }, 120s))
          << shell.text();
      if (ends == Ends::cut_by_ctrl_c) {
        shell.type("\x03");
      } else {
        // korl is the shell's child; its tool has a group and the terminal of its own.
        pid_t korl = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
          const std::string name = entry.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const pid_t pid = static_cast<pid_t>(std::stol(name));
          const auto state = korl_test::process_state(pid);
          if (state && state->parent == shell.pid()) korl = pid;
        }
        ASSERT_GT(korl, 0) << shell.text();
        ::kill(korl, SIGTERM);
        ASSERT_TRUE(korl_test::eventually(
            [&] { return korl_test::read_file(log()).find("stopping") != std::string::npos; },
            120s))
            << shell.text();
        ::kill(korl, SIGTERM);
      }
      shell.type("echo status=$?\n");
      EXPECT_TRUE(shell.wait_for(ends == Ends::cut_by_ctrl_c ? "status=130" : "status=143", 60s))
          << shell.text();
      EXPECT_NE(shell.text().find("was cut part-way; the board may be half-written"),
                std::string::npos)
          << shell.text();

      if (server) {
        server->type("\x03");
        server->type("echo status=$?\n");
        EXPECT_TRUE(server->wait_for("status=130", 60s)) << server->text();
      }
    }
  }
}

}  // namespace
