// Job control for the tools korl runs in process groups of their own, and their end with korl. A
// shell stops and continues korl's process group only; the groups korl makes for its tools are
// unknown to it. So korl does for them what the shell does for korl: a tool's group stops when
// korl is stopped (Ctrl+Z, or korl touching the terminal from the background) and goes on when
// korl is continued.
//
// What ends when: a tool's group ends with a stop (exec::stop), with korl however it ends (the
// guard), and, for what the tool left in it, with the tool's own end (exec's runs). A process
// that left the group ends, in the command line, once the tools are done (settle_adopted) and at
// korl's end (end_adopted), unless it made itself a daemon that holds nothing of korl's; killed
// outright together with its guard, korl ends none of them.
#pragma once

#include <sys/types.h>

#include <span>

namespace korl_core::job_control {

// Tells the guard of a tool's group that starts (`started`) or has ended. The guard is a
// process that the first group starts, named apart from korl; when this process ends without
// ending its groups (killed outright, say), or the guard itself is ended with SIGTERM, it ends
// every group it was told of and not told the end of, with SIGTERM and, after a grace, SIGKILL.
// A group is told of before its program runs (exec::spawn does it), so that nothing the program
// starts gets away from a korl killed a moment later. The guard holds copies of `held` (up to
// four) from the group's start until its end is told or the group has been ended.
void guard_group(pid_t pgid, bool started, std::span<const int> held = {});

// A tool's process group, stopped and continued with this process for as long as this lives;
// its end tells the guard (guard_group). The first one also makes this process catch the
// terminal's stop signals (SIGTSTP, SIGTTIN, SIGTTOU), each one that it did not find ignored.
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
  pid_t pgid_ = 0;
};

// Makes this process the one the system gives the orphans of what it starts to (a child
// subreaper) in place of init: a process a tool started that left the tool's group (a session
// or a group of its own) and outlived the tool comes to korl, which ends it (settle_adopted). For
// the command-line program only: the desktop starts programs meant to outlive it. A korl killed
// outright together with its guard ends none of them; they go to init then.
void adopt_orphans();

// After a tool's run. When no tool korl forked is still running, ends the orphans given to this
// process that are korl's to end as a stop ends a tool's group: SIGTERM and SIGCONT, then, after
// a grace of 3 seconds, SIGKILL, reaping each as it ends and ending the orphans those leave in
// turn. korl's to end is an orphan in korl's session or in a group or session korl made for a
// tool, and one holding a board's port or a lock of korl's; a daemon that went into a session of
// its own and holds neither runs on. While another tool runs, only reaps the orphans that have
// ended. Nothing before adopt_orphans, nor before korl ran a tool; korl's own children (its
// guard, a program meant to outlive it) are never touched.
void settle_adopted();
// The same whatever still runs: for this process's end.
void end_adopted();

// For a process that ends without unwinding: kills every group outright, so that no tool
// outlives it whatever signals the tool ignores.
void kill_all();

// Stops this process as `signal` (SIGTSTP, SIGTTIN or SIGTTOU) does, every group not held with it,
// and returns once the process has been continued. The system discards such a stop for a process
// that no job-control shell could continue (an orphaned process group); this then returns at
// once.
void suspend(int signal);

}  // namespace korl_core::job_control
