#include "core/hub/flash_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/sys/paths.hpp"
#include "core/sys/process_stat.hpp"

namespace korl_core::hub::flash_lock {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetry = 50ms;
// The owner line is korl's own and short; a longer file is not one korl wrote.
constexpr std::size_t kOwnerCap = 4096;

// The name of the user `uid`, or the number where the system knows no name for it.
std::string user_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return fmt::format("user {}", uid);
}

// The lock of `port` at `file` could not be opened (`error` says why). The usual cause is a korl
// once run as root (`sudo -E korl ...`) in this user's home, which left the folder or the file
// root's: without the lock two korl processes could write the port at once, so korl refuses and
// says whose the file is and how to give it back.
Error unusable(const std::filesystem::path& dir, const std::filesystem::path& file,
               std::string_view port, int error) {
  const uid_t me = ::geteuid();
  struct stat st {};
  // The file where it can be seen, else the folder that hides it.
  std::filesystem::path blocking = file;
  if (::lstat(file.c_str(), &st) != 0 || st.st_uid == me) {
    blocking = dir;
    if (::lstat(dir.c_str(), &st) != 0 || st.st_uid == me) {
      blocking = dir.parent_path();
      if (::lstat(blocking.c_str(), &st) != 0) st.st_uid = me;
    }
  }
  const std::string what = fmt::format(
      "the lock that keeps two korl processes from writing {} at once", text::in_sentence(port));
  if (st.st_uid != me) {
    const std::string owner = user_name(st.st_uid);
    const std::string mine = user_name(me);
    return Error{error::CommandFailed{fmt::format(
        "{} belongs to {}, not to {}, so korl cannot take {}; give it back with `sudo chown -R "
        "{} {}` and run this again.",
        blocking.string(), owner, mine, what, mine, blocking.string())}};
  }
  return Error{error::CommandFailed{
      fmt::format("korl cannot open {}, {}: {}; remove it and run this again.", file.string(),
                  what, IoError::from_errno(error).text)}};
}

// The lock file of the device `port` names, opened without following a link or waiting on
// something that is not a regular file. Without a device, or a home to keep the file in, there
// is nothing to lock and the port is used as before (an empty descriptor); a lock that is there
// but cannot be opened is a refusal, never a silent pass.
Result<Fd> open_lock(std::string_view port) {
  struct stat device {};
  if (::stat(std::string(port).c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return Fd();
  const std::filesystem::path dir = paths::home() / "ports";
  const std::filesystem::path file =
      dir / fmt::format("{}-{}.lock", major(device.st_rdev), minor(device.st_rdev));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno == ENOENT) return Fd();
    return fail(unusable(dir, file, port, errno));
  }
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fail(unusable(dir, file, port, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(unusable(dir, file, port, EINVAL));
  }
  return fd;
}

// When the process started, in clock ticks since boot: with its id, it names one process, where
// an id alone may have been given to another one since.
std::optional<unsigned long long> started_at(pid_t pid) {
  auto stat = process_stat::read(pid);
  if (!stat) return std::nullopt;
  return stat->started;
}

// Who holds the lock, as its taker wrote it: "<pid> <start> <holder>".
struct Owner {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string holder;

  // Stopped in its terminal (Ctrl+Z): alive, and its flash goes on only once it is continued.
  bool stopped() const { return process_stat::stopped(pid); }

  // The korl that took the lock still runs (its guard may hold the lock after it has gone). A
  // process killed and not yet reaped (a zombie) runs no more: it is gone.
  bool alive() const {
    if (pid <= 0) return false;
    auto now = process_stat::read(pid);
    if (now) return now->started == start && now->state != 'Z' && now->state != 'X';
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
};

std::optional<Owner> read_owner(int fd) {
  char buf[kOwnerCap];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  Owner owner;
  auto number = [&](auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
  };
  if (!number(owner.pid) || !number(owner.start)) return std::nullopt;
  owner.holder = std::string(text);
  return owner;
}

void write_owner(int fd, std::string_view holder) {
  const pid_t self = ::getpid();
  const std::string line = fmt::format("{} {} {}", self, started_at(self).value_or(0), holder);
  if (::ftruncate(fd, 0) != 0) return;
  ssize_t ignored = ::pwrite(fd, line.data(), line.size(), 0);
  (void)ignored;
}

Error earlier_flasher(std::string_view port) {
  return Error{error::BoardUnreachable{
      std::string(port), "a flashing tool that an earlier korl started still writes it"}};
}

// Waits for the lock. `holder` is the flash's own, or none for an open of the port; a live
// korl's flash of another holder (any, for an open) is refused at once.
Result<Fd> acquire(std::string_view port, std::optional<std::string_view> holder,
                   const exec::StopFlag& stop, std::chrono::milliseconds wait, const Say& say) {
  // A write that is not wanted any more never takes the port, free or not.
  if (stop && stop->load(std::memory_order_acquire)) return fail(Error{error::Interrupted{}});
  Fd fd = KORL_TRY(open_lock(port));
  if (!fd) return fd;
  std::optional<std::chrono::steady_clock::time_point> until;
  // The flash told of as running, once; the stopped one last told of, so that a stop is told
  // once however long it lasts.
  std::optional<pid_t> told_running;
  std::optional<pid_t> told_stopped;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Fd();
    if (stop && stop->load(std::memory_order_acquire)) return fail(Error{error::Interrupted{}});
    auto owner = read_owner(fd.get());
    if (owner && owner->alive()) {
      // A flash the hub of a live korl runs is a lease: the same holder waits its turn.
      if (!holder || owner->holder != *holder) {
        error::BoardLeased leased{std::string(port), owner->holder};
        if (owner->stopped()) leased.stopped_pid = owner->pid;
        return fail(Error{std::move(leased)});
      }
      until.reset();
      const bool stopped = owner->stopped();
      auto& told = stopped ? told_stopped : told_running;
      if (!stopped) told_stopped.reset();
      if (say && told != owner->pid) {
        told = owner->pid;
        say(waiting_behind(owner->holder, owner->pid, "flashing", port, stopped));
      }
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (!until) until = now + wait;
      if (now >= *until) return fail(earlier_flasher(port));
    }
    std::this_thread::sleep_for(kRetry);
  }
  return fd;
}

Fd owned_by(Fd fd, std::string_view holder) {
  if (fd) write_owner(fd.get(), holder);
  return fd;
}

}  // namespace

Result<Fd> take(std::string_view port, std::string_view holder, const exec::StopFlag& stop,
                std::chrono::milliseconds wait, const Say& say) {
  return owned_by(KORL_TRY(acquire(port, holder, stop, wait, say)), holder);
}

Result<Fd> claim(std::string_view port, std::string_view holder, std::chrono::milliseconds wait) {
  return owned_by(KORL_TRY(acquire(port, std::nullopt, nullptr, wait, {})), holder);
}

// How a wait behind another holder's work ends its sentence, for waiting_behind to say and
// says_waiting to know it by.
constexpr std::string_view kWaitsToFinish = "; waiting for it to finish";
constexpr std::string_view kCtrlCEndsWait = " (Ctrl+C ends this wait)";
constexpr std::string_view kWaitsForStopped = "; waiting for it (fg it there, or end it)";

std::string waiting_behind(std::string_view holder, pid_t pid, std::string_view doing,
                           std::string_view target, bool stopped) {
  std::string whose = text::in_sentence(holder);
  // An agent's holder names its own process already; the process that runs its work for it, if
  // another, is named as that.
  const bool agent = holder.starts_with("korl mcp (");
  if (pid > 0 && !agent) {
    whose += fmt::format(" (process {})", pid);
  } else if (pid > 0 && holder.find(fmt::format("process {})", pid)) == std::string_view::npos) {
    whose += fmt::format(" through process {}", pid);
  }
  if (stopped) {
    return fmt::format("{} is {} {} and is stopped in its terminal{}", whose, doing,
                       text::in_sentence(target), kWaitsForStopped);
  }
  // The one who waits is that holder itself: an agent has no keys to press.
  return fmt::format("{} is {} {}{}{}", whose, doing, text::in_sentence(target), kWaitsToFinish,
                     agent ? "" : kCtrlCEndsWait);
}

bool says_waiting(std::string_view line) {
  if (line.ends_with(kCtrlCEndsWait)) line.remove_suffix(kCtrlCEndsWait.size());
  return line.ends_with(kWaitsToFinish) || line.ends_with(kWaitsForStopped);
}

void let_go(const Fd& lock) {
  if (lock && ::ftruncate(lock.get(), 0) != 0) return;
}

std::vector<int> held_along(const Fd& lock) {
  if (!lock) return {};
  return {lock.get()};
}

void adopt(const Fd& lock) {
  if (!lock) return;
  auto owner = read_owner(lock.get());
  write_owner(lock.get(), owner ? owner->holder : std::string("korl"));
}

std::optional<std::string> holder(std::string_view port) {
  // A lock that cannot be opened names nobody here; taking it refuses and says why.
  auto opened = open_lock(port);
  if (!opened) return std::nullopt;
  Fd fd = std::move(*opened);
  // A free lock is let go of again as the descriptor closes.
  if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  auto owner = read_owner(fd.get());
  if (!owner || !owner->alive()) return std::nullopt;
  return owner->holder;
}

Result<void> wait_free(std::string_view port, std::chrono::milliseconds wait,
                       const exec::StopFlag& stop) {
  Fd held = KORL_TRY(acquire(port, std::nullopt, stop, wait, {}));
  return {};
}

}  // namespace korl_core::hub::flash_lock
