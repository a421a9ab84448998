/*
 * Runs programs for the tests, with pipes for their three streams or on a pseudo-terminal, and
 * collects what they print and how they end. Each way first builds an Exec, then forks through
 * spawn_piped or spawn_on_pty. run_program and run_in_pty drive the child from the calling thread
 * until its output ends or the deadline passes. Running and Terminal leave the reading to threads,
 * which append to shared text under a mutex and wake waiters through a condition variable.
 * wait_status reaps the child, so it must be called only once for each one.
 */
#include "support/process.hpp"

#include "core/base/thread_name.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "support/file_limit.hpp"
#include "support/signal_defaults.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace korl_test {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls.
struct Exec {
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  std::optional<std::uint64_t> file_size_limit;
  std::vector<int> ignored;

  // The child gets this process's environment with options.env laid over it in order: a value sets
  // or replaces a name, and nullopt removes it.
  Exec(const std::vector<std::string>& args, const RunOptions& options) : argv_storage(args) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
    // argv and envp point into the strings this object holds, so they are filled only after both
    // string vectors have stopped growing; a reallocation, or a copy of the object, would leave
    // pointers to the wrong strings. Both lists end with a null pointer, as execve requires.
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (options.cwd) cwd = options.cwd->string();
    file_size_limit = options.file_size_limit;
    ignored = options.ignored_signals;
  }

  // In the child: default signal dispositions but the ones asked ignored, the working folder,
  // then the program.
  [[noreturn]] void exec_child() {
    reset_signals(ignored);
    // _exit rather than exit, so that the child neither runs the test program's exit handlers nor
    // flushes its copied output buffers. A failed chdir or execve shows as status 127.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (file_size_limit) limit_file_size(*file_size_limit);
    // execve does not search PATH, so argv[0] must be a path; a relative one is resolved from the
    // folder just entered.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
};

// Reads errno, so it must directly follow the call it checks.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Blocks until the child ends and gives its exit code, or 128 plus the signal number as a shell
// does: a child ended by SIGKILL (9) gives 137.
int wait_status(pid_t pid, bool kill_it) {
  if (kill_it) kill(pid, SIGKILL);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// What each process of the session `leader` leads is doing, thread by thread: its state and the
// kernel function it sleeps in. A run that passed its deadline shows where it hung, which a
// failure seen once on a busy machine cannot be asked again.
std::string session_snapshot(pid_t leader) {
  namespace fs = std::filesystem;
  std::string said = "\n[past the deadline; the processes of its session:]\n";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The command name stands in brackets and may itself hold spaces or brackets, so the fields
    // are counted from the last closing one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = '?';
    pid_t parent = 0, group = 0, session = 0;
    rest >> state >> parent >> group >> session;
    // A session's id is the pid of its leader, the child that called setsid in spawn_on_pty.
    if (session != leader) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    said += fmt::format("  {} (parent {}, group {}) {}: {}\n", name, parent, group, state,
                        cmdline.substr(0, 160));
    for (const auto& task : fs::directory_iterator(entry.path() / "task", ec)) {
      std::string comm = read_file(task.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      said += fmt::format("    thread {} {}: {}\n", task.path().filename().string(), comm,
                          read_file(task.path() / "wchan"));
    }
  }
  return said;
}

// Clamped at zero because a negative timeout would make poll wait without limit.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The program started with a pipe for each of its three streams; the parent's ends are `in` (for
// writing), `out` and `err` (for reading; `out` is -1 when its reader is to be gone at the start).
struct Piped {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

Piped spawn_piped(Exec& exec, bool stdout_reader_gone) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of a write
  // end would hold back the end of file. The copies dup2 makes for the child do not carry the
  // flag.
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe");
  // Closed before the fork, so that nobody holds a read end and the child's very first write to
  // standard output already finds its reader gone.
  if (stdout_reader_gone) {
    close(out[0]);
    out[0] = -1;
  }
  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    exec.exec_child();
  }
  // The parent must let go of the child's ends: while it held a write end itself, reading `out` or
  // `err` would never reach the end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// The program started as the leader of a session whose controlling terminal is a fresh
// pseudo-terminal, in raw mode when asked; sets `master` to our side of it.
pid_t spawn_on_pty(Exec& exec, bool raw, int& master) {
  int slave = -1;
  check(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
  // openpty is given no close-on-exec flag, so it is set here; a copy of the master in the child
  // would keep the terminal from hanging up when the parent closes its own.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // Done before the fork, so the program never meets the default modes, which echo input and turn
  // each newline written into a carriage return and a newline.
  if (raw) {
    termios modes{};
    tcgetattr(slave, &modes);
    cfmakeraw(&modes);
    tcsetattr(slave, TCSANOW, &modes);
  }
  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    // setsid comes first because only a session leader can take a controlling terminal. It also
    // makes the pid the id of the session and of its process group, which session_snapshot and
    // Terminal's destructor rely on.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    // The spare descriptor is closed unless it is itself one of the three standard ones.
    if (slave > STDERR_FILENO) close(slave);
    exec.exec_child();
  }
  close(slave);
  return pid;
}

// The line of /proc/<pid>/stat; empty once the process is gone, also when it goes while the line
// is read (the read then fails, which a stream would throw for).
std::string stat_text(pid_t pid) {
  auto text = korl_core::files::read_all("/proc/" + std::to_string(pid) + "/stat");
  return text ? *text : std::string();
}

}  // namespace

// Feeds the input and drains both outputs in one poll loop: writing all the input first could
// leave the child stuck on a full output pipe and this process stuck on a full input pipe. The
// loop ends when all three descriptors are closed, or at the deadline, which keeps what was read
// so far and sets timed_out. A process the child leaves behind with its output still open keeps
// the loop going too.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  Exec exec(argv, options);
  Piped child = spawn_piped(exec, options.stdout_reader_gone);
  pid_t pid = child.pid;
  int in[2] = {-1, child.in};
  int out[2] = {child.out, -1};
  int err[2] = {child.err, -1};

  RunResult result;
  auto deadline = Clock::now() + options.deadline;
  std::string_view to_write = options.stdin_text;
  int in_fd = in[1];
  // With no input to give, the child sees the end of file at once.
  if (to_write.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // POLLOUT promises room for some bytes, not for the whole rest, so a blocking write could
    // stall the loop.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    }
    if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
    int ready = poll(p, static_cast<nfds_t>(n), remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Any event counts, not just the one asked for: a closed pipe shows as POLLHUP or POLLERR,
      // and the read or write below then finds the end.
      if (p[k].revents == 0) continue;
      if (p[k].fd == in_fd) {
        // A program that ends without reading all its input closes the pipe.
        const PipeWritesFail pipe_writes_fail;
        ssize_t w = write(in_fd, to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        // A full pipe is tried again next round. Any other error, or the last byte written, closes
        // the input, and that close is the child's end of file.
        if (w < 0 && errno == EAGAIN) continue;
        if (w < 0 || to_write.empty()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[k].fd != fds[i]) continue;
        char buf[4096];
        ssize_t r = read(fds[i], buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }
  for (int fd : {fds[0], fds[1], in_fd}) {
    if (fd >= 0) close(fd);
  }
  // Only a run past its deadline is killed.
  result.status = wait_status(pid, result.timed_out);
  return result;
}

RunResult run_korl(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{KORL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

// Exec applies the entries in order, so the caller's own come last and can override the two set
// here.
RunOptions colourless(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  RunOptions o;
  o.env = {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
  for (auto& e : env) o.env.push_back(std::move(e));
  return o;
}

// Blocks SIGPIPE for the calling thread alone, so that a write to a pipe without a reader fails
// with EPIPE instead of ending the test program. The object must be destroyed on the same thread.
PipeWritesFail::PipeWritesFail() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before_);
}

// A SIGPIPE raised meanwhile is still pending and would strike as soon as the old mask is back, so
// it is taken first, with a zero timeout that does not wait. If the signal was blocked before, a
// pending one may be the caller's and is left.
PipeWritesFail::~PipeWritesFail() {
  if (!sigismember(&before_, SIGPIPE)) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

std::string no_session_bus(const std::filesystem::path& dir) {
  return "unix:path=" + (dir / "no-session-bus").string();
}

// The terminal is raw, so its line discipline neither echoes the input into the text nor changes
// line ends. Standard output and standard error arrive mixed in one text.
PtyResult run_in_pty(const std::vector<std::string>& argv, const RunOptions& options) {
  Exec exec(argv, options);
  int master = -1;
  pid_t pid = spawn_on_pty(exec, true, master);
  if (!options.stdin_text.empty()) {
    std::string_view rest = options.stdin_text;
    while (!rest.empty()) {
      ssize_t w = write(master, rest.data(), rest.size());
      if (w <= 0) break;
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
  PtyResult result;
  auto deadline = Clock::now() + options.deadline;
  while (true) {
    pollfd p{master, POLLIN, 0};
    int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      // Taken before the kill below, while the threads still show where they sleep.
      result.text += session_snapshot(pid);
      break;
    }
    char buf[4096];
    ssize_t r = read(master, buf, sizeof buf);
    if (r > 0) {
      result.text.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // EIO: every copy of the terminal's other side is closed
  }
  close(master);
  result.status = wait_status(pid, result.timed_out);
  return result;
}

PtyResult run_korl_in_pty(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{KORL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in_pty(argv, options);
}

// One thread drains each stream all the time, so the child does not block on a full pipe while the
// test does something else. Each lowers open_ when its stream ends; at zero no more output can
// come, which next_line and wait test for.
Running::Running(const std::vector<std::string>& argv, const RunOptions& options) {
  Exec exec(argv, options);
  Piped child = spawn_piped(exec, false);
  pid_ = child.pid;
  in_ = child.in;
  std::string* sinks[2] = {&out_, &err_};
  int fds[2] = {child.out, child.err};
  for (int i = 0; i < 2; ++i) {
    // The descriptor and the sink are captured by value because both arrays are gone once the
    // constructor returns.
    readers_[i] = std::thread([this, fd = fds[i], sink = sinks[i]] {
      korl_core::thread_name::set("test reader");
      char buf[4096];
      for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        {
          std::lock_guard lock(mutex_);
          sink->append(buf, static_cast<size_t>(r));
        }
        changed_.notify_all();
      }
      close(fd);
      {
        std::lock_guard lock(mutex_);
        --open_;
      }
      changed_.notify_all();
    });
  }
}

// The readers are joined last, since they run until the child's ends of the pipes are closed.
Running::~Running() {
  close_input();
  if (!status_) {
    kill(pid_, SIGKILL);
    status_ = wait_status(pid_, false);
  }
  for (auto& r : readers_) {
    if (r.joinable()) r.join();
  }
}

std::string Running::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Running::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// `stream` is out_ or err_ itself, by reference, so each check under the lock sees what the
// readers have added. The search starts at the beginning, so text that came before the call
// counts.
bool Running::wait_for(const std::string& stream, std::string_view needle,
                       Clock::duration within) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return stream.find(needle) != std::string::npos; });
}

bool Running::wait_for_out(std::string_view needle, Clock::duration within) const {
  return wait_for(out_, needle, within);
}

bool Running::wait_for_err(std::string_view needle, Clock::duration within) const {
  return wait_for(err_, needle, within);
}

// taken_ is the offset of the first byte not yet handed out, while out_ stays whole for out().
// With "a\nbc" in out_ and taken_ at 0, the newline is at 1, so "a" is returned and taken_ becomes
// 2; the next call waits for the newline after "bc". If both streams end first, that unfinished
// line is not returned.
std::optional<std::string> Running::next_line(Clock::duration within) {
  std::unique_lock lock(mutex_);
  std::size_t feed = std::string::npos;
  changed_.wait_for(lock, within, [&] {
    feed = out_.find('\n', taken_);
    return feed != std::string::npos || open_ == 0;
  });
  if (feed == std::string::npos) return std::nullopt;
  std::string line = out_.substr(taken_, feed - taken_);
  taken_ = feed + 1;
  return line;
}

void Running::write_input(std::string_view text) {
  // The program may have ended, or been killed by the test, before it read this.
  const PipeWritesFail pipe_writes_fail;
  // Blocks while the pipe is full. After close_input, or once the child is gone, the rest of the
  // text is dropped silently.
  while (in_ >= 0 && !text.empty()) {
    ssize_t w = write(in_, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

void Running::close_input() {
  if (in_ >= 0) close(in_);
  // Makes a second call harmless, as when the destructor follows a test that closed the input
  // itself.
  in_ = -1;
}

void Running::signal(int sig) {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (!status_) kill(pid_, sig);
}

// Waits for both output streams to end, then reaps the child, as waitpid itself takes no time
// limit. When the time runs out nothing has changed and it may be called again; a status once
// known is returned at once.
std::optional<int> Running::wait(Clock::duration within) {
  if (status_) return status_;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, within, [&] { return open_ == 0; })) return std::nullopt;
  }
  status_ = wait_status(pid_, false);
  for (auto& r : readers_) {
    if (r.joinable()) r.join();
  }
  return status_;
}

std::unique_ptr<Running> start_korl(const std::vector<std::string>& args,
                                    const RunOptions& options) {
  std::vector<std::string> argv{KORL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Running>(argv, options);
}

// Unlike run_in_pty, this leaves the terminal in its default modes, so keys are echoed and Ctrl-C
// raises a signal until the program changes that.
Terminal::Terminal(const std::vector<std::string>& argv, const RunOptions& options) {
  Exec exec(argv, options);
  pid_ = spawn_on_pty(exec, false, master_);
  reader_ = std::thread([this] {
    korl_core::thread_name::set("test terminal");
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      // Wakes at least every 100 ms to look at closing_, so a join does not hang while no output
      // comes.
      int ready = poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      // A job the session left behind may keep the terminal open.
      if (closing_.load()) break;
      if (ready == 0) continue;
      ssize_t r = read(master_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // EIO: every copy of the terminal's other side is closed
      {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<size_t>(r));
        // Notes how long the text is after this read, and when: reads of 5 and then 3 bytes give 5
        // and 8.
        arrivals_.emplace_back(text_.size(), Clock::now());
      }
      changed_.notify_all();
    }
  });
}

// master_ is closed only after the join, because the reader polls it until then. After hang_up the
// reader and master_ steps are skipped.
Terminal::~Terminal() {
  // The session's leader and every job it started; a hang-up reaches those in other groups.
  kill(-pid_, SIGKILL);
  wait_status(pid_, false);
  closing_.store(true);
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) close(master_);
}

// Closing the master makes the kernel send SIGHUP to the session's leader. Text already read stays
// available, and type does nothing from then on.
void Terminal::hang_up() {
  closing_.store(true);
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void Terminal::type(std::string_view keys) {
  if (master_ < 0) return;
  while (!keys.empty()) {
    ssize_t w = write(master_, keys.data(), keys.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    keys.remove_prefix(static_cast<size_t>(w));
  }
}

// seen_ lies just past the last match, so a test that waits twice for the same prompt needs it to
// appear twice. A wait that fails leaves seen_ where it was.
bool Terminal::wait_for(std::string_view needle, Clock::duration within) {
  std::unique_lock lock(mutex_);
  std::size_t at = std::string::npos;
  bool found = changed_.wait_for(lock, within, [&] {
    at = text_.find(needle, seen_);
    return at != std::string::npos;
  });
  if (found) seen_ = at + needle.size();
  return found;
}

std::string Terminal::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// Finds the first read that ended past the offset. With reads ending at 5 and 8, offset 4 came
// with the first and offset 5 with the second; offset 8 has not been shown yet and gives nothing.
std::optional<Terminal::Clock::time_point> Terminal::shown_at(std::size_t offset) const {
  std::lock_guard lock(mutex_);
  auto read = std::upper_bound(arrivals_.begin(), arrivals_.end(), offset,
                               [](std::size_t at, const auto& arrival) { return at < arrival.first; });
  if (read == arrivals_.end()) return std::nullopt;
  return read->second;
}

std::optional<ProcessState> process_state(pid_t pid) {
  const std::string text = stat_text(pid);
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command: state, parent, group, session, terminal, the terminal's foreground group.
  std::istringstream fields(text.substr(close + 1));
  ProcessState s;
  // Read only to step over their fields and reach the terminal's foreground group.
  long session = 0, tty = 0;
  if (!(fields >> s.state >> s.parent >> s.group >> session >> tty >> s.terminal_group)) {
    return std::nullopt;
  }
  return s;
}

// False for a process that is gone and for a zombie, which has ended but is not yet reaped. In "5
// (sh) S 1" the bracket is at 5 and the state at 7.
bool process_runs(pid_t pid) {
  const std::string text = stat_text(pid);
  // The state follows the command's closing bracket and a space.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The kernel gives VmRSS in KiB, so 2048 there becomes 2097152 bytes; 0 means the line was not
// found.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    // Skips the rest of a line that is not wanted, with `key` as scratch space.
    std::getline(status, key);
  }
  return 0;
}

}  // namespace korl_test
