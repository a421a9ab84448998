// What the system's process table says of one process, read from /proc/<pid>/stat.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace korl_core::process_stat {

struct Stat {
  char state = 0;  // R, S, D, T (stopped), t (traced), Z, X...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long started = 0;  // clock ticks since boot: with the id, names one process
};

// Nothing when the process is gone or its line cannot be read.
std::optional<Stat> read(pid_t pid);

// Whether the process is stopped, by a signal (Ctrl+Z) or a tracer: it takes nothing and does
// nothing until it is continued.
bool stopped(pid_t pid);

// Calls `visit` with every process the table lists now and can be read (threads apart from
// their process's first are not listed). False when the table cannot be read at all.
bool each(const std::function<void(pid_t, const Stat&)>& visit);

}  // namespace korl_core::process_stat
