/*
 * Keeps the leases in a plain list searched from the front. Each operation makes its check and its
 * change under one lock, so two callers cannot both find a board free and take it.
 */
#include "core/device/lease.hpp"

#include <algorithm>

namespace korl_core::lease {

Error leased(const Lease& lease) {
  return error::BoardLeased{lease.board.text(), lease.holder};
}

std::optional<std::string> Leases::holder(const board::BoardId& board) const {
  std::lock_guard lock(mutex_);
  for (const auto& lease : leases_) {
    if (lease.board == board) return lease.holder;
  }
  return std::nullopt;
}

Result<bool> Leases::acquire(const board::BoardId& board, const std::string& holder) {
  std::lock_guard lock(mutex_);
  for (const auto& lease : leases_) {
    if (lease.board != board) continue;
    if (lease.holder == holder) return false;
    return fail(leased(lease));
  }
  // Reached only when no entry matched, which keeps a board from being listed twice.
  leases_.push_back(Lease{board, holder});
  return true;
}

Result<void> Leases::release(const board::BoardId& board, const std::string& holder) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(leases_.begin(), leases_.end(),
                         [&](const Lease& lease) { return lease.board == board; });
  if (it == leases_.end()) return {};
  if (it->holder != holder) return fail(leased(*it));
  // Later entries move down one place, so their order stays.
  leases_.erase(it);
  return {};
}

std::vector<Lease> Leases::list() const {
  std::lock_guard lock(mutex_);
  return leases_;
}

}  // namespace korl_core::lease
