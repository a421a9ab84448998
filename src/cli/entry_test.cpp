/*
 * Checks how the outcome of a command becomes an exit status and an error line, which commands the
 * update notice follows, and how stop conditions are put together and refused. finish() runs with
 * standard error redirected into a pipe, and what it wrote is compared with a line rebuilt from
 * the same error. The other tests call notice_due(), stop_conditions() and run() directly and look
 * at the values or error codes they give back.
 */
#include "cli/entry.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "support/temp_home.hpp"

namespace korl_cli {
namespace {

using korl_core::Error;
namespace error = korl_core::error;

// finish() with standard error captured in a pipe.
std::pair<int, std::string> finish_capturing(const korl_core::Result<void>& result) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // finish() writes into the pipe before anything reads from it, so its output has to fit the
  // pipe's buffer; a longer one would block here.
  int status = finish(result);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The read loop ends at end of file, which comes once no write end is open: restoring standard
  // error dropped one copy, and this drops the other.
  close(fds[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return {status, text};
}

std::string error_line(const Error& e) {
  return output::tagged("error:", {output::Color::Red, output::Weight::Bold}, e.message(),
                        output::painter());
}

TEST(Finish, StatusAndLineByKindOfOutcome) {
  struct Case {
    const char* what;
    korl_core::Result<void> result;
    int status;
    bool prints;
  };
  const Error timeout{error::Timeout{"30s", "ready"}};
  // finish() goes by the error's code, so a timeout rebuilt from a report has to end in 124 just
  // as a local one does.
  const Error remote_timeout =
      Error::from_report({korl_core::ErrorCode::Timeout, "no line matched `x` in 1s"});
  const Error rejected{error::Rejected{"panic", "panic at main.rs"}};
  const Error remote_other = Error::from_report({korl_core::ErrorCode::BoardLeased, "busy"});
  // The two Interrupted cases share a code and differ in what stop::stopped() says of them: the
  // plain one ends in 130 without a line, the one carrying signal 9 and a command ends in 1 with
  // its line.
  Case cases[] = {
      {"success", {}, 0, false},
      {"timeout", korl_core::fail(timeout), 124, true},
      {"timeout from another process", korl_core::fail(remote_timeout), 124, true},
      {"interrupted", korl_core::fail(Error{error::Interrupted{}}), 130, false},
      {"a child killed by a signal nobody here sent",
       korl_core::fail(Error{error::Interrupted{9, "cargo build"}}), 1, true},
      {"rejected", korl_core::fail(rejected), 1, true},
      {"other process's own failure", korl_core::fail(remote_other), 1, true},
  };
  for (const auto& c : cases) {
    auto [status, err] = finish_capturing(c.result);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(err, c.prints ? error_line(c.result.error()) : "") << c.what;
  }
}

TEST(Dispatch, NoticeFollowsEveryCommandButDoctorMcpAndUpdate) {
  for (size_t i = 0; i < kCommandCount; ++i) {
    auto name = command_name(i);
    bool quiet = name == "doctor" || name == "mcp" || name == "update";
    EXPECT_EQ(notice_due(i), !quiet) << name;
  }
}

TEST(StopConditions, UntilIsTheLastExpectedPatternWhereverItWasGiven) {
  auto words = [](const std::vector<korl_core::hub::ring::Pattern>& patterns) {
    std::vector<std::string> out;
    for (const auto& p : patterns) out.push_back(p.text());
    return out;
  };
  // `run --until ready --expect boot --expect wifi --reject panic --timeout 2m`
  auto w = stop_conditions("ready", {"boot", "wifi"}, {"panic"}, "2m");
  ASSERT_TRUE(w) << w.error().debug();
  EXPECT_EQ(words(w->expect()), (std::vector<std::string>{"boot", "wifi", "ready"}));
  EXPECT_EQ(words(w->reject()), std::vector<std::string>{"panic"});
  // The timeout is kept in seconds: 2m is 2 * 60 = 120.
  EXPECT_EQ(w->timeout(), 120u);

  auto none = stop_conditions(std::nullopt, {}, {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->expect().empty());
  EXPECT_EQ(none->timeout(), std::nullopt);
  EXPECT_EQ(none->describe(), "");

  auto bad_until = stop_conditions("(", {"ok"}, {}, std::nullopt);
  ASSERT_FALSE(bad_until);
  EXPECT_EQ(bad_until.error().code(), korl_core::ErrorCode::BadPattern);
}

TEST(Dispatch, WatchingCommandsFailOnTheirStopConditionsFirst) {
  using korl_core::ErrorCode;
  korl_cli::Run run_late;
  run_late.timeout = "soon";
  Monitor monitor_bad;
  monitor_bad.reject = {"[x"};
  // The recording does not exist, yet BadPattern is expected for the unclosed "(": the conditions
  // are checked before the file is opened.
  Replay replay_bad{"missing.jsonl", false, "(", {}, {}, "1", false};
  const std::pair<Commands, ErrorCode> bad[] = {
      {run_late, ErrorCode::BadDuration},
      {monitor_bad, ErrorCode::BadPattern},
      {replay_bad, ErrorCode::BadPattern},
  };
  for (const auto& [command, code] : bad) {
    auto r = run(Cli{command});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), code) << r.error().debug();
  }
  // Good conditions let the command go on, here to the recording that is not there.
  Replay fine{"missing.jsonl", false, "ready", {}, {}, "30s", false};
  auto r = run(Cli{fine});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Recording) << r.error().debug();
}

}  // namespace
}  // namespace korl_cli
