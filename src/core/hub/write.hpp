// The one place that decides a write's fate. A write is anything that writes a board for someone:
// a flash, an erase, a loan of the port (board information, an interactive flash), and an agent's
// flash, run or erase. Every party to one (its requester, the hub that queues it, the port's lock,
// the process that runs its tool) asks this record rather than deciding for itself, so that these
// rules hold wherever a write goes:
//
//   1. Only its writer holds the port. The process that writes the port holds the port's lock for
//      exactly as long as it writes; no reader opens the port meanwhile, whoever serves.
//   2. It runs only while its requester wants it. A write whose requester went away, asked to stop
//      or lost its connection is never started; a stop during the wait for a turn ends the wait at
//      once, through a serving korl as without one.
//   3. One event is one stop. The first stop is the requester's leaving (or a server's asking to
//      end); a cut of what runs for someone else needs a second, deliberate act. The SIGHUPs of
//      one closing terminal are one hang-up.
//   4. It is written again only when its server is gone (the lock free or its holder dead), never
//      after a refusal, never through the same live server, never in a loop, and never when its
//      requester left it or a person cut it.
//   5. A write that ends early is recorded: it is cut, and whoever reads its outcome (its
//      requester, an agent's audit log) is told the board may be half-written and who cut it. A
//      reader that leaves is not a request to stop a write.
//   6. Every end is bounded: a process asked to stop ends within its bound whatever a client does.
//
// The state moves only forward: waiting, then running, then done, failed or cut; a write that
// never ran is dropped. Who ended it early is recorded once, by the first to do so.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korl_core::hub {

class Write {
 public:
  enum class State {
    waiting,  // asked for, waiting for its turn on the board
    running,  // its tool writes the board, or the port is lent for it
    done,     // ended whole
    failed,   // ended early by itself (the tool failed); nobody cut it
    cut,      // ended early because someone stopped it
    dropped,  // never started: nothing was written
  };
  // Who ended it before its end.
  enum class By {
    nobody,
    requester,   // it asked to stop (Ctrl+C, SIGTERM, an agent's cancel)
    connection,  // its connection ended: the requester is gone
    server,      // the serving process's person stopped that process and cut what it ran
  };

  // The flag the tool, the port's lock and every wait of the write look at, shared with them:
  // raised once the write is no longer wanted or is cut. A requester may raise it from a signal
  // handler, which takes no lock; a flag raised so reads as the requester's stop. None: a fresh one.
  using Flag = std::shared_ptr<std::atomic<bool>>;

  Write(std::string what, std::string requester, Flag stop = nullptr);
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;

  const std::string& what() const { return what_; }
  const std::string& requester() const { return requester_; }
  const Flag& stop() const { return stop_; }

  // The requester no longer wants the write (`by` requester or connection): a waiting write is
  // never started, a running one is cut.
  void leave(By by);
  // Someone other than the requester cuts the write.
  void cut(By by);

  // Whether the requester still wants the write and nobody cut it; false once it ended.
  bool wanted() const;
  // May it start now? Only once, only a waiting write that is still wanted: it then runs, its
  // port held by `holder`. A write that is not wanted any more is dropped instead.
  bool start(pid_t holder);
  // The end of a write that got this far: done when `whole`; else cut when someone stopped it, or
  // failed when nobody did. A write that never started is dropped.
  void end(bool whole);

  State state() const;
  // Who left or cut it; nobody while it is wanted. A flag raised without a word is the requester's.
  By ended_by() const;
  // The process that holds its port while it runs (0 before it starts).
  pid_t holder() const;
  // Whether the board may be half-written by it: it started and did not end whole.
  bool may_be_half_written() const;
  // May it be written again after its server went away? Only while its requester still wants
  // it, it did not end, and nobody cut it: neither a requester that left nor a person who cut it
  // is overruled by a re-flash.
  bool may_write_again() const;

  static std::string_view name(State state);
  static std::string_view name(By by);

 private:
  // With mutex_ held: who stopped it, counting a flag raised without a word as the requester.
  By stopper() const;

  const std::string what_;
  const std::string requester_;
  const Flag stop_;
  mutable std::mutex mutex_;  // guards state_, by_ and holder_
  State state_ = State::waiting;
  By by_ = By::nobody;
  pid_t holder_ = 0;
};

}  // namespace korl_core::hub
