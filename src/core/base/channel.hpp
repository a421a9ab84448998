// A multi-sender, single-receiver channel. The channel closes for the receiver when the last
// sender is dropped (queued values are still delivered first), and for senders when the receiver
// is dropped (send then returns false).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korl_core {

enum class RecvStatus { Value, Empty, Timeout, Closed };
// How a send that waits for room for a while ended: sent, still no room when the while was over
// (nothing sent), or the receiver gone or the stop raised (nothing sent).
enum class SendStatus { Sent, Full, Closed };

namespace detail {
// The values waiting in a channel, oldest first, in blocks: a batch sent whole stays one block
// and changes hands whole, so values of a few hundred bytes cost no allocation each, and a
// receiver that falls far behind costs the sender nothing more than a block per batch. Taken
// values stay behind as moved-from husks until their block is used up.
template <typename T>
struct Queue {
  // Values sent one at a time gather in blocks of this many.
  static constexpr std::size_t kBlock = 256;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return blocks_.front()[head_]; }
  void pop_front() {
    --count_;
    if (++head_ == blocks_.front().size()) drop_front();
  }
  void push_back(T value) {
    if (blocks_.empty() || blocks_.back().size() >= kBlock) {
      blocks_.push_back(take_spare());
      blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(std::move(value));
    ++count_;
  }
  // Queues every value of `more` as one block and leaves `more` empty, often with room from an
  // earlier block, so a sender that keeps sending batches through it allocates nothing.
  void append(std::vector<T>& more) {
    if (more.empty()) return;
    count_ += more.size();
    blocks_.push_back(std::move(more));
    more = take_spare();
  }
  // Replaces the contents of `out` with the oldest block's waiting values; a block none of whose
  // values were taken one at a time trades places with `out` whole.
  void take_block(std::vector<T>& out) {
    out.clear();
    auto& block = blocks_.front();
    if (head_ == 0) {
      out.swap(block);
    } else {
      for (std::size_t i = head_; i < block.size(); ++i) out.push_back(std::move(block[i]));
    }
    count_ -= out.size();
    drop_front();
  }
  // Moves every waiting value to the end of `out`.
  template <typename Container>
  void take_all(Container& out) {
    while (!empty()) {
      auto& block = blocks_.front();
      for (std::size_t i = head_; i < block.size(); ++i) out.push_back(std::move(block[i]));
      count_ -= block.size() - head_;
      drop_front();
    }
  }
  // Empties the queue into `out`, for its values to be destroyed outside the channel's lock.
  void take_blocks(std::deque<std::vector<T>>& out) {
    out.swap(blocks_);
    head_ = 0;
    count_ = 0;
  }

 private:
  std::vector<T> take_spare() {
    std::vector<T> block = std::move(spare_);
    spare_ = std::vector<T>();
    block.clear();
    return block;
  }
  // The used-up block's storage is kept for the next block, the larger of the two kept.
  void drop_front() {
    std::vector<T> block = std::move(blocks_.front());
    blocks_.pop_front();
    head_ = 0;
    block.clear();
    if (block.capacity() > spare_.capacity()) spare_ = std::move(block);
  }

  std::deque<std::vector<T>> blocks_;  // none empty
  std::size_t head_ = 0;               // values of blocks_.front() already taken
  std::size_t count_ = 0;              // values waiting
  std::vector<T> spare_;
};

template <typename T>
struct ChannelState {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::condition_variable room;  // a value was taken while a sender waited for room
  Queue<T> queue;
  size_t waiting_for_room = 0;
  size_t room_below = 0;  // a waiting sender is woken once the queue is this short
  size_t senders = 1;
  bool receiver_alive = true;
  bool woken = false;  // a sender ended the receiver's wait early; see Sender::wake
};

template <typename T>
void wake(ChannelState<T>& s) {
  {
    std::lock_guard lock(s.mutex);
    s.woken = true;
  }
  s.ready.notify_all();
}
}  // namespace detail

// Ends a receiver's wait as Sender::wake does without being one of the channel's senders, so
// that whoever holds it, a watcher outside the channel, does not keep the channel open.
template <typename T>
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::weak_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void wake() const {
    if (auto s = s_.lock()) detail::wake(*s);
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> s_;
};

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
      if (!wait_for_room(lock, limit, stop, std::nullopt)) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }
  // send_all, but first waits as send_within does: a producer with batches at hand stays a few
  // batches ahead of its receiver and no more.
  bool send_all_within(std::vector<T>& values, size_t limit, const std::atomic<bool>& stop) const {
    return send_all_within(values, limit, stop, std::nullopt) == SendStatus::Sent;
  }
  // The same, waiting for room at most `patience`: a producer that must look at something else
  // every so often while its receiver is slow gets Full back, with `values` untouched.
  SendStatus send_all_within(std::vector<T>& values, size_t limit, const std::atomic<bool>& stop,
                             std::optional<std::chrono::milliseconds> patience) const {
    if (!s_) return SendStatus::Closed;
    {
      std::unique_lock lock(s_->mutex);
      std::optional<std::chrono::steady_clock::time_point> until;
      if (patience) until = std::chrono::steady_clock::now() + *patience;
      if (!wait_for_room(lock, limit, stop, until)) return SendStatus::Closed;
      if (s_->queue.size() >= limit) return SendStatus::Full;
      s_->queue.append(values);
    }
    s_->ready.notify_one();
    return SendStatus::Sent;
  }
  // send for every value in order, under one lock and with one wake-up: for a producer that
  // has a batch at hand, so that the receiver is not woken once per value. `values` is left empty,
  // often with room from an earlier batch, so a producer that keeps sending batches through it
  // allocates nothing once the receiver keeps up.
  bool send_all(std::vector<T>& values) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->queue.append(values);
    }
    s_->ready.notify_one();
    return true;
  }
  // Ends the receiver's current wait early, or its next one should it not be waiting now, as if
  // the wait had timed out: for a receiver that also looks at a flag of its own when a wait ends,
  // raised before this, so that it need not wake every so often to look.
  void wake() const {
    if (s_) detail::wake(*s_);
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
  // Waits while `limit` values are queued, until `until` when given; false when the receiver is
  // gone or `stop` was raised.
  bool wait_for_room(std::unique_lock<std::mutex>& lock, size_t limit,
                     const std::atomic<bool>& stop,
                     std::optional<std::chrono::steady_clock::time_point> until) const {
    ++s_->waiting_for_room;
    s_->room_below = limit / 2 + 1;
    while (s_->receiver_alive && s_->queue.size() >= limit && !stop.load()) {
      auto turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      if (until && *until <= turn) {
        if (*until <= std::chrono::steady_clock::now()) break;
        turn = *until;
      }
      s_->room.wait_until(lock, turn);
    }
    --s_->waiting_for_room;
    return s_->receiver_alive && !stop.load();
  }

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

  Waker<T> waker() const { return Waker<T>(s_); }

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
    if (!wait_for_value(lock, timeout)) return nothing_came();
    out = std::move(s_->queue.front());
    s_->queue.pop_front();
    made_room();
    return RecvStatus::Value;
  }

  // recv_timeout, but takes every value queued at once, in order, appending them to `out`:
  // one lock for a whole batch when the sender runs ahead.
  template <typename Container, typename Rep, typename Period>
  RecvStatus recv_all_timeout(Container& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    if (!wait_for_value(lock, timeout)) return nothing_came();
    s_->queue.take_all(out);
    made_room();
    return RecvStatus::Value;
  }

  // recv_timeout for a batch: replaces the contents of `out` with the oldest of the batches
  // queued, in order (values sent one at a time come in batches of their own). A batch sent
  // whole with send_all arrives whole, without a value moved, and the room `out` had goes back
  // to the sender for a later batch.
  template <typename Rep, typename Period>
  RecvStatus recv_batch_timeout(std::vector<T>& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    if (!wait_for_value(lock, timeout)) return nothing_came();
    s_->queue.take_block(out);
    made_room();
    return RecvStatus::Value;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    made_room();
    return v;
  }
  // Waits up to `timeout` for a value, or until a sender wakes the receiver; false when none is
  // queued after it.
  template <typename Rep, typename Period>
  bool wait_for_value(std::unique_lock<std::mutex>& lock,
                      std::chrono::duration<Rep, Period> timeout) {
    s_->ready.wait_for(lock, timeout,
                       [&] { return !s_->queue.empty() || s_->senders == 0 || s_->woken; });
    s_->woken = false;
    return !s_->queue.empty();
  }
  // After a wait that found nothing queued.
  RecvStatus nothing_came() const {
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
  }
  // Called with the lock held, after taking a value.
  void made_room() {
    if (s_->waiting_for_room > 0 && s_->queue.size() < s_->room_below) s_->room.notify_one();
  }
  void close() {
    if (!s_) return;
    std::deque<std::vector<T>> drop;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->queue.take_blocks(drop);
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
