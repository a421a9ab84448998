// korl-desktop started again while it runs, as a person starts it a second time from the
// desktop's menu: two windows on one home each opened the same boards, and the second's Run
// found the port held by the first. The second start brings the first window forward and
// leaves; the first runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;

TEST(InstanceE2e, AStartInTheSameHomeRaisesTheRunningWindowAndLeaves) {
  Desktop app;
  ASSERT_TRUE(app.started());
  for (int start = 0; start < 2; ++start) {
    const auto again = app.start_again();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("korl-desktop is already running for "), std::string::npos)
        << again.err;
    EXPECT_EQ(app.windows_titled("korl"), 1);
  }
  // The first window still answers: the palette opens over it.
  const auto whole = app.area(0, 0, app.main_window().width, app.main_window().height);
  const auto before = app.look_settled("instance-before-palette", {whole});
  app.keys("ctrl+k");
  const auto after = app.look_settled("instance-palette", {whole}, before);
  EXPECT_NE(after, before) << "the palette did not open";
}

}  // namespace

// A first korl-desktop stopped in its terminal (Ctrl+Z) holds the home and answers nobody: a
// second start says so at once, naming the process and how to go on, rather than asking it for a
// minute; continued, the first raises its window again when asked.
TEST(InstanceE2e, AStartBesideAStoppedOneSaysItIsStoppedAndHowToGoOn) {
  Desktop app;
  ASSERT_TRUE(app.started());
  const auto pid = std::to_string(app.program().pid());
  ::kill(app.program().pid(), SIGSTOP);
  const auto refused = app.start_again();
  ::kill(app.program().pid(), SIGCONT);
  EXPECT_FALSE(refused.timed_out) << "the second start asked the stopped one until its deadline";
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err, "error: korl-desktop is already running for " +
                             app.home().korl_home().string() + ", but it is stopped (process " +
                             pid + "). Continue it (`fg` in its terminal, or `kill -CONT " + pid +
                             "`) or end it, then start korl-desktop again.\n");
  const auto again = app.start_again();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(app.windows_titled("korl"), 1);
}
