// What the benchmarks that follow boards for a while share: the log lines their boards send, a
// program's memory as the system counts it, and a main that takes one option of its own for how
// long a run lasts.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "benchmark_main.hpp"

namespace korl_bench {

inline constexpr std::size_t kLineBytes = 80;

// `count` numbered log lines of exactly 80 bytes each, line end included, numbered from `first`.
inline std::string log_lines(std::size_t count, std::size_t first = 0) {
  std::string out;
  out.reserve(count * kLineBytes);
  for (std::size_t i = first; i < first + count; ++i) {
    std::string line =
        fmt::format("INFO - sample {:>10} temperature 21.5C humidity 40% pressure 1013hPa", i);
    line.resize(kLineBytes - 2, '.');
    out += line;
    out += "\r\n";
  }
  return out;
}

// One memory figure of a running program from /proc/<pid>/status, in kB (`field` such as "VmRSS"
// or "VmHWM"); 0 once it has exited.
inline long status_kb(pid_t pid, std::string_view field) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return 0;
  const std::string prefix = fmt::format("{}:", field);
  long kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with(prefix)) {
      kb = std::atol(line + prefix.size());
      break;
    }
  }
  std::fclose(f);
  return kb;
}

// Runs the benchmarks, taking `option` (such as "--watch_seconds=") out of the arguments first,
// out of the library's sight, into `seconds` (at least 1).
inline int main_with_seconds(int argc, char** argv, std::string_view option, int& seconds) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(option)) {
      seconds = std::max(1, std::atoi(argv[i] + option.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  return run_benchmarks(kept, argv);
}

}  // namespace korl_bench
