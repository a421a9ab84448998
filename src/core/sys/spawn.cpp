#include "core/sys/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/descriptor.hpp"
#include "core/base/files.hpp"
#include "core/sys/job_control.hpp"
#include "core/sys/process_stat.hpp"

extern char** environ;

namespace korl_core::exec {
namespace fs = std::filesystem;

namespace {

// The search list execvp uses when there is no PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// The program to execute: a path as given, or a bare name searched on the child's PATH.
std::optional<fs::path> resolve(const Command& c) {
  if (c.program.native().find('/') != std::string::npos) return c.program;
  std::string_view path_list = kDefaultPath;
  if (c.env) {
    if (auto it = c.env->find("PATH"); it != c.env->end()) path_list = it->second;
  } else if (const char* p = ::getenv("PATH")) {
    path_list = p;
  }
  return search_path(path_list, c.program.native());
}

// One fork asked of the spawning thread.
struct Request {
  void (*body)(const void*);
  const void* arg;
  Child kind = Child::Tool;
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

// The children this process forked and has not reaped: an id once for each fork (an id reaped
// and forked again before its first entry is dropped is there twice).
class Registry {
 public:
  // This process's own: a process forked without a program of its own starts with none, and
  // never with a lock that a thread of its parent held at the fork.
  static Registry& get() {
    static std::atomic<Registry*> current{new Registry()};
    Registry* r = current.load(std::memory_order_acquire);
    while (r->owner_ != ::getpid()) {
      auto* fresh = new Registry();
      if (current.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;
    }
    return *r;
  }

  // Forks under the lock, so that a child is known before anyone can see it in the process
  // table.
  pid_t fork(void (*body)(const void*), const void* arg, Child kind, int& error) {
    std::lock_guard lock(mutex_);
    pid_t pid = ::fork();
    if (pid == 0) {
      body(arg);
      ::_exit(127);
    }
    error = pid < 0 ? errno : 0;
    if (pid > 0) children_.push_back({pid, kind});
    if (pid > 0 && kind == Child::Tool) tools_ever_.push_back(pid);
    return pid;
  }

  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(children_, pid, &Entry::pid);
    if (it != children_.end()) children_.erase(it);
  }

  bool any_tool() {
    std::lock_guard lock(mutex_);
    return std::ranges::find(children_, Child::Tool, &Entry::kind) != children_.end();
  }

  bool any_tool_ever() {
    std::lock_guard lock(mutex_);
    return !tools_ever_.empty();
  }

  bool forked_tool(pid_t pid) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(tools_ever_, pid) != tools_ever_.end();
  }

  // Drops from `found` every child this process forked.
  void drop_own(std::vector<Adopted>& found) {
    std::lock_guard lock(mutex_);
    std::erase_if(found, [&](const Adopted& a) {
      return std::ranges::find(children_, a.pid, &Entry::pid) != children_.end();
    });
  }

 private:
  struct Entry {
    pid_t pid;
    Child kind;
  };
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;  // guards children_ and tools_ever_; held across each fork
  std::vector<Entry> children_;
  // Every tool forked, reaped or not: the groups and sessions korl made for its tools bear their
  // ids, and only a korl that ran one is given orphans.
  std::vector<pid_t> tools_ever_;
};

pid_t fork_blocked(void (*body)(const void*), const void* arg, Child kind, int& error) {
  return Registry::get().fork(body, arg, kind, error);
}

// The thread every child is forked from. It never ends, so that a child's parent-death signal
// comes only with the end of the process, and it blocks every signal, so that a child starts
// with them blocked and never runs one of korl's handlers.
class Spawner {
 public:
  // Nothing in a child forked from korl that runs on without a program of its own: the thread
  // is not there.
  static Spawner* get() {
    static Spawner* spawner = start();
    return spawner != nullptr && spawner->owner_ == ::getpid() ? spawner : nullptr;
  }

  pid_t fork(void (*body)(const void*), const void* arg, Child kind, int& error) {
    Request request{body, arg, kind};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    error = request.error;
    return request.pid;
  }

 private:
  static Spawner* start() {
    auto* spawner = new Spawner();
    try {
      std::thread([spawner] { spawner->serve(); }).detach();
    } catch (const std::system_error&) {
      delete spawner;
      return nullptr;
    }
    return spawner;
  }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    pthread_setname_np(pthread_self(), "korl spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      request->pid = fork_blocked(request->body, request->arg, request->kind, request->error);
      request->done = true;
      done_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;  // guards queue_ and the requests' results
  std::condition_variable wake_;  // a request was queued
  std::condition_variable done_;  // a request was answered
  std::deque<Request*> queue_;
};

// Where a standard stream of the child comes from: kept, the null device, or one of our
// descriptors.
struct Source {
  Stream how = Stream::Inherit;
  int fd = -1;
};

// Everything the child needs, made before the fork: after it, the child makes only
// async-signal-safe calls.
struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  Source streams[3];
  bool new_group = false;
  bool new_session = false;
  int foreground = -1;
  pid_t parent = -1;
  int report = -1;  // where an error before the program runs is written
  // Whether the program waits for a byte on `report` before it runs: the parent tells the guard
  // of the child's group first.
  bool wait_go = false;
};

[[noreturn]] void child_failed(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

void start_child(const void* arg) {
  const Plan& p = *static_cast<const Plan*>(arg);
  // A handler of korl's must not run in the child before the program replaces it; SIGPIPE, which
  // korl ignores for itself, is the program's to have at its default. Other ignored signals stay
  // ignored, as whoever started korl asked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    const bool caught = (now.sa_flags & SA_SIGINFO) != 0 ||
                        (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (!caught && sig != SIGPIPE) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (p.new_session) {
    ::setsid();
  } else if (p.new_group) {
    ::setpgid(0, 0);
  }
  if (p.new_session || p.new_group) {
    // What the terminal sent korl's group (Ctrl+C, Ctrl+Z, a hang-up) while the child was still
    // in it waits here, blocked, and is korl's to act on, not the program's. Left pending, a
    // Ctrl+Z would stop the child as it unblocks its signals, before its program runs, in a group
    // nobody continues, and korl would wait for that program for ever; a Ctrl+C would end a tool
    // korl means to keep. Ignoring a pending signal discards it.
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP}) {
      struct sigaction ignore {}, before {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      if (::sigaction(sig, &ignore, &before) == 0) ::sigaction(sig, &before, nullptr);
    }
  }
  // Every signal is blocked here, so that taking the terminal from the background does not stop
  // the child; the tool then never touches it from the background.
  if (p.foreground >= 0) ::tcsetpgrp(p.foreground, ::getpid());
  for (int target = 0; target < 3; ++target) {
    const Source& s = p.streams[target];
    // korl started without standard output keeps /dev/null there open for reading, so that its
    // own answer fails; a tool it runs gets one it can write, or the tool's own output would fail
    // the tool.
    if (target != 0 && s.how == Stream::Inherit) {
      const int flags = ::fcntl(target, F_GETFL);
      if (flags != -1 && (flags & O_ACCMODE) == O_RDONLY) {
        const int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0) child_failed(p.report, errno);
        if (fd != target) {
          ::dup2(fd, target);
          ::close(fd);
        }
      }
      continue;
    }
    if (s.how == Stream::Null) {
      int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_failed(p.report, errno);
      if (fd != target) {
        ::dup2(fd, target);
        ::close(fd);
      }
    } else if (s.how != Stream::Inherit && s.fd == target) {
      // A korl started with this stream closed got the pipe on the stream's own number: dup2
      // would leave it close-on-exec, and the program would start without it.
      ::fcntl(target, F_SETFD, 0);
    } else if (s.how != Stream::Inherit && ::dup2(s.fd, target) < 0) {
      child_failed(p.report, errno);
    }
  }
  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) child_failed(p.report, errno);
  if (!p.new_session) {
    // Killed with korl, however korl ends; a korl already gone by now is not waited for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.wait_go) {
    char go = 0;
    ssize_t n;
    while ((n = ::read(p.report, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  child_failed(p.report, errno);
}

// What a keeper of a tool's descriptors is given (keep_while_group_lives).
struct Keeping {
  static constexpr int kMost = 4;
  pid_t group = 0;
  int held[kMost] = {-1, -1, -1, -1};
};

// The body of a keeper. It holds copies of the descriptors in `held` (a port's lock) for as long
// as any process of the tool's group lives, so that the lock outlives korl and its guard killed
// together while a process the tool started still writes the port, and ends with the group's
// last process: what the tool left out of its group (a compiler cache's server in a session of
// its own) never holds the lock. The process forked first ends at once, so that nobody waits
// for the keeper, which goes on in a session of its own, apart from korl's terminal and its
// signals.
[[noreturn]] void keep_while_group_lives(const void* arg) {
  const auto& keeping = *static_cast<const Keeping*>(arg);
  if (::fork() != 0) ::_exit(0);
  ::setsid();
  name_this_process("port-keeper");
  int kept[Keeping::kMost];
  int count = 0;
  for (int fd : keeping.held) {
    if (fd >= 0) kept[count++] = fd;
  }
  std::sort(kept, kept + count);
  // Nothing else of korl's (its streams, sockets, the pipes of other tools) stays open here.
  int from = 0;
  for (int i = 0; i < count; ++i) {
    if (kept[i] > from) {
      ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(kept[i] - 1), 0);
    }
    from = kept[i] + 1;
  }
  ::close_range(static_cast<unsigned>(from), ~0U, 0);
  // An end asked of it (korl ending what it adopted) ends it at once.
  struct sigaction how {};
  how.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &how, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  while (::kill(-keeping.group, 0) == 0 || errno == EPERM) {
    const timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

Result<Fd> pipe_end(Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::io(IoError::last()));
  write_end.reset(fds[1]);
  return Fd(fds[0]);
}

}  // namespace

void name_this_process(const char* name) {
  ::syscall(SYS_prctl, PR_SET_NAME, name, 0UL, 0UL, 0UL);
}

pid_t fork_steady(void (*body)(const void*), const void* arg, Child kind) {
  int error = 0;
  pid_t pid = -1;
  if (Spawner* spawner = Spawner::get()) {
    pid = spawner->fork(body, arg, kind, error);
  } else {
    // No thread to fork from: the calling thread, with its signals blocked for the child.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = fork_blocked(body, arg, kind, error);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (pid < 0) errno = error;
  return pid;
}

Result<Spawned> spawn(const Command& c, const Stdio& stdio) {
  auto program = resolve(c);
  if (!program) return fail(spawn_error(c.program, IoError::from_errno(ENOENT)));

  Plan plan;
  Fd out_write, err_write;
  Fd out_read, err_read;
  const Stream hows[3] = {stdio.in, stdio.out, stdio.err};
  for (int target = 0; target < 3; ++target) {
    Source& s = plan.streams[target];
    s.how = hows[target];
    if (s.how == Stream::ToStderr) s.fd = STDERR_FILENO;
    if (s.how != Stream::Pipe) continue;
    if (target == 1) {
      out_read = KORL_TRY(pipe_end(out_write));
      s.fd = out_write.get();
    } else if (target == 2) {
      err_read = KORL_TRY(pipe_end(err_write));
      s.fd = err_write.get();
    }
  }

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (c.env) {
    env_entries.reserve(c.env->size());
    for (const auto& [k, v] : *c.env) env_entries.push_back(k + "=" + v);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::string argv0 = c.program.string();
  std::vector<std::string> args = c.args;
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Both ways: an error number from the child, the go-ahead to it.
  int report_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report_pair) != 0) {
    return fail(Error::io(IoError::last()));
  }
  Fd report_read(report_pair[0]), report_write(report_pair[1]);
  const std::string path = program->string();
  const std::string cwd = c.cwd ? c.cwd->string() : std::string();
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = c.env ? envp.data() : environ;
  plan.cwd = c.cwd ? cwd.c_str() : nullptr;
  plan.new_group = stdio.new_group;
  plan.new_session = stdio.new_session;
  plan.foreground = stdio.foreground;
  plan.parent = ::getpid();
  plan.report = report_write.get();
  plan.wait_go = stdio.new_group;

  pid_t pid =
      fork_steady(start_child, &plan, stdio.new_session ? Child::Kept : Child::Tool);
  if (pid < 0) return fail(spawn_error(c.program, IoError::last()));
  report_write.reset();
  out_write.reset();
  err_write.reset();
  if (plan.wait_go) {
    // The guard knows the group before the program runs: a korl killed as the program starts
    // what it starts still has them ended.
    job_control::guard_group(pid, true, c.held);
    if (!c.held.empty()) {
      Keeping keeping;
      keeping.group = pid;
      for (std::size_t i = 0; i < c.held.size() && i < Keeping::kMost; ++i) {
        keeping.held[i] = c.held[i];
      }
      // A keeper that cannot start leaves the guard and korl to hold the descriptors, as before.
      if (const pid_t first = fork_steady(keep_while_group_lives, &keeping, Child::Kept);
          first > 0) {
        int status;
        reap(first, status);
      }
    }
    const char go = 1;
    while (::send(report_read.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
  // The report socket closes when the program runs; an error number comes first when it could
  // not.
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == sizeof error) {
    if (plan.wait_go) job_control::guard_group(pid, false);
    int status;
    reap(pid, status);
    return fail(spawn_error(c.program, IoError::from_errno(error)));
  }
  return Spawned{pid, out_read.release(), err_read.release()};
}

pid_t reap(pid_t pid, int& status, int options) {
  pid_t r;
  while ((r = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
  }
  if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status))) Registry::get().forget(pid);
  return r;
}

bool tools_running() {
  return Registry::get().any_tool();
}

namespace {

// The children the kernel lists for each thread of this process (an orphan goes to one of the
// threads). Nothing when the system keeps no such list.
std::optional<std::vector<pid_t>> listed_children() {
  std::error_code ec;
  fs::directory_iterator it("/proc/self/task", ec);
  if (ec) return std::nullopt;
  std::vector<pid_t> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto text = files::read_all(it->path() / "children");
    if (!text) {
      // A thread that ended under the walk lists nothing; a system without the lists, nothing
      // for any.
      if (fs::exists(it->path())) return std::nullopt;
      continue;
    }
    std::istringstream ids(*text);
    for (pid_t pid; ids >> pid;) found.push_back(pid);
  }
  return found;
}

Adopted adopted_from(pid_t pid, const process_stat::Stat& stat) {
  return {pid, stat.state == 'Z' || stat.state == 'X', stat.group, stat.session};
}

}  // namespace

std::vector<Adopted> adopted() {
  // Orphans come only from what korl's tools started.
  if (!Registry::get().any_tool_ever()) return {};
  std::vector<Adopted> found;
  if (auto children = listed_children()) {
    for (pid_t pid : *children) {
      if (auto stat = process_stat::read(pid)) found.push_back(adopted_from(pid, *stat));
    }
  } else {
    const pid_t self = ::getpid();
    process_stat::each([&](pid_t pid, const process_stat::Stat& stat) {
      if (stat.parent == self) found.push_back(adopted_from(pid, stat));
    });
  }
  // A child forked before the table was read is known by now: its fork was made under the lock
  // this takes.
  Registry::get().drop_own(found);
  return found;
}

bool made_for_a_tool(pid_t id) {
  return Registry::get().forked_tool(id);
}

}  // namespace korl_core::exec
