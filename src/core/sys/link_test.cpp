#include "core/sys/link.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::monitor {
namespace {

// A bare pseudo-terminal pair: the test plays the board on the master side.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[256] = {};
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    // Keep the slave closed so the link is the only opener, as with a real port.
    ::close(slave);
    slave = -1;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string receive(std::size_t want) const {
    return korl_test::read_until(master,
                                 [&](const std::string& got) { return got.size() >= want; });
  }
};

// Reads through the link until `want` bytes have come; each read waits the link's own timeout.
std::string read_link(Link& link, std::size_t want) {
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  korl_test::eventually([&] {
    auto n = link.read(buf);
    if (n) {
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    } else {
      EXPECT_TRUE(timed_out(n.error())) << n.error().text;
    }
    return got.size() >= want;
  });
  return got;
}

TEST(BaudOrDefault, ReadsTheEnvironmentStrictly) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::optional<std::string> env;
    std::uint32_t want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 115200},
      {std::nullopt, "921_600", 921600},
      {std::nullopt, " 921600", 115200},
      {std::nullopt, "+9600", 9600},
      {std::nullopt, "-1", 115200},
      {std::nullopt, "4294967296", 115200},
      {std::nullopt, "4294967295", 4294967295u},
      {std::nullopt, "", 115200},
      {std::nullopt, "+", 115200},
      {std::nullopt, "_", 115200},
      {std::nullopt, "96x", 115200},
      {57600, "921600", 57600},
      {57600, "0", 57600},
  };
  for (const auto& c : cases) {
    korl_test::ScopedEnv env("MONITOR_BAUD", c.env);
    auto baud = baud_or_default(c.given);
    ASSERT_TRUE(baud) << baud.error().debug();
    EXPECT_EQ(*baud, c.want) << (c.env ? *c.env : "(unset)");
  }
}

// A speed of 0 opens no port (on a terminal it hangs the line up): it is refused with where it
// came from, however it is spelt.
TEST(BaudOrDefault, RefusesASpeedOfZero) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::optional<std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {std::nullopt, "0",
       "MONITOR_BAUD=0 is no serial speed; set it to one such as 115200, or "
       "unset it"},
      {std::nullopt, "+0_000", "MONITOR_BAUD=+0_000 is no serial speed"},
      {0, std::nullopt, "0 is no serial speed; give one such as 115200"},
      {0, "9600", "0 is no serial speed"},
  };
  for (const auto& c : cases) {
    korl_test::ScopedEnv env("MONITOR_BAUD", c.env);
    auto baud = baud_or_default(c.given);
    ASSERT_FALSE(baud) << *baud;
    EXPECT_TRUE(baud.error().message().starts_with(c.says)) << baud.error().message();
  }
}

TEST(OpenPort, CarriesBytesBothWaysAndTimesOutWhenIdle) {
  Pty pty;
  auto link = open_port(pty.path, 115200);
  ASSERT_TRUE(link) << link.error().debug();

  std::vector<std::uint8_t> buf(64);
  auto idle = (*link)->read(buf);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(timed_out(idle.error()));

  pty.send("hello\n");
  EXPECT_EQ(read_link(**link, 6), "hello\n");

  const std::string out = "ping";
  ASSERT_TRUE((*link)->write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}));
  EXPECT_EQ(pty.receive(4), "ping");
}

TEST(OpenPort, ResetOnAPseudoTerminalFailsLikeAnyFailedReset) {
  Pty pty;
  auto link = open_port(pty.path, 115200);
  ASSERT_TRUE(link);
  auto reset = (*link)->reset();
  ASSERT_FALSE(reset);
  EXPECT_FALSE(reset.error().text.empty());
}

TEST(OpenPort, AVanishedBoardIsAReadFailureNotIdle) {
  Pty pty;
  auto link = open_port(pty.path, 115200);
  ASSERT_TRUE(link);
  ::close(pty.master);
  pty.master = -1;
  std::vector<std::uint8_t> buf(64);
  auto n = (*link)->read(buf);
  ASSERT_FALSE(n);
  EXPECT_FALSE(timed_out(n.error()));
}

// A read that waits also ends once the owner's wake descriptor is readable, as idle: what the
// board sent still arrives, and a board that vanished is still a failure.
TEST(OpenPort, AWakeEndsAWaitWithoutHidingTheBoard) {
  enum class Board { quiet, sends, vanishes };
  for (Board board : {Board::quiet, Board::sends, Board::vanishes}) {
    SCOPED_TRACE(static_cast<int>(board));
    Pty pty;
    auto link = open_port(pty.path, 115200);
    ASSERT_TRUE(link);
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    (*link)->also_wake_on(wake[0]);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    std::vector<std::uint8_t> buf(64);
    switch (board) {
      case Board::quiet: {
        auto n = (*link)->read(buf);
        ASSERT_FALSE(n);
        EXPECT_TRUE(timed_out(n.error()));
        break;
      }
      case Board::sends:
        pty.send("hello\n");
        EXPECT_EQ(read_link(**link, 6), "hello\n");
        break;
      case Board::vanishes: {
        ::close(pty.master);
        pty.master = -1;
        auto n = (*link)->read(buf);
        ASSERT_FALSE(n);
        EXPECT_FALSE(timed_out(n.error()));
        break;
      }
    }
    ::close(wake[0]);
    ::close(wake[1]);
  }
}

TEST(OpenPort, APortHeldElsewhereFailsWithTheLockMessage) {
  Pty pty;
  auto first = open_port(pty.path, 115200);
  ASSERT_TRUE(first);
  auto second = open_port(pty.path, 115200);
  ASSERT_FALSE(second);
  auto* e = second.error().get<error::BoardUnreachable>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->port, pty.path);
  EXPECT_EQ(e->detail, "Unable to acquire exclusive lock on serial port");

  // Once the first holder lets go, the port opens again.
  first->reset();
  EXPECT_TRUE(open_port(pty.path, 115200));
}

TEST(OpenPort, APortWhoseHolderLetsGoMomentsLaterOpens) {
  Pty pty;
  // Another opener holds the port with the advisory lock, as a korl that is handing its boards
  // over does until its reader has ended.
  int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, pty.path.c_str(), IN_CLOSE_WRITE), 0);

  std::optional<Result<std::unique_ptr<Link>>> opened;
  std::thread opener([&] { opened.emplace(open_port(pty.path, 115200)); });
  // The opener's first try found the port held and closed it again: only then does the holder
  // let go.
  EXPECT_TRUE(korl_test::eventually([&] {
    pollfd p{watch, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }));
  ::close(holder);
  opener.join();
  ::close(watch);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(*opened) << opened->error().debug();
  pty.send("x");
  EXPECT_EQ(read_link(***opened, 1), "x");
}

TEST(OpenPort, AMissingDeviceFailsWithTheLastAttemptsMessage) {
  korl_test::TempDir dir;
  const std::string path = (dir / "ttyUSB-none").string();
  auto link = open_port(path, 115200);
  ASSERT_FALSE(link);
  auto* e = link.error().get<error::BoardUnreachable>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->port, path);
  EXPECT_EQ(e->detail, "No such file or directory");
}

TEST(OpenPort, AcceptsSpeedsWithoutAStandardConstant) {
  Pty pty;
  auto link = open_port(pty.path, 250000);
  ASSERT_TRUE(link) << link.error().debug();
  pty.send("x");
  EXPECT_EQ(read_link(**link, 1), "x");
}

// A port the user may not open names the group that may, and how to join it; a port no group
// helps with, or a user already in the group, keeps the plain sentence.
TEST(OpenPort, PermissionToAPortNamesTheGroupThatHasIt) {
  const struct group* root_group = ::getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  const std::string group = root_group->gr_name;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t user;
    std::vector<gid_t> groups;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"outside the port's group", S_IFCHR | 0660, 1000, {1000, 100}, group},
      {"already in it (a new login is still due)", S_IFCHR | 0660, 1000, {1000, 0}, std::nullopt},
      {"the group may only write", S_IFCHR | 0620, 1000, {1000}, std::nullopt},
      {"the administrator", S_IFCHR | 0660, 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    struct stat port {};
    port.st_mode = c.mode;
    port.st_gid = 0;
    EXPECT_EQ(denying_group(port, c.user, c.groups), c.want) << c.what;
  }
  const Error refused{error::BoardUnreachable{"/dev/ttyACM0", "Permission denied", group}};
  EXPECT_EQ(refused.message(),
            "could not talk to the board on /dev/ttyACM0: Permission denied. The port belongs to "
            "the group " + group + ", which you are not in: add yourself with `sudo usermod -aG " +
            group + " $USER`, then log out and back in.");
}

// The whole way, as a user outside the port's group: the administrator running the tests opens
// any port, so the opening is done by a child that gave up its rights.
TEST(OpenPort, AUserOutsideThePortsGroupIsToldToJoinIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change a port's owner and drop privileges";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const struct group* root_group = ::getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  Pty pty;
  ASSERT_EQ(::chown(pty.path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(pty.path.c_str(), 0660), 0);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    std::string text = "could not drop privileges";
    if (::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
        ::setuid(nobody->pw_uid) == 0) {
      auto link = open_port(pty.path, 115200);
      text = link ? "opened" : link.error().message();
    }
    (void)!::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text = korl_test::read_until(said[0], [](const std::string&) { return false; });
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(text, "could not talk to the board on " + pty.path +
                      ": Permission denied. The port belongs to the group " +
                      std::string(root_group->gr_name) +
                      ", which you are not in: add yourself with `sudo usermod -aG " +
                      std::string(root_group->gr_name) + " $USER`, then log out and back in.");
}

}  // namespace
}  // namespace korl_core::monitor
