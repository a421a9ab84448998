#include "core/base/channel.hpp"

#include <chrono>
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
  auto ends = channel<int>();
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(tx.send_within(1, 2, stop));
  ASSERT_TRUE(tx.send_within(2, 2, stop));
  // The queue is full: the third waits until the receiver takes enough.
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = tx.send_within(3, 2, stop); });
  int got = 0;
  ASSERT_EQ(rx.recv_timeout(got, std::chrono::seconds(5)), RecvStatus::Value);
  ASSERT_EQ(rx.recv_timeout(got, std::chrono::seconds(5)), RecvStatus::Value);
  ASSERT_EQ(rx.recv_timeout(got, std::chrono::seconds(5)), RecvStatus::Value);
  EXPECT_EQ(got, 3);
  sender.join();
  EXPECT_TRUE(sent);
  // A full queue and a raised stop flag: the send gives up.
  ASSERT_TRUE(tx.send_within(4, 1, stop));
  std::thread stopped([&] { sent = tx.send_within(5, 1, stop); });
  stop = true;
  stopped.join();
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace korl_core
