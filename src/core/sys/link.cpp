#include "core/sys/link.hpp"

#include <asm/ioctls.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/warning.hpp"

namespace korl_core::monitor {
namespace {

using namespace std::chrono_literals;

constexpr int kReadTimeoutMs = 100;
// A write that makes no progress for this long has a port that stopped draining.
constexpr int kWriteStallMs = 5000;
constexpr int kOpenAttempts = 20;
constexpr auto kOpenRetryWait = 100ms;
// How long a port that another opener holds is asked for again. The holder may be letting go of
// it right now: a korl that stops serving the boards closes each port just before another takes
// over, and a killed process's ports close only once the system has ended it.
constexpr auto kHeldWait = 3s;
constexpr auto kHeldRetryWait = 50ms;
constexpr std::string_view kLockedMessage = "Unable to acquire exclusive lock on serial port";

// The kernel's termios2, for speeds that have no B constant. <asm/termbits.h> cannot be included
// beside <termios.h>, so the layout is spelled out here.
struct Termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr tcflag_t kBother = 0010000;

std::optional<speed_t> speed_constant(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
  }
}

// Raw 8N1 without flow control; reads are paced by poll, so VMIN/VTIME stay 0.
std::expected<void, IoError> configure(int fd, std::uint32_t baud) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return std::unexpected(IoError::last());
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE | HUPCL);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  auto constant = speed_constant(baud);
  if (constant) {
    cfsetispeed(&tio, *constant);
    cfsetospeed(&tio, *constant);
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(IoError::last());
  if (!constant) {
    Termios2 tio2{};
    if (ioctl(fd, _IOR('T', 0x2A, Termios2), &tio2) != 0) return std::unexpected(IoError::last());
    tio2.c_cflag &= ~CBAUD;
    tio2.c_cflag |= kBother;
    tio2.c_ispeed = baud;
    tio2.c_ospeed = baud;
    if (ioctl(fd, _IOW('T', 0x2B, Termios2), &tio2) != 0) return std::unexpected(IoError::last());
  }
  return {};
}

// Sets one modem line through the whole line set, as the reset pulse needs them one by one.
std::expected<void, IoError> set_line(int fd, int line, bool active) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) return std::unexpected(IoError::last());
  lines = active ? (lines | line) : (lines & ~line);
  if (ioctl(fd, TIOCMSET, &lines) != 0) return std::unexpected(IoError::last());
  return {};
}

struct Attempt {
  bool held_elsewhere = false;
  std::string message;
  std::optional<std::string> group = std::nullopt;  // the group that may open it, when we may not
};

// One try at opening; the descriptor, or why it failed and whether retrying can help.
std::expected<int, Attempt> try_open(const std::string& path, std::uint32_t baud) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Attempt failed{err == EBUSY, IoError::from_errno(err).text, std::nullopt};
    struct stat st {};
    if (err == EACCES && ::stat(path.c_str(), &st) == 0) {
      failed.group = denying_group(st, ::geteuid(), own_groups());
    }
    return std::unexpected(std::move(failed));
  }
  // The advisory lock tells us about an opener that came first, including a privileged one that
  // TIOCEXCL does not stop; TIOCEXCL then keeps other openers out. The lock comes first, so that
  // an attempt that finds the port held leaves the terminal as it found it: exclusive use set
  // here and not cleared would keep every unprivileged opener out, this one's next try included,
  // after the holder has let go.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(Attempt{true, std::string(kLockedMessage), std::nullopt});
    }
    return std::unexpected(Attempt{false, IoError::from_errno(err).text, std::nullopt});
  }
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Attempt{err == EBUSY, IoError::from_errno(err).text, std::nullopt});
  }
  if (auto configured = configure(fd, baud); !configured) {
    ioctl(fd, TIOCNXCL);
    ::close(fd);
    return std::unexpected(Attempt{false, configured.error().text, std::nullopt});
  }
  // Opening a tty raises DTR and RTS, which resets boards wired for auto-reset; drop both at once.
  // Ports without modem lines (pseudo-terminals) refuse, which is harmless here.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);
  return fd;
}

class Serial final : public Link {
 public:
  explicit Serial(int fd) : fd_(fd) {}
  ~Serial() override {
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the advisory lock
  }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    // A board sending flat out has bytes waiting nearly every time: take them without first
    // asking whether there are any. Nothing at hand, an end of file or an interruption goes the
    // way of the wait below, which tells a quiet port from a gone one.
    if (ssize_t n = ::read(fd_, buffer.data(), buffer.size()); n > 0) {
      return static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return std::unexpected(IoError::last());
    }
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const pollfd& p = waits[0];
    int ready = ::poll(waits, wake_ >= 0 ? 2 : 1, kReadTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) return std::unexpected(timed_out_error());
      return std::unexpected(IoError::last());
    }
    if (p.revents == 0) return std::unexpected(timed_out_error());
    if (p.revents & POLLNVAL) return std::unexpected(IoError::from_errno(EBADF));
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::unexpected(timed_out_error());
    if (n < 0) return std::unexpected(IoError::last());
    // End of file with a hang-up: the device is gone. Reporting it as idle would spin forever.
    if (p.revents & (POLLHUP | POLLERR)) return std::unexpected(IoError::from_errno(EIO));
    return 0;
  }

  IoResult write(std::span<const std::uint8_t> bytes) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return std::unexpected(IoError::last());
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, kWriteStallMs);
      if (ready < 0 && errno != EINTR) return std::unexpected(IoError::last());
      if (ready == 0) return std::unexpected(timed_out_error());
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return std::unexpected(IoError::from_errno(EIO));
      }
    }
    if (tcdrain(fd_) != 0 && errno != ENOTTY) return std::unexpected(IoError::last());
    return {};
  }

  IoResult reset() override {
    // DTR stays inactive throughout; RTS alone drives EN on the usual auto-reset circuit.
    if (auto r = set_line(fd_, TIOCM_DTR, false); !r) return r;
    if (auto r = set_line(fd_, TIOCM_RTS, false); !r) return r;
    std::this_thread::sleep_for(10ms);
    if (auto r = set_line(fd_, TIOCM_RTS, true); !r) return r;
    std::this_thread::sleep_for(100ms);
    return set_line(fd_, TIOCM_RTS, false);
  }

  void clear() override { tcflush(fd_, TCIFLUSH); }

  void also_wake_on(int fd) override { wake_ = fd; }

 private:
  int fd_;
  int wake_ = -1;
};

}  // namespace

std::vector<gid_t> own_groups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  groups.push_back(::getegid());
  return groups;
}

std::optional<std::string> denying_group(const struct stat& port, uid_t user,
                                         std::span<const gid_t> groups) {
  // Only a group that may read and write the port helps, and only one the user is not in yet;
  // a port that nobody but its owner may open is no matter of groups.
  if ((port.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return std::nullopt;
  if (user == 0 || std::find(groups.begin(), groups.end(), port.st_gid) != groups.end()) {
    return std::nullopt;
  }
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct group entry {};
  struct group* found = nullptr;
  while (::getgrgid_r(port.st_gid, &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->gr_name == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

bool timed_out(const IoError& error) { return error.errno_value == ETIMEDOUT; }
IoError timed_out_error() { return IoError::from_errno(ETIMEDOUT); }

Result<std::unique_ptr<Link>> open_port(std::string_view path, std::uint32_t baud) {
  std::string owned(path);
  std::string last;
  std::optional<std::string> group;
  const auto held_until = std::chrono::steady_clock::now() + kHeldWait;
  for (int attempt = 0; attempt < kOpenAttempts;) {
    auto fd = try_open(owned, baud);
    if (fd) return std::unique_ptr<Link>(std::make_unique<Serial>(*fd));
    last = std::move(fd.error().message);
    group = std::move(fd.error().group);
    if (fd.error().held_elsewhere) {
      if (std::chrono::steady_clock::now() >= held_until) break;
      std::this_thread::sleep_for(kHeldRetryWait);
      continue;
    }
    ++attempt;
    std::this_thread::sleep_for(kOpenRetryWait);
  }
  return fail(error::BoardUnreachable{owned, last, std::move(group)});
}

namespace {

enum class Terminal { board, system, none };

// The kind of the terminal driver of /proc/tty/drivers ("name node major minor-range type" a
// line) that takes the device number; nothing when the list cannot be read, as outside Linux.
// The system's own terminals (/dev/tty, /dev/console, /dev/ptmx, the virtual consoles) are
// terminal devices that no board is ever on: a flash to one would build for minutes first.
std::optional<Terminal> terminal_device(dev_t device) {
  std::ifstream drivers("/proc/tty/drivers");
  if (!drivers) return std::nullopt;
  const unsigned wanted_major = major(device);
  const unsigned wanted_minor = minor(device);
  bool any = false;
  for (std::string line; std::getline(drivers, line);) {
    std::istringstream fields(line);
    std::string name, node, minors, type;
    unsigned major_number = 0;
    if (!(fields >> name >> node >> major_number >> minors >> type)) continue;
    any = true;
    if (major_number != wanted_major) continue;
    unsigned first = 0;
    unsigned last = 0;
    const auto dash = minors.find('-');
    auto read = [](std::string_view digits, unsigned& out) {
      return std::from_chars(digits.data(), digits.data() + digits.size(), out).ec == std::errc{};
    };
    std::string_view range(minors);
    if (!read(range.substr(0, dash), first)) continue;
    last = first;
    if (dash != std::string_view::npos && !read(range.substr(dash + 1), last)) continue;
    if (wanted_minor < first || wanted_minor > last) continue;
    const bool system = type.starts_with("system") || type == "console" || type == "pty:master";
    return system ? Terminal::system : Terminal::board;
  }
  if (!any) return std::nullopt;
  return Terminal::none;
}

}  // namespace

std::optional<IoError> not_a_serial_port(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return IoError::last();
  if (!S_ISCHR(st.st_mode)) return IoError::other("it is not a device");
  const auto terminal = terminal_device(st.st_rdev);
  if (terminal == Terminal::none) return IoError::other("it is a device of another kind");
  if (terminal == Terminal::system) {
    return IoError::other("it is a terminal of this computer, not a board's");
  }
  return std::nullopt;
}

Result<void> check_speed(std::optional<std::uint32_t> baud) {
  if (baud != 0u) return {};
  return fail(Error::io(IoError::other("0 is no serial speed; give one such as 115200")));
}

namespace {

constexpr std::uint32_t kDefaultSpeed = 115200;

// A MONITOR_BAUD that does not read as a speed means the default, and the user is told, once:
// a monitor asks for its speed again with every session it opens.
std::uint32_t unreadable_speed(const char* raw) {
  static std::atomic_flag said;
  if (said.test_and_set()) return kDefaultSpeed;
  warning::say(fmt::format(
      "MONITOR_BAUD={} is no serial speed korl can read, so the monitor runs at {} baud; set it "
      "to one such as 921600, or unset it.",
      text::in_sentence(raw), kDefaultSpeed));
  return kDefaultSpeed;
}

}  // namespace

Result<std::uint32_t> baud_or_default(std::optional<std::uint32_t> baud) {
  KORL_CHECK(check_speed(baud));
  if (baud) return *baud;
  const char* raw = std::getenv("MONITOR_BAUD");
  // Set empty, as `MONITOR_BAUD= korl monitor` does, it is as good as unset.
  if (raw == nullptr || *raw == '\0') return kDefaultSpeed;
  std::string digits;
  for (const char* c = raw; *c != '\0'; ++c) {
    if (*c != '_') digits.push_back(*c);
  }
  std::string_view rest(digits);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return unreadable_speed(raw);
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return unreadable_speed(raw);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return unreadable_speed(raw);
  }
  if (value == 0) {
    return fail(Error::io(IoError::other(
        fmt::format("MONITOR_BAUD={} is no serial speed; set it to one such as 115200, or unset it",
                    text::printable(raw)))));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace korl_core::monitor
