// The signals a test program and the programs a test starts begin with: every one a test may
// rely on at its default action, none blocked, and only those the test names ignored. A script's
// background job starts with SIGINT and SIGQUIT ignored, nohup with SIGHUP ignored, and some
// runners block or ignore more; what starts that way passes it on, so a fake tool's
// `kill -INT $$` or a pipe's reader going away would then end nothing, and a test of a stop would
// fail only where CI happened to start it that way.
#pragma once

#include <signal.h>

#include <span>

namespace korl_test {

// Async-signal-safe: also called in a forked child before it runs its program.
inline void reset_signals(std::span<const int> ignored = {}) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD, SIGTTOU, SIGTTIN, SIGTSTP,
                  SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : ignored) ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace korl_test
