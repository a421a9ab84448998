// A multi-sender, single-receiver channel. The channel closes for the receiver when the last
// sender is dropped (queued values are still delivered first), and for senders when the receiver
// is dropped (send then returns false).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korl_core {

enum class RecvStatus { Value, Empty, Timeout, Closed };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::condition_variable room;  // a value was taken while a sender waited for room
  std::deque<T> queue;
  size_t waiting_for_room = 0;
  size_t room_below = 0;  // a waiting sender is woken once the queue is this short
  size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  // A sender of no channel: send() always fails. Lets messages that carry a reply be built empty.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }
  // send, but first waits while `limit` values are queued, so that a fast sender cannot run ahead
  // of its receiver without bound. False when the receiver is gone or `stop` was raised while
  // waiting (checked at least every 50 ms).
  bool send_within(T value, size_t limit, const std::atomic<bool>& stop) const {
    if (!s_) return false;
    {
      std::unique_lock lock(s_->mutex);
      ++s_->waiting_for_room;
      s_->room_below = limit / 2 + 1;
      while (s_->receiver_alive && s_->queue.size() >= limit && !stop.load()) {
        s_->room.wait_for(lock, std::chrono::milliseconds(50));
      }
      --s_->waiting_for_room;
      if (!s_->receiver_alive || stop.load()) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }
  // send for every value in order, under one lock and with one wake-up: for a producer that
  // has a batch at hand, so that the receiver is not woken once per value. `values` is left empty.
  bool send_all(std::vector<T>& values) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      for (auto& value : values) s_->queue.push_back(std::move(value));
    }
    values.clear();
    s_->ready.notify_one();
    return true;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return s_->receiver_alive;
  }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock);
  }

  // Value, Empty (nothing queued, senders remain) or Closed.
  RecvStatus try_recv(T& out) {
    std::unique_lock lock(s_->mutex);
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      made_room();
      return RecvStatus::Value;
    }
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }

  // Value, Timeout or Closed.
  template <typename Rep, typename Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    bool ok =
        s_->ready.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      made_room();
      return RecvStatus::Value;
    }
    return ok ? RecvStatus::Closed : RecvStatus::Timeout;
  }

  // recv_timeout, but takes every value queued at once, in order, appending them to `out`:
  // one lock for a whole batch when the sender runs ahead.
  template <typename Rep, typename Period>
  RecvStatus recv_all_timeout(std::deque<T>& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    bool ok =
        s_->ready.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!s_->queue.empty()) {
      if (out.empty()) {
        out.swap(s_->queue);
      } else {
        for (auto& value : s_->queue) out.push_back(std::move(value));
        s_->queue.clear();
      }
      made_room();
      return RecvStatus::Value;
    }
    return ok ? RecvStatus::Closed : RecvStatus::Timeout;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    made_room();
    return v;
  }
  // Called with the lock held, after taking a value.
  void made_room() {
    if (s_->waiting_for_room > 0 && s_->queue.size() < s_->room_below) s_->room.notify_one();
  }
  void close() {
    if (!s_) return;
    std::deque<T> drop;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      drop.swap(s_->queue);
    }
    s_->room.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korl_core
