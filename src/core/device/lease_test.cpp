/*
 * Exercises the lease list from a single thread first, for who may take or give back a board and
 * in which order leases are listed, then from eight threads competing for one board. Each test
 * makes its own Leases, so nothing carries over.
 */
#include "core/device/lease.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korl_core::lease {
namespace {

const board::BoardId kA("A1B2"), kB("C3D4"), kC("/dev/ttyUSB0");

TEST(Leases, OneHolderPerBoardAndOnlyTheHolderReleases) {
  Leases leases;
  EXPECT_EQ(leases.acquire(kA, "korl desktop"), true);
  EXPECT_EQ(leases.acquire(kA, "korl desktop"), false);
  EXPECT_EQ(leases.holder(kA), "korl desktop");

  auto taken = leases.acquire(kA, "korl mcp");
  ASSERT_FALSE(taken);
  const auto* leased = taken.error().get<error::BoardLeased>();
  ASSERT_NE(leased, nullptr);
  EXPECT_EQ(leased->board, "A1B2");
  EXPECT_EQ(leased->holder, "korl desktop");

  auto refused = leases.release(kA, "korl mcp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get<error::BoardLeased>()->holder, "korl desktop");
  // The refused release must leave the lease in place.
  EXPECT_EQ(leases.holder(kA), "korl desktop");

  EXPECT_TRUE(leases.release(kA, "korl desktop"));
  EXPECT_FALSE(leases.holder(kA));
  // Releasing a board nobody holds is no error, and ids compare exactly.
  EXPECT_TRUE(leases.release(kA, "korl mcp"));
  // Differs from kA only in case, so it is another board and kA stays free.
  EXPECT_EQ(leases.acquire(board::BoardId("a1b2"), "x"), true);
  EXPECT_FALSE(leases.holder(kA));
}

TEST(Leases, ReleasingOneKeepsTheOthersInTheOrderTaken) {
  Leases leases;
  ASSERT_TRUE(leases.acquire(kA, "one"));
  ASSERT_TRUE(leases.acquire(kB, "two"));
  ASSERT_TRUE(leases.acquire(kC, "three"));
  ASSERT_TRUE(leases.release(kB, "two"));
  EXPECT_EQ(leases.list(), (std::vector<Lease>{{kA, "one"}, {kC, "three"}}));
  ASSERT_TRUE(leases.acquire(kB, "four"));
  // A board taken again goes to the end, not back to its old place.
  EXPECT_EQ(leases.list(), (std::vector<Lease>{{kA, "one"}, {kC, "three"}, {kB, "four"}}));
}

TEST(Leases, RacingHoldersGetExactlyOneLease) {
  Leases leases;
  constexpr int kThreads = 8;
  // Each thread writes only its own int. A vector<bool> would pack neighbours together and turn
  // these writes into a data race.
  std::vector<int> won(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto taken = leases.acquire(kA, "holder " + std::to_string(t));
      if (taken && *taken) won[t] = 1;
    });
  }
  // Joining makes every write to won visible here before the sum.
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int w : won) winners += w;
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(leases.list().size(), 1u);
}

}  // namespace
}  // namespace korl_core::lease
