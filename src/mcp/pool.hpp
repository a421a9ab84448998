// The server's threads for work that blocks: every request, every short tool and every job body
// runs on one of them. Threads are plain and detached: a thread that is stuck in a tool or a child
// process is never joined, so the server can always end on time. The pool grows while all its
// threads are busy, so a slow call never holds up the next one, and idle threads go away again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace korl_mcp::pool {

class Pool {
 public:
  // The most threads at once; more work waits in the queue.
  static constexpr std::size_t kMaxThreads = 512;
  // How long an idle thread waits for work before it ends.
  static constexpr std::chrono::seconds kIdle{10};

  Pool();
  // Idle threads end; busy ones end after their task. Nothing is joined.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs the task on an idle thread, a new one, or the next that comes free.
  void spawn(std::function<void()> task);
  // Waits until no task is queued or running, or until the deadline. True when none is.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Tasks queued or running now.
  std::size_t outstanding() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korl_mcp::pool
