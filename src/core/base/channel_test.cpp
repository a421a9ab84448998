#include "core/base/channel.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korl_core {
namespace {
using namespace std::chrono_literals;

TEST(Channel, ClosesWhenTheLastSenderGoesAfterDeliveringWhatIsQueued) {
  auto [tx, rx] = channel<int>();
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(1));
    tx.reset();
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);  // one sender left
    EXPECT_EQ(rx.recv_timeout(v, 1ms), RecvStatus::Timeout);
    ASSERT_TRUE(copy.send(2));
    ASSERT_TRUE(copy.send(3));
  }
  EXPECT_EQ(rx.recv(), 2);
  int v = 0;
  EXPECT_EQ(rx.recv_timeout(v, 1h), RecvStatus::Value);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Closed);
  EXPECT_EQ(rx.recv_timeout(v, 1h), RecvStatus::Closed);
}

TEST(Channel, MovedAndReassignedSendersCountOnce) {
  auto [tx1, rx1] = channel<int>();
  auto [tx2, rx2] = channel<int>();
  Sender<int> moved = std::move(tx2);
  tx1 = moved;  // channel 1 loses its only sender, channel 2 gains one
  EXPECT_EQ(rx1.recv(), std::nullopt);
  moved.reset();
  ASSERT_TRUE(tx1.send(7));
  EXPECT_EQ(rx2.recv(), 7);
  tx1.reset();
  EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(Channel, SendAfterReceiverIsGoneFails) {
  auto [tx, rx] = channel<std::string>();
  ASSERT_TRUE(tx.send("queued"));
  EXPECT_TRUE(tx.receiver_alive());
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Channel, BlockedReceiverWakesForSendersOnOtherThreads) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([tx, s] {
      for (int i = 0; i < 1000; ++i) tx.send(s * 1000 + i);
    });
  }
  tx.reset();
  int next[2] = {0, 1000};
  while (auto v = rx.recv()) {
    int s = *v / 1000;
    EXPECT_EQ(*v, next[s]) << "values of one sender arrive in order";
    ++next[s];
  }
  EXPECT_EQ(next[0], 1000);
  EXPECT_EQ(next[1], 2000);
  for (auto& t : senders) t.join();
}

TEST(Channel, SendWithinWaitsForRoomUntilStoppedOrTheReceiverGoes) {
  // One value at a time, or a batch of one through send_all_within: both wait alike.
  using Send = std::function<bool(const Sender<int>&, int, const std::atomic<bool>&)>;
  const std::vector<std::pair<std::string, Send>> ways = {
      {"one value", [](const Sender<int>& tx, int v, const std::atomic<bool>& stop) {
         return tx.send_within(v, 2, stop);
       }},
      {"a batch", [](const Sender<int>& tx, int v, const std::atomic<bool>& stop) {
         std::vector<int> batch{v};
         return tx.send_all_within(batch, 2, stop);
       }},
  };
  for (const auto& [name, send] : ways) {
    SCOPED_TRACE(name);
    auto ends = channel<int>();
    auto& tx = ends.first;
    auto& rx = ends.second;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(send(tx, 1, stop));
    ASSERT_TRUE(send(tx, 2, stop));
    // The queue is full: the third waits until the receiver takes enough.
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = send(tx, 3, stop); });
    int got = 0;
    ASSERT_EQ(rx.recv_timeout(got, std::chrono::seconds(5)), RecvStatus::Value);
    ASSERT_EQ(rx.recv_timeout(got, std::chrono::seconds(5)), RecvStatus::Value);
    ASSERT_EQ(rx.recv_timeout(got, std::chrono::seconds(5)), RecvStatus::Value);
    EXPECT_EQ(got, 3);
    sender.join();
    EXPECT_TRUE(sent);
    // A full queue and a raised stop flag: the send gives up.
    ASSERT_TRUE(send(tx, 4, stop));
    ASSERT_TRUE(send(tx, 5, stop));
    std::thread stopped([&] { sent = send(tx, 6, stop); });
    stop = true;
    stopped.join();
    EXPECT_FALSE(sent);
  }
}

// A producer that must look elsewhere while its receiver is slow gets its batch back after a
// while, untouched, and sends it once there is room; a receiver gone ends it.
TEST(Channel, SendAllWithinAWhileGivesTheBatchBackWhileThereIsNoRoom) {
  auto [tx, rx] = channel<int>();
  std::atomic<bool> stop{false};
  std::vector<int> batch{1, 2};
  ASSERT_EQ(tx.send_all_within(batch, 2, stop, std::chrono::milliseconds(10)), SendStatus::Sent);
  batch = {3, 4};
  EXPECT_EQ(tx.send_all_within(batch, 2, stop, std::chrono::milliseconds(10)), SendStatus::Full);
  EXPECT_EQ(batch, (std::vector<int>{3, 4}));
  int got = 0;
  ASSERT_EQ(rx.recv_timeout(got, std::chrono::seconds(5)), RecvStatus::Value);
  EXPECT_EQ(tx.send_all_within(batch, 2, stop, std::chrono::milliseconds(10)), SendStatus::Sent);
  std::vector<int> rest;
  ASSERT_EQ(rx.recv_all_timeout(rest, std::chrono::seconds(5)), RecvStatus::Value);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
  {
    auto gone = std::move(rx);
  }
  batch = {5};
  EXPECT_EQ(tx.send_all_within(batch, 2, stop, std::chrono::milliseconds(10)), SendStatus::Closed);
}

// However values go in (one by one, in batches, within a limit) and however they are taken (one by
// one, waiting or not, a batch at a time, or all at once into either kind of container), each
// arrives once and in the order sent, also while the receiver takes part of what is queued and
// the sender adds more.
TEST(Channel, EveryValueArrivesOnceAndInOrderHoweverItIsSentAndTaken) {
  auto [tx, rx] = channel<std::string>();
  std::atomic<bool> stop{false};
  constexpr int kValues = 20000;
  std::thread sender([&tx = tx, &stop] {
    std::vector<std::string> batch;
    int i = 0;
    while (i < kValues) {
      switch (i % 7) {
        case 0:
        case 3:
          tx.send(std::to_string(i++));
          break;
        case 1:
          tx.send_within(std::to_string(i++), 64, stop);
          break;
        default:
          // Batches of 1 to 40 values: some land in an empty queue, some behind queued values.
          for (int n = i % 41 + 1; n > 0 && i < kValues; --n) batch.push_back(std::to_string(i++));
          ASSERT_TRUE(tx.send_all(batch));
          EXPECT_TRUE(batch.empty());
      }
    }
    tx.reset();
  });
  std::vector<std::string> got;
  std::deque<std::string> deque_taken;
  std::vector<std::string> vector_taken;
  auto take_all_into = [&got, &rx = rx](auto& taken) {
    RecvStatus status = rx.recv_all_timeout(taken, 5s);
    for (auto& v : taken) got.push_back(std::move(v));
    taken.clear();
    return status;
  };
  for (int turn = 0;; ++turn) {
    std::string one;
    RecvStatus status = RecvStatus::Empty;
    switch (turn % 6) {
      case 0:
        status = rx.try_recv(one);
        break;
      case 1:
        status = rx.recv_timeout(one, 5s);
        break;
      case 2:
        status = take_all_into(deque_taken);
        break;
      case 3:
        // Something is left over from before: the batch goes behind it.
        vector_taken.push_back("held");
        status = rx.recv_all_timeout(vector_taken, 5s);
        ASSERT_EQ(vector_taken.front(), "held");
        for (std::size_t k = 1; k < vector_taken.size(); ++k) got.push_back(vector_taken[k]);
        vector_taken.clear();
        break;
      case 4:
        status = take_all_into(vector_taken);
        break;
      default:
        // What the vector held before is replaced, not kept.
        vector_taken.push_back("stale");
        status = rx.recv_batch_timeout(vector_taken, 5s);
        if (status == RecvStatus::Value) {
          EXPECT_FALSE(vector_taken.empty());
          for (auto& v : vector_taken) got.push_back(std::move(v));
        }
        vector_taken.clear();
    }
    if (status == RecvStatus::Value && turn % 6 < 2) got.push_back(std::move(one));
    if (status == RecvStatus::Closed) break;
    ASSERT_NE(status, RecvStatus::Timeout);
  }
  sender.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], std::to_string(i)) << "at " << i;
}

}  // namespace
}  // namespace korl_core
