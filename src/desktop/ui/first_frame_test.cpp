#include "desktop/ui/first_frame.hpp"

#include <gtest/gtest.h>

namespace korl_ui {
namespace {

// Without a platform nothing is painted: work that waits for the first frame runs on the next
// turn, and not at all once its task is dropped. (The Qt host's tests show it waiting for a
// painted frame.)
TEST(FirstFrame, WorkRunsOnTheNextTurnWithoutAPlatform) {
  App app;
  int runs = 0;
  auto task = after_first_frame(app, [&](App&) { ++runs; });
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(task.pending());
  app.foreground().run_until_idle();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(task.pending());
  { auto dropped = after_first_frame(app, [&](App&) { ++runs; }); }
  app.foreground().run_until_idle();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace korl_ui
