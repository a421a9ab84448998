#include "mcp/pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korl_mcp::pool {

struct Pool::State {
  std::mutex mutex;              // guards everything below
  std::condition_variable work;  // a task was queued, or the pool closes
  std::condition_variable idle;  // outstanding fell to 0
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for work
  std::size_t outstanding = 0;
  bool closing = false;
};

namespace {

void worker(std::shared_ptr<Pool::State> state) {
  pthread_setname_np(pthread_self(), "korl mcp pool");
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      if (state->closing) break;
      ++state->waiting;
      bool woken = state->work.wait_for(lock, Pool::kIdle,
                                        [&] { return !state->queue.empty() || state->closing; });
      --state->waiting;
      if (!woken) break;
      continue;
    }
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task captured goes before the count says it is done
    lock.lock();
    if (--state->outstanding == 0) state->idle.notify_all();
  }
  --state->threads;
}

}  // namespace

Pool::Pool() : state_(std::make_shared<State>()) {}

Pool::~Pool() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
}

void Pool::spawn(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  ++state_->outstanding;
  // Every waiting thread may already be promised to a task queued before this one.
  if (state_->waiting >= state_->queue.size()) {
    state_->work.notify_one();
    return;
  }
  if (state_->threads >= kMaxThreads) return;
  ++state_->threads;
  std::thread(worker, state_).detach();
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
