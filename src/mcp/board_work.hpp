// The boards that this server's own jobs are writing or erasing. The hub lets the operations of
// one holder on a board take turns, and this whole server is one holder: a reset or a chip read
// that came behind its own flash would wait for the whole flash, and across the hub socket be
// given up on as a hub that went away. A call that needs a board one of the server's jobs holds
// is answered at once instead, naming the job to wait for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_mcp::board_work {

// A job that holds a board.
struct Use {
  std::string job;   // "job-3"
  std::string tool;  // the tool it runs: "flash", "run", "erase"
  bool building = false;  // it builds the firmware it is to write, and holds the board for it
};

class Boards;

// A board held for a job or a call; let go of when dropped.
class Hold {
 public:
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&&) = delete;
  ~Hold();

 private:
  friend class Boards;
  enum class Kind { call, job, reserved };
  Hold(Boards& boards, std::string board, Kind kind);

  Boards* boards_;  // null once moved from
  std::string board_;
  Kind kind_;
};

class Boards {
 public:
  // For a job's step that writes or erases the board: waits for the calls under way on it to
  // end. Refused when another job holds the board.
  korl_core::Result<Hold> for_job(std::string board, Use use);
  // For a job that builds before it writes the board (flash, run): the board is its from the
  // start, so that a second write asked meanwhile is refused at once, naming it, rather than
  // built only to be refused at the board. Calls that use the board briefly go on meanwhile.
  // Refused when another job holds or reserved the board.
  korl_core::Result<Hold> reserve(std::string board, Use use);
  // For a call that uses the board briefly (a reset, a chip read, a write): refused while a job
  // holds it.
  korl_core::Result<Hold> for_call(std::string board, std::string_view tool);
  // The job that holds the board now, or reserved it while it builds, if any.
  std::optional<Use> job_on(std::string_view board);

 private:
  friend class Hold;
  struct Entry {
    std::optional<Use> job;
    std::optional<Use> reserved;  // a job that builds to write the board
    std::size_t calls = 0;
  };
  void let_go(const std::string& board, Hold::Kind kind);

  std::mutex mutex_;  // guards boards_
  std::condition_variable let_go_;  // with mutex_: a call let go of a board
  std::map<std::string, Entry, std::less<>> boards_;
};

// The refusal of `tool` on a board that `use` holds: code board_leased, with the job to wait for.
korl_core::Error held_by_job(std::string_view board, const Use& use, std::string_view tool);

}  // namespace korl_mcp::board_work
