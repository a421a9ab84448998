#include "desktop/app/instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/temp_home.hpp"

namespace korl_desktop::instance {
namespace {

using namespace std::chrono_literals;

// A later start in the home finds the running one, which raises its window, and gives nothing;
// one that came before the running one could raise anything is answered once it can.
TEST(Instance, ALaterStartRaisesTheRunningOneInsteadOfStarting) {
  korl_test::TempHome home;
  auto first = claim(home.korl_home(), 10s);
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_TRUE(*first);

  auto early = claim(home.korl_home(), 10s);
  ASSERT_TRUE(early) << early.error().debug();
  EXPECT_FALSE(*early) << "a second korl-desktop took the home";

  std::atomic<int> raised = 0;
  (*first)->on_raise([&] { ++raised; });
  EXPECT_EQ(raised.load(), 1) << "the start that came early";
  auto later = claim(home.korl_home(), 10s);
  ASSERT_TRUE(later) << later.error().debug();
  EXPECT_FALSE(*later);
  EXPECT_EQ(raised.load(), 2);
}

// A quitting korl-desktop answers nobody: a start waits while the lock is held, and takes the
// home once it is free.
TEST(Instance, AStartDuringAQuitTakesTheHomeOnceItIsFree) {
  korl_test::TempHome home;
  auto first = claim(home.korl_home(), 10s);
  ASSERT_TRUE(first && *first);
  (*first)->on_raise({});
  auto refused = claim(home.korl_home(), 200ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<korl_core::error::HubServed>()) << refused.error().debug();

  first->reset();
  auto next = claim(home.korl_home(), 10s);
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_TRUE(*next);
}

}  // namespace
}  // namespace korl_desktop::instance
