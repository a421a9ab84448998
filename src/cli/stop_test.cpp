#include "cli/stop.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "core/base/error.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Stop, ACommandThatNeverLooksAtTheStopEndsAfterTheGraceWithItsLastSteps) {
  korl_test::TempDir dir;
  const fs::path socket = dir.write("hub.sock", "");
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    stop::install();
    stop::LastStep step([&] { ::unlink(socket.c_str()); });
    // A flash's progress line is open when the signal comes, written as the bar writes its own
    // carriage return (the writer's filter drops one in a text).
    const std::string_view bar = "\r0x10000   [====>    ] 1/3";
    (void)!::write(STDERR_FILENO, bar.data(), bar.size());
    output::LINE_OPEN.store(true);
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }
  close(err[1]);
  std::string text = korl_test::read_until(err[0], "\x04never", 20s);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(text, "\r0x10000   [====>    ] 1/3\n");
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_GE(std::chrono::steady_clock::now() - started, stop::kGrace);
}

// Ctrl+C reaches korl and the tool it runs in one go; the tool may end, and the command see its
// end by the signal, before the stop thread has run at all. The stop is known from the moment
// the signal is handled, so that such an end is the stop (130, no error) however it lands.
TEST(Stop, AStopIsKnownAsSoonAsItsSignalIsHandled) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Whatever the test runner was started with, korl catches the signal here.
      for (int caught : {SIGINT, SIGTERM, SIGHUP}) ::signal(caught, SIG_DFL);
      stop::install();
      // Asked right after the handler: the stop thread has yet to wake.
      ::raise(sig);
      const bool known = stop::flag()->load() && stop::signal() == sig &&
                         stop::stopped(korl_core::Error{
                             korl_core::error::Interrupted{SIGINT, "espflash board-info"}});
      ::_exit(known ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A stop wakes the command, and the command, on its way out, holds the process for the writes it
// waits for. The signal that woke it came before that hold: it must not cut what its own stop
// waits for, however late the stop thread gets to it; the next signal does. The stop thread is
// kept in its wake-up until the hold exists, the order that cut a terminal's flash at one Ctrl+C.
TEST(Stop, ASignalCutsOnlyTheHoldsThatExistedWhenItCame) {
  int cuts[2];
  ASSERT_EQ(pipe(cuts), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(cuts[0]);
    for (int caught : {SIGINT, SIGTERM, SIGHUP}) ::signal(caught, SIG_DFL);
    stop::install();
    std::mutex mutex;
    std::condition_variable changed;
    bool made = false;
    std::atomic<int> cut{0};
    stop::OnStop woken([&] {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 20s, [&] { return made; });
    });
    ::raise(SIGINT);
    {
      stop::Hold hold([&] {
        (void)!::write(cuts[1], "cut\n", 4);
        cut.fetch_add(1);
      });
      {
        std::lock_guard lock(mutex);
        made = true;
      }
      changed.notify_all();
      ::raise(SIGTERM);
      (void)korl_test::eventually([&] { return cut.load() > 0; }, 20s);
    }
    // The hold gone, the first signal's stop ends the process after the grace.
    for (;;) ::pause();
  }
  close(cuts[1]);
  std::string text = korl_test::read_until(cuts[0], "\x04never", 60s);
  close(cuts[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(text, "cut\n");
}

// A closing terminal sends two SIGHUPs a moment apart (the kernel's, and the shell's to its
// jobs): one hang-up, which stops the command and cuts nothing, however late the second comes.
// Only a later deliberate signal cuts what the stopping process waits for. Each row's stop
// thread is kept in its wake-up until the hold exists, as in the test above, and each row ends
// with a signal that does cut, so that every signal before it has been looked at once the cut
// shows.
TEST(Stop, OneClosingTerminalIsOneStopAndOnlyADeliberateSignalCuts) {
  struct Row {
    const char* name;
    std::vector<int> before_hold;
    std::vector<int> after_hold;
    int status;
  };
  const Row rows[] = {
      {"the terminal closes, then SIGTERM", {SIGHUP}, {SIGHUP, SIGTERM}, 129},
      {"the terminal closes, a stray SIGHUP, then Ctrl+C", {SIGHUP}, {SIGHUP, SIGHUP, SIGINT}, 129},
      {"Ctrl+C, the terminal closes, Ctrl+C", {SIGINT}, {SIGHUP, SIGINT}, 130},
      {"waiting already when the terminal closes, then SIGTERM", {}, {SIGHUP, SIGHUP, SIGTERM}, 129},
      {"a second SIGTERM", {SIGTERM}, {SIGTERM}, 143},
  };
  struct Child {
    const Row* row;
    pid_t pid;
    int cuts;
  };
  std::vector<Child> children;
  for (const Row& row : rows) {
    int cuts[2];
    ASSERT_EQ(pipe(cuts), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(cuts[0]);
      for (int caught : {SIGINT, SIGTERM, SIGHUP}) ::signal(caught, SIG_DFL);
      stop::install();
      std::mutex mutex;
      std::condition_variable changed;
      bool made = false;
      std::atomic<int> cut{0};
      stop::OnStop woken([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return made; });
      });
      for (int sig : row.before_hold) ::raise(sig);
      {
        stop::Hold hold([&] {
          (void)!::write(cuts[1], "cut\n", 4);
          cut.fetch_add(1);
        });
        {
          std::lock_guard lock(mutex);
          made = true;
        }
        changed.notify_all();
        for (int sig : row.after_hold) ::raise(sig);
        (void)korl_test::eventually([&] { return cut.load() > 0; }, 20s);
      }
      for (;;) ::pause();
    }
    close(cuts[1]);
    children.push_back({&row, pid, cuts[0]});
  }
  for (const Child& child : children) {
    SCOPED_TRACE(child.row->name);
    std::string text = korl_test::read_until(child.cuts, "\x04never", 60s);
    close(child.cuts);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), child.row->status);
    EXPECT_EQ(text, "cut\n");
  }
}

}  // namespace
}  // namespace korl_cli
