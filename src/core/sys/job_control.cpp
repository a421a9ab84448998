#include "core/sys/job_control.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "core/sys/spawn.hpp"

namespace korl_core::job_control {
namespace {

// The groups known now, read by a signal handler: fixed slots of lock-free atomics. A process
// runs a few tools at once; a group that finds no free slot is only not stopped with korl.
struct Slot {
  std::atomic<pid_t> pgid{0};
  std::atomic<int> tty{-1};
  std::atomic<bool> held{false};
};
std::array<Slot, 64> slots;

// Only async-signal-safe calls: this runs as the handler of the stop signals.
void stop_with_groups(int sig) {
  const int saved = errno;
  for (Slot& s : slots) {
    pid_t g = s.pgid.load();
    if (g > 0 && !s.held.load()) ::kill(-g, SIGSTOP);
  }
  // The stop itself is the signal's own default action, so that the system still discards it for
  // an orphaned process group, where nobody could continue this process.
  struct sigaction dfl {}, before {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, &before);
  sigset_t only, mask;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, &mask);
  ::raise(sig);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(sig, &before, nullptr);
  for (Slot& s : slots) {
    pid_t g = s.pgid.load();
    if (g <= 0 || s.held.load()) continue;
    // Continued in the foreground: the terminal the shell gave back to korl belongs to the tool.
    int tty = s.tty.load();
    if (tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp()) ::tcsetpgrp(tty, g);
    ::kill(-g, SIGCONT);
  }
  errno = saved;
}

// The guard: a process of korl's own that outlives korl only to end its tools' groups. korl
// tells it each group as the group starts and ends; when its end of the socket shows that korl
// has gone, however it went (killed outright, too), it ends the groups still running as korl's
// stop would: SIGTERM, then SIGKILL after the grace.
constexpr int kGuardGroups = 256;
constexpr long kGuardGraceMs = 3000;

// The guard's side, in the forked child: async-signal-safe calls only.
[[noreturn]] void run_guard(const void* arg) {
  const int from_korl = *static_cast<const int*>(arg);
  // It holds nothing of korl's: no lock, no pipe a reader waits on, no terminal.
  if (::syscall(SYS_close_range, static_cast<unsigned>(from_korl + 1), ~0u, 0u) != 0) {
    for (int fd = from_korl + 1; fd < 65536; ++fd) ::close(fd);
  }
  for (int fd = 0; fd < from_korl; ++fd) ::close(fd);
  ::setpgid(0, 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction how {};
    // A terminal's signals and a hang-up are for korl; the guard ends only with it.
    const bool keep_out = sig == SIGINT || sig == SIGQUIT || sig == SIGHUP || sig == SIGTSTP ||
                          sig == SIGTTIN || sig == SIGTTOU || sig == SIGPIPE;
    how.sa_handler = keep_out ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &how, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  pid_t groups[kGuardGroups] = {};
  for (;;) {
    std::int32_t record = 0;
    ssize_t n = ::read(from_korl, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof record) break;
    const pid_t g = record > 0 ? record : -record;
    for (pid_t& slot : groups) {
      if (record > 0 && slot == 0) {
        slot = g;
        break;
      }
      if (record < 0 && slot == g) {
        slot = 0;
        break;
      }
    }
  }
  bool any = false;
  for (pid_t g : groups) {
    if (g == 0) continue;
    any = true;
    ::kill(-g, SIGTERM);
    ::kill(-g, SIGCONT);
  }
  for (long waited = 0; any && waited < kGuardGraceMs; waited += 50) {
    struct timespec step {0, 50 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
    any = false;
    for (pid_t g : groups) any = any || (g != 0 && ::kill(-g, 0) == 0);
  }
  for (pid_t g : groups) {
    if (g != 0) ::kill(-g, SIGKILL);
  }
  ::_exit(0);
}

std::mutex guard_mutex;  // guards guard_socket and guard_owner
// This process's end of its guard's socket; -1 when no guard could be started.
int guard_socket = -1;
// The process the guard watches: a child forked from korl without a program of its own (a
// test's, say) starts a guard of its own.
pid_t guard_owner = 0;

void start_guard() {
  if (guard_socket >= 0) ::close(guard_socket);
  guard_socket = -1;
  guard_owner = ::getpid();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const int guard_end = pair[1];
  if (exec::fork_steady(run_guard, &guard_end) < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  ::close(pair[1]);
  guard_socket = pair[0];
}

void catch_stops() {
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    // A stop signal ignored when korl started was meant for korl and its tools alike; one that
    // someone else's handler catches is theirs.
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = stop_with_groups;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    ::sigaction(sig, &ours, nullptr);
  }
}

}  // namespace

void guard_group(pid_t pgid, bool started) {
  std::lock_guard lock(guard_mutex);
  if (guard_owner != ::getpid()) start_guard();
  if (guard_socket < 0) return;
  std::int32_t record = started ? pgid : -pgid;
  // A guard that is gone must not end korl with SIGPIPE.
  while (::send(guard_socket, &record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

Group::Group(pid_t pgid) {
  static std::once_flag installed;
  std::call_once(installed, catch_stops);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    pid_t free = 0;
    // A slot is let go with its terminal and hold cleared.
    if (s.pgid.compare_exchange_strong(free, pgid)) {
      slot_ = static_cast<int>(i);
      break;
    }
  }
  pgid_ = pgid;
}

Group::~Group() {
  guard_group(pgid_, false);
  if (slot_ < 0) return;
  Slot& s = slots[static_cast<std::size_t>(slot_)];
  s.tty.store(-1);
  s.held.store(false);
  s.pgid.store(0);
}

void Group::holds_terminal(int tty) {
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].tty.store(tty);
}

void Group::hold(bool held) {
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].held.store(held);
}

void kill_all() {
  for (Slot& s : slots) {
    pid_t g = s.pgid.load();
    if (g > 0) ::kill(-g, SIGKILL);
  }
}

void suspend(int signal) {
  stop_with_groups(signal);
}

}  // namespace korl_core::job_control
