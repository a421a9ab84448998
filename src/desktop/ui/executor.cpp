/*
 * Queues closures under a mutex for one thread to run in batches, and hands other jobs to a pool
 * of threads. Work from spawn() and after() shares a flag with the returned Task: cancelling sets
 * the flag, and the closure stays queued but does nothing at its turn. Additions to the foreground
 * queues end in wake(), called once the queue's lock is released.
 */
#include "desktop/ui/executor.hpp"

#include <algorithm>

#include "core/base/thread_name.hpp"

namespace korl_ui {

namespace {
bool later(const auto& a, const auto& b) {
  // The heap functions keep the greatest element in front, so the comparison is reversed to bring
  // the earliest timer there. With equal due times the lower order wins, so two timers due at 1s
  // leave in the order they were set.
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}
}  // namespace

ForegroundExecutor::ForegroundExecutor(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {}

Task ForegroundExecutor::spawn(std::function<void()> work) {
  auto state = std::make_shared<detail::TaskState>();
  post([state, work = std::move(work)] {
    if (state->cancelled) return;
    // Set before the call, so pending() is already false while the work itself runs.
    state->finished = true;
    work();
  });
  return Task(state);
}

Task ForegroundExecutor::after(Duration delay, std::function<void()> work) {
  auto state = std::make_shared<detail::TaskState>();
  {
    std::lock_guard lock(mutex_);
    timers_.push_back({clock_->now() + delay, next_order_++, [state, work = std::move(work)] {
                         if (state->cancelled) return;
                         state->finished = true;
                         work();
                       }});
    std::push_heap(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return later(a, b); });
  }
  wake();
  return Task(state);
}

void ForegroundExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
  }
  wake();
}

void ForegroundExecutor::set_waker(std::function<void()> waker) {
  // Waits for a wake in progress: once the host has cleared its waker, nothing calls into it.
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(waker);
}

void ForegroundExecutor::wake() const {
  std::lock_guard lock(waker_mutex_);
  if (waker_) waker_();
}

std::optional<TimePoint> ForegroundExecutor::next_deadline() const {
  std::lock_guard lock(mutex_);
  // Ready work counts as due at once, whatever the timers say.
  if (!ready_.empty()) return clock_->now();
  if (timers_.empty()) return std::nullopt;
  return timers_.front().due;
}

size_t ForegroundExecutor::run_ready() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.assign(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
    ready_.clear();
    const auto now = clock_->now();
    while (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return later(a, b); });
      batch.push_back(std::move(timers_.back().work));
      timers_.pop_back();
    }
  }
  // The lock is released by now, as work may call post() or after(), which take it. Cancelled
  // entries still count in the result.
  for (auto& work : batch) work();
  return batch.size();
}

size_t ForegroundExecutor::run_until_idle() {
  size_t total = 0;
  while (size_t ran = run_ready()) total += ran;
  return total;
}

BackgroundExecutor::BackgroundExecutor(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.emplace_back([this] {
      korl_core::thread_name::set("korl-background");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          // Tested before the queue is read, so jobs still waiting at shutdown are left unrun.
          if (stopping_) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }
}

BackgroundExecutor::~BackgroundExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void BackgroundExecutor::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

}  // namespace korl_ui
