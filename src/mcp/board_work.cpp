/*
 * Keeps, under one mutex, an entry per board: the job at work on it, the job that reserved it and
 * a count of short calls. for_job, reserve and for_call check the entry, then either refuse
 * through held_by_job or record the use and return a Hold. Dropping the Hold runs let_go, which
 * takes back that one record. A job that reserved a board passes its own reservation in for_job by
 * giving the same job name.
 */
#include "mcp/board_work.hpp"

#include <utility>

#include <fmt/format.h>

namespace korl_mcp::board_work {

Hold::Hold(Boards& boards, std::string board, Kind kind)
    : boards_(&boards), board_(std::move(board)), kind_(kind) {}

// Nulling the source leaves one Hold to release the claim. Otherwise two calls under way could be
// counted down to 0 by one of them ending.
Hold::Hold(Hold&& other) noexcept
    : boards_(std::exchange(other.boards_, nullptr)),
      board_(std::move(other.board_)),
      kind_(other.kind_) {}

Hold::~Hold() {
  if (boards_ != nullptr) boards_->let_go(board_, kind_);
}

korl_core::Result<Hold> Boards::for_job(std::string board, Use use) {
  std::unique_lock lock(mutex_);
  Entry& entry = boards_[board];
  if (entry.job) return korl_core::fail(held_by_job(board, *entry.job, use.tool));
  if (entry.reserved && entry.reserved->job != use.job) {
    return korl_core::fail(held_by_job(board, *entry.reserved, use.tool));
  }
  // Taken before the wait, so that no call begins on the board meanwhile.
  entry.job = std::move(use);
  // Waiting frees the mutex, so let_go can lower the count. The reference stays valid: map entries
  // do not move, and let_go erases none whose job is set.
  let_go_.wait(lock, [&] { return entry.calls == 0; });
  return Hold(*this, std::move(board), Hold::Kind::job);
}

korl_core::Result<Hold> Boards::reserve(std::string board, Use use) {
  std::lock_guard lock(mutex_);
  Entry& entry = boards_[board];
  for (const auto& other : {entry.job, entry.reserved}) {
    if (other) return korl_core::fail(held_by_job(board, *other, use.tool));
  }
  use.building = true;
  entry.reserved = std::move(use);
  return Hold(*this, std::move(board), Hold::Kind::reserved);
}

korl_core::Result<Hold> Boards::for_call(std::string board, std::string_view tool) {
  std::lock_guard lock(mutex_);
  Entry& entry = boards_[board];
  if (entry.job) return korl_core::fail(held_by_job(board, *entry.job, tool));
  ++entry.calls;
  return Hold(*this, std::move(board), Hold::Kind::call);
}

std::optional<Use> Boards::job_on(std::string_view board) {
  std::lock_guard lock(mutex_);
  auto found = boards_.find(board);
  if (found == boards_.end()) return std::nullopt;
  // Both are set while a job that reserved the board writes it; the job's own record then wins.
  return found->second.job ? found->second.job : found->second.reserved;
}

void Boards::let_go(const std::string& board, Hold::Kind kind) {
  {
    std::lock_guard lock(mutex_);
    auto found = boards_.find(board);
    if (found == boards_.end()) return;
    Entry& entry = found->second;
    if (kind == Hold::Kind::job) {
      entry.job.reset();
    } else if (kind == Hold::Kind::reserved) {
      entry.reserved.reset();
    } else if (entry.calls > 0) {
      --entry.calls;
    }
    if (!entry.job && !entry.reserved && entry.calls == 0) boards_.erase(found);
  }
  // One condition variable serves all boards, so each waiting job wakes and checks its own board's
  // count.
  let_go_.notify_all();
}

korl_core::Error held_by_job(std::string_view board, const Use& use, std::string_view tool) {
  std::string_view doing = use.building        ? "building firmware for"
                           : use.tool == "erase" ? "erasing"
                                                 : "writing firmware to";
  return korl_core::Error::from_report(korl_core::ErrorReport{
      korl_core::ErrorCode::BoardLeased,
      fmt::format("job `{}` ({}) of this server is {} board {} and holds it until it ends. Wait "
                  "for it with job_wait (job `{}`), then call {} again.",
                  use.job, use.tool, doing, board, use.job, tool)});
}

}  // namespace korl_mcp::board_work
