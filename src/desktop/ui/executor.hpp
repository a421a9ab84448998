// The two executors of the desktop: the foreground one runs on the main thread (every model change
// happens there) and owns the timers; the background one runs slow work on a small pool of
// threads. Time comes from a clock that tests replace, so that a timer of an hour fires when a
// test moves the clock, not after an hour.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korl_ui {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(Duration(ticks_.load())); }
  void advance(Duration by) { ticks_ += by.count(); }

 private:
  std::atomic<Duration::rep> ticks_{0};
};

namespace detail {
struct TaskState {
  bool cancelled = false;  // main thread only
  bool finished = false;   // main thread only
};
}  // namespace detail

// The handle of a foreground task: dropping it (or storing another task in its place) cancels the
// task, so a continuation never runs for an owner that is gone. detach() lets the task run on
// without a handle.
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  Task(Task&& other) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { cancel(); }

  void cancel() {
    if (state_) state_->cancelled = true;
    state_.reset();
  }
  void detach() { state_.reset(); }
  // True while the task has neither run nor been cancelled.
  bool pending() const { return state_ && !state_->cancelled && !state_->finished; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class ForegroundExecutor {
 public:
  explicit ForegroundExecutor(std::shared_ptr<const Clock> clock);

  const Clock& clock() const { return *clock_; }
  // Runs `work` on a later turn of the main loop (main thread only).
  Task spawn(std::function<void()> work);
  // Runs `work` once `delay` has passed on the clock (main thread only).
  Task after(Duration delay, std::function<void()> work);
  // Queues `work` from any thread; no handle, the caller checks its own cancellation.
  void post(std::function<void()> work);

  // The host's hook: called, from any thread, whenever work arrives or a timer is set, so that the
  // run loop wakes and asks run_ready() and next_deadline() again. It must not call back into the
  // executor. Replacing it waits for a call in progress to return.
  void set_waker(std::function<void()> waker);
  std::optional<TimePoint> next_deadline() const;
  // Runs everything that is ready now, timers that are due included; returns how many ran. Work
  // queued while running waits for the next call, so one call always ends.
  size_t run_ready();
  // Runs ready work until none is left (tests; timers count only when the clock has reached them).
  size_t run_until_idle();

 private:
  struct Timer {
    TimePoint due;
    uint64_t order;
    std::function<void()> work;
  };
  void wake() const;

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<std::function<void()>> ready_;
  std::vector<Timer> timers_;  // a heap by (due, order)
  uint64_t next_order_ = 0;
  mutable std::mutex waker_mutex_;  // guards waker_, held while it runs
  std::function<void()> waker_;
};

class BackgroundExecutor {
 public:
  explicit BackgroundExecutor(unsigned threads);
  // Finishes the job that each thread is running and drops the queued ones.
  ~BackgroundExecutor();
  void submit(std::function<void()> job);

 private:
  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korl_ui
