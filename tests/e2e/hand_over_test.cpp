// A bench of boards with one `korl monitor` per board, the first of which serves the others: its
// end, the first of all, must cost the others no line and no end of their own.
#include <gtest/gtest.h>

#include "support/board_farm.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BoardFarm, WhenTheServingMonitorEndsFirstTheOthersLoseNoLineAndEndOnTheirOwn) {
  korl_test::TempHome home;
  for (int round = 1; round <= 3; ++round) {
    auto played = korl_test::play_farm_round(
        {.boards = 6, .first_lines = 100, .other_lines = 500, .pace = 2ms});
    ASSERT_EQ(played.failure, "") << "round " << round;
    for (std::size_t i = 0; i < played.monitors.size(); ++i) {
      const auto& monitor = played.monitors[i];
      EXPECT_EQ(monitor.status, 0) << "round " << round << ", monitor " << i << ": " << monitor.err;
      EXPECT_EQ(monitor.lost, 0u) << "round " << round << ", monitor " << i << ": " << monitor.err;
      EXPECT_EQ(monitor.gaps_announced, 0u)
          << "round " << round << ", monitor " << i << ": " << monitor.err;
      if (i > 0) {
        EXPECT_GE(monitor.hand_overs, 1u)
            << "round " << round << ", monitor " << i << " never went on past the first: "
            << monitor.err;
      }
    }
  }
}

}  // namespace
