// Serves a board hub in a process of its own, for the hub tests that need a serving process they
// can stop, or one with a tight limit on open files. Arguments: the socket path, and optionally
// the soft limit on open descriptors to start with. Prints "serving" once clients may connect
// and serves until its standard input ends.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/hub/hub.hpp"
#include "core/hub/serve.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = std::stoul(argv[2]);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  }
  auto server =
      korl_core::hub::serve::serve(korl_core::hub::Hub::with_system(), argv[1], "korl probe");
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
