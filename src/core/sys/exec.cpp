#include "core/sys/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/sys/process_stat.hpp"
#include "core/base/descriptor.hpp"
#include "core/base/text.hpp"
#include "core/sys/job_control.hpp"
#include "core/sys/spawn.hpp"

namespace korl_core::exec {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often a run whose child keeps our streams looks at its stop flag.
constexpr auto kStopLook = 100ms;

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::io(IoError::last()));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<ExitStatus> wait_child(pid_t pid) {
  int status = 0;
  if (reap(pid, status) == pid) return ExitStatus::from_wait(status);
  return fail(Error::io(IoError::last()));
}

// A reading thread that could not be created leaves a pipe nobody drains; end the child instead
// of letting it block.
Error abandon(pid_t pid, const std::system_error& e) {
  ::kill(pid, SIGKILL);
  int status;
  reap(pid, status);
  return Error::io(IoError::other(fmt::format("cannot start a reading thread: {}", e.what())));
}

// Whether any process of group `pgid` is still alive. A process that has ended but was not yet
// reaped by its parent is not.
bool group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  bool alive = false;
  const bool listed = process_stat::each([&](pid_t, const process_stat::Stat& stat) {
    alive = alive || (stat.group == pgid && stat.state != 'Z' && stat.state != 'X');
  });
  return alive || !listed;
}

// Ends group `pgid` once SIGTERM has gone to it, as a stop does: SIGCONT, the grace for the
// leader (unless `reaped` already) and every member, then SIGKILL. Returns with the leader reaped
// and no member running.
void finish_group(pid_t pgid, bool reaped) {
  // A stopped member acts on TERM only once it runs again.
  ::kill(-pgid, SIGCONT);

  // The group outlives its leader when a member ignores TERM, and such a member would keep the
  // serial port or files it holds: the end is over only when no member runs.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (!reaped) reaped = reap(pgid, status, WNOHANG) == pgid;
    if (reaped && !group_alive(pgid)) return;
    std::this_thread::sleep_for(100ms);
  }
  // An unreaped leader keeps its id naming the group; a reaped one leaves the id reserved for as
  // long as a member lives, so the group id still means this group here.
  ::kill(-pgid, SIGKILL);
  if (!reaped) {
    ::kill(pgid, SIGKILL);
    (void)wait_child(pgid);
  }
  // KILL cannot be caught, but the members take a moment to go.
  auto killed = std::chrono::steady_clock::now() + 1s;
  while (group_alive(pgid) && std::chrono::steady_clock::now() < killed) {
    std::this_thread::sleep_for(10ms);
  }
}

// What a tool that ended by itself left in its group (a server its build started, say) ends as
// a stop would end it: nothing a run starts outlives the run. Nothing left, nothing to wait for.
void end_leftovers(pid_t pgid) {
  if (::kill(-pgid, SIGTERM) != 0 && errno == ESRCH) return;
  finish_group(pgid, true);
}

// The status of a run's child, reaped now if it was not yet; a child in a group of its own has
// what it left there ended first.
Result<ExitStatus> final_status(std::optional<Result<ExitStatus>> status, pid_t pid,
                                bool own_group) {
  Result<ExitStatus> ended = status ? std::move(*status) : wait_child(pid);
  if (ended && own_group) end_leftovers(pid);
  return ended;
}

// Settles, at the end of a run however it ends, what the run's tool left to korl
// (job_control::settle_adopted).
struct SettleAdopted {
  SettleAdopted() = default;
  SettleAdopted(const SettleAdopted&) = delete;
  SettleAdopted& operator=(const SettleAdopted&) = delete;
  ~SettleAdopted() { job_control::settle_adopted(); }
};

// The stop flag of an output, if it has one.
const StopFlag* stop_of(const Output& o) {
  const StopFlag* flag = std::visit(
      [](const auto& kind) -> const StopFlag* {
        if constexpr (requires { kind.stop; }) return &kind.stop;
        return nullptr;
      },
      o);
  return flag != nullptr && *flag ? flag : nullptr;
}

// A tool's group for the output: one of its own, which is stopped and continued with this
// process unless the work is another process's (Stoppable::apart). Nothing without a group.
void own_group(std::optional<job_control::Group>& group, pid_t child, const Output& o) {
  group.emplace(child);
  const auto* stoppable = std::get_if<Stoppable>(&o);
  // Held groups are left alone by this process's stop: no one but korl stops this one.
  if (stoppable != nullptr && stoppable->apart) group->hold(true);
}

bool stop_raised(const Output& o) {
  const StopFlag* flag = stop_of(o);
  return flag != nullptr && (*flag)->load(std::memory_order_acquire);
}

// The terminal of a child that may be handed it: standard input, when it is a terminal; -1
// otherwise.
int terminal_of(const Output& o) {
  const bool reads = std::visit(
      [](const auto& kind) {
        if constexpr (requires { kind.reads_terminal; }) return kind.reads_terminal;
        return false;
      },
      o);
  return reads && ::isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1;
}

bool in_foreground(int tty) {
  return tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp();
}

// Changes the terminal's foreground group (and its modes, when given) from this process, which
// may be in the background until the change is made: SIGTTOU blocked in this thread lets the
// calls through without stopping the process.
void set_foreground(int tty, pid_t group, const std::optional<termios>& modes) {
  if (tty < 0) return;
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(tty, group);
  if (modes) (void)::tcsetattr(tty, TCSADRAIN, &*modes);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A child that keeps our streams, in a group of its own, and the terminal it may hold.
struct Foreground {
  pid_t pid = -1;
  int tty = -1;         // the terminal it may be handed (-1: none)
  bool handed = false;  // whether its group has the terminal from us now
  std::optional<termios> ours;  // our terminal's modes while we have it
  std::optional<termios> its;   // the modes it left when it was stopped holding the terminal

  void take_back() {
    if (!handed) return;
    set_foreground(tty, ::getpgrp(), std::nullopt);
    handed = false;
  }
};

// A shell's part when a job stops, for the tool's group that the shell does not know. Stopped
// holding the terminal (Ctrl+Z): the terminal and its modes go back to korl and korl stops too,
// so that the shell gets them; continued in the foreground, korl hands them on again. A tool
// that touched the terminal from the background gets it when korl has it. Stopped otherwise,
// the tool takes korl with it. The group goes on once korl does.
void stopped(Foreground& child, int sig, job_control::Group& group) {
  const bool wants_terminal = sig == SIGTTIN || sig == SIGTTOU;
  const int as = sig == SIGTSTP || wants_terminal ? sig : SIGTSTP;
  group.hold(true);
  if (child.tty >= 0 && ::tcgetpgrp(child.tty) == child.pid) {
    if (termios now{}; ::tcgetattr(child.tty, &now) == 0) child.its = now;
    group.holds_terminal(-1);
    set_foreground(child.tty, ::getpgrp(), child.ours);
    child.handed = false;
    job_control::suspend(as);
  } else if (!(wants_terminal && in_foreground(child.tty))) {
    job_control::suspend(as);
  }
  if (in_foreground(child.tty) && (child.handed || wants_terminal || child.its)) {
    set_foreground(child.tty, child.pid, child.its);
    child.handed = true;
    group.holds_terminal(child.tty);
  }
  ::kill(-child.pid, SIGCONT);
  group.hold(false);
}

// Waits for a child that keeps our streams in a group of its own, looking at the stop flag at
// least every 100 milliseconds; a raised flag stops the group. Ctrl+C typed to a child that had
// the terminal reaches only its group: its end by SIGINT is this command's stop as well.
Result<ExitStatus> wait_stoppable(Foreground& child, const StopFlag& stop_flag) {
  job_control::Group group(child.pid);
  if (child.handed) group.holds_terminal(child.tty);
  for (;;) {
    int raw = 0;
    pid_t r = reap(child.pid, raw, WNOHANG | WUNTRACED);
    // A stop by SIGSTOP is korl's own, made and undone with korl's (or someone else's to undo).
    if (r == child.pid && WIFSTOPPED(raw)) {
      if (WSTOPSIG(raw) != SIGSTOP) stopped(child, WSTOPSIG(raw), group);
      continue;
    }
    if (r == child.pid) {
      const bool had_terminal = child.handed;
      child.take_back();
      end_leftovers(child.pid);
      auto status = ExitStatus::from_wait(raw);
      if (had_terminal && status.signal() == SIGINT) return fail(Error{error::Interrupted{}});
      return status;
    }
    if (r < 0 && errno != EINTR) {
      child.take_back();
      return fail(Error::io(IoError::last()));
    }
    if (stop_flag->load(std::memory_order_acquire)) {
      const bool had_terminal = child.handed;
      stop(child.pid);
      child.take_back();
      if (had_terminal && child.ours) set_foreground(child.tty, ::getpgrp(), child.ours);
      return fail(Error{error::Interrupted{}});
    }
    std::this_thread::sleep_for(kStopLook);
  }
}

// The child's end, as the reading side learns it. A child may leave a background process holding
// its output pipes; a run ends with the child, so once it has exited the readers take what is in
// the pipes already and stop instead of waiting for the pipes to close.
class ExitNotice {
 public:
  static Result<ExitNotice> make() {
    Pipe p = KORL_TRY(make_pipe());
    return ExitNotice(std::move(p));
  }
  // Readable (at its end) for every poller once the child has been seen to exit.
  std::shared_ptr<Fd> watch() const { return read_; }
  void raise() { write_.reset(); }

 private:
  explicit ExitNotice(Pipe p)
      : read_(std::make_shared<Fd>(std::move(p.read))), write_(std::move(p.write)) {}
  std::shared_ptr<Fd> read_;
  Fd write_;
};

// Waits for the child without blocking: its status once it has exited. A failed query counts as
// an exit whose status the final blocking wait then reports.
bool exited(pid_t pid, std::optional<Result<ExitStatus>>& status) {
  if (status) return true;
  int raw = 0;
  pid_t r = reap(pid, raw, WNOHANG);
  if (r == 0) return false;
  status = r == pid ? Result<ExitStatus>(ExitStatus::from_wait(raw))
                    : Result<ExitStatus>(fail(Error::io(IoError::last())));
  return true;
}

// The bytes a pipe holds right now, handed to `sink` without waiting for more.
template <typename Sink>
void take_buffered(int fd, Sink&& sink) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return;
  char buf[8192];
  while (pending > 0) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, static_cast<size_t>(pending)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending -= static_cast<int>(n);
    if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

// Lines of one stream: CR/LF stripped, invalid UTF-8 replaced. False once the handler wants no
// more.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<bool(std::string)>& handler) : handler_(handler) {}
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line_.append(chunk);
        return true;
      }
      line_.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      if (!deliver()) return false;
    }
    return true;
  }
  void finish() {
    if (!line_.empty()) deliver();
  }

 private:
  bool deliver() {
    size_t end = line_.size();
    while (end > 0 && (line_[end - 1] == '\n' || line_[end - 1] == '\r')) --end;
    line_.resize(end);
    bool more = handler_(text::lossy_utf8(line_));
    line_.clear();
    return more;
  }
  const std::function<bool(std::string)>& handler_;
  std::string line_;
};

// each_line that also stops, after taking what is buffered, once `exit_notice` turns readable.
void lines_until_exit(int fd, const Fd* exit_notice,
                      const std::function<bool(std::string)>& handler) {
  Fd owned(fd);
  LineSplitter lines(handler);
  pollfd fds[2] = {{fd, POLLIN, 0}, {exit_notice ? exit_notice->get() : -1, POLLIN, 0}};
  char buf[8192];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The exit comes first: what the child wrote is in the pipe by then, and a background
    // process that keeps writing must not keep this reader going.
    if (fds[1].revents != 0) {
      take_buffered(fd, [&](std::string_view chunk) { return lines.feed(chunk); });
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!lines.feed(std::string_view(buf, static_cast<size_t>(n)))) return;
  }
  lines.finish();
}

}  // namespace

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    const char* abbrev = ::sigabbrev_np(*s);
    std::string out =
        abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
    if (WCOREDUMP(raw_)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {}", raw_);
}

Command build_command(fs::path program, std::vector<std::string> args, std::optional<EnvMap> env,
                      std::optional<fs::path> cwd) {
  return Command{std::move(program), std::move(args), std::move(env), std::move(cwd)};
}

Result<void> check(const ExitStatus& status, std::string_view label) {
  if (status.success()) return {};
  if (auto signal = status.signal()) {
    return fail(Error{error::Interrupted{signal, std::string(label)}});
  }
  return fail(Error{error::CommandFailed{
      fmt::format("{} failed (exit code {})", label, status.code().value_or(-1))}});
}

Error spawn_error(const fs::path& program, IoError error) {
  return Error{error::Spawn{text::lossy_utf8(program.native()), std::move(error)}};
}

std::optional<fs::path> search_path(std::string_view path_list, std::string_view name) {
  while (true) {
    size_t colon = path_list.find(':');
    std::string_view entry = path_list.substr(0, colon);
    if (!entry.empty()) {
      fs::path candidate = fs::path(entry) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

void each_line(int fd, const std::function<bool(std::string)>& handler) {
  lines_until_exit(fd, nullptr, handler);
}

void read_lines(int fd, Sender<std::string> lines) {
  each_line(fd, [&](std::string line) { return lines.send(std::move(line)); });
}

void tag_lines(int fd, bool tag, Sender<std::pair<bool, std::string>> lines) {
  each_line(fd, [&](std::string line) { return lines.send({tag, std::move(line)}); });
}

Result<ExitStatus> run(const Command& command, const Output& output) {
  // A stop that came before the start keeps the tool from starting at all.
  if (stop_raised(output)) return fail(Error{error::Interrupted{}});
  SettleAdopted settle;
  if (std::holds_alternative<Inherit>(output) || std::holds_alternative<ToStderr>(output)) {
    Stdio stdio;
    if (std::holds_alternative<ToStderr>(output)) stdio.out = Stream::ToStderr;
    const StopFlag* stop_flag = stop_of(output);
    if (stop_flag == nullptr) {
      Spawned child = KORL_TRY(spawn(command, stdio));
      return wait_child(child.pid);
    }
    stdio.new_group = true;
    // A korl started in the background of a shell leaves the terminal where it is.
    const int tty = terminal_of(output);
    if (in_foreground(tty)) stdio.foreground = tty;
    Foreground child;
    child.tty = tty;
    child.handed = stdio.foreground >= 0;
    if (termios now{}; tty >= 0 && ::tcgetattr(tty, &now) == 0) child.ours = now;
    child.pid = KORL_TRY(spawn(command, stdio)).pid;
    return wait_stoppable(child, *stop_flag);
  }
  const bool stoppable = std::holds_alternative<Stoppable>(output);
  const LineFn& on_line =
      stoppable ? std::get<Stoppable>(output).on_line : std::get<Lines>(output).on_line;
  ExitNotice notice = KORL_TRY(ExitNotice::make());
  Spawned child = KORL_TRY(spawn(
      command,
      {.in = Stream::Null, .out = Stream::Pipe, .err = Stream::Pipe, .new_group = stoppable}));
  std::optional<job_control::Group> group;
  if (stoppable) own_group(group, child.pid, output);
  auto [tx, rx] = channel<std::string>();
  try {
    for (int* fd : {&child.out, &child.err}) {
      std::thread([fd = *fd, tx, watch = notice.watch()] {
        lines_until_exit(fd, watch.get(), [&](std::string l) { return tx.send(std::move(l)); });
      }).detach();
      *fd = -1;
    }
  } catch (const std::system_error& e) {
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    return fail(abandon(child.pid, e));
  }
  tx.reset();
  std::optional<Result<ExitStatus>> status;
  for (;;) {
    std::string line;
    RecvStatus got = rx.recv_timeout(line, 100ms);
    if (got == RecvStatus::Closed) break;
    if (got == RecvStatus::Value && on_line) on_line(std::move(line));
    // Once the child is reaped its id may name another process: only a running child is stopped.
    if (!status && stop_raised(output)) {
      stop(child.pid);
      return fail(Error{error::Interrupted{}});
    }
    if (!status && exited(child.pid, status)) notice.raise();
  }
  return final_status(std::move(status), child.pid, stoppable);
}

Result<ExitStatus> run_split(const Command& command, const LineFn& on_stdout,
                             const Output& stderr_output) {
  if (stop_raised(stderr_output)) return fail(Error{error::Interrupted{}});
  SettleAdopted settle;
  const bool stoppable = stop_of(stderr_output) != nullptr;
  const LineFn* on_stderr = nullptr;
  if (auto* s = std::get_if<Stoppable>(&stderr_output)) on_stderr = &s->on_line;
  if (auto* l = std::get_if<Lines>(&stderr_output)) on_stderr = &l->on_line;
  ExitNotice notice = KORL_TRY(ExitNotice::make());
  Spawned child = KORL_TRY(spawn(command, {.in = Stream::Null,
                                           .out = Stream::Pipe,
                                           .err = on_stderr ? Stream::Pipe : Stream::Inherit,
                                           .new_group = stoppable}));
  std::optional<job_control::Group> group;
  if (stoppable) own_group(group, child.pid, stderr_output);
  auto [tx, rx] = channel<std::pair<bool, std::string>>();
  std::vector<std::thread> readers;
  auto reader = [&](int fd, bool tag) {
    return std::thread([fd, tag, tx, watch = notice.watch()] {
      lines_until_exit(fd, watch.get(), [&](std::string l) {
        return tx.send({tag, std::move(l)});
      });
    });
  };
  try {
    readers.push_back(reader(child.out, true));
    child.out = -1;
    if (child.err >= 0) {
      readers.push_back(reader(child.err, false));
      child.err = -1;
    }
  } catch (const std::system_error& e) {
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    Error err = abandon(child.pid, e);
    notice.raise();
    for (auto& t : readers) t.join();
    return fail(std::move(err));
  }
  tx.reset();
  std::optional<Result<ExitStatus>> status;
  for (;;) {
    std::pair<bool, std::string> tagged;
    RecvStatus got = rx.recv_timeout(tagged, 100ms);
    if (got == RecvStatus::Closed) break;
    if (got == RecvStatus::Value) {
      const LineFn* target = tagged.first ? &on_stdout : on_stderr;
      if (target && *target) (*target)(std::move(tagged.second));
    }
    if (!status && stop_raised(stderr_output)) {
      stop(child.pid);
      for (auto& t : readers) t.detach();
      return fail(Error{error::Interrupted{}});
    }
    if (!status && exited(child.pid, status)) notice.raise();
  }
  for (auto& t : readers) t.join();
  return final_status(std::move(status), child.pid, stoppable);
}

Result<Captured> capture(const Command& command, std::size_t out_limit) {
  SettleAdopted settle;
  Spawned child =
      KORL_TRY(spawn(command, {.in = Stream::Null, .out = Stream::Pipe, .err = Stream::Pipe}));
  Fd out(child.out), err(child.err);
  Captured result;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::optional<Result<ExitStatus>> status;  // set once the child is reaped
  // Standard output past the limit ends the child and is read no further; false then.
  auto keep = [&](int i, std::string_view chunk) {
    std::size_t room = i == 0 ? out_limit - result.out.size() : SIZE_MAX;
    if (chunk.size() <= room) {
      sinks[i]->append(chunk);
      return true;
    }
    result.out.append(chunk.substr(0, room));
    result.cut = true;
    // A reaped child's id may already belong to another process.
    if (!status) ::kill(child.pid, SIGKILL);
    return false;
  };
  int open_count = 2;
  while (open_count > 0) {
    if (exited(child.pid, status)) {
      // What the child wrote is in the pipes; whatever still holds them is not waited for.
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        take_buffered(fds[i].fd, [&](std::string_view chunk) { return keep(i, chunk); });
      }
      break;
    }
    int ready = ::poll(fds, 2, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      if (!keep(i, std::string_view(buf, static_cast<size_t>(n)))) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  result.status = status ? KORL_TRY(std::move(*status)) : KORL_TRY(wait_child(child.pid));
  return result;
}

void spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  (void)spawn_detached(program, args, {});
}

Result<void> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                            std::function<void(ExitStatus)> ended) {
  auto child =
      spawn(build_command(program, args),
            {.in = Stream::Null, .out = Stream::Null, .err = Stream::Null, .new_session = true});
  if (!child) return fail(std::move(child).error());
  // Reap it when it ends so that a long-running korl does not collect zombies, and say how it
  // ended to a caller who asked.
  try {
    std::thread([pid = child->pid, ended = std::move(ended)] {
      int status = 0;
      reap(pid, status);
      if (ended) ended(ExitStatus::from_wait(status));
    }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

void stop(pid_t child) {
  auto killer = spawn(build_command("kill", {"-s", "TERM", "--", fmt::format("-{}", child)}),
                      {.in = Stream::Null, .out = Stream::Null, .err = Stream::Null});
  if (killer) (void)wait_child(killer->pid);
  finish_group(child, false);
}

}  // namespace korl_core::exec
