/*
 * Runs worker bodies on detached threads and reads a board's events for them. Detached threads
 * cannot be joined, so a process-wide count under one mutex stands in: spawn() raises it, the
 * finishing thread lowers it and signals, and wait_for_workers() waits for zero. follow() is the
 * reading loop for such a body, and since_boot() can supply its starting cursor.
 */
#include "desktop/sessions/worker.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/thread_name.hpp"
#include "core/hub/hub.hpp"

namespace korl_desktop::stream {
namespace {

using korl_core::Error;
using korl_core::fail;

// The workers alive, for a quitting application that waits for them.
struct Census {
  std::mutex mutex;  // guards running
  std::condition_variable ended;
  std::size_t running = 0;
};

Census& census() {
  static Census* c = new Census;  // outlives every detached worker, even at exit
  return *c;
}

}  // namespace

korl_core::Result<void> spawn(std::string name, std::function<void()> body) {
  Census& c = census();
  {
    // Counted before the thread exists, so a wait that begins right after spawn() cannot miss it.
    std::lock_guard lock(c.mutex);
    ++c.running;
  }
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      korl_core::thread_name::set(name);
      body();
      // Whatever the body owned (its sender above all) is gone before the census hears of it.
      body = nullptr;
      Census& c = census();
      std::lock_guard lock(c.mutex);
      --c.running;
      c.ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(c.mutex);
    // The thread never started and will not lower the count itself, so it is undone here.
    --c.running;
    return fail(Error{korl_core::error::Io{korl_core::IoError::from(e.code())}});
  }
  return {};
}

std::size_t running_workers() {
  Census& c = census();
  std::lock_guard lock(c.mutex);
  return c.running;
}

bool wait_for_workers(std::chrono::milliseconds limit) {
  Census& c = census();
  std::unique_lock lock(c.mutex);
  // Returns the condition's value even when the limit passes, and at once when nothing runs.
  return c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
}

korl_core::Result<void> follow(korl_core::hub::Hub& hub, uint64_t session, uint64_t& cursor,
                               const std::atomic<bool>& stop,
                               const std::function<void(korl_core::hub::ring::Sequenced)>& each,
                               const std::function<void()>& after_batch) {
  const korl_core::hub::ring::Filter everything{};
  for (;;) {
    // Checked before each read; a read waits at most kFollowWait, which bounds the delay.
    if (stop.load()) return fail(Error{korl_core::error::Interrupted{}});
    auto batch = hub.read(session, cursor, kFollowMax, kFollowWait, everything);
    if (!batch) {
      if (batch.error().is<korl_core::error::SessionClosed>()) return {};
      return fail(std::move(batch).error());
    }
    cursor = batch->next;
    for (auto& item : batch->events) each(std::move(item));
    // Skipped when a read timed out with no events.
    if (after_batch && !batch->events.empty()) after_batch();
  }
}

korl_core::Result<uint64_t> since_boot(korl_core::hub::Hub& hub, uint64_t session) {
  korl_core::hub::ring::Filter filter{};
  filter.since_boot = true;
  // Asks for zero events without waiting, because only the returned cursor is wanted.
  auto batch = hub.read(session, 0, 0, std::chrono::milliseconds(0), filter);
  if (!batch) return fail(std::move(batch).error());
  return batch->next;
}

}  // namespace korl_desktop::stream
