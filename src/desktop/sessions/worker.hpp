// The pattern of every long-running desktop worker (a run session's job, a board monitor, a
// replay): an entity on the main thread, one named thread doing the work, an unbounded channel
// of updates from the thread, a shared stop flag, and a pump on the main thread that drains the
// channel every 50 ms and applies what it found to the entity as one batch. The thread never
// touches an entity; the entity learns everything from its updates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/error.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::hub {
class Hub;
namespace ring {
struct Sequenced;
}
}  // namespace korl_core::hub

namespace korl_desktop::stream {

inline constexpr std::chrono::milliseconds kPumpEvery{50};
// One read of a followed board: at most this many events, waiting at most kFollowWait for them,
// which bounds both a callback burst and how late a stop is seen.
inline constexpr std::size_t kFollowMax = 400;
inline constexpr std::chrono::milliseconds kFollowWait{200};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Starts `body` on a detached thread named `name`. The system keeps only the first 15 bytes of
// a thread's name, so it gets the name cut there; the thread itself keeps the whole name
// (korl_core::thread_name::current). The failure is the system's reason when no thread could
// be started; `body` then never runs. Until it returns, the thread counts among
// running_workers().
korl_core::Result<void> spawn(std::string name, std::function<void()> body);

// How many threads started with spawn() have not finished.
std::size_t running_workers();
// Waits until every thread started with spawn() has finished, at most `limit`; whether they
// have. For an application that quits: after raising every worker's stop flag, so that the
// children those workers run end before the process does.
bool wait_for_workers(std::chrono::milliseconds limit);

// Drains `updates` every 50 ms on the main thread and hands each non-empty batch, in the order
// sent, to `apply(entity, batch, cx)` inside one update of the entity. Ends once the channel is
// closed and drained, or when the entity is gone (the batch in hand is dropped). Dropping the
// returned task cancels the pump; the worker is not stopped by that.
template <typename T, typename U, typename Apply>
korl_ui::Task pump(korl_ui::App& app, korl_ui::WeakEntity<T> entity,
                   korl_core::Receiver<U> updates, Apply apply);

// Reads the board's session from `cursor` on, handing every event in order to `each`, until
// the session closes (success), the stop flag is seen (Interrupted, within about 200 ms even on
// a silent board) or the hub fails otherwise. `cursor` ends past the last event handed over.
// Events that a full ring dropped before they were read are not reported. `after_batch`, when
// given, runs after the events of each read, so that a caller can send them on together.
korl_core::Result<void> follow(korl_core::hub::Hub& hub, uint64_t session, uint64_t& cursor,
                               const std::atomic<bool>& stop,
                               const std::function<void(korl_core::hub::ring::Sequenced)>& each,
                               const std::function<void()>& after_batch = {});

// The cursor at which the events since the board's last boot begin.
korl_core::Result<uint64_t> since_boot(korl_core::hub::Hub& hub, uint64_t session);

// ---- implementation

namespace detail {

template <typename T, typename U, typename Apply>
struct Pumping {
  korl_ui::WeakEntity<T> entity;
  korl_core::Receiver<U> updates;
  Apply apply;
  std::shared_ptr<korl_ui::detail::TaskState> state;

  // One round; arms the next one unless the pump ends here.
  static void round(korl_ui::App& app, const std::shared_ptr<Pumping>& self) {
    auto& state = *self->state;
    if (state.cancelled) return;
    // The whole queue at once, then once more to learn whether the worker is done: taking value
    // after value would chase a worker that sends as fast as they are taken, and never end.
    std::deque<U> queued;
    auto got = self->updates.recv_all_timeout(queued, std::chrono::milliseconds(0));
    if (got == korl_core::RecvStatus::Value) {
      got = self->updates.recv_all_timeout(queued, std::chrono::milliseconds(0));
    }
    const bool closed = got == korl_core::RecvStatus::Closed;
    if (!queued.empty()) {
      std::vector<U> batch;
      batch.reserve(queued.size());
      for (auto& value : queued) batch.push_back(std::move(value));
      queued.clear();
      auto entity = self->entity.upgrade();
      if (!entity) {
        state.finished = true;
        return;
      }
      app.update(*entity, [&](T& owner, korl_ui::EntityContext<T>& cx) {
        self->apply(owner, std::move(batch), cx);
      });
    }
    if (closed) {
      state.finished = true;
      return;
    }
    arm(app, self);
  }
  static void arm(korl_ui::App& app, const std::shared_ptr<Pumping>& self) {
    app.after(kPumpEvery, [self](korl_ui::App& app) { round(app, self); }).detach();
  }
};

}  // namespace detail

template <typename T, typename U, typename Apply>
korl_ui::Task pump(korl_ui::App& app, korl_ui::WeakEntity<T> entity,
                   korl_core::Receiver<U> updates, Apply apply) {
  auto state = std::make_shared<korl_ui::detail::TaskState>();
  auto pumping = std::make_shared<detail::Pumping<T, U, Apply>>(
      detail::Pumping<T, U, Apply>{std::move(entity), std::move(updates), std::move(apply), state});
  detail::Pumping<T, U, Apply>::arm(app, pumping);
  return korl_ui::Task(std::move(state));
}

}  // namespace korl_desktop::stream
