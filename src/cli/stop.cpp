#include "cli/stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/output.hpp"
#include "core/base/error.hpp"
#include "core/sys/job_control.hpp"
#include "core/sys/signals.hpp"

namespace korl_cli::stop {
namespace {

// The write end of the pipe the handler tells the stop thread through; -1 before install.
int signal_writer = -1;
std::atomic<int> asked{0};
std::atomic<bool> gone{false};
// What the reader watch tells the stop thread: no signal has this number.
constexpr unsigned char kReaderGone = 0xFF;
// What the last hold going tells the stop thread; no signal has this number either.
constexpr unsigned char kHoldGone = 0xFE;

// Never destroyed: the stop thread may still use them while the process exits.
struct Shared {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;  // guards steps, wakes, holds and next
  std::map<std::size_t, std::function<void()>> steps;
  std::map<std::size_t, std::function<void()>> wakes;
  std::map<std::size_t, std::function<void()>> holds;
  std::size_t next = 0;
};
Shared& shared() {
  static auto* state = new Shared();
  return *state;
}

// The flag as the handler raises it, set once at install (the handler may take no lock).
std::atomic<bool>* raised_in_handler = nullptr;

void on_signal(int sig) {
  int saved = errno;
  // Raised here, before the handler returns: the tool that got the same Ctrl+C may end, and the
  // command see its end, before the stop thread has read the byte, and a stop that lands so is
  // as much a stop as any other.
  int none = 0;
  asked.compare_exchange_strong(none, sig);
  if (raised_in_handler != nullptr) raised_in_handler->store(true);
  auto byte = static_cast<unsigned char>(sig);
  (void)::write(signal_writer, &byte, 1);
  errno = saved;
}

// Waits for a byte on `fd` up to `wait` (forever when negative); the signal it names, or 0.
int next_signal(int fd, int wait_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    unsigned char byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? byte : 0;
  }
}

// The last steps of an end without unwinding. A tool the command still waits for may ignore the
// signal its stop sent it: it is killed rather than left running without korl.
void last_steps() {
  korl_core::job_control::kill_all();
  std::lock_guard lock(shared().mutex);
  for (auto& [id, step] : shared().steps) step();
}

bool held() {
  std::lock_guard lock(shared().mutex);
  return !shared().holds.empty();
}

// Runs the cuts of the holds that live now; false when none does.
bool cut_held() {
  std::vector<std::function<void()>> cuts;
  {
    std::lock_guard lock(shared().mutex);
    for (auto& [id, cut] : shared().holds) cuts.push_back(cut);
  }
  for (auto& cut : cuts) cut();
  return !cuts.empty();
}

[[noreturn]] void end_now(int sig) {
  output::end_open_line();
  last_steps();
  ::_exit(128 + sig);
}

// The end of a command whose reader went away and that could not unwind: quietly, as a success,
// the same end as one that could.
[[noreturn]] void end_reader_gone() {
  output::end_open_line();
  last_steps();
  ::_exit(0);
}

void watch(int reader) {
  int first = kHoldGone;
  while (first == kHoldGone) first = next_signal(reader, -1);
  if (first == 0) return;
  if (first == kReaderGone) {
    gone.store(true);
  } else {
    int none = 0;
    asked.compare_exchange_strong(none, first);
  }
  shared().flag->store(true);
  {
    std::lock_guard lock(shared().mutex);
    for (auto& [id, wake] : shared().wakes) wake();
  }
  output::end_open_line();
  // A signal during the grace means now; otherwise the command has the grace to unwind, and the
  // process normally ends on its own meanwhile. While a hold lives, neither ends it: a signal
  // cuts what the hold waits for, and the grace begins again once the hold has gone.
  if (first != kReaderGone) cut_held();
  auto deadline = std::chrono::steady_clock::now() + kGrace;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int again = next_signal(reader, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (again == kHoldGone) {
      if (!held()) deadline = std::chrono::steady_clock::now() + kGrace;
      continue;
    }
    if (again != 0 && again != kReaderGone) {
      if (cut_held()) continue;
      end_now(again);
    }
    if (again == 0 && held()) {
      deadline = std::chrono::steady_clock::now() + kGrace;
      continue;
    }
    if (again == 0) break;
  }
  if (first == kReaderGone) end_reader_gone();
  end_now(first);
}

// Waits for standard output's reader to go away: poll reports an error on a pipe or socket whose
// other end is closed, without anything being written to it.
void watch_output() {
  for (;;) {
    pollfd p{STDOUT_FILENO, 0, 0};
    int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p.revents & POLLNVAL) != 0) return;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
  }
  (void)::write(signal_writer, &kReaderGone, 1);
}

}  // namespace

void install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  signal_writer = fds[1];
  raised_in_handler = shared().flag.get();
  std::thread(watch, fds[0]).detach();
  // Interrupted system calls resume: the stop is noticed where the work looks for it.
  korl_core::signals::catch_unless_ignored(on_signal, {SIGINT, SIGTERM, SIGHUP});
}

int signal() {
  return asked.load();
}

void watch_reader() {
  struct stat st {};
  if (signal_writer < 0 || ::fstat(STDOUT_FILENO, &st) != 0) return;
  // A terminal's hang-up is SIGHUP's business, and a file has no reader to lose.
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return;
  std::thread(watch_output).detach();
}

bool reader_gone() {
  return gone.load();
}

std::shared_ptr<std::atomic<bool>> flag() {
  return shared().flag;
}

bool stopped(const korl_core::Error& error) {
  if (error.code() != korl_core::ErrorCode::Interrupted) return false;
  auto* interrupted = error.get<korl_core::error::Interrupted>();
  return !interrupted || !interrupted->signal || flag()->load();
}

LastStep::LastStep(std::function<void()> step) {
  std::lock_guard lock(shared().mutex);
  id_ = shared().next++;
  shared().steps.emplace(id_, std::move(step));
}

LastStep::~LastStep() {
  std::lock_guard lock(shared().mutex);
  shared().steps.erase(id_);
}

Hold::Hold(std::function<void()> cut) {
  std::lock_guard lock(shared().mutex);
  id_ = shared().next++;
  shared().holds.emplace(id_, std::move(cut));
}

Hold::~Hold() {
  {
    std::lock_guard lock(shared().mutex);
    shared().holds.erase(id_);
  }
  if (signal_writer >= 0) (void)::write(signal_writer, &kHoldGone, 1);
}

OnStop::OnStop(std::function<void()> wake) {
  if (!wake) return;
  {
    std::lock_guard lock(shared().mutex);
    id_ = shared().next++;
    shared().wakes.emplace(*id_, wake);
  }
  // A stop asked for before this was registered has run the wake-ups already.
  if (shared().flag->load()) wake();
}

OnStop::~OnStop() {
  if (!id_) return;
  std::lock_guard lock(shared().mutex);
  shared().wakes.erase(*id_);
}

}  // namespace korl_cli::stop
