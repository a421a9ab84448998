// The main of the benchmarks written with Google Benchmark. A benchmark reports a program that
// failed, or a check of its own that did not hold, through State::SkipWithError; the library
// prints that and then exits 0 all the same. This main exits 1 when any benchmark reported an
// error, or when no benchmark matched the filter, so that a run of the benchmarks fails on it.
//
// CI runs every benchmark once at its smallest size (scripts/run-benchmarks.sh) with
// KORL_BENCH_ONCE set: each case then runs for the least time, and a case with a fixed count of
// iterations or rounds, or a minimum time of its own (iterations(), min_time()), runs once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace korl_bench {

// Read as the benchmarks are registered, before main has seen its command line: hence a variable
// of the environment rather than an option.
inline bool once() {
  return std::getenv("KORL_BENCH_ONCE") != nullptr;
}

// A case's fixed count of iterations, or of the rounds an iteration plays, 1 in a run at the
// smallest size.
inline benchmark::IterationCount iterations(benchmark::IterationCount fixed) {
  return once() ? 1 : fixed;
}

// A case's own minimum time in seconds, the least in a run at the smallest size.
inline double min_time(double seconds) {
  return once() ? 1e-3 : seconds;
}

// The display reporter that --benchmark_format chose, noting each run that reported an error.
class ErrorsNoted final : public benchmark::BenchmarkReporter {
 public:
  ErrorsNoted() : shown_(benchmark::CreateDefaultDisplayReporter()) {}
  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }
  const std::vector<std::string>& failed() const { return failed_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::vector<std::string> failed_;
};

// Runs the benchmarks the command line selects; 0 when every one ran without an error.
inline int run_benchmarks(int argc, char** argv) {
  // At the smallest size every case runs for the least time, unless the command line says
  // otherwise: its own options come after this one.
  static char least[] = "--benchmark_min_time=0.001";
  std::vector<char*> args(argv, argv + argc);
  if (once()) args.insert(args.begin() + 1, least);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  ErrorsNoted reporter;
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string filter = benchmark::GetBenchmarkFilter();
  benchmark::Shutdown();
  if (matched == 0) {
    std::fprintf(stderr, "no benchmark matches the filter \"%s\"\n", filter.c_str());
    return 1;
  }
  for (const auto& failure : reporter.failed()) {
    std::fprintf(stderr, "failed: %s\n", failure.c_str());
  }
  return reporter.failed().empty() ? 0 : 1;
}

}  // namespace korl_bench
