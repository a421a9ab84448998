/*
 * Waits for a condition or for descriptor output against a steady-clock deadline fixed on entry,
 * so retries spend the same allowance; the text search runs through the predicate form of
 * read_until.
 */
#include "support/wait.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korl_test {
namespace {

using Clock = std::chrono::steady_clock;

// Short enough not to slow tests, long enough not to spin a core while a child process works.
constexpr auto kPollEvery = std::chrono::milliseconds(5);

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
}

std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  std::string got;
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Under 1 ms truncates to 0 and stops here; a negative timeout would make poll wait forever.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream or a read error, such as EIO from a closed terminal, still returns what came
    // before.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string read_until(int fd, std::string_view text, std::chrono::milliseconds within) {
  // Searching everything read so far finds text split across reads, as "hel" then "lo".
  return read_until(
      fd, [&](const std::string& got) { return got.find(text) != std::string::npos; }, within);
}

}  // namespace korl_test
