// Plays a schedule (support/schedule.hpp) with real korl processes on pseudo-terminals and pipes,
// a pseudo-terminal board and the fake flashing tools, then checks what happened against the rule
// that every write to a board has one owner:
//   - never do two processes hold the board's port at once;
//   - a requester's status and last words match the tools' log: success only where its last
//     write finished whole and nothing wrote the board after it before it answered; a write cut
//     or failed part-way is told as "may be half-written"; an agent's audit log has a line for
//     its write;
//   - no write starts for a requester that ended or was told to stop;
//   - every korl ends within its bound, and no line of korl's repeats past a handful;
//   - no tool process outlives the schedule;
//   - a follower goes on across the server's end, prints each line once and in order, and
//     counts no more lost than it missed.
#pragma once

#include <string>
#include <vector>

#include "support/schedule.hpp"

namespace korl_test::schedule {

struct Outcome {
  // Each a sentence that says which part of the rule broke, and how; empty when it held.
  std::vector<std::string> violations;
  // What a person needs to see why: the schedule, the moments its events came, the tools' log
  // and what each process said.
  std::string record;
};

Outcome play(const Schedule& schedule);

}  // namespace korl_test::schedule
