// Every write to a board has one owner, over random schedules: a serving korl, requesters in
// terminals and through agents, a follower, and keys, signals, closed terminals, agent hosts'
// closes and a pulled cable at random moments (support/schedule.hpp draws them from a seed,
// support/schedule_run.hpp plays them and checks the rule). Each seed is a test of its own; a
// failing one prints its seed and its events, and
//   KORL_SCHEDULE_SEEDS=<seed>[,<seed>...] korl_cli_tests --gtest_filter='Schedules/*'
// replays exactly those schedules (scripts/schedules.sh runs many).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/schedule.hpp"
#include "support/schedule_run.hpp"

namespace {

// Seeds whose schedules together hold every kind of server, requester and event, and hold the
// rule on today's code.
const std::vector<std::uint64_t> kHolding = {
};

// Seeds whose schedules break the rule on today's code, by the fault named beside each. Each
// moves to kHolding once its fault is fixed; until then CI does not run them.
const std::vector<std::uint64_t> kBreakingToday = {
};

std::vector<std::uint64_t> schedule_seeds() {
  const char* chosen = std::getenv("KORL_SCHEDULE_SEEDS");
  if (chosen == nullptr || *chosen == '\0') return kHolding;
  std::vector<std::uint64_t> seeds;
  std::istringstream in(chosen);
  for (std::string seed; std::getline(in, seed, ',');) {
    if (!seed.empty()) seeds.push_back(std::stoull(seed));
  }
  return seeds;
}

class Schedules : public testing::TestWithParam<std::uint64_t> {};

TEST_P(Schedules, EveryWriteHasOneOwner) {
  const auto schedule = korl_test::schedule::draw(GetParam());
  const auto outcome = korl_test::schedule::play(schedule);
  std::string broken;
  for (const auto& violation : outcome.violations) broken += "  - " + violation + "\n";
  EXPECT_TRUE(outcome.violations.empty())
      << "The schedule of seed " << GetParam() << " broke the rule:\n"
      << broken << "\n"
      << outcome.record;
}

INSTANTIATE_TEST_SUITE_P(Seed, Schedules, testing::ValuesIn(schedule_seeds()),
                         [](const testing::TestParamInfo<std::uint64_t>& info) {
                           return fmt::format("Seed{}", info.param);
                         });

// A seed replays: the schedule drawn from it is the same each time, so a failure printed with its
// seed is the failure replayed.
TEST(ScheduleDrawing, ASeedDrawsTheSameScheduleEachTimeAndSeedsDiffer) {
  for (std::uint64_t seed : {1ULL, 42ULL, 18446744073709551615ULL}) {
    EXPECT_EQ(korl_test::schedule::draw(seed).describe(),
              korl_test::schedule::draw(seed).describe());
  }
  EXPECT_NE(korl_test::schedule::draw(1).describe(), korl_test::schedule::draw(2).describe());
}

}  // namespace
