#include "core/sys/job_control.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sys/paths.hpp"
#include "core/sys/spawn.hpp"

namespace korl_core::job_control {
namespace {

// The groups known now, read by a signal handler: fixed slots of lock-free atomics. A process
// runs a few tools at once; a group that finds no free slot is only not stopped with korl.
struct Slot {
  std::atomic<pid_t> pgid{0};
  std::atomic<int> tty{-1};
  std::atomic<bool> held{false};
};
std::array<Slot, 64> slots;

// Only async-signal-safe calls: this runs as the handler of the stop signals.
void stop_with_groups(int sig) {
  const int saved = errno;
  for (Slot& s : slots) {
    pid_t g = s.pgid.load();
    if (g > 0 && !s.held.load()) ::kill(-g, SIGSTOP);
  }
  // The stop itself is the signal's own default action, so that the system still discards it for
  // an orphaned process group, where nobody could continue this process.
  struct sigaction dfl {}, before {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, &before);
  sigset_t only, mask;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, &mask);
  ::raise(sig);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(sig, &before, nullptr);
  for (Slot& s : slots) {
    pid_t g = s.pgid.load();
    if (g <= 0 || s.held.load()) continue;
    // Continued in the foreground: the terminal the shell gave back to korl belongs to the tool.
    int tty = s.tty.load();
    if (tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp()) ::tcsetpgrp(tty, g);
    ::kill(-g, SIGCONT);
  }
  errno = saved;
}

// The guard: a process of korl's own that outlives korl only to end its tools' groups. korl
// tells it each group as the group starts and ends; when its end of the socket shows that korl
// has gone, however it went (killed outright, too), it ends the groups still running as korl's
// stop would: SIGTERM, then SIGKILL after the grace. Ended itself by SIGTERM (a `pkill` or a
// session's end), it does the same first. It holds what korl gives it with a group (a port's
// flash lock) until the group's end is told, or until it has ended the group.
constexpr int kGuardGroups = 256;
constexpr int kHeldPerGroup = 4;
constexpr long kGuardGraceMs = 3000;
constexpr long kGuardReapMs = 1000;
// A name of its own, apart from korl's: `pkill korl` or `killall korl` after a korl that hangs
// ends korl and leaves the guard to end its tools. Linux keeps 15 bytes.
constexpr char kGuardName[] = "tool-guard";

volatile sig_atomic_t guard_ended = 0;

void end_guard(int) {
  guard_ended = 1;
}

// One record from korl and the descriptors that came with it; false once korl has gone (or
// the guard was ended). Async-signal-safe calls only.
bool next_record(int from_korl, std::int32_t& record, int (&fds)[kHeldPerGroup]) {
  for (int& fd : fds) fd = -1;
  // SIGTERM is blocked but while waiting here, so that one that comes between the look at the
  // flag and the wait still ends the wait.
  sigset_t waiting;
  sigemptyset(&waiting);
  for (;;) {
    if (guard_ended != 0) return false;
    struct pollfd ready {from_korl, POLLIN, 0};
    if (::ppoll(&ready, 1, nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kHeldPerGroup)];
    struct iovec part {&record, sizeof record};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(from_korl, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (i < kHeldPerGroup) {
          fds[i] = fd;
        } else {
          ::close(fd);
        }
      }
    }
    if (n == sizeof record) return true;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return false;
  }
}

bool any_alive(const pid_t (&groups)[kGuardGroups]) {
  for (pid_t g : groups) {
    if (g != 0 && ::kill(-g, 0) == 0) return true;
  }
  return false;
}

void pause_ms(long ms) {
  struct timespec step {ms / 1000, (ms % 1000) * 1000 * 1000};
  ::nanosleep(&step, nullptr);
}

// The guard's side, in the forked child: async-signal-safe calls only.
[[noreturn]] void run_guard(const void* arg) {
  const int from_korl = *static_cast<const int*>(arg);
  // It holds nothing of korl's: no lock, no pipe a reader waits on, no terminal.
  if (::syscall(SYS_close_range, static_cast<unsigned>(from_korl + 1), ~0u, 0u) != 0) {
    for (int fd = from_korl + 1; fd < 65536; ++fd) ::close(fd);
  }
  for (int fd = 0; fd < from_korl; ++fd) ::close(fd);
  ::setpgid(0, 0);
  exec::name_this_process(kGuardName);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction how {};
    // A terminal's signals and a hang-up are for korl; the guard ends only with it, or when it
    // is told to end.
    const bool keep_out = sig == SIGINT || sig == SIGQUIT || sig == SIGHUP || sig == SIGTSTP ||
                          sig == SIGTTIN || sig == SIGTTOU || sig == SIGPIPE;
    how.sa_handler = keep_out ? SIG_IGN : SIG_DFL;
    if (sig == SIGTERM) how.sa_handler = end_guard;  // without SA_RESTART: the read ends
    ::sigaction(sig, &how, nullptr);
  }
  sigset_t only_term;
  sigemptyset(&only_term);
  sigaddset(&only_term, SIGTERM);
  ::sigprocmask(SIG_SETMASK, &only_term, nullptr);

  pid_t groups[kGuardGroups] = {};
  int held[kGuardGroups][kHeldPerGroup];
  for (auto& fds : held) {
    for (int& fd : fds) fd = -1;
  }
  std::int32_t record = 0;
  int fds[kHeldPerGroup];
  while (next_record(from_korl, record, fds)) {
    const pid_t g = record > 0 ? record : -record;
    int slot = -1;
    for (int i = 0; i < kGuardGroups && slot < 0; ++i) {
      if ((record > 0 && groups[i] == 0) || (record < 0 && groups[i] == g)) slot = i;
    }
    if (record > 0 && slot >= 0) {
      groups[slot] = g;
      for (int i = 0; i < kHeldPerGroup; ++i) held[slot][i] = fds[i];
      continue;
    }
    // No room for the group: what came with it stays with korl alone.
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (record < 0 && slot >= 0) {
      groups[slot] = 0;
      for (int& fd : held[slot]) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  }
  for (pid_t g : groups) {
    if (g == 0) continue;
    ::kill(-g, SIGTERM);
    ::kill(-g, SIGCONT);
  }
  for (long waited = 0; waited < kGuardGraceMs && any_alive(groups); waited += 50) pause_ms(50);
  for (pid_t g : groups) {
    if (g != 0) ::kill(-g, SIGKILL);
  }
  // What the guard holds for a group (a port's lock) is let go once the group's processes have
  // gone, and with them their hold on the port; ended ones that nobody has reaped yet still
  // answer, so this wait is bounded.
  for (long waited = 0; waited < kGuardReapMs && any_alive(groups); waited += 20) pause_ms(20);
  ::_exit(0);
}

std::mutex guard_mutex;  // guards guard_socket and guard_owner
// This process's end of its guard's socket; -1 when no guard could be started.
int guard_socket = -1;
// The process the guard watches: a child forked from korl without a program of its own (a
// test's, say) starts a guard of its own.
pid_t guard_owner = 0;

void start_guard() {
  if (guard_socket >= 0) ::close(guard_socket);
  guard_socket = -1;
  guard_owner = ::getpid();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const int guard_end = pair[1];
  if (exec::fork_steady(run_guard, &guard_end, exec::Child::Kept) < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  ::close(pair[1]);
  guard_socket = pair[0];
}

void catch_stops() {
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    // A stop signal ignored when korl started was meant for korl and its tools alike; one that
    // someone else's handler catches is theirs.
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = stop_with_groups;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    ::sigaction(sig, &ours, nullptr);
  }
}

// Whether orphans come to this process (adopt_orphans).
std::atomic<bool> adopting{false};
// One sweep at a time: an orphan is reaped, and its id freed, by the sweep that saw it.
std::mutex sweep_mutex;
constexpr auto kAdoptedGrace = std::chrono::seconds(3);
// KILL cannot be caught, but a process takes a moment to go; one that does not (stuck in the
// kernel) is not waited for past this.
constexpr auto kAdoptedKilled = std::chrono::seconds(1);

// Whether one of the process's open files is korl's: a lock under its home (the hub's, a
// port's, an edited file's) or a port korl keeps a lock for, a board's. A process whose files
// cannot be looked at is not korl's to end.
bool holds_korls(pid_t pid, const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  fs::directory_iterator it(fds, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat target {};
    if (::stat(it->path().c_str(), &target) != 0) continue;
    if (S_ISCHR(target.st_mode)) {
      const auto lock = home / "ports" /
                        (std::to_string(major(target.st_rdev)) + "-" +
                         std::to_string(minor(target.st_rdev)) + ".lock");
      if (::access(lock.c_str(), F_OK) == 0) return true;
    } else if (S_ISREG(target.st_mode)) {
      const fs::path file = fs::read_symlink(it->path(), ec);
      if (ec) continue;
      const auto inside = std::mismatch(home.begin(), home.end(), file.begin(), file.end());
      if (inside.first == home.end() && file.extension() == ".lock") return true;
    }
  }
  return false;
}

// Whether an orphan is korl's to end: one still in korl's session or in one korl made for a
// tool (what a tool left in its group, or in a group of its own), or one that holds a board's
// port or korl's locks, which would keep boards and the next korl out. A process that made itself
// a daemon in a session of its own (a compiler cache's server) and holds neither is its own.
bool korls_to_end(const exec::Adopted& a, const std::filesystem::path& home) {
  if (a.session == ::getsid(0) || exec::made_for_a_tool(a.session) ||
      exec::made_for_a_tool(a.group)) {
    return true;
  }
  return holds_korls(a.pid, home);
}

// Reaps the adopted that have ended; gives those that run and are korl's to end.
std::vector<pid_t> reap_ended(const std::vector<exec::Adopted>& found) {
  std::vector<pid_t> running;
  if (found.empty()) return running;
  std::error_code ec;
  const std::filesystem::path home = std::filesystem::weakly_canonical(paths::home(), ec);
  for (const exec::Adopted& a : found) {
    int status = 0;
    if (a.ended) {
      exec::reap(a.pid, status, WNOHANG);
    } else if (korls_to_end(a, ec ? paths::home() : home)) {
      running.push_back(a.pid);
    }
  }
  return running;
}

// An adopted process stays this one's child, its id its own, until it is reaped here: signals
// sent by id reach no other process.
void sweep(bool beside_tools) {
  if (!adopting.load(std::memory_order_acquire)) return;
  std::lock_guard lock(sweep_mutex);
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> termed;
  for (;;) {
    const std::vector<pid_t> running = reap_ended(exec::adopted());
    if (running.empty() || (!beside_tools && exec::tools_running())) return;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= kAdoptedGrace + kAdoptedKilled) return;
    for (pid_t pid : running) {
      if (spent >= kAdoptedGrace) {
        ::kill(pid, SIGKILL);
      } else if (std::ranges::find(termed, pid) == termed.end()) {
        termed.push_back(pid);
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);  // a stopped process acts on TERM only once it runs again
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void adopt_orphans() {
#ifdef PR_SET_CHILD_SUBREAPER
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) adopting.store(true, std::memory_order_release);
#endif
}

void settle_adopted() {
  sweep(false);
}

void end_adopted() {
  sweep(true);
}

void guard_group(pid_t pgid, bool started, std::span<const int> held) {
  std::lock_guard lock(guard_mutex);
  if (guard_owner != ::getpid()) start_guard();
  if (guard_socket < 0) return;
  std::int32_t record = started ? pgid : -pgid;
  struct iovec part {&record, sizeof record};
  struct msghdr message {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kHeldPerGroup)] = {};
  const std::size_t count = std::min<std::size_t>(held.size(), kHeldPerGroup);
  if (started && count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    struct cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), held.data(), sizeof(int) * count);
  }
  // A guard that is gone must not end korl with SIGPIPE.
  while (::sendmsg(guard_socket, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

Group::Group(pid_t pgid) {
  static std::once_flag installed;
  std::call_once(installed, catch_stops);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    pid_t free = 0;
    // A slot is let go with its terminal and hold cleared.
    if (s.pgid.compare_exchange_strong(free, pgid)) {
      slot_ = static_cast<int>(i);
      break;
    }
  }
  pgid_ = pgid;
}

Group::~Group() {
  guard_group(pgid_, false);
  if (slot_ < 0) return;
  Slot& s = slots[static_cast<std::size_t>(slot_)];
  s.tty.store(-1);
  s.held.store(false);
  s.pgid.store(0);
}

void Group::holds_terminal(int tty) {
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].tty.store(tty);
}

void Group::hold(bool held) {
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].held.store(held);
}

void kill_all() {
  for (Slot& s : slots) {
    pid_t g = s.pgid.load();
    if (g > 0) ::kill(-g, SIGKILL);
  }
}

void suspend(int signal) {
  stop_with_groups(signal);
}

}  // namespace korl_core::job_control
