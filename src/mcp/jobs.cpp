/*
 * Runs the body of a long tool on the server's pool while callers wait for it, read its status or
 * cancel it through one shared Job. start numbers the job, puts it in the table and spawns the
 * body; the spawned code then sorts the outcome into a reply, an error, a cancel or a cut, writes
 * the audit record and hands the reply to finish. A job's state is not stored but derived from the
 * result and two flags, so those flags have to be set no later than the result. Waiters compare a
 * change count under the job's mutex, which keeps a change between two waits from being missed.
 */
#include "mcp/jobs.hpp"

#include "mcp/echo.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/params.hpp"
#include "mcp/pool.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp::jobs {

using korl_core::Error;
using korl_core::Result;

namespace {

constexpr std::uint64_t kDefaultWait = 25;

// What a job whose step the cancel does not cut (a flash writing the board) says when it was cut
// all the same, by the end of this server, which stops every flash of its own.
Error cut_part_way(const Job& job, std::string_view step, const std::optional<std::string>& board) {
  // The board is absent when the call context names none; the message then stays general.
  std::string which = board ? fmt::format("board {}", *board) : std::string("the board");
  return Error{korl_core::error::CommandFailed{fmt::format(
      "korl mcp was ended while {} was {}, which cut it part-way: {} may be half-written. Call "
      "{} again to write it whole.",
      job.tool(), step, which, job.tool())}};
}

}  // namespace

void to_json(Json& j, const Progress& p) {
  // Both branches are wrapped in Json to share one type, and the key is written even without a
  // total.
  j = Json{{"step", p.step},
           {"total", p.total ? Json(*p.total) : Json(nullptr)},
           {"message", p.message}};
}

std::string_view state_name(JobState state) {
  switch (state) {
    case JobState::running:
      return "running";
    case JobState::done:
      return "done";
    case JobState::failed:
      return "failed";
    case JobState::cancelled:
      return "cancelled";
    case JobState::cut:
      return "cut";
  }
  // Reached only by a value outside the enumerators.
  return "running";
}

std::string elapsed_text(std::uint64_t ms) {
  // Both parts are cut, not rounded: 12345 gives 12 and 123 % 10 = 3, so "12.3 s", and 999 gives
  // "0.9 s" rather than "1.0 s".
  return fmt::format("{}.{} s", ms / 1000, ms / 100 % 10);
}

Clock::time_point deadline_after(std::uint64_t wait, Clock::time_point now) {
  using std::chrono::seconds;
  // Whole seconds still left on the clock after now; a longer wait means "never".
  auto room = std::chrono::duration_cast<seconds>(Clock::time_point::max() - now).count();
  // Compared before adding, because now + wait could overflow the clock's signed count. The test
  // for room <= 0 comes first, since a negative room would turn into a huge unsigned number. Past
  // this line wait is below room, so the cast to a signed type keeps its value.
  if (room <= 0 || wait >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + seconds(static_cast<std::int64_t>(wait));
}

Clock::time_point wait_deadline(std::optional<std::uint64_t> wait_s, Clock::time_point now) {
  // The default goes through the same limit as a given wait: with a longest wait of 50, none gives
  // 25, 10 stays 10 and 75 becomes 50.
  return deadline_after(std::min(wait_s.value_or(kDefaultWait), params::kMaxWait), now);
}

// The elapsed time counts from here, so time spent queued in the pool is part of it.
Job::Job(std::string id, std::string tool)
    : id_(std::move(id)),
      tool_(std::move(tool)),
      started_(Clock::now()),
      cancel_(std::make_shared<std::atomic<bool>>(false)) {}

void Job::changed() {
  // The count moves under the mutex before the notify, so a woken waiter finds its condition true.
  ++changes_;
  changed_.notify_all();
}

void Job::push_line(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kLines) lines_.pop_front();
  changed();
}

void Job::set_progress(std::string message, std::optional<std::uint64_t> total) {
  std::lock_guard lock(mutex_);
  // The step counts the calls, starting at 1; it is not a figure from the tool. The total is
  // replaced each time, so a call without one clears the earlier total.
  std::uint64_t step = progress_ ? progress_->step + 1 : 1;
  progress_ = Progress{step, total, std::move(message)};
  changed();
}

std::optional<Progress> Job::latest_progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::vector<std::string> Job::tail() const {
  std::lock_guard lock(mutex_);
  auto from = lines_.size() > kTail ? lines_.end() - kTail : lines_.begin();
  return {from, lines_.end()};
}

std::vector<std::string> Job::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

JobState Job::state() const {
  std::lock_guard lock(mutex_);
  // The order of these tests matters. A cut noted before the result is stored must still read as
  // running. A cut job is also finished as stopped, so cut is tested before cancelled, and a
  // cancelled job's reply is an error, so cancelled is tested before failed.
  if (!result_) return JobState::running;
  if (cut_part_way_) return JobState::cut;
  if (stopped_) return JobState::cancelled;
  return result_->is_error() ? JobState::failed : JobState::done;
}

void Job::finish(reply::Reply reply, bool stopped) {
  // request_cancel takes the same mutex, so a cancel either comes before the result and is noted
  // in it, or finds the result and is refused.
  std::lock_guard lock(mutex_);
  if (!stopped && !cut_part_way_ && cancel_->load()) {
    // The cancel did not stop the job: its result stands, and says so.
    std::string note = too_late_ ? fmt::format("The cancel came too late: {} was {} and ran to "
                                               "its end.",
                                               tool_, *too_late_)
                                 : fmt::format("The cancel came too late: {} ran to its end.", tool_);
    // Keeps one full stop between the two sentences: "espflash broke" gets one, "Set up esp32c6."
    // does not.
    std::string_view stop = reply.summary().ends_with('.') ? "" : ".";
    // A new reply is built around the longer summary, so data, detail and the error mark have to
    // be carried over by hand.
    reply::Reply noted(fmt::format("{}{} {}", reply.summary(), stop, note), reply.data());
    if (reply.detail()) noted.set_detail(*reply.detail());
    noted.set_error(reply.is_error());
    reply = std::move(noted).with("note", note);
  }
  result_ = std::move(reply);
  stopped_ = stopped;
  changed();
}

std::optional<reply::Reply> Job::outcome() const {
  std::lock_guard lock(mutex_);
  return result_;
}

bool Job::finished() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

bool Job::request_cancel() {
  std::lock_guard lock(mutex_);
  if (result_) return false;
  cancel_->store(true);
  // The first step a cancel fell into is kept; a repeated cancel does not replace it.
  if (unstoppable_ && !too_late_) too_late_ = unstoppable_;
  if (!unstoppable_ && cut_) cut_->store(true);
  changed();
  return true;
}

bool Job::begin_unstoppable(std::string what) {
  // Testing the flag and setting the mark under one lock leaves no gap for a cancel: it comes
  // first and the step is refused, or it comes later and is recorded as too late.
  std::lock_guard lock(mutex_);
  if (cancel_->load()) return false;
  unstoppable_ = std::move(what);
  return true;
}

void Job::end_unstoppable() {
  std::lock_guard lock(mutex_);
  // too_late_ stays set, because finish and cancelled_during read it after the step is over.
  unstoppable_.reset();
}

void Job::cut_on_cancel(std::shared_ptr<std::atomic<bool>> stop) {
  std::lock_guard lock(mutex_);
  cut_ = std::move(stop);
  // Catches up on a cancel or a server's end that came before the flag was handed over. A marked
  // step holds back the cancel but not the end.
  if (cut_ && ((cancel_->load() && !unstoppable_) || ended_)) cut_->store(true);
}

std::optional<std::string> Job::cancelled_during() const {
  std::lock_guard lock(mutex_);
  return too_late_;
}

std::optional<std::string> Job::unstoppable_step() const {
  std::lock_guard lock(mutex_);
  return unstoppable_;
}

void Job::end() {
  (void)request_cancel();
  // Locked only after request_cancel, which takes this non-recursive mutex itself. That call also
  // records the marked step in too_late_, by which start later recognises a write that was cut.
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (cut_) cut_->store(true);
}

void Job::note_cut() {
  std::lock_guard lock(mutex_);
  // Wakes nobody: the finish that follows does, and until then state() still says running.
  cut_part_way_ = true;
}

std::uint64_t Job::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::uint64_t Job::wait_change(std::uint64_t seen, Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a change made since `seen` was read returns at
  // once. A returned count equal to `seen` means the deadline passed.
  changed_.wait_until(lock, deadline, [&] { return changes_ != seen; });
  return changes_;
}

void Job::wake() {
  std::lock_guard lock(mutex_);
  // The count has to move although the job did not change, or the waiters' condition would send
  // them back to sleep.
  changed();
}

reply::Reply Job::status(const std::optional<std::string>& held_up) const {
  using namespace std::chrono;
  auto elapsed = duration_cast<milliseconds>(Clock::now() - started_).count();
  std::uint64_t ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  // State is read before the outcome, each under its own lock. A stored result is never taken
  // away, so a final state here guarantees that the outcome below is present.
  JobState s = state();
  auto result = outcome();
  std::optional<std::string> unstoppable;
  {
    std::lock_guard lock(mutex_);
    unstoppable = unstoppable_;
  }
  std::string summary;
  if (s == JobState::running && held_up) {
    summary = fmt::format(
        "{} is still running ({} so far): {}. Call job_wait with job `{}` for its result.", tool_,
        elapsed_text(ms), *held_up, id_);
  } else if (s == JobState::running && !cancelled()) {
    summary = fmt::format(
        "{} is still running ({} so far). Call job_wait with job `{}` to keep waiting, or "
        "job_cancel to stop it.",
        tool_, elapsed_text(ms), id_);
  } else if (s == JobState::running && unstoppable) {
    summary = fmt::format(
        "{} is {}, which a cancel never cuts part-way: it runs to its end ({} so far). Call "
        "job_wait with job `{}` for its result.",
        tool_, *unstoppable, elapsed_text(ms), id_);
  } else if (s == JobState::running) {
    summary = fmt::format(
        "{} is stopping ({} so far). Call job_wait with job `{}` for its final state.", tool_,
        elapsed_text(ms), id_);
  } else if ((s == JobState::cancelled || s == JobState::cut) && result) {
    // The reply of a job that its cancel or the server's end stopped already says so.
    summary = result->summary();
  } else {
    std::string_view word = s == JobState::done     ? "finished"
                            : s == JobState::failed ? "failed"
                                                    : "was cancelled";
    summary = fmt::format("{} {}: {}", tool_, word, result ? result->summary() : "");
  }
  auto progress = latest_progress();
  return reply::Reply(std::move(summary),
                      Json{{"job", id_},
                           {"tool", tool_},
                           {"state", state_name(s)},
                           {"elapsed_ms", ms},
                           {"progress", progress ? Json(*progress) : Json(nullptr)},
                           {"tail", tail()}});
}

reply::Reply Job::reply(const std::optional<std::string>& held_up) const {
  auto result = outcome();
  if (!result) return status(held_up);
  // Read after the result was found, so it cannot say running.
  JobState s = state();
  return std::move(*result).with("job", id_).with("state", state_name(s));
}

void Jobs::add(std::shared_ptr<Job> job) {
  std::lock_guard lock(mutex_);
  // A request read before the server's stop signal may make its job after the server ended the
  // others: it must not write a board for a server that is going.
  if (ended_) job->end();
  jobs_.push_back(std::move(job));
  while (jobs_.size() > kKept) {
    // Only finished jobs are dropped, so the table may grow past kKept: 70 running jobs all stay.
    // With 64 finished jobs and a running 65th, the first one goes.
    auto oldest =
        std::find_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->finished(); });
    if (oldest == jobs_.end()) break;
    jobs_.erase(oldest);
  }
}

Result<std::shared_ptr<Job>> Jobs::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) {
    if (job->id() == id) return job;
  }
  return korl_core::fail(Error{korl_core::error::CommandFailed{fmt::format(
      "there is no job `{}`; jobs are kept until 64 newer ones finish, and are lost when korl "
      "mcp restarts",
      echoed(id))}});
}

void Jobs::cancel_all() {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) job->request_cancel();
}

void Jobs::end_all() {
  std::lock_guard lock(mutex_);
  // Set under the same lock that add takes, so a job is ended either by this loop or by add, and
  // none slips between.
  ended_ = true;
  for (const auto& job : jobs_) job->end();
}

std::vector<std::shared_ptr<Job>> Jobs::list() const {
  std::lock_guard lock(mutex_);
  return {jobs_.begin(), jobs_.end()};
}

std::shared_ptr<Job> start(const std::shared_ptr<tools::Shared>& server, std::string tool,
                           std::string client, korl_core::audit::Entry entry, Body body) {
  std::uint64_t number = ++server->job_counter;
  auto job = std::make_shared<Job>(fmt::format("job-{}", number), std::move(tool));
  // Added before the spawn, so that a job the table ends on arrival is already cancelled when the
  // pool reaches it.
  server->jobs.add(job);
  server->pool->spawn([server, job, client = std::move(client), entry = std::move(entry),
                       body = std::move(body)]() mutable {
    // The body receives this context by reference; its board and project are read again afterwards
    // for the cut message and the audit record.
    tools::CallContext context{std::move(client), std::nullopt, std::nullopt, server};
    // A job the server ended before its body ran (it was made as the server stopped) does
    // nothing: it reaches no hub and no board.
    Result<reply::Reply> result = job->cancelled()
                                      ? Result<reply::Reply>(korl_core::fail(
                                            Error{korl_core::error::Interrupted{}}))
                                      : body(context, *job);
    // Both conditions are needed: an Interrupted error without a cancel is an ordinary failure.
    bool interrupted =
        !result && result.error().code() == korl_core::ErrorCode::Interrupted && job->cancelled();
    std::optional<std::string> cut_during = interrupted ? job->cancelled_during() : std::nullopt;
    if (cut_during) {
      // Replaces the bare Interrupted error before the audit record is written, so that the record
      // and the reply tell of the same cut.
      result = korl_core::fail(cut_part_way(*job, *cut_during, context.board));
      job->note_cut();
    }
    // Recorded before finish, which moves the result away and lets waiters see the job as ended.
    server::record(std::move(entry), context.board, context.project, result);
    if (result) {
      job->finish(std::move(*result));
    } else if (cut_during) {
      // The cancel let the step run on: what stopped it was the end of this server.
      job->finish(reply::Reply::from(std::move(result).error()).with("tail", job->tail()), true);
    } else if (interrupted) {
      reply::Reply cancelled(job->tool() + " was cancelled", nullptr);
      cancelled.set_error(true);
      job->finish(std::move(cancelled), true);
    } else {
      job->finish(reply::Reply::from(std::move(result).error()).with("tail", job->tail()));
    }
    // A write the server's own end cut is told where the person who ended it looks too: the
    // agent's host may close the server without reading the answer.
    if (job->state() == JobState::cut && server->stopping->load() && server->say) {
      if (auto cut = job->outcome()) server->say(cut->summary());
    }
  });
  return job;
}

}  // namespace korl_mcp::jobs
