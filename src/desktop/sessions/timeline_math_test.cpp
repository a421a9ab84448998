/*
 * Table tests for part_of() and clock_of(), concentrating on rounding, clamping and the change of
 * format at one hour.
 */
#include "desktop/sessions/timeline_math.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace korl_desktop::ui::layout {
namespace {

TEST(TimelineMath, PartOfRoundsUpWithinTheTotal) {
  struct Case {
    std::uint64_t total;
    float fraction;
    std::uint64_t want;
  };
  // 3 × 0.5 = 1.5 rounds up to 2. The last total is too large for a float to hold exactly, yet
  // must come back unchanged.
  const Case cases[] = {
      {3, 0.5f, 2},
      {1000, 0.25f, 250},
      {10, 1.0f, 10},
      {0, 0.7f, 0},
      {10, 1.5f, 10},
      {10, -0.2f, 0},
      {10, std::numeric_limits<float>::quiet_NaN(), 0},
      {86'400'000'123, 1.0f, 86'400'000'123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_of(c.total, c.fraction), c.want) << c.total << " x " << c.fraction;
  }
}

TEST(TimelineMath, ClockOfAddsHoursFromTheFirstHour) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  };
  // 36'061'000 ms is 36,061 s: 10 h, 1 min and 1 s. Part seconds are cut, so 999 ms shows as
  // 00:00.
  const Case cases[] = {
      {0, "00:00"},           {61'000, "01:01"},        {3'599'999, "59:59"},
      {3'600'000, "1:00:00"}, {36'061'000, "10:01:01"}, {999, "00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_of(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace korl_desktop::ui::layout
