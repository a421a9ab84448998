// The test support itself: fakes log and replay, the pseudo-terminal board plays and records.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/toolchain/env.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FakePrograms, LogCallsAndReplayScenarioPerCall) {
  TempDir work;
  FakePrograms fakes;
  fakes.stdout_of("cargo", "   Compiling blinky v0.1.0\n");
  fakes.stderr_of("cargo", "error: first try\n", 1);
  fakes.exit_code("cargo", 101, 1);
  fakes.script("espflash", "echo \"call $KORL_FAKE_CALL: $*\"; exit 3");

  std::string out = (work / "out").string(), err = (work / "err").string();
  std::string cd = "cd '" + work.path().string() + "' && ";
  EXPECT_EQ(shell(cd + "cargo build --release >" + out + " 2>" + err), 101);
  EXPECT_EQ(read_file(out), "   Compiling blinky v0.1.0\n");
  EXPECT_EQ(read_file(err), "error: first try\n");
  EXPECT_EQ(shell(cd + "KORL_PROBE='a=b' cargo build >" + out + " 2>" + err), 0);
  EXPECT_EQ(read_file(err), "");
  EXPECT_EQ(shell("espflash board-info --port 'x y' >" + out), 3);
  EXPECT_EQ(read_file(out), "call 1: board-info --port x y\n");

  auto cargo = fakes.calls("cargo");
  ASSERT_EQ(cargo.size(), 2u);
  EXPECT_EQ(cargo[0].args, (std::vector<std::string>{"build", "--release"}));
  EXPECT_EQ(cargo[0].cwd, work.path().string());
  EXPECT_EQ(cargo[1].env.at("KORL_PROBE"), "a=b");
  auto all = fakes.calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].program, "espflash");
  EXPECT_EQ(all[2].args, (std::vector<std::string>{"board-info", "--port", "x y"}));
}

// A test polls the log while the code under test runs fakes, and a fake's line (long with a CI
// machine's environment) reaches the file a page at a time: a line still being written is waited
// for, never read cut.
TEST(FakePrograms, ALineBeingWrittenIsReadWhole) {
  FakePrograms fakes;
  ASSERT_EQ(shell("cargo build >/dev/null 2>&1"), 0);
  const std::string line = fakes.calls()[0].raw.dump() + "\n";
  const char* log = std::getenv("KORL_FAKE_LOG");
  ASSERT_NE(log, nullptr);
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const size_t half = line.size() / 2;
  ASSERT_EQ(::write(fd, line.data(), half), static_cast<ssize_t>(half));
  std::thread finish([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::write(fd, line.data() + half, line.size() - half),
              static_cast<ssize_t>(line.size() - half));
    ::close(fd);
  });
  std::vector<FakeCall> calls;
  EXPECT_NO_THROW(calls = fakes.calls("cargo"));
  finish.join();
  EXPECT_EQ(calls.size(), 2u);
}

TEST(FakePrograms, InstallIntoManagedFolder) {
  TempHome home;
  FakePrograms fakes;
  fs::path bin = home.korl_home() / "bin";
  FakePrograms::install_into(bin, {"espflash"});
  fakes.exit_code("espflash", 7);
  EXPECT_EQ(shell("'" + (bin / "espflash").string() + "' --version"), 7);
  ASSERT_EQ(fakes.calls("espflash").size(), 1u);
  EXPECT_FALSE(fs::exists(bin / "cargo"));
}

TEST(FakePrograms, ComposedToolchainEnvironmentFindsTheFakes) {
  TempHome home;
  FakePrograms fakes;
  FakePrograms::install_into(home.korl_home() / "bin", {"espflash"});
  auto env = korl_core::env::get();
  ASSERT_TRUE(env) << env.error().debug();
  EXPECT_EQ(korl_core::env::find_on_path(**env, "espflash"), home.korl_home() / "bin/espflash");
  EXPECT_EQ(korl_core::env::find_on_path(**env, "cargo"), FakePrograms::bin_dir() / "cargo");
}

TEST(PtyBoard, PlaysRecordsUnplugsAndReplugs) {
  PtyBoard board;
  int fd = ::open(board.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  board.play_lines({"boot: hello", "", "\xff raw"}, 5ms);
  EXPECT_EQ(read_until(fd, "\xff raw\r\n"), "boot: hello\r\n\r\n\xff raw\r\n");
  EXPECT_TRUE(board.wait_until_played(PtyBoard::Deadline(5s)));

  board.on_receive([](std::string_view got) {
    return got.find("ping\n") != std::string_view::npos ? std::string("pong\n") : std::string();
  });
  ASSERT_EQ(::write(fd, "ping\n", 5), 5);
  EXPECT_TRUE(board.wait_for_received("ping\n", PtyBoard::Deadline(5s)));
  EXPECT_EQ(read_until(fd, "pong\n"), "pong\n");
  EXPECT_EQ(board.received(), "ping\n");  // raw mode: no echo, no CR added

  fs::path first = board.device();
  ASSERT_FALSE(first.empty());
  board.unplug();
  EXPECT_FALSE(fs::exists(fs::symlink_status(board.port())));
  char c;
  ssize_t n = ::read(fd, &c, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n;
  ::close(fd);

  board.replug();
  ASSERT_TRUE(board.plugged());
  EXPECT_EQ(fs::read_symlink(board.port()), board.device());
  EXPECT_TRUE(fs::exists(board.device()));
  fd = ::open(board.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  board.clear_received();
  ASSERT_EQ(::write(fd, "again", 5), 5);
  EXPECT_TRUE(board.wait_for_received("again", PtyBoard::Deadline(5s)));
  board.play("back\n");
  EXPECT_EQ(read_until(fd, "back\n"), "back\n");
  ::close(fd);
}

}  // namespace
}  // namespace korl_test

namespace korl_test {
namespace {

// CI and people start the test programs from scripts, whose background jobs have SIGINT and
// SIGQUIT ignored, and under nohup, which ignores SIGHUP. The tests of stops rely on those
// signals' default actions in the programs they start (a fake tool's `kill -INT $$`), so every
// test program sets them up itself when it starts.
TEST(SignalDefaults, ThisProgramAndWhatItStartsHaveTheDefaultActions) {
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << ::sigabbrev_np(sig);
  }
  sigset_t blocked;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_EQ(::sigismember(&blocked, SIGINT), 0);
  // A shell that interrupts itself, as the fake tools do, ends by its signal.
  int status = std::system("kill -INT $$; exit 3");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST(SignalDefaults, HoldWhenTheProgramStartsWithSignalsIgnored) {
  auto self = fs::read_symlink("/proc/self/exe");
  auto run = run_program(
      {"/bin/bash", "-c",
       "trap '' INT QUIT HUP; exec \"$0\" --gtest_filter='SignalDefaults.ThisProgram*'",
       self.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// A test that writes to a program after it has ended (killed by the test, or done without reading
// all its input) goes on: at SIGPIPE's default action the write would end the whole test program
// without a word, and a random schedule that kills an agent's korl between two of its requests
// did so.
TEST(SignalDefaults, WritingToAProgramThatHasEndedFailsTheWriteNotTheTestProgram) {
  Running ended({"/bin/true"});
  ASSERT_EQ(ended.wait(kPatience), 0);
  ended.write_input(std::string(1 << 16, 'x'));
  RunOptions unread;
  unread.stdin_text = std::string(1 << 20, 'x');
  EXPECT_EQ(run_program({"/bin/true"}, unread).status, 0);
  // The write's SIGPIPE is neither left pending nor blocked afterwards.
  sigset_t blocked;
  sigset_t pending;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&blocked, SIGPIPE));
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A variable changed while another thread of the test runs (one that may read the environment)
// fails the test and names the thread; once it has ended, a change passes. The ThreadSanitizer
// build, whose own thread runs throughout, leaves the check out.
#if !defined(__SANITIZE_THREAD__)
TEST(ScopedEnvCheck, AChangeBesideAThreadFailsAndNamesIt) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "korl reader");
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  });
  std::optional<ScopedEnv> env;
  EXPECT_NONFATAL_FAILURE(env.emplace("KORL_TEST_CHECKED", "1"),
                          "KORL_TEST_CHECKED is changed while other threads of the test may read "
                          "the environment: korl reader.");
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  reader.join();
  env.reset();
  EXPECT_EQ(std::getenv("KORL_TEST_CHECKED"), nullptr);
}
#endif

TEST(Waiting, EventuallySeesAConditionComeTrueAndGivesUpAtTheDeadline) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag.store(true); });
  EXPECT_TRUE(eventually([&] { return flag.load(); }));
  setter.join();
  int checks = 0;
  EXPECT_FALSE(eventually([&] { return ++checks < 0; }, std::chrono::milliseconds(0)));
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(eventually([] { return false; }, std::chrono::milliseconds(20)));
}

TEST(Waiting, ReadUntilStopsAtTheTextAtTheEndOrAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    for (const char* piece : {"boot: ", "hel", "lo\r\n", "more"}) {
      ASSERT_GT(::write(w, piece, std::strlen(piece)), 0);
    }
  });
  std::string got = read_until(fds[0], "hello");
  EXPECT_EQ(got.substr(0, 11), "boot: hello");
  writer.join();
  got += read_until(fds[0], "never", std::chrono::milliseconds(20));  // the deadline ends it
  EXPECT_EQ(got, "boot: hello\r\nmore");
  ::close(fds[1]);
  EXPECT_EQ(read_until(fds[0], "never"), "");  // so does the end of the stream
  ::close(fds[0]);
}

// A run on a pseudo-terminal that passes its deadline says what its processes were doing then:
// a hang seen once on a busy machine is read from that, as it may not come again.
TEST(Waiting, ARunPastItsDeadlineShowsWhereItsProcessesWait) {
  RunOptions o;
  o.deadline = 300ms;
  const PtyResult r = run_in_pty({"/bin/sh", "-c", "echo begun; sleep 30 & wait"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_NE(r.text.find("begun"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("[past the deadline; the processes of its session:]"), std::string::npos)
      << r.text;
  // The shell waits for its child, which sleeps: both are named with what they wait in.
  EXPECT_NE(r.text.find("/bin/sh -c echo begun"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("sleep 30"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("thread "), std::string::npos) << r.text;
}

}  // namespace
}  // namespace korl_test
