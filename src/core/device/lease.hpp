// Who holds each board. At most one lease per board; the list keeps the order leases were taken.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/device/board.hpp"

namespace korl_core::lease {

struct Lease {
  board::BoardId board;
  std::string holder;
  bool operator==(const Lease&) const = default;
};

// BoardLeased naming the lease's board and holder.
Error leased(const Lease& lease);

class Leases {
 public:
  std::optional<std::string> holder(const board::BoardId& board) const;
  // True when taken now, false when this holder already held it; BoardLeased when another does.
  Result<bool> acquire(const board::BoardId& board, const std::string& holder);
  // Gives the lease back; nothing to do when nobody holds the board. BoardLeased when another
  // holder holds it.
  Result<void> release(const board::BoardId& board, const std::string& holder);
  std::vector<Lease> list() const;

 private:
  mutable std::mutex mutex_;  // guards leases_; held for each whole operation, nothing else taken
  std::vector<Lease> leases_;
};

}  // namespace korl_core::lease
