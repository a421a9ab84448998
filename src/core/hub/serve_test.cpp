#include "core/hub/serve.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/socket_peer.hpp"
#include "support/temp_home.hpp"

namespace korl_core::hub::serve {
namespace {

namespace fs = std::filesystem;
using korl_test::SocketPeer;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A connection that answers every line with "got " and the line, and counts connections that
// have finished, so that tests see the transport alone.
struct Echo {
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
  Connection connection() const {
    return [finished = finished](Wire& wire) {
      while (auto line = wire.next_line()) {
        if (!wire.send_line("got " + *line)) break;
      }
      wire.close();
      ++*finished;
    };
  }
};

class Transport : public ::testing::Test {
 protected:
  korl_test::TempDir dir_;
  fs::path socket_ = dir_ / "home/hub.sock";
  Echo echo_;
};

TEST_F(Transport, FilesArePrivateAndTheLockKeepsASecondServerOut) {
  {
    auto server = listen(socket_, echo_.connection());
    ASSERT_TRUE(server) << server.error().debug();
    EXPECT_TRUE(fs::is_socket(socket_));
    EXPECT_EQ(mode_of(socket_), 0600u);
    EXPECT_EQ(mode_of(dir_ / "home/hub.lock"), 0600u);
    EXPECT_EQ(lock_path(socket_), dir_ / "home/hub.lock");
    // Nothing of the private folder the socket was made in is left behind.
    EXPECT_FALSE(fs::exists(dir_ / ("home/hub.sock." + std::to_string(::getpid()))));

    auto before = inode_of(socket_);
    auto second = listen(socket_, echo_.connection());
    ASSERT_FALSE(second);
    ASSERT_TRUE(second.error().is<error::HubServed>()) << second.error().debug();
    EXPECT_EQ(second.error().get<error::HubServed>()->value, socket_.string());
    EXPECT_EQ(inode_of(socket_), before);

    SocketPeer peer(socket_);
    EXPECT_EQ(peer.ask("ping"), "got ping");
  }
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_TRUE(fs::exists(dir_ / "home/hub.lock"));
  auto again = listen(socket_, echo_.connection());
  ASSERT_TRUE(again) << again.error().debug();
}

TEST_F(Transport, ASecondServerInAnotherProcessIsRefused) {
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = listen(socket_, Connection([](Wire&) {}));
    ::_exit(!second && second.error().code() == ErrorCode::HubServed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Transport, StaleFilesOfACrashedServerDoNotStopANewOne) {
  fs::create_directories(socket_.parent_path());
  { std::ofstream(socket_) << "left by a crash"; }
  fs::path stale = socket_.parent_path() / ("hub.sock." + std::to_string(::getpid()));
  fs::create_directories(stale / "inner");
  ::chmod(socket_.c_str(), 0644);

  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  EXPECT_TRUE(fs::is_socket(socket_));
  EXPECT_EQ(mode_of(socket_), 0600u);
  EXPECT_FALSE(fs::exists(stale));
  SocketPeer peer(socket_);
  EXPECT_EQ(peer.ask("ping"), "got ping");
}

TEST_F(Transport, AFolderThatCannotBeMadeIsAWriteFailure) {
  fs::path file = dir_.write("plain", "not a folder");
  auto server = listen(file / "hub.sock", echo_.connection());
  ASSERT_FALSE(server);
  ASSERT_TRUE(server.error().is<error::WriteFailed>()) << server.error().debug();
  EXPECT_EQ(server.error().get<error::WriteFailed>()->path, file.string());
}

TEST_F(Transport, LinesAreFramedByLineFeeds) {
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  SocketPeer peer(socket_);
  ASSERT_TRUE(peer.connected());
  // Two lines in one write, one line in two writes, an empty line, a carriage return kept for
  // the request reader, and a line longer than the read buffer.
  peer.send("one\ntwo\nthr");
  peer.send("ee\n\ncr\r\n");
  std::string long_line(3 * Wire::kBuffer + 17, 'x');
  peer.send_line(long_line);
  for (std::string want : {"one", "two", "three", "", "cr\r"})
    EXPECT_EQ(peer.line(), "got " + want);
  EXPECT_EQ(peer.line(), "got " + long_line);
  // A last line without its line feed is still answered once the client stops sending.
  peer.send("last");
  peer.shut_sending();
  EXPECT_EQ(peer.line(), "got last");
  EXPECT_TRUE(peer.ended());
}

TEST_F(Transport, ALineThatIsNotUtf8EndsTheConnectionWithoutAnAnswer) {
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  SocketPeer peer(socket_);
  EXPECT_EQ(peer.ask("fine"), "got fine");
  peer.send("bad \xff\xfe\n");
  EXPECT_TRUE(peer.ended());
}

TEST_F(Transport, StoppingEndsEveryConnectionAndRemovesTheSocket) {
  auto server = std::make_optional(listen(socket_, echo_.connection()));
  ASSERT_TRUE(*server) << (*server).error().debug();
  SocketPeer first(socket_);
  SocketPeer second(socket_);
  EXPECT_EQ(first.ask("a"), "got a");
  EXPECT_EQ(second.ask("b"), "got b");
  server.reset();
  EXPECT_TRUE(first.ended());
  EXPECT_TRUE(second.ended());
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(Transport, ConnectionsFromAnotherUserAreClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  // Loosen everything on the way so that only the server's own check stands in the way.
  for (fs::path p = socket_.parent_path(); p != p.root_path(); p = p.parent_path()) {
    if (p.string().rfind(dir_.path().string(), 0) == 0) ::chmod(p.c_str(), 0755);
  }
  ::chmod(socket_.c_str(), 0666);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // What the child saw: 'c' connect failed, 'e' the server closed without answering, 'a' an
    // answer came.
    char seen = 'c';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        (void)::send(fd, "ping\n", 5, MSG_NOSIGNAL);
        char buf[64];
        seen = ::recv(fd, buf, sizeof(buf), 0) > 0 ? 'a' : 'e';
      }
    }
    (void)::write(pipe_fds[1], &seen, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char seen = 0;
  EXPECT_EQ(::read(pipe_fds[0], &seen, 1), 1);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen, 'e');
  // The same user is still served.
  SocketPeer peer(socket_);
  EXPECT_EQ(peer.ask("ping"), "got ping");
}

}  // namespace
}  // namespace korl_core::hub::serve
