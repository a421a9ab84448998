// korl-desktop from process start to its first painted frame on a real X server (an Xvfb the
// benchmark starts), against a minimal Qt program that opens one window of the same size, the two
// started in turn in the same run. Each iteration is one process, which leaves as soon as its
// window has painted; `median_ms` is the median of a run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmark_main.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// An X server for the run, and a home of its own for the programs.
class Display {
 public:
  Display() {
    std::string tmpl = (fs::temp_directory_path() / "korl-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    home_ = tmpl;
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Xvfb writes its display number to the descriptor once it accepts clients.
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd",  fd,          "-screen",
                                     "0",    "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&server_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) server_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // It writes the number and then a newline: the pipe stays open until the newline has come,
    // since a server whose newline finds the pipe closed gives up at once.
    char buf[16] = {};
    ssize_t n = 0;
    while (server_ && n < ssize_t(sizeof buf - 1) && std::memchr(buf, '\n', size_t(n)) == nullptr) {
      const ssize_t got = ::read(fds[0], buf + n, sizeof buf - 1 - size_t(n));
      if (got <= 0) break;
      n += got;
    }
    ::close(fds[0]);
    // The colon goes in front of the number: GCC 12 warns falsely about joining or assigning
    // texts here at -O3.
    if (n > 0) {
      display_ = std::to_string(std::atoi(buf));
      display_.insert(display_.begin(), ':');
    }
  }
  ~Display() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }
  const std::string& name() const { return display_; }
  const fs::path& home() const { return home_; }

 private:
  pid_t server_ = 0;
  std::string display_;
  fs::path home_;
};

const Display& display() {
  static const Display d;
  return d;
}

// One run of the program to its exit, in microseconds; negative when it failed.
double run_once(const char* program) {
  const auto& d = display();
  std::vector<std::string> env = {"DISPLAY=" + d.name(),
                                  "QT_QPA_PLATFORM=xcb",
                                  "HOME=" + d.home().string(),
                                  "XDG_CONFIG_HOME=" + (d.home() / ".config").string(),
                                  "KORL_HOME=" + (d.home() / ".korl").string(),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

void first_frame(benchmark::State& state, const char* program) {
  if (display().name().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    double us = run_once(program);
    if (us < 0) {
      state.SkipWithError("the program did not paint and leave");
      return;
    }
    times.push_back(us);
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2] / 1000.0;
}

void BM_KorlDesktopFirstFrame(benchmark::State& state) {
  first_frame(state, KORL_FIRST_FRAME);
}
void BM_MinimalQtWindowFirstFrame(benchmark::State& state) {
  first_frame(state, KORL_QT_WINDOW);
}
// In turn, so that both meet the same machine.
BENCHMARK(BM_MinimalQtWindowFirstFrame)
    ->Iterations(korl_bench::iterations(20))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorlDesktopFirstFrame)
    ->Iterations(korl_bench::iterations(20))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalQtWindowFirstFrame)
    ->Iterations(korl_bench::iterations(20))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorlDesktopFirstFrame)
    ->Iterations(korl_bench::iterations(20))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return korl_bench::run_benchmarks(argc, argv); }
