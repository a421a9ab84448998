// The guards of the hub's exclusive board operations: the lease an operation holds for its run,
// and the per-board turn that keeps two operations off one port even when they share a holder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/device/board.hpp"
#include "core/device/lease.hpp"

namespace korl_core::hub {

// One exclusive operation's hold on a board. Gives the lease back when dropped if the operation
// took it itself; a lease the holder had before stays.
class Held {
 public:
  Held(board::BoardId board, std::string holder, lease::Leases& leases, bool acquired)
      : board_(std::move(board)),
        holder_(std::move(holder)),
        leases_(&leases),
        acquired_(acquired) {}
  Held(Held&& other) noexcept
      : board_(std::move(other.board_)),
        holder_(std::move(other.holder_)),
        leases_(std::exchange(other.leases_, nullptr)),
        acquired_(other.acquired_) {}
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  ~Held() {
    if (leases_ != nullptr && acquired_) (void)leases_->release(board_, holder_);
  }

  const board::BoardId& board() const { return board_; }
  const std::string& holder() const { return holder_; }
  bool acquired() const { return acquired_; }
  // The operation took the lease after all (the holder's earlier lease ended while it waited).
  void mark_acquired() { acquired_ = true; }

 private:
  board::BoardId board_;
  std::string holder_;
  lease::Leases* leases_;  // null once moved from
  bool acquired_;
};

// Which boards have an exclusive operation running. A lease keeps other holders out, but one
// holder name may be shared by several jobs (the desktop uses one for all its work), and two
// espflash runs on one port corrupt each other.
class Turns {
 public:
  class Turn {
   public:
    Turn(Turns& turns, board::BoardId board) : turns_(&turns), board_(std::move(board)) {}
    Turn(Turn&& other) noexcept
        : turns_(std::exchange(other.turns_, nullptr)), board_(std::move(other.board_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_ != nullptr) turns_->give_back(board_);
    }

   private:
    Turns* turns_;  // null once moved from
    board::BoardId board_;
  };

  // Waits until no other exclusive operation runs on the board.
  Turn take(const board::BoardId& board) { return std::move(*take(board, {})); }
  // The same, unless `given_up` says first that the operation is not wanted any more (its
  // requester left or asked to stop): then nothing, at once, so that a gone requester neither
  // waits for a turn nor gets one. `given_up` is asked with no lock held. A turn that `writes`
  // the port (a flash, a loan) keeps readers out for as long as it lasts.
  std::optional<Turn> take(const board::BoardId& board, const std::function<bool()>& given_up,
                           bool writes = false) {
    if (given_up && given_up()) return std::nullopt;
    std::unique_lock lock(mutex_);
    while (busy_.contains(board)) {
      if (!given_up) {
        free_.wait(lock);
        continue;
      }
      free_.wait_for(lock, kLook);
      lock.unlock();
      const bool gone = given_up();
      lock.lock();
      if (gone) return std::nullopt;
    }
    busy_.emplace(board, writes);
    return Turn(*this, board);
  }
  // The turn for opening the board's port to read it: waits behind an operation that does not
  // write the port (a reset), but not behind one that does: nothing then, at once. Held while the
  // reader opens the port and takes its place, it has a write that comes meanwhile wait for the
  // reader to be there to let go of the port, rather than write a port the reader is opening.
  std::optional<Turn> take_unless_written(const board::BoardId& board) {
    std::unique_lock lock(mutex_);
    for (auto it = busy_.find(board); it != busy_.end(); it = busy_.find(board)) {
      if (it->second) return std::nullopt;
      free_.wait(lock);
    }
    busy_.emplace(board, false);
    return Turn(*this, board);
  }

 private:
  void give_back(const board::BoardId& board) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(board);
    }
    free_.notify_all();
  }

  // How often a wait that may be given up looks whether it is.
  static constexpr std::chrono::milliseconds kLook{50};

  std::mutex mutex_;  // guards busy_; taken alone, never together with another hub lock
  std::condition_variable free_;
  std::unordered_map<board::BoardId, bool> busy_;  // each busy board: whether its turn writes
};

}  // namespace korl_core::hub
