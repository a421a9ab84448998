#include "mcp/pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korl_mcp::pool {

namespace {

struct LaneState {
  std::condition_variable work;  // a task was queued in this lane, or the pool closes
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for work
};

}  // namespace

struct Pool::State {
  std::mutex mutex;              // guards everything below
  std::condition_variable idle;  // outstanding fell to 0
  std::array<LaneState, kLanes> lanes;
  std::size_t outstanding = 0;
  bool closing = false;
  Pool::Sizes max_threads{};
};

namespace {

void worker(std::shared_ptr<Pool::State> state, std::size_t index) {
  pthread_setname_np(pthread_self(), "korl mcp pool");
  LaneState& lane = state->lanes[index];
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (lane.queue.empty()) {
      if (state->closing) break;
      ++lane.waiting;
      bool woken = lane.work.wait_for(lock, Pool::kIdle,
                                      [&] { return !lane.queue.empty() || state->closing; });
      --lane.waiting;
      if (!woken) break;
      continue;
    }
    auto task = std::move(lane.queue.front());
    lane.queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task captured goes before the count says it is done
    lock.lock();
    if (--state->outstanding == 0) state->idle.notify_all();
  }
  --lane.threads;
}

}  // namespace

Pool::Pool(Sizes max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
}

Pool::~Pool() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  for (auto& lane : state_->lanes) lane.work.notify_all();
}

void Pool::spawn(std::function<void()> task, Lane which) {
  auto index = static_cast<std::size_t>(which);
  std::lock_guard lock(state_->mutex);
  LaneState& lane = state_->lanes[index];
  lane.queue.push_back(std::move(task));
  ++state_->outstanding;
  // Every waiting thread may already be promised to a task queued before this one.
  if (lane.waiting >= lane.queue.size()) {
    lane.work.notify_one();
    return;
  }
  if (lane.threads >= state_->max_threads[index]) return;
  ++lane.threads;
  std::thread(worker, state_, index).detach();
}

bool Pool::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_until(lock, deadline, [&] { return state_->outstanding == 0; });
}

std::size_t Pool::outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->outstanding;
}

}  // namespace korl_mcp::pool
