/*
 * Tests timer order, cancellation, the hop from a background job back to the main thread, and the
 * locking around the waker. Timers run on a manual clock, so no test sleeps through a delay;
 * latches hold threads at chosen points to fix the order of events between them.
 */
#include "desktop/ui/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ui/app.hpp"
#include "support/wait.hpp"

namespace korl_ui {
namespace {

using namespace std::chrono_literals;

TEST(Executor, TimersFireInDueOrderWhenTheClockReachesThem) {
  auto clock = std::make_shared<ManualClock>();
  ForegroundExecutor fg(clock);
  std::vector<std::string> fired;
  auto late = fg.after(2s, [&] { fired.push_back("2s"); });
  auto early = fg.after(1s, [&] { fired.push_back("1s"); });
  auto also_early = fg.after(1s, [&] { fired.push_back("1s again"); });
  EXPECT_EQ(fg.run_until_idle(), 0u);
  // The clock still stands at its start, so the nearest due time is one second away although the
  // 2s timer was set first.
  EXPECT_EQ(fg.next_deadline(), clock->now() + 1s);
  // Passes both 1s timers and stops short of the 2s one.
  clock->advance(1500ms);
  fg.run_until_idle();
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "1s again"}));
  EXPECT_FALSE(early.pending());
  EXPECT_TRUE(late.pending());
  clock->advance(1h);
  fg.run_until_idle();
  EXPECT_EQ(fired.back(), "2s");
}

TEST(Executor, DroppedOrReplacedTasksNeverRun) {
  auto clock = std::make_shared<ManualClock>();
  ForegroundExecutor fg(clock);
  int ran = 0;
  {
    auto dropped = fg.spawn([&] { ++ran; });
  }
  Task slot = fg.after(1s, [&] { ran += 10; });
  slot = fg.after(1s, [&] { ran += 100; });  // the newest request of a kind wins
  fg.after(1s, [&] { ran += 1000; }).detach();
  clock->advance(1s);
  fg.run_until_idle();
  // Each closure adds a different amount, so the sum tells which ones ran: 100 from the
  // replacement and 1000 from the detached task, without the 1 or the 10.
  EXPECT_EQ(ran, 1100);
}

TEST(Executor, BackgroundContinuationRunsOnTheMainThreadUnlessItsTaskWasDropped) {
  auto clock = std::make_shared<ManualClock>();
  App app(clock);
  const auto main_thread = std::this_thread::get_id();
  // Holds both jobs back until the first handle has been dropped, so the drop comes before either
  // job can return a result.
  std::latch release(1);
  std::atomic<int> finished{0};
  bool dropped_ran = false;
  std::optional<std::thread::id> kept_on;
  {
    auto dropped = app.spawn_background<int>(
        [&] {
          release.wait();
          ++finished;
          return 1;
        },
        [&](App&, int) { dropped_ran = true; });
  }
  auto kept = app.spawn_background<int>(
      [&] {
        release.wait();
        ++finished;
        return 2;
      },
      [&](App&, int v) {
        EXPECT_EQ(v, 2);
        kept_on = std::this_thread::get_id();
      });
  release.count_down();
  ASSERT_TRUE(korl_test::eventually([&] {
    // The continuation needs this thread to run it, so the wait itself has to keep draining the
    // queue.
    app.foreground().run_ready();
    return finished == 2 && kept_on.has_value();
  }));
  app.foreground().run_until_idle();
  EXPECT_FALSE(dropped_ran);
  EXPECT_EQ(*kept_on, main_thread);
}

// The host clears the waker as it goes; a background thread that was already waking it must be
// done before that returns, or it would call into a host that is gone.
TEST(Executor, ClearingTheWakerWaitsForAWakeInProgress) {
  auto clock = std::make_shared<ManualClock>();
  ForegroundExecutor fg(clock);
  std::latch inside(1), release(1);
  std::atomic<bool> waking{false};
  fg.set_waker([&] {
    waking = true;
    inside.count_down();
    release.wait();
    waking = false;
  });
  std::thread poster([&] { fg.post([] {}); });
  // From here the poster is known to be inside the waker, holding its lock, before the host thread
  // tries to clear it.
  inside.wait();
  std::atomic<bool> cleared{false};
  std::thread host([&] {
    fg.set_waker(nullptr);
    cleared = true;
  });
  // The clearing stays blocked while the wake runs.
  EXPECT_FALSE(korl_test::eventually([&] { return cleared.load(); }, 200ms));
  release.count_down();
  EXPECT_TRUE(korl_test::eventually([&] { return cleared.load(); }));
  // set_waker() can only return after the waker has run to its last statement, which resets this
  // flag.
  EXPECT_FALSE(waking);
  poster.join();
  host.join();
  fg.post([] {});  // no waker any more: nothing is called
}

}  // namespace
}  // namespace korl_ui
