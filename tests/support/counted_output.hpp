// A program whose standard output a thread of this process reads and counts as it comes: the
// line events korl printed with --json, the events it said it dropped, and the events its
// notices of a loss counted. For benchmarks that
// follow boards for long: a long stream would not fit in memory whole, and keeping it would cost
// this process, which shares the machine's cores with korl, more than korl's own work.
#pragma once

#include <sys/types.h>

#include <string.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korl_test {

class CountedOutput {
 public:
  // Starts `argv` with `env` added to this process's environment, its standard error on
  // /dev/null. With `lines_per_second`, the output is read no faster than that, as a pipe into a
  // slow script reads it; otherwise in large pieces as it comes.
  CountedOutput(std::vector<std::string> argv, const std::vector<std::string>& env,
                std::optional<double> lines_per_second = std::nullopt);
  ~CountedOutput();
  CountedOutput(const CountedOutput&) = delete;
  CountedOutput& operator=(const CountedOutput&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the program to end and for its output to be counted; whether it exited with 0.
  bool wait();
  // Sends `signal` to the program.
  void signal(int signal) const;
  std::uint64_t lines() const { return lines_.load(); }
  // Every event printed, lines and notices alike.
  std::uint64_t events() const { return events_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  // The sum of the counts korl's warnings of events lost gave (their "lost" key): those it
  // dropped and those lost in a hand-over.
  std::uint64_t lost() const { return lost_.load(); }

 private:
  void count(int fd, std::optional<double> lines_per_second);
  void tally(std::string_view whole);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread counter_;
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> lost_{0};
};

// Occurrences of `needle` in `text`, each given to `found` by its offset. memmem rather than a
// search that starts from the needle's first byte: korl's JSON has a quote or a space every few
// bytes, and the counting shares the machine's cores with korl.
template <typename Found>
void each_found(std::string_view text, std::string_view needle, Found found) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (const void* hit =
             memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size())) {
    const char* p = static_cast<const char*>(hit);
    found(static_cast<std::size_t>(p - text.data()));
    at = p + needle.size();
  }
}

// The number korl gives in each "N events were dropped" warning of `out`, summed.
std::uint64_t dropped_in(std::string_view out);

}  // namespace korl_test
