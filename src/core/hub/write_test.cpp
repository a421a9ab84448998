// A write's fate as every party to it reads it: whether it may start, how it ended, who ended it,
// and whether it may be written again, for the orders in which its events come.
#include "core/hub/write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using korl_core::hub::Write;
using By = Write::By;
using State = Write::State;

enum class Event {
  start,            // the board is the write's: may it start?
  left_by_signal,   // the requester's signal handler raised the shared flag, without a word
  requester_stops,  // the requester asked to stop
  connection_ends,  // the requester's connection ended
  server_cuts,      // the serving process's person cut it
  ends_whole,
  ends_early,
};

struct Case {
  const char* name;
  std::vector<Event> events;
  // What the last `start` answered (none when the row has no start).
  bool started;
  State state;
  By by;
  bool half_written;
  bool again;
};

void apply(Write& write, Event event, bool& started) {
  switch (event) {
    case Event::start: started = write.start(4242); break;
    case Event::left_by_signal: write.stop()->store(true); break;
    case Event::requester_stops: write.leave(By::requester); break;
    case Event::connection_ends: write.leave(By::connection); break;
    case Event::server_cuts: write.cut(By::server); break;
    case Event::ends_whole: write.end(true); break;
    case Event::ends_early: write.end(false); break;
  }
}

TEST(Write, EachWritesFateFollowsTheOrderOfItsEvents) {
  using E = Event;
  const Case cases[] = {
      {"asked and written whole", {E::start, E::ends_whole}, true, State::done, By::nobody, false,
       false},
      {"waiting for its turn", {}, false, State::waiting, By::nobody, false, true},
      {"running when its server went away", {E::start}, true, State::running, By::nobody, true,
       true},
      // A requester that left before its turn is never started, however it left.
      {"its connection ended while it waited", {E::connection_ends, E::start, E::ends_early}, false,
       State::dropped, By::connection, false, false},
      {"Ctrl+C while it waited", {E::left_by_signal, E::start}, false, State::dropped,
       By::requester, false, false},
      {"the server's person cut it while it waited", {E::server_cuts, E::start}, false,
       State::dropped, By::server, false, false},
      {"refused before its turn", {E::ends_early}, false, State::dropped, By::nobody, false, false},
      // Once running, a stop cuts it, and the first to stop it is the one named.
      {"its requester stopped it while it ran", {E::start, E::requester_stops, E::ends_early}, true,
       State::cut, By::requester, true, false},
      {"its connection ended, then the server cut it",
       {E::start, E::connection_ends, E::server_cuts, E::ends_early}, true, State::cut,
       By::connection, true, false},
      {"the server cut it, then its requester stopped",
       {E::start, E::server_cuts, E::requester_stops, E::ends_early}, true, State::cut, By::server,
       true, false},
      {"Ctrl+C while it ran", {E::start, E::left_by_signal, E::ends_early}, true, State::cut,
       By::requester, true, false},
      // Nobody stopped it: its tool failed.
      {"its tool failed", {E::start, E::ends_early}, true, State::failed, By::nobody, true, false},
      // A stop that comes after the end changes nothing.
      {"stopped after it ended whole", {E::start, E::ends_whole, E::requester_stops}, true,
       State::done, By::nobody, false, false},
      {"a stop that came in time but the tool still ended whole",
       {E::start, E::requester_stops, E::ends_whole}, true, State::done, By::nobody, false, false},
      // It starts once: a second start is no new write.
      {"asked to start twice", {E::start, E::start}, false, State::running, By::nobody, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write write("flash", "korl flash");
    bool started = false;
    for (Event event : c.events) apply(write, event, started);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(Write::name(write.state()), Write::name(c.state));
    EXPECT_EQ(Write::name(write.ended_by()), Write::name(c.by));
    EXPECT_EQ(write.may_be_half_written(), c.half_written);
    EXPECT_EQ(write.may_write_again(), c.again);
    // The flag the tool and the lock look at is raised exactly when the write is not wanted.
    const bool wanted = c.state == State::waiting || c.state == State::running;
    EXPECT_EQ(write.wanted(), wanted && c.by == By::nobody);
    if (c.by != By::nobody) {
      EXPECT_TRUE(write.stop()->load());
    }
    // The port's holder is the one the write started with.
    const bool ran = c.state == State::running || c.state == State::cut ||
                     c.state == State::failed || c.state == State::done;
    EXPECT_EQ(write.holder(), ran ? 4242 : 0);
  }
}

// The requester's own flag (a command's stop flag, which its signal handler raises) is the
// write's: raising it is the requester's stop, and the write raises it when someone else cuts.
TEST(Write, SharesTheRequestersStopFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Write write("flash", "korl flash", flag);
  EXPECT_EQ(write.stop(), flag);
  EXPECT_TRUE(write.start(1));
  write.cut(By::server);
  EXPECT_TRUE(flag->load());
  write.end(false);
  EXPECT_EQ(write.ended_by(), By::server);
}

}  // namespace
