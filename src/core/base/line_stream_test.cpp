#include "core/base/line_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Failure = LineStream::Failure;

// Both ends of a connected socket pair.
std::pair<Fd, Fd> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// The reading and writing ends of a pipe.
std::pair<Fd, Fd> pipe_pair() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

void put(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The two kinds of descriptor a stream runs over.
struct Kind {
  const char* name;
  bool socket;
};
constexpr Kind kKinds[] = {{"socket", true}, {"pipe", false}};

// Connected ends: the first one reads, the second one writes.
std::pair<Fd, Fd> ends(const Kind& kind) {
  return kind.socket ? socket_pair() : pipe_pair();
}

std::string line_of(LineStream& stream) {
  auto line = stream.read_line(LineStream::within(5s));
  EXPECT_TRUE(line && *line);
  return line && *line ? **line : std::string("<none>");
}

TEST(LineStreamTest, LinesAcrossReadsWithALastLineWithoutItsFeed) {
  // One line longer than a read block, an empty line, a carriage return kept, and a last line
  // that the end of the stream finishes.
  const std::string longer(kLineBuffer * 2 + 17, 'x');
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto [ours, theirs] = ends(kind);
    LineStream stream(std::move(ours), 1 << 20);
    std::thread writer([&, fd = std::move(theirs)] {
      put(fd, "first\n");
      put(fd, longer + "\n\ncarriage\r\nla");
      put(fd, "st");
    });
    writer.join();
    EXPECT_EQ(line_of(stream), "first");
    EXPECT_EQ(line_of(stream), longer);
    EXPECT_EQ(line_of(stream), "");
    EXPECT_EQ(line_of(stream), "carriage\r");
    EXPECT_EQ(line_of(stream), "last");
    auto end = stream.read_line();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(LineStreamTest, ALineOverTheLimitEndsTheStreamWithoutReadingItWhole) {
  auto [ours, theirs] = socket_pair();
  LineStream stream(std::move(ours), 8);
  put(theirs, "12345678\n123456789\nnext\n");
  EXPECT_EQ(line_of(stream), "12345678");
  auto over = stream.read_line(LineStream::within(5s));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure, Failure::TooLong);
  // What follows cannot be told from the long line's tail.
  auto after = stream.read_line(LineStream::within(5s));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  // A line without end is refused once the limit is passed, not once it ends.
  auto [mine, peer] = socket_pair();
  LineStream endless(std::move(mine), 1000);
  put(peer, std::string(kLineBuffer * 4, 'y'));
  auto refused = endless.read_line(LineStream::within(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, Failure::TooLong);
}

TEST(LineStreamTest, AReadWaitsOnlyUntilItsDeadlineAndCanBeTriedAgain) {
  auto [ours, theirs] = socket_pair();
  LineStream stream(std::move(ours), 1024);
  put(theirs, "half");
  auto started = Clock::now();
  auto waited = stream.read_line(LineStream::within(100ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().failure, Failure::TimedOut);
  EXPECT_GE(Clock::now() - started, 100ms);
  put(theirs, " a line\n");
  EXPECT_EQ(line_of(stream), "half a line");
}

TEST(LineStreamTest, WritesToAGoneReaderFailWithoutKillingTheProcess) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto [in, out] = ends(kind);
    // A pipe raises the broken-pipe signal, which a program serving pipes ignores.
    auto old = kind.socket ? SIG_DFL : ::signal(SIGPIPE, SIG_IGN);
    LineStream stream(Fd(), std::move(kind.socket ? in : out), 1024);
    if (kind.socket) {
      out.reset();
    } else {
      in.reset();
    }
    auto written = stream.write_line("nobody reads this");
    if (!kind.socket) ::signal(SIGPIPE, old);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().failure, Failure::Io);
    EXPECT_EQ(written.error().error.errno_value, EPIPE);
  }
}

TEST(LineStreamTest, AWriteToAReaderThatTakesNothingEndsAtItsDeadline) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto [in, out] = ends(kind);
    LineStream stream(Fd(), std::move(out), 1024);
    // Far more than any socket or pipe buffer holds.
    const std::string big(16 * 1024 * 1024, 'z');
    // The reader never reads: that the write returns at all is its deadline's doing, and it
    // returns no sooner. How much later a busy machine lets it return is not this test's to say.
    auto started = Clock::now();
    auto written = stream.write_line(big, LineStream::within(200ms));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().failure, Failure::TimedOut);
    EXPECT_GE(Clock::now() - started, 200ms);
    // Part of the line went out: the stream cannot carry another line.
    EXPECT_TRUE(stream.broken());
    EXPECT_FALSE(stream.write_line("next"));
  }
}

TEST(LineStreamTest, ShuttingASocketEndsBothSides) {
  auto [ours, theirs] = socket_pair();
  LineStream stream(std::move(ours), 1024);
  LineStream peer(std::move(theirs), 1024);
  int fd = stream.fd();
  stream.shut();
  auto end = peer.read_line(LineStream::within(5s));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(stream.write_line("after"));
  // Still open, so that its number is not handed out again while others may refer to it.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
}

TEST(LineStreamTest, ConnectingToAListenerThatTakesNothingEndsAtTheDeadline) {
  korl_test::TempDir dir;
  auto path = dir / "s.sock";
  // A listener with the shortest queue, which it never accepts from.
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<Fd> queued;
  for (;;) {
    auto fd = connect_unix(path, LineStream::within(50ms));
    if (!fd) {
      EXPECT_EQ(fd.error().errno_value, ETIMEDOUT);
      break;
    }
    queued.push_back(std::move(*fd));
    ASSERT_LT(queued.size(), 100u);
  }
  auto missing = connect_unix(dir / "nothing.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value, ENOENT);
  auto too_long = connect_unix(dir / std::string(200, 'n'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().errno_value, ENAMETOOLONG);
}

}  // namespace
}  // namespace korl_core
