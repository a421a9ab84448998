// A bench of pseudo-terminal boards with one `korl monitor --json --until END-OF-RUN` per board,
// as a script or a test farm checks each board. The monitors start one after another, so that the
// first serves the hub and the rest go through it; once all follow their boards, every board
// sends numbered lines at a steady pace and then END-OF-RUN, board 0 fewest, so that the serving
// monitor ends while the others still follow their boards through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korl_test {

struct FarmPlan {
  std::size_t boards = 8;
  std::size_t first_lines = 200;   // what board 0, whose monitor serves, sends before its end
  std::size_t other_lines = 600;   // what every other board sends before its end
  std::chrono::milliseconds pace{2};  // between two lines of one board
};

struct FarmMonitor {
  std::optional<int> status;  // nothing: still running at the deadline, then killed
  std::size_t lost = 0;       // of the board's lines and its END-OF-RUN, how many never showed
  // The longest time between two of the board's lines as the monitor printed them.
  std::chrono::milliseconds longest_silence{0};
  std::size_t gaps_announced = 0;  // "... board output may be missing" lines
  std::size_t hand_overs = 0;      // "... handed them over" lines
  std::string err;
};

struct FarmRound {
  std::vector<FarmMonitor> monitors;
  std::string failure;  // why the round could not be played; empty when it was

  std::size_t lines_lost() const;
  std::chrono::milliseconds longest_silence() const;
};

// Plays one round in the current home; every program it starts has ended when it returns.
FarmRound play_farm_round(const FarmPlan& plan);

}  // namespace korl_test
