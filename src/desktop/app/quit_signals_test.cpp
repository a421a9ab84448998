#include "desktop/app/quit_signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/quiet_platform_test.hpp"
#include "support/wait.hpp"

namespace korl_desktop::quit_signals {
namespace {

using namespace std::chrono_literals;

struct QuittingPlatform : korl_ui::testing::QuietPlatform {
  int quits = 0;
  void quit() override { ++quits; }
};

// A signal's quit on the test clock, with the writes to boards that the test says run.
struct Harness {
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  QuittingPlatform platform;
  korl_ui::App app{clock, 1};
  std::vector<std::string> writes;
  std::vector<std::string> said;
  int refusals = 0;  // how often new writes were shut out
  bool counted_before_refusing = false;  // the writes were counted while new ones could start
  SignalQuit quit{app, 60s,
                  [this] {
                    if (refusals == 0) counted_before_refusing = true;
                    return writes;
                  },
                  [this](const std::string& line) { said.push_back(line); },
                  [this] { ++refusals; }};

  Harness() { app.set_platform(&platform); }
  ~Harness() { app.set_platform(nullptr); }
  // Moves the test clock on by `by`, a look at a time, running what came due.
  void pass(std::chrono::milliseconds by) {
    for (auto passed = 0ms; passed < by; passed += 100ms) {
      clock->advance(100ms);
      app.foreground().run_until_idle();
    }
  }
};

// What each ending of a signal's quit does: nothing written quits at once and says nothing; the
// writes are waited for, said once, and the app quits when they have finished; they are cut
// when the wait runs out or a second signal comes, saying so. From the signal on no new write is
// taken, before the writes are counted: a job still building flashes nothing after a quit at
// once. Nothing quits twice.
TEST(SignalQuit, WaitsForTheWritesWithinItsBoundThenCuts) {
  const std::string flash = "korl flash (process 42) is writing lab-c3 through this app";
  const std::string waiting =
      "korl-desktop: SIGTERM asks it to quit while boards are being written: " + flash +
      ". It takes no new writes, quits once these have finished, or cuts them after 60 s; "
      "SIGTERM again cuts them now.";
  enum class End { nothing_written, finished, bound, second_signal };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"nothing written", End::nothing_written, {}},
      {"the writes finish", End::finished,
       {waiting, "korl-desktop: the writes to boards have finished; quitting."}},
      {"the bound runs out", End::bound,
       {waiting, "korl-desktop: the writes did not finish within 60 s: cutting what still writes "
                 "(" + flash + "); those boards may be half-written. Quitting."}},
      {"a second signal", End::second_signal,
       {waiting, "korl-desktop: a second SIGINT came: cutting what still writes (" + flash +
                     "); those boards may be half-written. Quitting."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    if (c.end != End::nothing_written) t.writes = {flash};
    t.quit.signalled(SIGTERM);
    t.app.foreground().run_until_idle();
    EXPECT_EQ(t.refusals, 1);
    EXPECT_FALSE(t.counted_before_refusing);
    if (c.end == End::nothing_written) {
      EXPECT_EQ(t.platform.quits, 1);
    } else {
      // From the first signal on, the wait covers only what was being written then.
      t.pass(30s);
      EXPECT_EQ(t.platform.quits, 0) << "quit while a board was being written";
      if (c.end == End::finished) t.writes.clear();
      if (c.end == End::second_signal) t.quit.signalled(SIGINT);
      t.pass(c.end == End::bound ? 31s : 1s);
      EXPECT_EQ(t.platform.quits, 1);
    }
    // Whatever comes later changes nothing.
    t.quit.signalled(SIGTERM);
    t.pass(61s);
    EXPECT_EQ(t.platform.quits, 1);
    EXPECT_EQ(t.said, c.said);
    EXPECT_EQ(t.refusals, 1);
  }
}

// The two SIGHUPs of a closing terminal are one hang-up: the app waits for the writes as after one
// signal, and only a deliberate signal after them cuts.
TEST(SignalQuit, TheHangUpsOfAClosingTerminalAreOneStop) {
  const std::string flash = "korl flash (process 42) is writing lab-c3 through this app";
  Harness t;
  t.writes = {flash};
  t.quit.signalled(SIGHUP);
  t.quit.signalled(SIGHUP);
  t.pass(1s);
  EXPECT_EQ(t.platform.quits, 0) << "the second SIGHUP cut the write";
  ASSERT_EQ(t.said.size(), 1u);
  EXPECT_TRUE(t.said[0].starts_with("korl-desktop: SIGHUP asks it to quit")) << t.said[0];
  t.quit.signalled(SIGTERM);
  t.pass(1s);
  EXPECT_EQ(t.platform.quits, 1);
  ASSERT_EQ(t.said.size(), 2u);
  EXPECT_TRUE(t.said[1].starts_with("korl-desktop: a second SIGTERM came: cutting")) << t.said[1];
}

// A real SIGTERM reaches the app's main thread through the catcher: with nothing written, it
// quits the app rather than ending the process.
TEST(QuitSignals, ASigtermQuitsTheAppOnItsMainThread) {
  QuittingPlatform platform;
  korl_ui::App app;
  app.set_platform(&platform);
  {
    Catcher catcher(app);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(korl_test::eventually([&] {
      app.foreground().run_until_idle();
      return platform.quits == 1;
    }));
  }
  app.set_platform(nullptr);
}

}  // namespace
}  // namespace korl_desktop::quit_signals
