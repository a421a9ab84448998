#include "core/sys/job_control.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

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

Group::Group(pid_t pgid) {
  static std::once_flag installed;
  std::call_once(installed, catch_stops);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    pid_t free = 0;
    // A slot is let go with its terminal and hold cleared.
    if (s.pgid.compare_exchange_strong(free, pgid)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

Group::~Group() {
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
