// A board hub served by a process of its own (the hub probe program), for tests that need to
// stop the serving process, or to serve under a tight limit on open files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korl_test {

class HubProcess {
 public:
  // Starts serving at `socket`, with `descriptors` as the soft limit on open files when given.
  // ready() tells whether it serves.
  explicit HubProcess(const std::filesystem::path& socket,
                      std::optional<unsigned> descriptors = std::nullopt);
  // Starts a client of the hub served at `socket` that follows `board` as a monitor does: it
  // attaches, reads the session until the hub hands it over or goes, and ends. ready() tells
  // whether it follows.
  struct Follow {
    std::string board;
  };
  HubProcess(const std::filesystem::path& socket, const Follow& follow);
  // Holds the hub's lock at `socket` under the name `name` and takes every connection, but
  // answers none, as a serving korl that hangs does. ready() tells whether it holds the lock.
  struct Deaf {
    std::string name;
  };
  HubProcess(const std::filesystem::path& socket, const Deaf& deaf);
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  // True once the process said it serves, within 10 seconds.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Stops the process (SIGSTOP), returning once it has stopped; resume lets it go on (SIGCONT).
  void pause();
  void resume();
  // A deaf process's count of the connections it took whose clients still hold them; nothing
  // when it does not say within 10 seconds.
  std::optional<std::size_t> held_connections();

 private:
  // Runs the probe with `args` and waits for it to print `ready` on a line of its own.
  void start(std::vector<std::string> args, const std::string& ready);

  pid_t pid_ = -1;
  int input_ = -1;   // its standard input: closing it ends the process
  int output_ = -1;  // its standard output, after its first word
  bool ready_ = false;
};

}  // namespace korl_test
