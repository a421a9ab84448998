/*
 * Exercises three parts of the session code: threads started with `spawn`, the `pump` that carries
 * a channel's values to an owner in batches, and `follow`, which reads a hub session's events from
 * a cursor. The pump tests step a manual clock by hand, so what has been applied depends on when
 * `tick` runs and not on real time. The follow tests use a real hub and real time, and end a run
 * by setting an atomic flag or detaching the session.
 */
#include "desktop/sessions/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/thread_name.hpp"
#include "core/hub/hub.hpp"
#include "support/board_firmware.hpp"
#include "support/listing_backend.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::stream {
namespace {

using namespace std::chrono_literals;
namespace event = korl_core::event;
using korl_core::hub::Hub;
using korl_core::hub::ring::Sequenced;

TEST(Spawn, TheSystemGetsTheNameCutToFifteenBytesAndTheWorkerKeepsItWhole) {
  struct Case {
    std::string name;
    std::string system;
  };
  // Linux keeps at most 15 bytes of a thread name plus the terminator. In the third case
  // "korl-run-caf" is 12 bytes, "é" brings it to 14 and "-" to 15, so the cut falls right after
  // the dash. In the last case "korl-run-abcde" is 14 bytes and "é" would need bytes 15 and 16, so
  // it is dropped whole.
  const Case cases[] = {
      {"korl-replay", "korl-replay"},
      {"korl-flash-blinky-with-a-long-name", "korl-flash-blin"},
      {"korl-run-caf\xc3\xa9-project", "korl-run-caf\xc3\xa9-"},
      // A character is never split: the cut ends before the two-byte "é".
      {"korl-run-abcde\xc3\xa9", "korl-run-abcde"},
  };
  for (const auto& c : cases) {
    // Shared with the thread's closure, so the pair outlives this scope if an assertion leaves the
    // test early.
    auto seen = std::make_shared<std::pair<std::string, std::string>>();
    ASSERT_TRUE(spawn(c.name, [seen] {
      char buffer[64] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      *seen = {buffer, korl_core::thread_name::current()};
    }));
    // The worker writes the pair without a lock, so it may be read only once the worker is done.
    ASSERT_TRUE(wait_for_workers(korl_test::kPatience));
    EXPECT_EQ(seen->first, c.system) << c.name;
    EXPECT_EQ(seen->second, c.name);
  }
}

// An owner that records each batch its pump applies.
struct Owner {
  // One inner vector for each call of the apply function, so a test can check how values were
  // grouped as well as their order.
  std::vector<std::vector<int>> batches;
};

// The members depend on each other in this order: the app takes the clock, the owner comes from
// the app and the subscription watches the owner. Reordering them would use a member before it is
// built.
struct PumpTest : ::testing::Test {
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  korl_ui::Entity<Owner> owner = app.make<Owner>();
  int notified = 0;
  korl_ui::Subscription seen = app.observe(owner, [this](korl_ui::App&) { ++notified; });

  // The pump gets only a weak handle, so a running pump does not keep its owner alive.
  korl_ui::Task start(korl_core::Receiver<int> rx) {
    return pump(app, owner.downgrade(), std::move(rx),
                [](Owner& o, std::vector<int> batch, korl_ui::EntityContext<Owner>& cx) {
                  o.batches.push_back(std::move(batch));
                  cx.notify();
                });
  }
  // A worker thread that sends `values` and ends.
  void work(korl_core::Sender<int> tx, std::vector<int> values) {
    // The sender moves into the closure and goes with it, which closes the channel. Waiting for
    // the worker means that the next `tick` finds both the values and the channel's end.
    ASSERT_TRUE(spawn("korl-test-worker", [tx = std::move(tx), values] {
      for (int v : values) tx.send(v);
    }));
    ASSERT_TRUE(wait_for_workers(korl_test::kPatience));
  }
  // Moves time on by exactly one pump window, then runs the foreground work that has become due.
  void tick() {
    clock->advance(kPumpEvery);
    app.foreground().run_until_idle();
  }
};

TEST_F(PumpTest, AppliesWhatArrivedInOneWindowAsOneBatchInOrderThenEnds) {
  auto [tx, rx] = korl_core::channel<int>();
  auto task = start(std::move(rx));
  tick();  // nothing yet: the owner is left alone
  EXPECT_TRUE(owner.read().batches.empty());
  // The test still holds the sender, so the channel is open and the pump has to keep waiting.
  EXPECT_TRUE(task.pending());
  work(std::move(tx), {1, 2, 3});
  tick();
  EXPECT_EQ(owner.read().batches, (std::vector<std::vector<int>>{{1, 2, 3}}));
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(task.pending());  // the last batch came with the channel's end
}

TEST_F(PumpTest, BatchesFollowTheWindowsTheValuesArrivedIn) {
  auto [tx, rx] = korl_core::channel<int>();
  auto task = start(std::move(rx));
  tx.send(1);
  tick();
  tx.send(2);
  tx.send(3);
  tick();
  EXPECT_TRUE(task.pending());
  // Dropping the sender ends the channel with no value left, so the last tick finishes the pump
  // without recording an empty batch.
  tx.reset();
  tick();
  EXPECT_EQ(owner.read().batches, (std::vector<std::vector<int>>{{1}, {2, 3}}));
  EXPECT_FALSE(task.pending());
}

TEST_F(PumpTest, AWorkerThatSendsNothingEndsThePumpWithoutTouchingTheOwner) {
  auto [tx, rx] = korl_core::channel<int>();
  auto task = start(std::move(rx));
  work(std::move(tx), {});
  tick();
  EXPECT_TRUE(owner.read().batches.empty());
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(task.pending());
}

TEST_F(PumpTest, ACancelledPumpAppliesNothingMoreAndItsWorkerFindsNobody) {
  auto [tx, rx] = korl_core::channel<int>();
  auto task = start(std::move(rx));
  // Already queued when the pump is cancelled, but no tick has run in between, so it must never
  // reach the owner.
  tx.send(1);
  task.cancel();
  tick();
  tick();
  EXPECT_TRUE(owner.read().batches.empty());
  EXPECT_FALSE(tx.send(2));  // the receiver went with the pump
}

TEST_F(PumpTest, AnOwnerThatIsGoneEndsThePump) {
  auto [tx, rx] = korl_core::channel<int>();
  auto task = start(std::move(rx));
  seen = {};
  owner = app.make<Owner>();  // the only strong handle of the first owner goes
  tx.send(1);
  tick();
  EXPECT_FALSE(task.pending());
  EXPECT_FALSE(tx.send(2));
}

// A real hub over pseudo-terminal boards listed through the extra-ports file.
struct FollowTest : ::testing::Test {
  korl_test::TempHome home;
  korl_test::PtyBoard board{"ttyUSB0"};
  korl_test::TempDir ports_dir;
  // Needs the path of `ports_dir`, so it is declared after it, and before the hub so that the
  // variable is set when the hub is made.
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  std::shared_ptr<Hub> hub = Hub::with_backend(std::make_shared<korl_test::ListingBackend>());

  FollowTest() {
    auto ports = nlohmann::ordered_json::array();
    // The serial number given here is the "SER1" by which the tests pick the board in
    // `Hub::share`.
    ports.push_back({{"path", board.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "SER1"}}},
                     {"description", "test board"}});
    ports_dir.write("ports.json", ports.dump());
  }
  // Keeps the text of line events only; other kinds, such as a boot, are passed over.
  static std::vector<std::string> texts(const std::vector<Sequenced>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (auto* line = std::get_if<event::Line>(&item.event)) out.push_back(line->text);
    }
    return out;
  }
};

TEST_F(FollowTest, FollowsFromTheLastBootUntilStoppedAndKeepsItsCursor) {
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment) << attachment.error().debug();
  board.play_lines({"before the reset"});
  board.play(korl_test::board_output::rom_boot());
  board.play_lines({"I (30) boot: hello", "READY"});
  uint64_t cursor = 0;
  std::atomic<bool> stop = false;
  std::vector<Sequenced> seen;
  auto session = attachment->session();
  // Wait until the whole boot is in the ring, then start where it began.
  ASSERT_TRUE(korl_test::eventually([&] {
    auto end = hub->end(session);
    auto batch = hub->read(session, 0, 1000, 0ms, {});
    // Three lines are played by name, and the ROM's boot output may add its own, hence at least
    // three with "READY" as the last.
    return end && batch && texts(batch->events).size() >= 3 &&
           texts(batch->events).back() == "READY";
  }));
  // Moves the cursor past "before the reset", to the event that marks the boot.
  cursor = *since_boot(*hub, session);
  auto followed = follow(*hub, session, cursor, stop, [&](Sequenced item) {
    seen.push_back(std::move(item));
    // The flag is set from inside the callback, so `follow` ends after the item that completes the
    // boot.
    if (!texts(seen).empty() && texts(seen).back() == "READY") stop = true;
  });
  // A stop is reported as an `Interrupted` error, unlike a closed session, which ends in success.
  ASSERT_FALSE(followed);
  EXPECT_TRUE(followed.error().is<korl_core::error::Interrupted>());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<event::Boot>(seen.front().event));
  auto lines = texts(seen);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "before the reset"), 0);
  ASSERT_GE(lines.size(), 2u);
  // Only the last two lines are compared, because the ROM's output may come before them.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"I (30) boot: hello", "READY"}));
  // The cursor is left one past the last item delivered: after sequence number 7 it would be 8.
  EXPECT_EQ(cursor, seen.back().seq + 1);

  // Resuming from the cursor gives what came after, nothing twice.
  board.play_lines({"later"});
  // The flag is still set from the first run and would stop this one too.
  stop = false;
  std::vector<Sequenced> more;
  followed = follow(*hub, session, cursor, stop, [&](Sequenced item) {
    more.push_back(std::move(item));
    if (!texts(more).empty()) stop = true;
  });
  EXPECT_EQ(texts(more), (std::vector<std::string>{"later"}));
}

TEST_F(FollowTest, ASilentBoardStillSeesTheStopAndAClosedSessionEndsWithoutError) {
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment) << attachment.error().debug();
  auto session = attachment->session();
  // Starts at the ring's end, so no earlier event can reach the callback.
  uint64_t cursor = *hub->end(session);
  std::atomic<bool> stop = false;
  std::thread stopper([&] {
    // The delay lets `follow` settle into waiting first. Only the flag changes, with no event to
    // wake it, so it has to look at the flag by itself.
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  auto stopped = follow(*hub, session, cursor, stop, [](Sequenced) {});
  // Joined before the assertions, since leaving the test with a joinable thread would terminate
  // the process.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<korl_core::error::Interrupted>());

  stop = false;
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    // The flag stays false here, so only the detach can end `follow`.
    hub->detach(session);
  });
  auto closed = follow(*hub, session, cursor, stop, [](Sequenced) {});
  closer.join();
  EXPECT_TRUE(closed) << closed.error().debug();
}

}  // namespace
}  // namespace korl_desktop::stream
