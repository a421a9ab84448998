// How a person ends korl's commands, and what korl makes of it: Ctrl+C typed at a terminal, a
// reader that leaves a pipe (`| head -1`, `| true`), a standard stream closed before korl starts.
// Each ends the command the way the person meant, and none turns a failure into a success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/stop.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korl_test::colourless;
using korl_test::RunOptions;

// A recording whose second line comes an hour after its first: played at its pace, the replay
// waits in that pause until something ends it.
std::string paused_recording() {
  return "{\"ts\":1000,\"event\":\"line\",\"text\":\"first line\"}\n"
         "{\"ts\":3601000,\"event\":\"line\",\"text\":\"an hour later\"}\n";
}

// An interactive shell on a terminal of its own, in `dir`, as a person has it.
RunOptions at_a_prompt(const fs::path& dir) {
  RunOptions o = colourless({{"PS1", "$ "}, {"TERM", "dumb"}});
  o.cwd = dir;
  return o;
}

// Ctrl+C at the terminal, through its line discipline, ends a command that waits (here in a
// long pause of a recording played at its pace) at once by the command's own end, with 130 and
// no error line; the stop's grace, which ends a command that cannot notice the stop, is not what
// ends it.
TEST(Ending, CtrlCEndsAWaitingCommandByItsOwnEnd) {
  korl_test::TempHome home;
  korl_test::TempDir work;
  work.write("paused.jsonl", paused_recording());
  const std::vector<std::string> commands = {
      "replay paused.jsonl",
      "replay paused.jsonl --json",
      "replay paused.jsonl --until NEVER-SEEN --timeout 1h",
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    korl_test::Terminal shell({"/bin/bash", "--norc", "--noprofile", "-i"}, at_a_prompt(work.path()));
    shell.type(std::string(KORL_PROGRAM) + " " + command + "; echo \"status=$?\"\n");
    ASSERT_TRUE(shell.wait_for("first line", 30s)) << shell.text();
    const auto typed = std::chrono::steady_clock::now();
    shell.type("\x03");
    ASSERT_TRUE(shell.wait_for("status=", 30s)) << shell.text();
    const auto took = std::chrono::steady_clock::now() - typed;
    EXPECT_TRUE(shell.wait_for("130", 5s)) << shell.text();
    EXPECT_LT(took, korl_cli::stop::kGrace)
        << "ended by the stop's grace rather than by the command itself";
    EXPECT_EQ(shell.text().find("error:"), std::string::npos) << shell.text();
  }
}

// A reader that leaves before korl is done ends the command quietly, as a success, when that is
// all that happened. A failure of the command's own (a bad option, an unknown board, a recording
// that is not there, an expected line that never came) keeps its status and its sentence, also
// when the reader has gone by the time it fails; so does an answer that could not be written
// because standard output was closed. The reader's going and the failure race, so each case runs
// a few times.
TEST(Ending, AReaderThatLeavesTurnsNoFailureIntoSuccess) {
  korl_test::TempHome home;
  korl_test::TempDir work;
  work.write("paused.jsonl", paused_recording());
  struct Case {
    std::string line;  // korl's arguments and what follows them in the shell
    int status;
    // The last line of standard error when it ends in a line feed, else a piece of its error
    // line; empty for no error line at all.
    std::string error;
  };
  const Case cases[] = {
      {"replay paused.jsonl | head -1", 0, ""},
      {"replay paused.jsonl --json | head -1", 0, ""},
      {"replay paused.jsonl --expect NEVER-SEEN --timeout 20s | head -1", 1,
       "error: the monitor exited before a line matched `NEVER-SEEN`\n"},
      {"monitor --timeout 5x | true", 1,
       "error: invalid --timeout `5x`: use a number of seconds, or a number with s, m or h, like "
       "30s or 2m\n"},
      {"monitor --port NOPE | true", 1, "board `NOPE` is not connected."},
      {"replay missing.jsonl | true", 1, "missing.jsonl"},
      {"devices >&-", 1, "error: failed to write standard output: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(c.line + ", run " + std::to_string(run + 1));
      RunOptions o = colourless();
      o.cwd = work.path();
      auto r = korl_test::run_program(
          {"/bin/bash", "-c", "\"$0\" " + c.line + "; exit \"${PIPESTATUS[0]}\"", KORL_PROGRAM},
          o);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.error.empty()) {
        EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
      } else if (c.error.ends_with('\n')) {
        EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
      } else {
        EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      }
    }
  }
}

// `korl mcp` started by hand at a terminal waits for a client that never comes; Ctrl+C then ends
// it as it ends any command, with 130 and no word of a handshake that nobody began.
TEST(Ending, CtrlCEndsTheAgentServerBeforeAnyClientSpoke) {
  korl_test::TempHome home;
  korl_test::TempDir work;
  korl_test::Terminal shell({"/bin/bash", "--norc", "--noprofile", "-i"}, at_a_prompt(work.path()));
  shell.type(std::string(KORL_PROGRAM) + " mcp; echo \"status=$?\"\n");
  // Its hub is served once it has started, its signals caught by then.
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(home.korl_home() / "hub.sock"); }, 30s))
      << shell.text();
  shell.type("\x03");
  ASSERT_TRUE(shell.wait_for("status=", 30s)) << shell.text();
  EXPECT_TRUE(shell.wait_for("130", 5s)) << shell.text();
  EXPECT_EQ(shell.text().find("handshake"), std::string::npos) << shell.text();
  EXPECT_EQ(shell.text().find("error:"), std::string::npos) << shell.text();
}

}  // namespace
