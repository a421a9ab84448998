// Starting a child process: the step under every run of the process runner (exec.hpp). A child
// gets its streams, its process group or session, the terminal's foreground when asked, and a
// parent-death signal: when korl ends in any way, even killed outright, what it started directly
// is killed with it (and the groups it runs tools in, through job_control.hpp). What a tool
// leaves running when it ends by itself is ended by the run (exec.hpp) and, out of the tool's
// group, by the command line's adoption of orphans (job_control::adopt_orphans), which spares a
// daemon in a session of its own that holds nothing of korl's.
//
// Every child korl forks is known here from its fork until it is reaped, so that a child korl
// did not fork (an orphan given to korl) is told apart from korl's own: only orphans are ever
// ended as leftovers.
#pragma once

#include <sys/types.h>

#include <vector>

#include "core/base/error.hpp"
#include "core/sys/exec.hpp"

namespace korl_core::exec {

// Where one standard stream of the child goes.
enum class Stream { Inherit, Null, Pipe, ToStderr };

struct Stdio {
  Stream in = Stream::Inherit, out = Stream::Inherit, err = Stream::Inherit;
  // A group of its own, which the guard is told of before the program runs; the caller's
  // job_control::Group for it tells the guard its end.
  bool new_group = false;
  bool new_session = false;  // a child meant to outlive korl: no parent-death signal
  int foreground = -1;       // a terminal whose foreground the child's new group becomes
};

// Our ends of the pipes a spawn made; -1 where the stream is not piped.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the command's program (a path, or a bare name searched on the child's PATH). A program
// that cannot be started is a Spawn error, as the system's reason for it.
Result<Spawned> spawn(const Command& command, const Stdio& stdio);

// What a child of korl's is to korl: a tool it runs and waits for, or a process it keeps apart
// from its tools (its guard, a program meant to outlive korl), whose run never holds back the
// end of what tools leave.
enum class Child { Tool, Kept };

// Runs `body(arg)` in a new process forked from a thread that lives as long as this process, so
// that a parent-death signal set in the child holds until this process ends (the system sends it
// when the forking thread ends, not the process). The child starts with every signal blocked;
// `body` must not return and may make only async-signal-safe calls. Gives the child's id, or -1
// with errno set.
pid_t fork_steady(void (*body)(const void*), const void* arg, Child kind = Child::Tool);

// Names the calling process as `ps` and `top` show it (at most 15 bytes), straight from the
// system: safe in a forked child. The C library's call may be wrapped by a sanitizer's runtime,
// which then records the name under a lock that another thread may have held at the fork, and
// the child would wait on it for ever.
void name_this_process(const char* name);

// waitpid for one child of korl's (never for any child: an adopted one is reaped only where it
// is ended); a child it reaps is no longer korl's. Retries on EINTR.
pid_t reap(pid_t pid, int& status, int options = 0);

// Whether a tool korl forked has not been reaped yet.
bool tools_running();

// A child of this process that it did not fork: an orphan given to it. None before korl has
// forked a tool.
struct Adopted {
  pid_t pid = 0;
  bool ended = false;  // a zombie waiting to be reaped
  pid_t group = 0;
  pid_t session = 0;
};
std::vector<Adopted> adopted();

// Whether `id` is that of a tool korl forked, and so of the group or session it made for it.
bool made_for_a_tool(pid_t id);

}  // namespace korl_core::exec
