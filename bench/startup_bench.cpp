// Start-up cost of korl as a whole process: spawn, run and exit, measured against /bin/true in the
// same run so that the machine's own process cost is visible beside korl's, and against a C++
// hello world built with the same compiler, the two started in turn. Each iteration is one
// process; the counter `median_us` is the median start-to-exit time of the processes of a run and
// `cpu_us` the median processor time each used (user and system), which a busy machine disturbs
// less than the wall clock.
//
// korl runs in a private home whose update-check cache was written a minute ago, as on a machine
// that checked today: every command then reads the cache for the notice and starts no background
// check. The same command with update checks turned off shows what the notice costs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "benchmark_main.hpp"

extern char** environ;

namespace {

// A korl home holding a fresh update-check cache, removed when the benchmarks end.
class FreshHome {
 public:
  FreshHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korl-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::ofstream(path_ / "update-check")
        << "checked_at=" << now - 60 << "\nlatest=0.1.1\ntool.espflash=3.3.0\n";
  }
  ~FreshHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const FreshHome& fresh_home() {
  static const FreshHome home;
  return home;
}

// This process's environment with korl's home moved to the fresh one and update checks on,
// unless `checks` is false.
std::vector<std::string> korl_environment(bool checks) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("KORL_HOME=") || entry.starts_with("KORL_NO_UPDATE_CHECK=")) continue;
    out.emplace_back(entry);
  }
  out.push_back(fmt::format("KORL_HOME={}", fresh_home().path().string()));
  if (!checks) out.emplace_back("KORL_NO_UPDATE_CHECK=1");
  return out;
}

// One program started as a child with its output thrown away, ready to be run many times.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> environment)
      : argv_(std::move(argv)), environment_(std::move(environment)) {
    for (auto& a : argv_) args_.push_back(a.data());
    args_.push_back(nullptr);
    for (auto& e : environment_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ~Process() { posix_spawn_file_actions_destroy(&actions_); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  struct Sample {
    double wall_us = 0;
    double cpu_us = 0;  // user and system
  };

  // One start-to-exit run; the error names what went wrong.
  std::optional<Sample> run(const char*& error) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args_[0], &actions_, nullptr, args_.data(), envp_.data()) != 0) {
      error = "cannot start the program";
      return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "the program failed";
      return std::nullopt;
    }
    return Sample{took.count(),
                  static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)};
  }

 private:
  std::vector<std::string> argv_, environment_;
  std::vector<char*> args_, envp_;
  posix_spawn_file_actions_t actions_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void run_process(benchmark::State& state, std::vector<std::string> argv,
                 std::vector<std::string> environment = korl_environment(true)) {
  Process process(std::move(argv), std::move(environment));
  std::vector<double> samples, cpu;
  for (auto _ : state) {
    const char* error = nullptr;
    auto sample = process.run(error);
    if (!sample) {
      state.SkipWithError(error);
      break;
    }
    state.SetIterationTime(sample->wall_us / 1e6);
    samples.push_back(sample->wall_us);
    cpu.push_back(sample->cpu_us);
  }
  if (!samples.empty()) {
    state.counters["median_us"] = median(samples);
    state.counters["cpu_us"] = median(cpu);
  }
}

// korl against the hello world, started in turn within each iteration so that both see the same
// machine: `ratio` is the median of the pairs' wall-time ratios (korl / hello world), the figure
// start-up is judged by. The hello world linked as korl is (its C++ runtime linked in) runs in
// the same turns: `own_ratio` against it shows what of korl's start is korl's own.
void run_against_hello_world(benchmark::State& state, std::vector<std::string> argv) {
  Process korl(std::move(argv), korl_environment(true));
  Process hello({KORL_HELLO_WORLD}, korl_environment(true));
  Process linked({KORL_HELLO_WORLD_LINKED_AS_KORL}, korl_environment(true));
  std::vector<double> korl_us, hello_us, linked_us, ratios, own_ratios;
  for (auto _ : state) {
    const char* error = nullptr;
    auto h = hello.run(error);
    auto l = h ? linked.run(error) : std::nullopt;
    auto k = l ? korl.run(error) : std::nullopt;
    if (!k) {
      state.SkipWithError(error);
      break;
    }
    state.SetIterationTime((h->wall_us + l->wall_us + k->wall_us) / 1e6);
    hello_us.push_back(h->wall_us);
    linked_us.push_back(l->wall_us);
    korl_us.push_back(k->wall_us);
    ratios.push_back(k->wall_us / h->wall_us);
    own_ratios.push_back(k->wall_us / l->wall_us);
  }
  if (!ratios.empty()) {
    state.counters["korl_us"] = median(korl_us);
    state.counters["hello_us"] = median(hello_us);
    state.counters["hello_linked_us"] = median(linked_us);
    state.counters["ratio"] = median(ratios);
    state.counters["own_ratio"] = median(own_ratios);
  }
}

void BM_BinTrue(benchmark::State& state) {
  run_process(state, {"/bin/true"});
}
void BM_KorlVersion(benchmark::State& state) {
  run_process(state, {KORL_PROGRAM, "--version"});
}
void BM_KorlChipsJson(benchmark::State& state) {
  run_process(state, {KORL_PROGRAM, "chips", "--json"});
}
void BM_KorlChipsJsonNoUpdateCheck(benchmark::State& state) {
  run_process(state, {KORL_PROGRAM, "chips", "--json"}, korl_environment(false));
}

void BM_KorlChipsJsonVsHelloWorld(benchmark::State& state) {
  run_against_hello_world(state, {KORL_PROGRAM, "chips", "--json"});
}

// Idle processes that stand for a busy workstation's process table, ended with this.
class ManyProcesses {
 public:
  explicit ManyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  ~ManyProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  ManyProcesses(const ManyProcesses&) = delete;
  ManyProcesses& operator=(const ManyProcesses&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The same among `range(0)` more processes: a command that starts no tool costs the same
// whatever else the machine runs.
void BM_KorlChipsJsonVsHelloWorldAmongProcesses(benchmark::State& state) {
  ManyProcesses others(static_cast<int>(state.range(0)));
  run_against_hello_world(state, {KORL_PROGRAM, "chips", "--json"});
  state.counters["processes"] = static_cast<double>(others.size());
}

BENCHMARK(BM_BinTrue)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(korl_bench::min_time(1.0));
BENCHMARK(BM_KorlVersion)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(korl_bench::min_time(1.0));
BENCHMARK(BM_KorlChipsJson)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(korl_bench::min_time(1.0));
BENCHMARK(BM_KorlChipsJsonNoUpdateCheck)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(korl_bench::min_time(1.0));
BENCHMARK(BM_KorlChipsJsonVsHelloWorld)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(korl_bench::min_time(2.0));
BENCHMARK(BM_KorlChipsJsonVsHelloWorldAmongProcesses)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(korl_bench::min_time(2.0));

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
