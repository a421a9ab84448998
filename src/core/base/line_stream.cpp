/*
 * Carries newline-terminated text over a socket or a pair of descriptors, with an optional
 * deadline on each call and a cap on line length, and opens the Unix sockets it can run on. Bytes
 * read gather in `buffer_` until a newline completes a line, so what follows that newline waits
 * there for the next read. The two directions fail separately: `ended_` stops further reading from
 * the descriptor, `broken_` makes later writes fail with EPIPE, and `shut` sets both. Descriptors
 * that arrive beside the text collect in `passed_` until `take_passed` hands them over.
 */
#include "core/base/line_stream.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace korl_core {
namespace {

#ifdef MSG_NOSIGNAL
// Without this flag, sending to a socket whose peer has closed raises SIGPIPE, which by default
// ends the process; with it the send fails with EPIPE.
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

// A negative descriptor or a failed fstat counts as no socket, so the stream then uses plain read
// and write.
bool is_socket(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

LineStream::Fault fault(LineStream::Failure failure, int value) {
  return LineStream::Fault{failure, IoError::from_errno(value)};
}

std::unexpected<LineStream::Fault> failed(LineStream::Failure failure, int value) {
  return std::unexpected(fault(failure, value));
}

std::optional<sockaddr_un> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The `>=` keeps one byte for the closing NUL: where `sun_path` holds 108 bytes, a path of 107
  // fits and one of 108 is refused. Cutting it short would name another socket.
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// How often a connect to a full queue is tried again.
constexpr auto kConnectRetry = std::chrono::milliseconds(10);

}  // namespace

// Tries again while the listener's queue is full, without end when there is no deadline. The
// descriptor returned is blocking.
std::expected<Fd, IoError> connect_unix(const std::filesystem::path& path,
                                        LineStream::Deadline deadline) {
  auto addr = address(path);
  if (!addr) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  // Not blocking while connecting, so that a full queue is noticed rather than waited on.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::last());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    // The deadline is looked at only after an attempt has failed, so even one already past allows
    // a single try.
    if (e == EAGAIN && (!deadline || LineStream::Clock::now() < *deadline)) {
      std::this_thread::sleep_for(kConnectRetry);
      continue;
    }
    // EAGAIN gets this far only once the deadline has passed, hence the timeout error.
    return std::unexpected(IoError::from_errno(e == EAGAIN ? ETIMEDOUT : e));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::last());
  }
  return fd;
}

// bind creates the socket file and fails with EADDRINUSE if the path already exists, so a leftover
// file must be removed before this call.
std::expected<Fd, IoError> listen_unix(const std::filesystem::path& path) {
  auto addr = address(path);
  if (!addr) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(IoError::last());
  }
  return fd;
}

LineStream::LineStream(Fd both, std::size_t longest)
    : in_(std::move(both)), socket_(is_socket(in_.get())), longest_(longest) {}

LineStream::LineStream(Fd in, Fd out, std::size_t longest)
    : in_(std::move(in)), out_(std::move(out)), socket_(is_socket(out_.get())), longest_(longest) {}

// The time left is worked out anew on every pass, so interruptions by signals do not stretch the
// deadline.
LineStream::Outcome<void> LineStream::wait_for(int fd, short events, Deadline deadline) const {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of timing out early. A past deadline is
      // clamped to 0, which still polls once; a negative timeout would wait forever.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed(Failure::Io, errno);
    if (ready == 0) return failed(Failure::TimedOut, ETIMEDOUT);
    // poll counts a closed descriptor as ready, so it has to be told apart here.
    if (p.revents & POLLNVAL) return failed(Failure::Io, EBADF);
    // Readiness, an error or a hang-up: the read or write that follows tells which.
    return {};
  }
}

// Gives the line without its newline, or nullopt at the end of the stream. After a timeout the
// partial line stays in `buffer_`, and a later call carries on from it.
LineStream::Outcome<std::optional<std::string>> LineStream::read_line(Deadline deadline) {
  for (;;) {
    // Bytes before `scanned_` are known to hold no newline, so a long line arriving in many chunks
    // is not searched from its start each time.
    std::size_t feed = buffer_.find('\n', scanned_);
    if (feed != std::string::npos) {
      if (feed > longest_) break;
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    // Exactly `longest_` bytes without a newline are still allowed, since the newline may come
    // next; one more byte is too many.
    if (buffer_.size() > longest_) break;
    if (ended_ || !in_.valid()) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    if (auto ready = wait_for(in_.get(), POLLIN, deadline); !ready) {
      if (ready.error().failure != Failure::TimedOut) ended_ = true;
      return std::unexpected(ready.error());
    }
    char chunk[kLineBuffer];
    // A socket for both directions may carry descriptors along (write_line_passing).
    ssize_t got = socket_ && !out_.valid() ? receive(chunk, sizeof(chunk))
                                           : ::read(in_.get(), chunk, sizeof(chunk));
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) {
      int e = errno;
      ended_ = true;
      return failed(Failure::Io, e);
    }
    // The next pass returns any unterminated rest as the last line, or nullopt when nothing is
    // left.
    if (got == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  // Whatever follows an overlong line cannot be told apart from its tail: the stream is over.
  buffer_.clear();
  scanned_ = 0;
  ended_ = true;
  return failed(Failure::TooLong, EMSGSIZE);
}

// The text is not searched for newlines: one inside it would reach the reader as two lines.
LineStream::Outcome<void> LineStream::write_line(std::string_view line, Deadline deadline) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  return write_all(whole, deadline);
}

LineStream::Outcome<void> LineStream::write_all(std::string_view bytes, Deadline deadline) {
  if (broken_ || out() < 0) return failed(Failure::Io, EPIPE);
  bool started = false;
  while (!bytes.empty()) {
    if (deadline) {
      if (auto ready = wait_for(out(), POLLOUT, deadline); !ready) {
        // Half a line on the wire would be read as the start of the next one.
        if (started || ready.error().failure != Failure::TimedOut) broken_ = true;
        return std::unexpected(ready.error());
      }
    }
    ssize_t put;
    if (socket_) {
      // With a deadline the call must not wait on its own: poll above did the waiting.
      put = ::send(out(), bytes.data(), bytes.size(), kNoSignal | (deadline ? MSG_DONTWAIT : 0));
    } else {
      // Writable means room for at least PIPE_BUF bytes, so a write of that much never waits.
      put = ::write(out(), bytes.data(),
                    deadline ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size());
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor someone made non-blocking: wait here when the caller set no deadline.
      if (!deadline) {
        if (auto ready = wait_for(out(), POLLOUT, std::nullopt); !ready) {
          broken_ = true;
          return std::unexpected(ready.error());
        }
      }
      continue;
    }
    if (put < 0) {
      int e = errno;
      broken_ = true;
      return failed(Failure::Io, e);
    }
    started = true;
    // A write may take only part. With a deadline and a PIPE_BUF of 4096, 5000 bytes to a pipe go
    // out as 4096 and then 904, with a fresh wait between them.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// Stands in for read on a two-way socket, because a plain read would discard descriptors sent
// along. Errno is left as recvmsg set it for `read_line` to judge.
ssize_t LineStream::receive(char* chunk, std::size_t size) {
  iovec part{chunk, size};
  // Room for a few descriptors: more than korl ever passes with one line.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t got = ::recvmsg(in_.get(), &message, MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // `cmsg_len` includes the header: with 4-byte ints, 8 bytes beyond it mean two descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      passed_.emplace_back(fd);
    }
  }
  return got;
}

// The kernel sends a duplicate, so `passed` stays open and still belongs to the caller. When the
// stream is no socket, the line goes out without the descriptor.
LineStream::Outcome<void> LineStream::write_line_passing(std::string_view line, int passed,
                                                         Deadline deadline) {
  if (!socket_ || passed < 0) return write_line(line, deadline);
  // An empty line has no first byte to carry the descriptor, so it is refused, though the stream
  // stays usable.
  if (broken_ || line.empty()) return failed(Failure::Io, EPIPE);
  if (deadline) {
    if (auto ready = wait_for(out(), POLLOUT, deadline); !ready) {
      if (ready.error().failure != Failure::TimedOut) broken_ = true;
      return std::unexpected(ready.error());
    }
  }
  // The descriptor rides on the line's first byte, so that it arrives no later than the line.
  char first = line.front();
  iovec part{&first, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // CMSG_FIRSTHDR gives null unless the control buffer and its length are already set in
  // `message`.
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  ssize_t put;
  while ((put = ::sendmsg(out(), &message, kNoSignal)) < 0 && errno == EINTR) {
  }
  if (put != 1) {
    int e = put < 0 ? errno : EPIPE;
    broken_ = true;
    return failed(Failure::Io, e);
  }
  std::string rest(line.substr(1));
  rest.push_back('\n');
  // For "abc" the "a" has gone with the descriptor and "bc" plus the newline follows here.
  // `write_all` does not mark the stream broken if it times out before its own first byte, so that
  // is done below.
  if (auto written = write_all(rest, deadline); !written) {
    // Half a line is on the wire already.
    broken_ = true;
    return written;
  }
  return {};
}

// Leaves `passed_` empty, so each descriptor is handed out once. They are not tied to a line: one
// chunk can bring several lines.
std::vector<Fd> LineStream::take_passed() { return std::exchange(passed_, {}); }

// Separate descriptors are reset, while a single socket is shut down in both directions and stays
// open. Afterwards `read_line` gives nullopt and unread text is dropped, but descriptors in
// `passed_` can still be taken.
void LineStream::shut() {
  if (out_.valid()) {
    in_.reset();
    out_.reset();
  } else if (in_.valid()) {
    ::shutdown(in_.get(), SHUT_RDWR);
  }
  ended_ = true;
  broken_ = true;
  buffer_.clear();
  scanned_ = 0;
}

}  // namespace korl_core
