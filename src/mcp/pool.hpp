// The server's threads for work that blocks: requests, job bodies and progress forwarding run on
// them. Threads are plain and detached: a thread that is stuck in a tool or a child process is
// never joined, so the server can always end on time. The pool grows while all its threads are
// busy, so a slow call never holds up the next one, and idle threads go away again.
//
// Work is split into lanes, each with threads of its own and its own cap. A task never waits for
// a thread of another lane, so a lane full of waiting requests cannot starve the job bodies they
// wait for, nor the short requests beside them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace korl_mcp::pool {

enum class Lane {
  work,      // job bodies and progress forwarding: what requests wait for
  requests,  // requests that answer soon
  waits,     // requests that may wait a long time (for a job, for board output)
};
inline constexpr std::size_t kLanes = 3;

class Pool {
 public:
  using Sizes = std::array<std::size_t, kLanes>;
  // The most threads of each lane at once; more work of a lane waits in its queue.
  static constexpr Sizes kMaxThreads = {512, 256, 512};
  // How long an idle thread waits for work before it ends.
  static constexpr std::chrono::seconds kIdle{10};

  explicit Pool(Sizes max_threads = kMaxThreads);
  // Idle threads end; busy ones end after their task. Nothing is joined.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs the task on an idle thread of its lane, a new one, or the next that comes free.
  void spawn(std::function<void()> task, Lane lane = Lane::work);
  // Waits until no task is queued or running in any lane, or until the deadline. True when none
  // is.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Tasks queued or running now, in every lane.
  std::size_t outstanding() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korl_mcp::pool
