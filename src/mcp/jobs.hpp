// Jobs: the background runs of the long tools (setup, build, flash, erase, run). A call starts a
// job, waits a bounded time for it and otherwise answers with its status; the agent continues
// with job_wait, job_status and job_cancel. Every change of a job (a line, progress, its result,
// a cancel) wakes everyone waiting on it.
//
// Locks: the table's mutex before one job's mutex, and a job's mutex only for one operation.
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
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agent/audit.hpp"
#include "core/base/error.hpp"
#include "mcp/reply.hpp"

namespace korl_mcp::tools {
class Shared;
struct CallContext;
}  // namespace korl_mcp::tools

namespace korl_mcp::jobs {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Lines a job keeps, and lines its tail shows.
inline constexpr std::size_t kLines = 400;
inline constexpr std::size_t kTail = 20;
// Finished jobs the table keeps.
inline constexpr std::size_t kKept = 64;

struct Progress {
  std::uint64_t step = 0;
  std::optional<std::uint64_t> total;
  std::string message;
  bool operator==(const Progress&) const = default;
};
// {"step", "total" (null when absent), "message"}.
void to_json(Json& j, const Progress& p);

// `cut`: a write to a board (a flash, an erase) stopped part-way, which leaves the board
// half-written or half-erased; `cancelled`: a job stopped before it wrote anything.
enum class JobState { running, done, failed, cancelled, cut };
std::string_view state_name(JobState state);

// "12.3 s" for 12,345 ms.
std::string elapsed_text(std::uint64_t ms);

// The moment `seconds` from `now`, or the clock's last moment when that lies beyond it.
Clock::time_point deadline_after(std::uint64_t wait, Clock::time_point now = Clock::now());
// When a call waiting on a job answers: after its wait_s (25 s when not given), never later than
// the longest wait, so that the client's own request timeout never ends the call.
Clock::time_point wait_deadline(std::optional<std::uint64_t> wait_s,
                                Clock::time_point now = Clock::now());

class Job {
 public:
  Job(std::string id, std::string tool);

  const std::string& id() const { return id_; }
  const std::string& tool() const { return tool_; }
  // The cancel flag, shared with the child processes the tool runs.
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }
  bool cancelled() const { return cancel_->load(); }

  void push_line(std::string line);
  void set_progress(std::string message, std::optional<std::uint64_t> total);
  std::optional<Progress> latest_progress() const;
  std::vector<std::string> tail() const;
  std::vector<std::string> lines() const;
  JobState state() const;
  // Ends the job with the body's reply. `stopped` says that the body stopped because of the
  // cancel: only such a job reads as cancelled. A job that was asked to cancel and ran to its end
  // anyway keeps the state of its own reply, which then says that the cancel came too late.
  void finish(reply::Reply reply, bool stopped = false);
  std::optional<reply::Reply> outcome() const;
  bool finished() const;

  // Sets the cancel flag while the job has no result and wakes its waiters; a finished job keeps
  // its state. True when the flag is set now.
  bool request_cancel();
  // Marks a step that the cancel does not cut (a flash writing the board: cut part-way, the board
  // is left without firmware) until end_unstoppable. `what` says what the step does, as in
  // "writing the board". False, and nothing marked, when the cancel came first: the step must
  // not begin.
  bool begin_unstoppable(std::string what);
  void end_unstoppable();
  // The stop flag of a step that a cancel cuts until the step marks itself unstoppable (a flash
  // while the flashing tool still builds, before it reaches the board): a cancel raises it while
  // nothing is marked, and it is raised at once when the cancel came first. None lets go of it.
  void cut_on_cancel(std::shared_ptr<std::atomic<bool>> stop);
  // The unstoppable step that was under way when the cancel came, if any.
  std::optional<std::string> cancelled_during() const;
  // The unstoppable step under way now, if any.
  std::optional<std::string> unstoppable_step() const;
  // Ends the job as the server's end does: the cancel, and the stop of whatever step runs,
  // unstoppable or not, now and for any step that begins later.
  void end();
  // Notes that the job's write to the board was cut part-way: it ends in the state `cut`.
  void note_cut();
  // The change count, and a wait for it to move past `seen` or for the deadline.
  std::uint64_t changes() const;
  std::uint64_t wait_change(std::uint64_t seen, Clock::time_point deadline) const;
  // Wakes every waiter without a change of the job (a waiting call's own cancellation).
  void wake();

  // The status reply: "running" with how to go on, or the final state with the tool's summary.
  // `held_up`, for a running job, says what holds its write up where a cancel cannot reach it
  // (a serving korl stopped in its terminal) and takes the place of the offer of a cancel.
  reply::Reply status(const std::optional<std::string>& held_up = std::nullopt) const;
  // The tool's reply with "job" and "state" added, or the status while there is none.
  reply::Reply reply(const std::optional<std::string>& held_up = std::nullopt) const;

 private:
  void changed();  // with mutex_ held

  const std::string id_;
  const std::string tool_;
  const Clock::time_point started_;
  const std::shared_ptr<std::atomic<bool>> cancel_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  std::optional<Progress> progress_;
  std::deque<std::string> lines_;
  std::optional<reply::Reply> result_;
  bool stopped_ = false;                 // the result is the body's stop on the cancel
  std::optional<std::string> unstoppable_;  // the step under way that the cancel does not cut
  std::optional<std::string> too_late_;     // that step, when the cancel came during it
  std::shared_ptr<std::atomic<bool>> cut_;  // what a cancel raises while no such step is under way
  bool ended_ = false;                      // the server ends: every step is stopped
  bool cut_part_way_ = false;               // the write was cut part-way
};

// The job table: oldest first.
class Jobs {
 public:
  // Appends the job, then drops the oldest finished ones while more than kKept remain. A job
  // added once the server ends (end_all) is ended at once: it never starts its step.
  void add(std::shared_ptr<Job> job);
  // CommandFailed "there is no job `<id>`; ..." when the table does not hold it.
  korl_core::Result<std::shared_ptr<Job>> find(std::string_view id) const;
  // Sets the cancel flag of every job that has no result yet.
  void cancel_all();
  // Job::end of every job: the server ends.
  void end_all();
  std::vector<std::shared_ptr<Job>> list() const;

 private:
  mutable std::mutex mutex_;  // guards jobs_ and ended_
  std::deque<std::shared_ptr<Job>> jobs_;
  bool ended_ = false;
};

// What a long tool runs in its job: the call context and the job, giving a reply or an error.
using Body = std::function<korl_core::Result<reply::Reply>(tools::CallContext&, Job&)>;

// Numbers a new job, puts it in the server's table and runs `body` on the server's pool; the job
// writes the call's audit line when it ends.
std::shared_ptr<Job> start(const std::shared_ptr<tools::Shared>& server, std::string tool,
                           std::string client, korl_core::audit::Entry entry, Body body);

}  // namespace korl_mcp::jobs
