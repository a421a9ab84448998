// Text lines over descriptors: the framing that the hub socket's server and client, and the agent
// server's standard input and output, all speak. One line is one message, ended by a line feed.
//
// Reads go through a buffer and may wait until a deadline; a line longer than the stream's limit
// is refused rather than read into memory without end. Writes put the whole line out, across
// partial writes and interrupted calls, and may also wait only until a deadline. A socket is
// written without raising the broken-pipe signal; a pipe relies on the process ignoring it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"

namespace korl_core {

// Blocks of this size are read at a time.
inline constexpr std::size_t kLineBuffer = 8192;

class LineStream {
 public:
  using Clock = std::chrono::steady_clock;
  // No deadline: wait as long as the other side takes.
  using Deadline = std::optional<Clock::time_point>;

  // How a read or write failed. The stream is over after any of them but `TimedOut` on a write
  // that wrote nothing, and a read that timed out may be tried again.
  enum class Failure {
    TimedOut,  // the deadline passed first
    TooLong,   // a line longer than the limit; what was read of it is dropped
    Io,        // the system refused; `error` holds its text
  };
  struct Fault {
    Failure failure;
    IoError error;  // ETIMEDOUT, EMSGSIZE or the system's error
  };
  template <typename T>
  using Outcome = std::expected<T, Fault>;

  // One descriptor for both directions (a connected socket), or one for each (a pipe pair).
  // `longest` bounds a line's length without its line feed.
  LineStream(Fd both, std::size_t longest);
  LineStream(Fd in, Fd out, std::size_t longest);
  LineStream(LineStream&&) noexcept = default;
  LineStream& operator=(LineStream&&) noexcept = default;

  // A deadline `wait` from now.
  static Deadline within(std::chrono::milliseconds wait) { return Clock::now() + wait; }

  // The next line without its line feed; a last line without one is given at the end of the
  // stream. Nothing at the end of the stream.
  Outcome<std::optional<std::string>> read_line(Deadline deadline = std::nullopt);
  // Writes `line` and a line feed. A write that times out midway leaves the other side with half
  // a line, so the stream is then unusable for writing.
  Outcome<void> write_line(std::string_view line, Deadline deadline = std::nullopt);
  // Writes bytes as given.
  Outcome<void> write_all(std::string_view bytes, Deadline deadline = std::nullopt);
  // write_line with a copy of the descriptor `passed` going along with the line's first byte (a
  // socket's only): the other side holds it from then on (take_passed), whatever becomes of this
  // side. A lock passed so is held by both until this side closes its own.
  Outcome<void> write_line_passing(std::string_view line, int passed,
                                   Deadline deadline = std::nullopt);
  // The descriptors passed along with what has been read so far, oldest first; the caller's
  // from now on. A descriptor comes in with the line it was passed with, or before.
  std::vector<Fd> take_passed();

  // Ends both directions: the other side reads the end of the stream, and this side's later reads
  // see the end and writes fail. A socket's descriptor stays open until the stream goes, so that
  // its number is not reused while someone else may still refer to it; pipes are closed.
  void shut();
  // The reading descriptor (the only one for a socket).
  int fd() const { return in_.valid() ? in_.get() : -1; }
  // Whether a write that timed out left a partial line behind.
  bool broken() const { return broken_; }

 private:
  int out() const { return out_.valid() ? out_.get() : in_.get(); }
  // One read of a socket, keeping the descriptors passed with it.
  ssize_t receive(char* chunk, std::size_t size);
  // Waits until the descriptor is ready for `events` or the deadline passes.
  Outcome<void> wait_for(int fd, short events, Deadline deadline) const;

  Fd in_;
  Fd out_;  // invalid when in_ serves both directions
  bool socket_ = false;
  std::size_t longest_;
  std::vector<Fd> passed_;   // descriptors that came with what was read, not yet taken
  std::string buffer_;       // read but not yet handed out
  std::size_t scanned_ = 0;  // bytes at the start of buffer_ known to hold no line feed
  bool ended_ = false;       // the reading side has seen its end
  bool broken_ = false;      // a write stopped midway or the stream was shut
};

// Unix-domain stream sockets, the descriptors a socket's line stream is made of. Both fail with
// ENAMETOOLONG for a path the socket address cannot hold.
//
// Connects to the socket at `path`; ETIMEDOUT when the listener's queue stays full until the
// deadline (a listener that has stopped accepting).
std::expected<Fd, IoError> connect_unix(const std::filesystem::path& path,
                                        LineStream::Deadline deadline = std::nullopt);
// A socket bound at `path` and listening.
std::expected<Fd, IoError> listen_unix(const std::filesystem::path& path);

}  // namespace korl_core
