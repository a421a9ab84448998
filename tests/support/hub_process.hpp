// A board hub served by a process of its own (the hub probe program), for tests that need to
// stop the serving process, or to serve under a tight limit on open files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace korl_test {

class HubProcess {
 public:
  // Starts serving at `socket`, with `descriptors` as the soft limit on open files when given.
  // ready() tells whether it serves.
  explicit HubProcess(const std::filesystem::path& socket,
                      std::optional<unsigned> descriptors = std::nullopt);
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  // True once the process said it serves, within 10 seconds.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Stops the process (SIGSTOP), returning once it has stopped; resume lets it go on (SIGCONT).
  void pause();
  void resume();

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // its standard input: closing it ends the process
  bool ready_ = false;
};

}  // namespace korl_test
