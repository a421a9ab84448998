// Linked into every test and benchmark program: the program starts with every signal's default
// action and none blocked, whatever it inherited. A script's background job starts with SIGINT
// and SIGQUIT ignored, nohup with SIGHUP ignored, and some runners block or ignore more; the
// programs a test starts inherit that, so a fake tool's `kill -INT $$` or a pipe's reader going
// away would then end nothing, and a test of a stop would fail only where CI happened to start
// it that way. A test that wants a signal ignored sets that up itself.
#include <signal.h>

#include <initializer_list>

namespace {

struct SignalDefaults {
  SignalDefaults() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD, SIGTTOU, SIGTTIN, SIGTSTP,
                    SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ}) {
      ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
};

const SignalDefaults signal_defaults;

}  // namespace
