// Start-up cost of korl as a whole process: spawn, run and exit, measured against /bin/true in the
// same run so that the machine's own process cost is visible beside korl's. Each iteration is one
// process; the counter `median_us` is the median start-to-exit time of the processes of a run and
// `cpu_us` the median processor time each used (user and system), which a busy machine disturbs
// less than the wall clock.
//
// korl runs in a private home whose update-check cache was written a minute ago, as on a machine
// that checked today: every command then reads the cache for the notice and starts no background
// check. The same command with update checks turned off shows what the notice costs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

void run_process(benchmark::State& state, std::vector<std::string> argv,
                 std::vector<std::string> environment = korl_environment(true)) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> samples, cpu;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e6);
    cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (!samples.empty()) {
    state.counters["median_us"] = median(samples);
    state.counters["cpu_us"] = median(cpu);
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

BENCHMARK(BM_BinTrue)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_KorlVersion)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_KorlChipsJson)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_KorlChipsJsonNoUpdateCheck)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
