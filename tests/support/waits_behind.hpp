// The two ways a command finds another korl's work on a board when it waits its turn, and how the
// line that names that korl ends in each: the wait says whom it waits for and how to go on.
#pragma once

namespace korl_test {

struct WaitBehind {
  const char* name;
  bool stopped;      // the other korl is stopped in its terminal (Ctrl+Z)
  const char* said;  // the end of the line that names it
};

inline constexpr WaitBehind kWaitsBehind[] = {
    {"running", false, "; waiting for it to finish (Ctrl+C ends this wait)\n"},
    {"stopped", true, " and is stopped in its terminal; waiting for it (fg it there, or end it)\n"},
};

}  // namespace korl_test
