/*
 * Plays the client end of a Unix stream socket from a separate Python process, driven over two
 * pipes. Commands go down `to_` to its standard input; the connect verdict, then the server's
 * bytes, come back through `from_` and gather in `buffer_`. Because both share that one stream,
 * `line()` and `ended()` go through `connected()` first, which takes the verdict off the front.
 * `fill()` is the one place that reads the pipe, and it records the end of the stream in `eof_`.
 */
#include "support/socket_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "support/signal_defaults.hpp"

namespace korl_test {
namespace {

// Commands on standard input, one a line: "S <hex>" sends the bytes, "H" shuts the sending side
// down; the end of standard input disconnects. Standard output carries "+" or "-" and the
// reason for the connect, then every byte the server writes.
constexpr const char* kProgram = R"PY(
import os, socket, sys, threading
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except OSError as e:
    os.write(1, ("-" + str(e) + "\n").encode())
    os._exit(0)
os.write(1, b"+\n")
def down():
    while True:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            os._exit(0)
        os.write(1, data)
threading.Thread(target=down, daemon=True).start()
for command in sys.stdin.buffer:
    kind, _, arg = command.strip().partition(b" ")
    try:
        if kind == b"S":
            s.sendall(bytes.fromhex(arg.decode()))
        elif kind == b"H":
            s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
try:
    s.shutdown(socket.SHUT_RDWR)
except OSError:
    pass
os._exit(0)
)PY";

void peer_check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the second process is gone; reads will tell
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

SocketPeer::SocketPeer(const std::filesystem::path& socket) {
  int in[2];
  int out[2];
  // `dup2` clears close-on-exec on descriptors 0 and 1, so the program keeps only those two. If it
  // also held a copy of `in[1]`, closing `to_` would never end its standard input.
  peer_check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
  std::string path = socket.string();
  // Built before the fork, so the child allocates nothing between `fork` and `execv`.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                             const_cast<char*>(kProgram), path.data(), nullptr};
  pid_ = ::fork();
  peer_check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    reset_signals();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

// SIGKILL comes before the wait, so a process that is still busy cannot hold the destructor up;
// the wait reaps it.
SocketPeer::~SocketPeer() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// True only when bytes were added. False is either the deadline or the end of the stream, and
// `eof_` tells which.
bool SocketPeer::fill(Clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{from_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t got = ::read(from_, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

// A timeout leaves `connected_` unset, so a later call can still get the verdict. Bytes behind it
// stay for `line()`: "+\nhi\n" leaves "hi\n".
bool SocketPeer::connected(std::chrono::milliseconds within) {
  if (connected_) return *connected_;
  auto deadline = Clock::now() + within;
  while (buffer_.find('\n') == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  auto feed = buffer_.find('\n');
  connected_ = buffer_.front() == '+';
  buffer_.erase(0, feed + 1);
  return *connected_;
}

// Hex keeps a newline in the bytes from ending the command early: "a\n" goes out as "S 610a\n".
void SocketPeer::send(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string command = "S ";
  for (unsigned char c : bytes) {
    command.push_back(kHex[c >> 4]);
    command.push_back(kHex[c & 15]);
  }
  command.push_back('\n');
  write_all(to_, command);
}

void SocketPeer::shut_sending() {
  write_all(to_, "H\n");
}

// The -1 keeps a second call and the destructor from closing the descriptor again. `from_` stays
// open for reading.
void SocketPeer::disconnect() {
  if (to_ >= 0) ::close(to_);
  to_ = -1;
}

std::optional<std::string> SocketPeer::line(std::chrono::milliseconds within) {
  // Taken before `connected()`, so both waits share one time limit. A partial line stays buffered
  // for the next call.
  auto deadline = Clock::now() + within;
  if (!connected(within)) return std::nullopt;
  for (;;) {
    auto feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Returns the next unread line, so an earlier line left in the buffer would be taken for the
// answer.
std::optional<std::string> SocketPeer::ask(std::string_view request,
                                           std::chrono::milliseconds within) {
  send_line(request);
  return line(within);
}

bool SocketPeer::ended(std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  if (!connected(within)) return eof_;
  // Reads on to the end or the deadline; lines not yet taken are then dropped, even on a timeout.
  while (fill(deadline)) {
  }
  buffer_.clear();
  return eof_;
}

}  // namespace korl_test
