/*
 * Tracks one write from waiting through running to its end, and who stopped it. A stop only
 * records its source and raises a flag; the state itself moves in start() and end(). The mutex
 * guards the state, the source and the holder, while the flag is atomic because it may be shared
 * with the caller.
 */
#include "core/hub/write.hpp"

#include <utility>

namespace korl_core::hub {

namespace {

bool ended(Write::State state) {
  return state != Write::State::waiting && state != Write::State::running;
}

}  // namespace

// A flag passed in is shared, so raising it stops this write too; without one the write gets its
// own, and stop_ is never null.
Write::Write(std::string what, std::string requester, Flag stop)
    : what_(std::move(what)),
      requester_(std::move(requester)),
      stop_(stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false)) {}

void Write::leave(By by) { cut(by); }

void Write::cut(By by) {
  {
    std::lock_guard lock(mutex_);
    if (ended(state_)) return;
    // The first stop is the one recorded: a later one does not rename who ended it.
    if (by_ == By::nobody) by_ = by;
  }
  stop_->store(true, std::memory_order_release);
}

// Call with mutex_ held, as by_ is a plain field. A raised flag with no recorded source counts as
// the requester's stop.
Write::By Write::stopper() const {
  if (by_ != By::nobody) return by_;
  return stop_->load(std::memory_order_acquire) ? By::requester : By::nobody;
}

bool Write::wanted() const {
  std::lock_guard lock(mutex_);
  return !ended(state_) && stopper() == By::nobody;
}

// Succeeds at most once. A stop that came first turns waiting into dropped.
bool Write::start(pid_t holder) {
  std::lock_guard lock(mutex_);
  if (state_ != State::waiting) return false;
  if (stopper() != By::nobody) {
    state_ = State::dropped;
    return false;
  }
  state_ = State::running;
  holder_ = holder;
  return true;
}

// A whole write is done even if a stop was raised meanwhile. Once ended, further calls change
// nothing.
void Write::end(bool whole) {
  std::lock_guard lock(mutex_);
  if (state_ == State::waiting) {
    state_ = State::dropped;
  } else if (state_ == State::running) {
    state_ = whole ? State::done : stopper() != By::nobody ? State::cut : State::failed;
  }
}

Write::State Write::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Write::By Write::ended_by() const {
  std::lock_guard lock(mutex_);
  // A write that ended by itself was not stopped, whatever was raised after it.
  if (state_ == State::done || state_ == State::failed) return By::nobody;
  return stopper();
}

pid_t Write::holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

// Excludes dropped, which is reached only from waiting, before anything ran.
bool Write::may_be_half_written() const {
  std::lock_guard lock(mutex_);
  return state_ == State::running || state_ == State::failed || state_ == State::cut;
}

bool Write::may_write_again() const {
  std::lock_guard lock(mutex_);
  return !ended(state_) && stopper() == By::nobody;
}

std::string_view Write::name(State state) {
  switch (state) {
    case State::waiting: return "waiting";
    case State::running: return "running";
    case State::done: return "done";
    case State::failed: return "failed";
    case State::cut: return "cut";
    case State::dropped: return "dropped";
  }
  return "unknown";
}

std::string_view Write::name(By by) {
  switch (by) {
    case By::nobody: return "nobody";
    case By::requester: return "requester";
    case By::connection: return "connection";
    case By::server: return "server";
  }
  return "unknown";
}

}  // namespace korl_core::hub
