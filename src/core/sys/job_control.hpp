// Job control for the tools korl runs in process groups of their own. A shell stops and continues
// korl's process group only; the groups korl makes for its tools are unknown to it. So korl does
// for them what the shell does for korl: a tool's group stops when korl is stopped (Ctrl+Z, or
// korl touching the terminal from the background) and goes on when korl is continued.
#pragma once

#include <sys/types.h>

namespace korl_core::job_control {

// A tool's process group, stopped and continued with this process for as long as this lives.
// The first one makes this process catch the terminal's stop signals (SIGTSTP, SIGTTIN, SIGTTOU),
// each one that it did not find ignored.
class Group {
 public:
  explicit Group(pid_t pgid);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The terminal the group has been handed (-1: none). A process continued in the foreground
  // hands it back to the group before continuing it, as the shell had handed it to korl.
  void holds_terminal(int tty);
  // While held, a stop of this process leaves the group alone: its waiter stops and continues it
  // itself, handing the terminal on in between.
  void hold(bool held);

 private:
  int slot_ = -1;
};

// For a process that ends without unwinding: kills every group outright, so that no tool
// outlives it whatever signals the tool ignores.
void kill_all();

// Stops this process as `signal` (SIGTSTP, SIGTTIN or SIGTTOU) does, every group not held with it,
// and returns once the process has been continued. The system discards such a stop for a process
// that no job-control shell could continue (an orphaned process group); this then returns at
// once.
void suspend(int signal);

}  // namespace korl_core::job_control
