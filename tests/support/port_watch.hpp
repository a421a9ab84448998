// Who holds a board's port, seen from outside: a thread that looks through /proc/*/fd every few
// tens of milliseconds for descriptors open on the port's device, and notes when the processes it
// is told about end. A pseudo-terminal cannot tell who opens it, and korl's readers log nothing,
// so this is how a test sees a reader that opens the port while another process writes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korl_test {

// The wall clock in seconds, as bash's $EPOCHREALTIME gives it to the fake tools' logs.
double wall_seconds();
// When process `pid` was started (forked), on the same clock, from /proc's count of clock ticks
// since boot as `ticks`; the fake tools log theirs so that a start is timed by korl's fork, not by
// how long a script took to begin.
double started_at(long long ticks);

class PortWatch {
 public:
  // `device` gives the port's device as it is now (empty while unplugged).
  PortWatch(std::function<std::filesystem::path()> device, std::chrono::milliseconds every);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  struct Look {
    double from = 0;  // when the look through /proc began
    double to = 0;    // and when it ended
    std::set<pid_t> holders;
  };
  std::vector<Look> looks() const;
  // The command line of each process that was seen holding the port.
  std::map<pid_t, std::string> holder_names() const;
  // The parent of each process that was seen holding the port: a shell's child holds its
  // descriptors for the moment between its fork and the exec that closes them.
  std::map<pid_t, pid_t> holder_parents() const;

  // Notes, from now on, when `pid` ends (a zombie has ended).
  void follow(pid_t pid);
  // When the look first found `pid` ended; nothing while it runs or when it is not followed.
  std::optional<double> ended_at(pid_t pid) const;
  bool ended(pid_t pid) const { return ended_at(pid).has_value(); }

  void stop();

 private:
  void run(std::chrono::milliseconds every);

  std::function<std::filesystem::path()> device_;
  std::string own_;           // this program's command line
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Look> looks_;
  std::map<pid_t, std::string> names_;
  std::map<pid_t, pid_t> parents_;
  std::map<pid_t, std::optional<double>> followed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korl_test
