#include "desktop/sessions/timeline_math.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace korl_desktop::ui::layout {

std::uint64_t part_of(std::uint64_t total, float fraction) {
  // NaN compares false both ways; it counts as the start.
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(static_cast<double>(fraction), 0.0, 1.0);
  const double target = static_cast<double>(total) * f;
  // A search rather than ceil(): the product of a large total and a float is not exact, and the
  // answer must stay within 0..total whatever the rounding.
  std::uint64_t lo = 0;
  std::uint64_t hi = total;
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    if (target > static_cast<double>(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::string clock_of(std::uint64_t ms) {
  const std::uint64_t seconds = (ms / 1000) % 60;
  if (ms < 3'600'000) return fmt::format("{:02}:{:02}", ms / 60'000, seconds);
  return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, ((ms / 1000) % 3600) / 60, seconds);
}

}  // namespace korl_desktop::ui::layout
