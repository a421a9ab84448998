/*
 * Tests how a watch is parsed, described and run over a board's events, and how a session passes
 * events to its receiver. Most run tests take one path: make compiles the conditions,
 * Producer::start spawns a session that sends scripted events and then ends in a chosen way, and
 * watch runs the one over the other while it notes what the step callback is given. The result,
 * the events seen and the producer's shared `stopped` flag together show how the watch ended and
 * whether the producer was told to stop. The Session tests use no watch: they receive directly,
 * from spawned producers and from a pulled source that is called as the receiver asks.
 */
#include "core/monitor/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/monitor/monitor.hpp"
#include "support/temp_home.hpp"

namespace korl_core::watch {
namespace {

using event::Event;
using namespace std::chrono_literals;

// Fills in the text alone, so expected events can be written by hand and compared whole.
Event line(std::string text) {
  return event::Line{std::move(text), {}, {}, {}};
}

TEST(Duration, ParsesSecondsMinutesAndHours) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> seconds;
  };
  // The last four values sit at the edge of 64 bits. 307445734561825860 minutes are
  // 18446744073709551600 seconds, 15 below the largest value, so one more minute does not fit. The
  // check divides the largest value by the unit's scale, since the product itself could wrap.
  // Signs fail because the text must start with a digit, and units are matched in lower case only.
  const Case cases[] = {
      {"30", 30},
      {"30s", 30},
      {" 2m ", 120},
      {"2 m", 120},
      {"\t1h\n", 3600},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"0h", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"s", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"1.5s", std::nullopt},
      {"5sec", std::nullopt},
      {"5ss", std::nullopt},
      {"5S", std::nullopt},
      {"5 d", std::nullopt},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"5124095576030432h", std::nullopt},     // fits as a number, not as seconds
      {"307445734561825860m", 18446744073709551600ull},
      {"307445734561825861m", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(Duration, TextUsesTheLargestUnitThatDivides) {
  // 5400 is not a whole number of hours, so it stays in minutes: a duration is written in one
  // unit, never as a mix such as 1h30m.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {3600, "1h"}, {5400, "90m"}, {61, "61s"}, {90, "90s"}, {120, "2m"}, {7200, "2h"}, {1, "1s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(Watch, DescribeNamesEachConditionInOrder) {
  struct Case {
    std::vector<std::string> expect, reject;
    std::optional<std::string> timeout;
    std::string want;
  };
  // One expected pattern reads as "until", several as "expecting … then …". The limit is printed
  // from the parsed seconds, not from the text given, so "30" comes back as 30s.
  const Case cases[] = {
      {{"ready", "done"},
       {"panic"},
       "30",
       "expecting `ready` then `done` rejecting `panic` for at most 30s"},
      {{"ready"}, {}, std::nullopt, "until `ready`"},
      {{}, {"a", "b"}, "2h", "rejecting `a`, `b` for at most 2h"},
      {{}, {}, "90", "for at most 90s"},
      {{}, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto w = Watch::create(c.expect, c.reject, c.timeout);
    ASSERT_TRUE(w) << w.error().debug();
    EXPECT_EQ(w->describe(), c.want);
  }
}

TEST(Watch, CreateReportsTheFirstBadConditionInItsOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> expect, reject;
    std::optional<std::string> timeout;
    std::string sentence;
  };
  // In the first case all three conditions are bad, and the duration must be the one reported,
  // with its spaces kept. In the second both lists hold a bad pattern and the expected one wins.
  // In the third a good pattern comes before the bad one.
  const Case cases[] = {
      {"duration before patterns",
       {"("},
       {"["},
       " 5x ",
       "invalid --timeout ` 5x `: use a number of seconds, or a number with s, m or h, like 30s "
       "or 2m"},
      {"expected before rejected",
       {"ok", "(unclosed"},
       {"[bad"},
       std::nullopt,
       "invalid pattern `(unclosed` (--until, --expect, --reject): missing ): (unclosed"},
      {"rejected",
       {"ok"},
       {"fine", "[bad"},
       "1m",
       "invalid pattern `[bad` (--until, --expect, --reject): missing ]: [bad"},
  };
  for (const auto& c : cases) {
    auto w = Watch::create(c.expect, c.reject, c.timeout);
    ASSERT_FALSE(w) << c.what;
    EXPECT_EQ(w.error().message(), c.sentence) << c.what;
  }
}

// How a producer ends once it has sent its events.
enum class Ending {
  Close,  // returns success: the stream ended by itself
  Fail,   // returns an error of its own
  Hold,   // keeps the stream open until the stop flag is raised
  Flood,  // keeps sending lines, never pausing, until the stop flag is raised
};

// A script for a session. Each Producer gets a `stopped` flag of its own, and start shares it with
// the running session, so a test can read it through the Producer after the watch has ended. The
// other fields are copied into the session, which lets a test pass a temporary.
struct Producer {
  std::vector<Event> events;
  Ending ending = Ending::Close;
  // How long the board stays quiet before its first event.
  std::chrono::milliseconds quiet{0};
  // Whether the producer ended because the watch raised the stop flag.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  monitor::Session start() const {
    return monitor::Session::spawn(
        [events = events, ending = ending, quiet = quiet, stopped = stopped](
            const Sender<Event>& out, const std::atomic<bool>& stop) -> Result<void> {
          std::this_thread::sleep_for(quiet);
          for (const auto& e : events) {
            if (!out.send(e)) return {};
          }
          if (ending == Ending::Fail) {
            // An error the watch never makes itself, so a test can tell the producer's failure
            // from the watch's own MonitorClosed.
            return fail(error::HubUnreachable{"/tmp/hub.sock", "connection reset"});
          }
          if (ending == Ending::Hold) {
            // The hub follower polls its flag between reads in the same way.
            while (!stop.load()) std::this_thread::sleep_for(5ms);
            // Reached only after the stop flag was seen, so for a holding producer a true value
            // proves that it was told to stop.
            stopped->store(true);
          }
          if (ending == Ending::Flood) {
            while (!stop.load()) {
              if (!out.send(line("noise"))) break;
            }
            stopped->store(true);
          }
          return {};
        });
  }
};

struct Outcome {
  Result<Event> result;
  std::vector<Event> seen;  // everything handed to the step callback, in order
};

// Each event is noted before `extra` sees it, so an event on which `extra` fails is still the last
// one in `seen`. The result starts as an empty event only because it needs some value until run
// returns.
Outcome watch(const Watch& w, const Producer& producer, Step extra = nullptr) {
  Outcome out{Event{}, {}};
  out.result = w.run(producer.start(), [&](const Event& e) -> Result<void> {
    out.seen.push_back(e);
    return extra ? extra(e) : Result<void>{};
  });
  return out;
}

// For conditions that are known to compile. The test of bad conditions calls Watch::create itself
// to look at the error.
Watch make(std::vector<std::string> expect, std::vector<std::string> reject = {},
           std::optional<std::string> timeout = std::nullopt) {
  auto w = Watch::create(expect, reject, timeout);
  EXPECT_TRUE(w) << w.error().debug();
  return std::move(*w);
}

TEST(WatchRun, EachLineMeetsAtMostOneExpectedPatternThenTheWatchStopsTheProducer) {
  // The first line contains both patterns but meets only `ready`, the pending one. `set` has to
  // wait for a later line, and the boot event between them is passed on untested. The line "after"
  // must not be handed on, because the watch is over by then.
  Producer p{{line("ready and set"), event::Boot{}, line("set again"), line("after")},
             Ending::Hold};
  auto o = watch(make({"ready", "set"}), p);
  ASSERT_TRUE(o.result) << o.result.error().debug();
  EXPECT_EQ(*o.result, Event(event::Matched{"set"}));
  // The flag is read as soon as run has returned, so finishing a session must wait for the
  // producer to end and not just signal it.
  EXPECT_TRUE(p.stopped->load());
  const std::vector<Event> want = {
      line("ready and set"), event::Expected{"ready", 0}, event::Boot{},
      line("set again"),     event::Expected{"set", 1},   event::Matched{"set"}};
  EXPECT_EQ(o.seen, want);
}

TEST(WatchRun, ARejectedLineEndsTheWatchBeforeItCanMeetAnExpectation) {
  // The second line contains both `ready` and `panic`. Reject patterns are tried first, so there
  // is no Expected event, and the error names `panic`, the one that matched, not `warn`, which
  // comes first in the list.
  Producer p{{line("booting"), line("ready: panic handler installed"), line("ready")},
             Ending::Hold};
  auto o = watch(make({"ready"}, {"warn", "panic"}), p);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message(),
            "a line matched --reject `panic`: ready: panic handler installed");
  EXPECT_TRUE(p.stopped->load());
  const std::vector<Event> want = {line("booting"), line("ready: panic handler installed"),
                                   event::Rejected{"panic"}};
  EXPECT_EQ(o.seen, want);
}

TEST(WatchRun, OnlyTheTextOfLinesIsMatched) {
  // Carries "boom" in two other fields but not in its text. The panic and the warning carry it
  // too, yet they are not line events.
  Event tagged = event::Line{"plain", event::Level::warn, "boom", "boom.rs:1"};
  Producer p{{event::Panic{"boom", {}}, event::Warning{"boom"}, tagged}, Ending::Close};
  auto o = watch(make({"boom"}), p);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message(), "the monitor exited before a line matched `boom`");
  EXPECT_EQ(o.seen.size(), 3u);  // handed on, never matched, and no event of the watch's own
}

TEST(WatchRun, AStreamThatEndsIsDoneOnlyWithNothingPending) {
  {
    // A reject pattern that never matched leaves nothing pending, so the end of the stream counts
    // as success.
    auto o = watch(make({}, {"panic"}), Producer{{line("a"), line("b")}, Ending::Close});
    ASSERT_TRUE(o.result) << o.result.error().debug();
    EXPECT_EQ(*o.result, Event(event::Done{}));
    EXPECT_EQ(o.seen.back(), Event(event::Done{}));
  }
  {
    // `a` was met, so the error names `c`, the next pattern in order.
    auto o = watch(make({"a", "c"}), Producer{{line("a"), line("b")}, Ending::Close});
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().is<error::MonitorClosed>());
    EXPECT_EQ(o.result.error().message(), "the monitor exited before a line matched `c`");
    const std::vector<Event> want = {line("a"), event::Expected{"a", 0}, line("b")};
    EXPECT_EQ(o.seen, want);  // no event of the watch's own after the stream ended
  }
}

TEST(WatchRun, TheProducersOwnFailureIsTheOutcome) {
  // The producer's result is checked before the pending pattern. The second round would otherwise
  // report MonitorClosed and hide the real cause.
  for (const auto& expect : {std::vector<std::string>{}, std::vector<std::string>{"never"}}) {
    auto o = watch(make(expect), Producer{{line("a")}, Ending::Fail});
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().is<error::HubUnreachable>()) << o.result.error().debug();
    EXPECT_EQ(o.seen, std::vector<Event>{line("a")});
  }
}

TEST(WatchRun, APassedLimitTimesOutNamingThePendingPattern) {
  struct Case {
    std::vector<std::string> expect;
    std::string sentence;
  };
  // Without expectations there is no pattern to name. In the second case the line "first" has met
  // its pattern by the time the limit passes, so `second` is the one still pending.
  const Case cases[] = {
      {{}, "timed out after 1s"},
      {{"first", "second"}, "no line matched `second` in 1s"},
  };
  for (const auto& c : cases) {
    Producer p{{line("first")}, Ending::Hold};
    const auto start = std::chrono::steady_clock::now();
    auto o = watch(make(c.expect, {}, "1"), p);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().is<error::Timeout>());
    EXPECT_EQ(o.result.error().message(), c.sentence);
    EXPECT_TRUE(p.stopped->load());
    ASSERT_FALSE(o.seen.empty());
    const auto* timeout = std::get_if<event::Timeout>(&o.seen.back());
    ASSERT_NE(timeout, nullptr);
    // The event is made only after the clock has reached the deadline, one second past the start,
    // so it cannot report less than 1000 ms. There is no upper bound, since a busy machine may be
    // late.
    EXPECT_GE(timeout->after_ms, 1000u);
    EXPECT_GE(took, 1s);
  }
}

TEST(WatchRun, ABoardThatNeverFallsQuietStillTimesOut) {
  // Events waiting at every turn must not keep the watch from looking at its clock.
  Producer p{{}, Ending::Flood};
  bool timed_out_event = false;
  // Calls run directly instead of through watch, which would store every noise line. The flag is
  // overwritten at each event, so at the end it tells whether the last one was the timeout.
  auto result = make({"never"}, {}, "1").run(p.start(), [&](const Event& e) -> Result<void> {
    timed_out_event = std::holds_alternative<event::Timeout>(e);
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<error::Timeout>());
  EXPECT_TRUE(timed_out_event);
  EXPECT_TRUE(p.stopped->load());
}

TEST(WatchRun, ALimitBeyondTheClocksReachNeverFiresEarly) {
  // The first wait ends empty-handed, so the deadline is consulted before the line arrives.
  Producer p{{line("ready")}, Ending::Hold, 300ms};
  // These hours are 18446744073709551600 seconds, which fit in 64 bits but lie beyond what the
  // clock can hold, so the deadline becomes the clock's largest time. A sum that wrapped into the
  // past would time out at the top of the loop, before the line could arrive.
  auto o = watch(make({"ready"}, {}, "5124095576030431h"), p);
  ASSERT_TRUE(o.result) << o.result.error().debug();
  EXPECT_EQ(*o.result, Event(event::Matched{"ready"}));
}

TEST(WatchRun, AFailingCallbackEndsTheWatchWithItsError) {
  const Error refused{error::WriteFailed{"stdout", IoError::from_errno(EPIPE)}};
  // Makes a callback that fails on events of one kind, compared by variant index so that their
  // contents do not matter. `kind` is captured by value because the callback outlives this call;
  // `refused` lives as long as the test.
  auto fails_on = [&](std::size_t kind) {
    return [&, kind](const Event& e) -> Result<void> {
      if (e.index() == kind) return fail(refused);
      return {};
    };
  };
  struct Case {
    const char* what;
    std::size_t failing_kind;
    Watch w;
    Ending ending;
  };
  // Each watch is built so that boot, x, y bring about the event in question: `x` of two patterns
  // gives Expected without Matched, `y` alone gets as far as Matched, and rejecting `x` gives
  // Rejected. Done needs a stream that closes by itself, and `never` keeps the first watch running
  // on the board's own events.
  Case cases[] = {
      {"an event of the board", Event(event::Boot{}).index(), make({"never"}), Ending::Hold},
      {"expected", Event(event::Expected{}).index(), make({"x", "y"}), Ending::Hold},
      {"matched", Event(event::Matched{}).index(), make({"y"}), Ending::Hold},
      {"rejected", Event(event::Rejected{}).index(), make({}, {"x"}), Ending::Hold},
      {"done", Event(event::Done{}).index(), make({}), Ending::Close},
  };
  for (auto& c : cases) {
    Producer p{{event::Boot{}, line("x"), line("y")}, c.ending};
    auto o = watch(c.w, p, fails_on(c.failing_kind));
    ASSERT_FALSE(o.result) << c.what;
    // The callback's error must win even where the watch was about to fail by itself, as it is
    // after a rejected line.
    EXPECT_EQ(o.result.error().message(), refused.message()) << c.what;
    EXPECT_EQ(o.seen.back().index(), c.failing_kind) << c.what;
    // The producer that closes by itself never looks at the stop flag, so its `stopped` stays
    // false.
    if (c.ending == Ending::Hold) {
      EXPECT_TRUE(p.stopped->load()) << c.what;
    }
  }
}

// A producer that plays a recording file back, as `replay` does.
monitor::Session play(const std::filesystem::path& file) {
  return monitor::Session::spawn(
      [file](const Sender<Event>& out, const std::atomic<bool>& stop) -> Result<void> {
        // The whole file is read before the first event is sent, so a file that cannot be read
        // fails the producer, and the watch returns that error as its own.
        auto read = KORL_TRY(monitor::read_recording(file));
        monitor::play_at(read.events, true, 1, stop,
                         [&](const event::Stamped& s) { return out.send(s.event); });
        return {};
      });
}

TEST(WatchRun, ARecordingPlayedBackEndsAsItsEventsDecide) {
  korl_test::TempDir dir;
  const auto file = dir / "session.jsonl";
  {
    auto recorder = monitor::Recorder::create(file);
    ASSERT_TRUE(recorder);
    for (const auto& e : {line("boot"), line("wifi up"), line("ready")}) {
      ASSERT_TRUE(recorder->write(e));
    }
  }
  auto run = [&](Watch w) {
    std::vector<Event> seen;
    auto r = w.run(play(file), [&](const Event& e) -> Result<void> {
      seen.push_back(e);
      return {};
    });
    return std::pair{std::move(r), std::move(seen)};
  };

  auto [done, seen] = run(make({}, {"panic"}));
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_EQ(*done, Event(event::Done{}));
  // The three recorded lines and the watch's own Done.
  EXPECT_EQ(seen.size(), 4u);

  // `wifi` is met by "wifi up" and `ready` by the last line; "boot" meets nothing and does no
  // harm, as lines in between may be anything.
  auto [matched, _] = run(make({"wifi", "ready"}));
  ASSERT_TRUE(matched) << matched.error().debug();
  EXPECT_EQ(*matched, Event(event::Matched{"ready"}));

  auto [closed, __] = run(make({"ready", "ready again"}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "the monitor exited before a line matched `ready again`");

  // The first line is a good event and the second is not JSON. With no pattern pending the watch
  // would otherwise end in Done, so the reader's error must come through.
  dir.write("broken.jsonl", "{\"ts\":1,\"event\":\"line\",\"text\":\"a\"}\nnot json\n");
  auto broken =
      make({}).run(play(dir / "broken.jsonl"), [](const Event&) -> Result<void> { return {}; });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<error::Recording>()) << broken.error().debug();
}

TEST(Session, DroppingASessionStopsItsProducer) {
  Producer p{{line("a")}, Ending::Hold};
  { auto session = p.start(); }
  // The producer holds until the stop flag is raised, so dropping the session must raise it and
  // also wait for the producer to end before this line reads the result.
  EXPECT_TRUE(p.stopped->load());
}

// A receiver that finds nothing new, waiting or not, and then takes what comes next gets each
// event once: what it was handed before a quiet spell is not handed out again after it.
TEST(Session, EachEventIsHandedOutOnceAcrossQuietSpells) {
  // Counts the receives that came back empty. The producer waits for it to grow between batches,
  // which puts a quiet spell after c, after d and after f without relying on timing.
  auto quiet_spells = std::make_shared<std::atomic<int>>(0);
  auto session = monitor::Session::spawn(
      [quiet_spells](const Sender<Event>& out, const std::atomic<bool>& stop) -> Result<void> {
        // A spell that ends after a send means the receiver had taken all that was sent.
        auto until_quiet = [&] {
          const int before = quiet_spells->load();
          // Bounds the wait, so that a receiver that is never empty shows up as a wrong sequence
          // instead of a hang.
          const auto give_up = std::chrono::steady_clock::now() + 5s;
          while (quiet_spells->load() <= before && !stop.load() &&
                 std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
          }
        };
        std::vector<Event> batch{line("a"), line("b"), line("c")};
        out.send_all(batch);
        until_quiet();
        out.send(line("d"));
        until_quiet();
        batch = {line("e"), line("f")};
        out.send_all(batch);
        until_quiet();
        return {};
      });
  std::vector<Event> seen;
  // The cap ends the loop if events are handed out over and over.
  while (seen.size() < 20) {
    Event e;
    // The choice follows the number of events seen, so both ways of receiving meet a quiet spell:
    // after c three are seen and try_recv finds it, after d four are seen and recv_timeout does.
    RecvStatus got = seen.size() % 2 ? session.try_recv(e) : session.recv_timeout(e, 10ms);
    if (got == RecvStatus::Closed) break;
    if (got == RecvStatus::Value) {
      seen.push_back(e);
    } else {
      ++*quiet_spells;
    }
  }
  EXPECT_EQ(seen, (std::vector<Event>{line("a"), line("b"), line("c"), line("d"), line("e"),
                                      line("f")}));
}

TEST(Session, AProducerThatThrowsEndsInterrupted) {
  auto session =
      monitor::Session::spawn([](const Sender<Event>&, const std::atomic<bool>&) -> Result<void> {
        throw std::runtime_error("lost");
      });
  // The exception must not leave the producer; it is turned into the session's result.
  auto r = session.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::Interrupted>());
  Event e;
  // Even with no time to wait the answer is Closed, not Empty, so a receiver can tell a finished
  // stream from a quiet one.
  EXPECT_EQ(session.recv_timeout(e, 0ms), RecvStatus::Closed);
}

// A pulled session's source is read as the receiver asks: each event is handed out once, across
// pulls that bring nothing, with or without waiting, and stays as the source lent it until the
// next pull; the events that come with the source's end are still handed out; and the session's
// result is the source's.
TEST(Session, APulledSessionHandsOutEachEventOnceAndEndsWithItsSource) {
  struct Ending {
    const char* name;
    Result<bool> last;  // what the source's last pull gives
    bool throws;
  };
  // `last` matters only where the source does not throw. A false there is a success that says
  // nothing more will come, unlike the error in the second row.
  const Ending endings[] = {
      {"the source ends", false, false},
      {"the source fails", fail(error::BoardGone{"b1", "10s"}), false},
      {"the source throws", false, true},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    // Empty turns stand between the events, two of them in a row, and the last turn brings d
    // together with the source's end.
    const std::vector<std::vector<Event>> turns = {
        {line("a"), line("b")}, {}, {line("c")}, {}, {}, {line("d")}};
    std::size_t turn = 0;
    // What the source lent at its last pull: it scribbles over the turn before's events when it
    // pulls again, as a ring reusing their storage would, so an event kept past its pull shows.
    std::vector<Event> lending;
    std::vector<std::size_t> came_empty;
    auto session = monitor::Session::pulled(
        [&](std::vector<const Event*>& events, std::chrono::milliseconds,
            const std::atomic<bool>&) -> Result<bool> {
          // Records how full the list was on arrival. The session must empty it before each pull,
          // or pointers from the last turn, now stale, would be handed out again.
          came_empty.push_back(events.size());
          for (auto& e : lending) e = line("scribbled");
          if (turn == turns.size()) ADD_FAILURE() << "pulled after the end";
          if (turn >= turns.size()) return false;
          lending = turns[turn++];
          // Lends pointers into `lending`, which is not touched again until the next pull.
          for (const auto& e : lending) events.push_back(&e);
          // True promises more. At the sixth pull no turn is left, so the source ends, fails or
          // throws with d already in the list.
          if (turn < turns.size()) return true;
          if (ending.throws) throw std::runtime_error("lost");
          return ending.last;
        });
    std::vector<Event> seen;
    // Twenty rounds leave ample room for four events, three empty turns and the close, and still
    // end the loop if Closed never comes.
    for (int i = 0; i < 20; ++i) {
      // By value and in place, with and without a wait.
      RecvStatus got;
      if (i % 4 < 2) {
        Event e;
        got = i % 2 ? session.try_recv(e) : session.recv_timeout(e, 10ms);
        if (got == RecvStatus::Value) seen.push_back(e);
      } else {
        const Event* e = nullptr;
        got = i % 2 ? session.try_recv(e) : session.recv_timeout(e, 10ms);
        // Copied at once, because the next receive may pull again and overwrite what the pointer
        // leads to.
        if (got == RecvStatus::Value) seen.push_back(*e);
      }
      if (got == RecvStatus::Closed) break;
    }
    Event after;
    // Closed must stay closed: asking again may neither revive the stream nor pull the source once
    // more.
    EXPECT_EQ(session.recv_timeout(after, 0ms), RecvStatus::Closed);
    if (!ending.throws) {
      EXPECT_EQ(seen, (std::vector<Event>{line("a"), line("b"), line("c"), line("d")}));
      // Six entries, one for each turn, so this also shows that the source was pulled no more
      // often than it had turns.
      EXPECT_EQ(came_empty, (std::vector<std::size_t>(6, 0)));
    } else {
      // A pull that throws loses what it was giving.
      EXPECT_EQ(seen, (std::vector<Event>{line("a"), line("b"), line("c")}));
    }
    // The branch on `ending.last` below asks whether it holds an error, not whether its bool is
    // false, so a source that simply ended falls through to the success case.
    auto result = session.wait();
    if (ending.throws) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is<error::Interrupted>());
    } else if (!ending.last) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is<error::BoardGone>()) << result.error().debug();
    } else {
      EXPECT_TRUE(result);
    }
  }
}

}  // namespace
}  // namespace korl_core::watch
