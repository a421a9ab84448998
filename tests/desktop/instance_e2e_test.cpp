// korl-desktop started again while it runs, as a person starts it a second time from the
// desktop's menu: two windows on one home each opened the same boards, and the second's Run
// found the port held by the first. The second start brings the first window forward and
// leaves; the first runs on.
#include <gtest/gtest.h>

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
