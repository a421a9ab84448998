#include "core/sys/signals.hpp"

#include <csignal>

namespace korl_core::signals {

void catch_unless_ignored(void (*handler)(int), std::initializer_list<int> signals) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // The work notices what the handler records where it looks for it.
  action.sa_flags = SA_RESTART;
  for (int sig : signals) {
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && (before.sa_flags & SA_SIGINFO) == 0 &&
        before.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace korl_core::signals
