// Stands in for korl in tests of the background update check, which starts the running program
// itself. Run without arguments it does what korl does after a command; started again with
// arguments (as the refresh starts it) it appends one line to refresh-probe.log in the korl home:
// its arguments and the value of KORL_PROBE_RUN, so that a test can tell which run started it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/release/update.hpp"
#include "core/sys/paths.hpp"

int main(int argc, char** argv) {
  if (argc == 1) {
    korl_core::update::refresh_in_background();
    return 0;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + ' ';
  const char* run = std::getenv("KORL_PROBE_RUN");
  line += run != nullptr ? run : "";
  line += '\n';
  auto log = korl_core::paths::home() / "refresh-probe.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return whole ? 0 : 1;
}
