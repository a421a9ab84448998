// The built korl run as a user runs it: what reaches each stream, and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

using korl_test::colourless;
using korl_test::run_korl;
using korl_test::run_korl_in_pty;
using korl_test::RunOptions;

// A build where no project is fails with one sentence.
const std::vector<std::string> kBuildNowhere = {"build", "--dir", "/"};
const std::string kNoProject =
    "/ has no Cargo.toml. Run `korl new <name>` to start a project, or pass --dir.";

RunOptions with_env(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

struct StreamCase {
  std::vector<std::string> args;
  int status;
  std::string out;           // exact
  std::string err_mentions;  // a piece of standard error; empty means standard error is empty
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << "korl";
  for (const auto& a : c.args) *os << ' ' << a;
}

class Streams : public testing::TestWithParam<StreamCase> {
 protected:
  korl_test::TempHome home_;
};

TEST_P(Streams, StatusAndOutput) {
  const auto& c = GetParam();
  auto r = run_korl(c.args, colourless());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.out != "*") {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.err_mentions.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.err_mentions), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Korl, Streams,
    testing::Values(
        StreamCase{{"--version"}, 0, "korl 0.1.1\n", ""}, StreamCase{{"-V"}, 0, "korl 0.1.1\n", ""},
        StreamCase{{"help", "agent", "set"}, 0, "*", ""},
        // Alone, korl shows its help where errors go, and fails.
        StreamCase{{}, 2, "", "Usage: korl [OPTIONS] SUBCOMMAND"},
        StreamCase{{"build", "--features", "x"}, 2, "", "--features"},
        StreamCase{{"log", "--tail", "-1"}, 2, "", "-1"},
        StreamCase{{"frobnicate"}, 2, "", "frobnicate"},
        // A failing command prints exactly one error line, also with --json.
        StreamCase{kBuildNowhere, 1, "", "error: " + kNoProject + "\n"},
        StreamCase{{"build", "--dir", "/", "--json", "--", "--release"},
                   1,
                   "",
                   "error: " + kNoProject + "\n"},
        // The watching commands check their stop conditions before anything else.
        StreamCase{{"run", "--timeout", "5x"},
                   1,
                   "",
                   "error: invalid --timeout `5x`: use a number of seconds, or a number with s, m "
                   "or h, like 30s or 2m\n"},
        StreamCase{{"monitor", "--json", "--until", "("},
                   1,
                   "",
                   "error: invalid pattern `(` (--until, --expect, --reject): missing ): (\n"},
        StreamCase{{"replay", "x.jsonl", "--expect", "ok", "--reject", "[", "--timeout", "1"},
                   1,
                   "",
                   "error: invalid pattern `[` (--until, --expect, --reject): missing ]: [\n"},
        // Valid stop conditions pass on to the command, which then needs its project.
        StreamCase{{"run", "--dir", "/", "--until", "ready", "--reject", "panic", "--timeout", "2m"},
                   1,
                   "",
                   "error: " + kNoProject + "\n"}));

TEST(Korl, HelpGoesToStandardOutput) {
  korl_test::TempHome home;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"build", "-h"}}) {
    auto r = run_korl(args, colourless());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: korl"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Korl, FailureLineIsExactlyOneLineOnStandardError) {
  korl_test::TempHome home;
  auto r = run_korl(kBuildNowhere, colourless());
  EXPECT_EQ(r.err, "error: " + kNoProject + "\n");
}

TEST(Korl, ForcedColourStylesTheTagOnly) {
  korl_test::TempHome home;
  auto r = run_korl(kBuildNowhere, with_env({{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\x1b[1;31merror:\x1b[0m " + kNoProject + "\n");
}

TEST(Korl, TerminalGetsColourUnlessTurnedOff) {
  korl_test::TempHome home;
  const std::vector<std::string> quiet_env = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"};
  RunOptions on;
  for (const auto& name : quiet_env) on.env.emplace_back(name, std::nullopt);
  auto styled = run_korl_in_pty(kBuildNowhere, on);
  EXPECT_EQ(styled.status, 1);
  EXPECT_EQ(styled.text, "\x1b[1;31merror:\x1b[0m " + kNoProject + "\n");

  for (const auto& off :
       std::vector<std::pair<std::string, std::string>>{{"NO_COLOR", ""}, {"CLICOLOR", "0"}}) {
    RunOptions opts = on;
    opts.env.emplace_back(off.first, off.second);
    auto r = run_korl_in_pty(kBuildNowhere, opts);
    EXPECT_EQ(r.text, "error: " + kNoProject + "\n") << off.first;
  }
}

TEST(Korl, ReaderThatWentAwayDoesNotKillKorlWithASignal) {
  korl_test::TempHome home;
  RunOptions opts = colourless();
  opts.stdout_reader_gone = true;
  auto r = run_korl({"--help"}, opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);  // 141 would mean SIGPIPE ended it
}

// Started with standard streams closed, as a service manager or `korl ... >&- 2>&-` may start it:
// korl does its work as it would with them open, rather than taking what it writes for a signal.
// Its answer on a closed standard output went nowhere, which is no success.
TEST(Korl, StartedWithItsStandardStreamsClosedItStillDoesItsWork) {
  korl_test::TempHome home;
  const std::pair<std::string, int> cases[] = {
      {">&- 2>&-", 1}, {"<&- >&- 2>&-", 1}, {"<&- 2>&-", 0}};
  for (const auto& [closing, status] : cases) {
    SCOPED_TRACE(closing);
    std::filesystem::remove(home.korl_home() / "boards.toml");
    auto r = korl_test::run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + closing,
                                     KORL_PROGRAM, "boards", "name", "--unseen", "58CF0124",
                                     "desk"},
                                    colourless());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, status);
    EXPECT_NE(korl_test::read_file(home.korl_home() / "boards.toml").find("desk"),
              std::string::npos);
  }
}

}  // namespace
