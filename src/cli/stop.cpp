#include "cli/stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstring>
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
// How many holds were ever made. A hold's number is the count before it; a signal notes the count
// as it comes, so that it cuts only the holds that existed then, however late the stop thread
// reads it: a hold made after it is what that signal's stop waits for.
std::atomic<std::uint64_t> holds_made{0};
std::atomic<int> asked{0};
std::atomic<bool> gone{false};
// How many writes to a board are under way (Writing).
std::atomic<int> writing{0};
// What the reader watch tells the stop thread: no signal has this number.
constexpr unsigned char kReaderGone = 0xFF;
// What the last hold going tells the stop thread; no signal has this number either.
constexpr unsigned char kHoldGone = 0xFE;

// Never destroyed: the stop thread may still use them while the process exits.
struct Shared {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> write_flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;  // guards steps, wakes and next
  std::map<std::size_t, std::function<void()>> steps;
  std::map<std::size_t, std::function<void()>> wakes;
  std::size_t next = 0;
  // Apart from the wake-ups' lock: a wake-up may wait for work that makes a hold.
  std::mutex holds_mutex;  // guards holds and the count of holds made
  std::map<std::uint64_t, std::function<void()>> holds;
};
Shared& shared() {
  static auto* state = new Shared();
  return *state;
}

// The flags as the handler raises them, set once at install (the handler may take no lock).
std::atomic<bool>* raised_in_handler = nullptr;
std::atomic<bool>* write_raised_in_handler = nullptr;

// What the stop thread is told, in one write so that the pipe keeps it whole: a signal, or one of
// the two numbers above, and the count of holds made when it came.
struct Told {
  unsigned char what = 0;
  std::uint64_t holds = 0;
};
constexpr std::size_t kToldSize = 1 + sizeof(std::uint64_t);

void tell(unsigned char what, std::uint64_t holds) {
  unsigned char record[kToldSize];
  record[0] = what;
  std::memcpy(record + 1, &holds, sizeof(holds));
  (void)::write(signal_writer, record, sizeof(record));
}

void on_signal(int sig) {
  int saved = errno;
  // Raised here, before the handler returns: the tool that got the same Ctrl+C may end, and the
  // command see its end, before the stop thread has read the byte, and a stop that lands so is
  // as much a stop as any other.
  int none = 0;
  asked.compare_exchange_strong(none, sig);
  if (raised_in_handler != nullptr) raised_in_handler->store(true);
  if (write_raised_in_handler != nullptr) write_raised_in_handler->store(true);
  tell(static_cast<unsigned char>(sig), holds_made.load());
  errno = saved;
}

// Waits for a record on `fd` up to `wait` (forever when negative); what it tells, or nothing
// told (`what` 0).
Told next_signal(int fd, int wait_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    unsigned char record[kToldSize];
    ssize_t n = ::read(fd, record, sizeof(record));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(record))) return {};
    Told told{record[0], 0};
    std::memcpy(&told.holds, record + 1, sizeof(told.holds));
    return told;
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
  std::lock_guard lock(shared().holds_mutex);
  return !shared().holds.empty();
}

// Whether a stop signal is one that may cut: a hang-up never is (see Hold).
bool cuts(int sig) {
  return sig != SIGHUP;
}

// Runs the cuts of the holds that live now and were made before the signal that `told` brings;
// false when none does.
bool cut_held(const Told& told) {
  std::vector<std::function<void()>> cuts;
  {
    std::lock_guard lock(shared().holds_mutex);
    for (auto& [id, cut] : shared().holds) {
      if (id < told.holds) cuts.push_back(cut);
    }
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
  Told told{kHoldGone};
  while (told.what == kHoldGone) told = next_signal(reader, -1);
  if (told.what == 0) return;
  // The signal whose stop this is; none while only the reader went away.
  int first = 0;
  if (told.what == kReaderGone) {
    gone.store(true);
  } else {
    first = told.what;
    int none = 0;
    asked.compare_exchange_strong(none, first);
    shared().write_flag->store(true);
  }
  shared().flag->store(true);
  {
    std::lock_guard lock(shared().mutex);
    for (auto& [id, wake] : shared().wakes) wake();
  }
  output::end_open_line();
  // A signal during the grace means now; otherwise the command has the grace to unwind, and the
  // process normally ends on its own meanwhile. While a hold lives, neither ends it: a signal
  // cuts what the hold waits for, and the grace begins again once the hold has gone. A hold
  // made since the signal came (woken by it, the command began to wait) is what this stop waits
  // for, not what it cuts. After the reader went away, a write under way keeps the process as a
  // hold does, and the first signal is a stop of its own, with its own grace.
  if (first != 0 && cuts(first)) cut_held(told);
  auto kept = [&] { return held() || (first == 0 && writing.load() > 0); };
  auto deadline = std::chrono::steady_clock::now() + kGrace;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const Told next =
        next_signal(reader, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    const int again = next.what;
    if (again == kHoldGone) {
      if (!kept()) deadline = std::chrono::steady_clock::now() + kGrace;
      continue;
    }
    if (again != 0 && again != kReaderGone) {
      if (first == 0) {
        first = again;
        shared().write_flag->store(true);
        if (cuts(again)) cut_held(next);
        deadline = std::chrono::steady_clock::now() + kGrace;
        continue;
      }
      // The second SIGHUP of one closing terminal, or a hang-up after another stop: nobody's
      // deliberate act, so it neither cuts nor hurries the end.
      if (!cuts(again)) continue;
      if (cut_held(next)) continue;
      end_now(again);
    }
    if (again == 0 && kept()) {
      deadline = std::chrono::steady_clock::now() + kGrace;
      continue;
    }
    if (again == 0) break;
  }
  if (first == 0) end_reader_gone();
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
  tell(kReaderGone, 0);
}

}  // namespace

void install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  signal_writer = fds[1];
  raised_in_handler = shared().flag.get();
  write_raised_in_handler = shared().write_flag.get();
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

std::shared_ptr<std::atomic<bool>> write_flag() {
  return shared().write_flag;
}

Writing::Writing() {
  writing.fetch_add(1);
}

Writing::~Writing() {
  writing.fetch_sub(1);
  // The grace of a reader's going away begins now.
  if (signal_writer >= 0) tell(kHoldGone, 0);
}

std::string cut_hint() {
  // Ctrl+C reaches the terminal's foreground process group, and only it.
  const bool ctrl_c = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
  const int sig = asked.load();
  if (sig == SIGINT) return "Ctrl+C again to cut it";
  if (sig == SIGTERM) {
    return ctrl_c ? "Ctrl+C, or SIGTERM again, to cut it" : "SIGTERM again to cut it";
  }
  // Nothing asked yet (the command ended by itself), or a hang-up: any stop signal cuts.
  return ctrl_c ? "Ctrl+C to cut it" : "SIGTERM to cut it";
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

LastWord::LastWord(std::string if_ended_now)
    : state_(std::make_shared<State>(std::move(if_ended_now))),
      step_([state = state_] {
        if (state->armed.load() && !state->told.exchange(true)) output::warn(state->if_ended_now);
      }) {}

void LastWord::arm() {
  state_->armed.store(true);
}

bool LastWord::armed() const {
  return state_->armed.load();
}

void LastWord::say(std::string_view words) {
  if (state_->told.exchange(true) || words.empty()) return;
  output::warn(std::string(words));
}

Hold::Hold(std::function<void()> cut) {
  std::lock_guard lock(shared().holds_mutex);
  id_ = holds_made.load();
  shared().holds.emplace(id_, std::move(cut));
  holds_made.store(id_ + 1);
}

Hold::~Hold() {
  {
    std::lock_guard lock(shared().holds_mutex);
    shared().holds.erase(id_);
  }
  if (signal_writer >= 0) tell(kHoldGone, 0);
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
