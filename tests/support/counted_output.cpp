/*
 * Runs a program with its standard output on a pipe and counts korl's JSON events in a thread of
 * its own. The constructor spawns the program and starts that thread; count cuts the stream into
 * whole lines, and tally adds them to atomic totals that can be read meanwhile. The totals are
 * final only after wait(), which reaps the program and joins the thread.
 */
#include "support/counted_output.hpp"

#include "core/base/thread_name.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

extern char** environ;

namespace korl_test {

std::uint64_t dropped_in(std::string_view out) {
  std::uint64_t total = 0;
  each_found(out, " events were dropped", [&](std::size_t at) {
    // The hit is the space after the number, so the digits are found walking back: "12 events were
    // dropped" gives 12. Without digits n stays 0.
    std::size_t begin = at;
    while (begin > 0 && out[begin - 1] >= '0' && out[begin - 1] <= '9') --begin;
    std::uint64_t n = 0;
    std::from_chars(out.data() + begin, out.data() + at, n);
    total += n;
  });
  return total;
}

CountedOutput::CountedOutput(std::vector<std::string> argv, const std::vector<std::string>& env,
                             std::optional<double> lines_per_second) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<std::string> vars = env;
  // The inherited variables come after the given ones, since getenv returns the first match for a
  // name.
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  std::vector<char*> raw_env;
  for (auto& v : vars) raw_env.push_back(v.data());
  raw_env.push_back(nullptr);
  int out[2];
  // Close-on-exec leaves the child only the copy dup2 makes as its standard output. If the pipe
  // fails, no thread starts and started() is false.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), raw_env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reader would never see the end of the output and the
  // join would hang.
  close(out[1]);
  counter_ = std::thread([this, fd = out[0], lines_per_second] {
    korl_core::thread_name::set("test counter");
    count(fd, lines_per_second);
  });
}

CountedOutput::~CountedOutput() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    wait();
  }
  // Still needed after a failed spawn, when the thread was started but there is no program to wait
  // for.
  if (counter_.joinable()) counter_.join();
}

bool CountedOutput::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (counter_.joinable()) counter_.join();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CountedOutput::signal(int signal) const {
  // Once reaped, the process id may belong to another program.
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

// Whole lines are counted where the read put them; only a line cut by the end of a read is copied,
// to be finished by the next. A paced reader takes a piece of about one line's JSON per line it
// may read, and waits until its pace allows the next.
void CountedOutput::count(int fd, std::optional<double> lines_per_second) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kPacedPiece = 4096;  // some 30 lines of korl's JSON
  std::string cut;
  std::vector<char> buffer(lines_per_second ? kPacedPiece : std::size_t{1} << 16);
  const auto started = Clock::now();
  for (;;) {
    if (lines_per_second) {
      // The time is reckoned from the start, not the last read: at 100 lines per second and 30
      // lines counted, the next read waits until 0.3 s.
      const auto due =
          started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(lines_.load()) / *lines_per_second));
      std::this_thread::sleep_until(due);
    }
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t last = got.rfind('\n');
    if (last == std::string_view::npos) {
      cut.append(got);
      continue;
    }
    std::size_t from = 0;  // where this read's own whole lines begin
    if (!cut.empty()) {
      // After a read of `{"a`, a read of `b"}` + newline + `{"c` completes the first line in
      // `cut`, which is tallied; `{"c` then waits in `cut` for the next read.
      from = got.find('\n') + 1;
      cut.append(got.substr(0, from));
      tally(cut);
    }
    tally(got.substr(from, last + 1 - from));
    cut.assign(got.substr(last + 1));
  }
  close(fd);
}

// Needs whole lines, as a key or number split between two calls would be missed or misread. A line
// event counts in both lines_ and events_. Quotes inside a JSON string are escaped, so board text
// that holds "event": does not match.
void CountedOutput::tally(std::string_view whole) {
  std::uint64_t lines = 0;
  each_found(whole, "\"event\":\"line\"", [&](std::size_t) { ++lines; });
  lines_ += lines;
  std::uint64_t events = 0;
  each_found(whole, "\"event\":", [&](std::size_t) { ++events; });
  events_ += events;
  dropped_ += dropped_in(whole);
  constexpr std::string_view kLost = "\"lost\":";
  each_found(whole, kLost, [&](std::size_t at) {
    std::uint64_t n = 0;
    const char* from = whole.data() + at + kLost.size();
    std::from_chars(from, whole.data() + whole.size(), n);
    lost_ += n;
  });
}

}  // namespace korl_test
