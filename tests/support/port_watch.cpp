#include "support/port_watch.hpp"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace korl_test {

namespace fs = std::filesystem;

double wall_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double started_at(long long ticks) {
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double since_boot =
      static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
  return wall_seconds() - since_boot +
         static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

std::string command_line(pid_t pid);

// The processes with a descriptor open on `device`, this one left out (the board keeps its own
// side open), each with its command line and parent as read the moment it was found: a fork that
// holds the port until its exec closes it may be gone by the end of the look. Processes of other
// users cannot be looked into and hold none of our ports.
struct Found {
  std::string name;
  std::optional<pid_t> parent;
};
std::map<pid_t, Found> holders_of(const std::string& device) {
  std::map<pid_t, Found> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (dirent* fd = ::readdir(dir)) {
      if (fd->d_name[0] == '.') continue;
      char target[256];
      const std::string link = fds + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && static_cast<std::size_t>(n) == device.size() &&
          device.compare(0, device.size(), target, static_cast<std::size_t>(n)) == 0) {
        Found& f = found[static_cast<pid_t>(pid)];
        if (auto state = process_state(static_cast<pid_t>(pid))) f.parent = state->parent;
        f.name = command_line(static_cast<pid_t>(pid));
        break;
      }
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return found;
}

std::string command_line(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

PortWatch::PortWatch(std::function<fs::path()> device, std::chrono::milliseconds every)
    : device_(std::move(device)), own_(command_line(::getpid())) {
  thread_ = std::thread([this, every] { run(every); });
}

PortWatch::~PortWatch() {
  stop();
}

void PortWatch::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PortWatch::run(std::chrono::milliseconds every) {
  while (!stop_.load()) {
    const auto next = std::chrono::steady_clock::now() + every;
    Look look;
    look.from = wall_seconds();
    const std::string device = device_().string();
    std::map<pid_t, Found> found;
    if (!device.empty()) found = holders_of(device);
    look.to = wall_seconds();
    std::map<pid_t, std::string> names;
    std::map<pid_t, pid_t> parents;
    for (auto& [pid, f] : found) {
      // A child this process forked holds its descriptors, the board's own among them, until its
      // exec closes them; until then it runs this program's command line.
      if (f.name == own_) continue;
      look.holders.insert(pid);
      names[pid] = std::move(f.name);
      if (f.parent) parents[pid] = *f.parent;
    }
    std::vector<pid_t> followed;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [pid, ended] : followed_) {
        if (!ended) followed.push_back(pid);
      }
    }
    std::vector<pid_t> gone;
    for (pid_t pid : followed) {
      if (!process_runs(pid)) gone.push_back(pid);
    }
    const double now = wall_seconds();
    {
      std::lock_guard lock(mutex_);
      looks_.push_back(std::move(look));
      for (auto& [pid, name] : names) {
        if (!name.empty()) names_.try_emplace(pid, name);
      }
      for (auto& [pid, parent] : parents) parents_.try_emplace(pid, parent);
      for (pid_t pid : gone) followed_[pid] = now;
    }
    std::this_thread::sleep_until(next);
  }
}

std::vector<PortWatch::Look> PortWatch::looks() const {
  std::lock_guard lock(mutex_);
  return looks_;
}

std::map<pid_t, std::string> PortWatch::holder_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::map<pid_t, pid_t> PortWatch::holder_parents() const {
  std::lock_guard lock(mutex_);
  return parents_;
}

void PortWatch::follow(pid_t pid) {
  std::lock_guard lock(mutex_);
  followed_.try_emplace(pid, std::nullopt);
}

std::optional<double> PortWatch::ended_at(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = followed_.find(pid);
  return it == followed_.end() ? std::nullopt : it->second;
}

}  // namespace korl_test
