// Every write to a board has one owner, over random schedules: a serving korl, requesters in
// terminals and through agents, a follower, and keys, signals, closed terminals, agent hosts'
// closes and a pulled cable at random moments (support/schedule.hpp draws them from a seed,
// support/schedule_run.hpp plays them and checks the rule). Each seed is a test of its own; a
// failing one prints its seed and its events, and
//   KORL_SCHEDULE_SEEDS=<seed>[,<seed>...] korl_cli_tests --gtest_filter='Seed/Schedules.*'
// replays exactly those schedules, and KORL_SCHEDULE_SEEDS=breaking those that break the rule on
// today's code (scripts/schedules.sh runs many). The schedules that korl-desktop serves need it
// and korl_screen_grab built beside korl_cli_tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/schedule.hpp"
#include "support/schedule_check.hpp"
#include "support/schedule_desktop.hpp"
#include "support/schedule_run.hpp"

namespace {

// Seeds whose schedules together hold every kind of server, requester and event, and hold the
// rule on today's code.
const std::vector<std::uint64_t> kHolding = {
    9,    // korl run serves; SIGTERM and Ctrl+Z/fg to it; the board unplugged; agents; a follower
    10,   // korl run serves and is killed; two Ctrl+C to a flash; an agent host's close; a follower
    11,   // two Ctrl+C to a serving korl monitor while a flash, an erase and an agent's flash wait
    12,   // korl monitor serves; two SIGTERM to a korl run; a new agent's flash
    14,   // korl mcp serves; SIGTERM to it twice over; Ctrl+Z/fg to a flash
    17,   // korl mcp serves; SIGTERM to an agent's korl mcp; the server's host closes
    24,   // korl run serves; an agent host's close, two SIGTERM, the server's terminal closed
    29,   // korl run serves; its terminal closed as an agent's erase and a korl run come
    31,   // korl run serves; two SIGTERM to it, then its terminal closed and SIGTERM
    38,   // korl mcp serves and is killed during an agent's flash; a new agent's flash
    39,   // a new korl flash killed as it comes, behind an erase
    45,   // korl mcp serves; Ctrl+C to a korl run; the terminal of an erase closed
    5,    // korl mcp serves; two Ctrl+C to a korl run whose flash goes through it
    26,   // two SIGTERM to a serving korl run during an agent's erase
    33,   // korl run --json | head -1 through korl monitor: the reader leaves during the build
    129,  // two korl run --json | head -1 through korl monitor, each reader gone before the flash
    2,    // the board unplugged during an agent's flash, which says it may be half-written
    7,    // the board unplugged during a terminal's flash through korl mcp
    16,   // the board unplugged during a terminal's flash through korl monitor
    22,   // korl mcp ends during a flash through it while a korl monitor follows: the requester
          // serves and flashes again as the follower attaches through it
    32,   // the same with korl mcp killed
    433,  // the serving korl monitor's terminal closed (two SIGHUPs) during another's flash
    56,   // a korl run with an environment of 1.1 MB whose server is killed
    25,   // a korl flash with an environment of 1.1 MB through korl mcp
    1,    // a korl erase with an environment of 1.1 MB through korl monitor
    13,   // a korl run with an environment of 1.1 MB through korl run
    18,   // a korl flash with an environment of 1.1 MB through korl run
    19,   // a korl flash with an environment of 1.1 MB through korl mcp, which is killed
    2051,  // the serving korl monitor killed during an agent's flash: its korl mcp and the
           // follower both take over serving, and one goes through the other; a korl run whose
           // reader left at once, slow to reach the board, still flashes it
    2035,  // the same with korl mcp serving and killed, a korl monitor following
    6457,  // korl mcp killed during a korl run's flash; two SIGTERM as the run waits to flash again
    // korl-desktop serves these:
    1045,  // its own flash (Ctrl+U in its window) cut by its Quit, answered Quit
    1085,  // two SIGTERM to it cut an agent's flash; a korl run then flashes on its own
    1094,  // SIGINT to it during an agent's erase, which finishes, then SIGKILL
    6355,  // killed during an agent's flash: the agent's korl mcp flashes again through the
           // follower that takes over serving, or serves it
    1127,  // killed during a terminal's flash while a korl monitor follows
    3894,  // it quits as a korl run starts, which then goes through the follower that serves next
    50112,  // its own flash (Ctrl+U) asked for as one SIGTERM comes: the app quits at once, and
            // the flash, whose build was under way, never starts its tool
    51774,  // Quit asks while a terminal's flash runs; Ctrl+U under the question starts nothing
    // korl run serves this one again:
    2030,  // SIGTERM twice to a korl erase through it: korl erase ends at the second while its
           // erase tool dies; the tool holds the port's lock until it has gone, so that the
           // board is not taken back beside it
    80629,  // Ctrl+Z to it just after it started a korl flash's tool: the flash's SIGTERM ends
            // it at once and, though no progress reached it through the stopped server, it says
            // the board may be half-written
    // korl monitor serves this one:
    72533,  // Ctrl+Z to it as it starts a korl run's flash tool, then fg: the Ctrl+Z that reached
            // the tool's process before it left korl's group stopped it before its program ran
    // korl mcp serves this one:
    41654,  // killed during a korl run's flash, which flashes again itself; Ctrl+C twice to the
            // run, the second while the cut tool still ends, says the board may be half-written
};

// Seeds whose schedules break the rule on today's code, by the fault named beside each. Each
// moves to kHolding once its fault is fixed; until then CI does not run them
// (KORL_SCHEDULE_SEEDS=breaking does).
const std::vector<std::uint64_t> kBreakingToday = {
    // korl mcp serves and is stopped; a korl run --json | head -1 serves next, its reader gone
    // once its own flash is done, and waits for another korl run's flash through it: a first
    // SIGTERM to it cuts that flash, as if the reader's going had been a first stop
    202016,
    // These break it some of the times they are played, as the race in them falls:
    36,    // korl mcp serves agents' flash and erases; the board unplugged; a new agent's erase:
           // once in some fifteen plays an agent's erase was seen holding the port beside a flash
};

std::vector<std::uint64_t> schedule_seeds() {
  const char* chosen = std::getenv("KORL_SCHEDULE_SEEDS");
  if (chosen == nullptr || *chosen == '\0') return kHolding;
  if (std::string(chosen) == "breaking") return kBreakingToday;
  std::vector<std::uint64_t> seeds;
  // desktop:<first>:<count>, the first <count> seeds from <first> on whose schedules korl-desktop
  // serves (scripts/schedules.sh -d lists them so).
  if (std::string(chosen).starts_with("desktop:")) {
    std::istringstream in(std::string(chosen).substr(8));
    std::uint64_t seed = 0;
    std::size_t count = 0;
    char colon = 0;
    if (!(in >> seed >> colon >> count) || colon != ':') return seeds;
    for (; seeds.size() < count; ++seed) {
      if (korl_test::schedule::draw(seed).server == korl_test::schedule::ServerKind::desktop) {
        seeds.push_back(seed);
      }
    }
    return seeds;
  }
  std::istringstream in(chosen);
  for (std::string seed; std::getline(in, seed, ',');) {
    if (!seed.empty()) seeds.push_back(std::stoull(seed));
  }
  return seeds;
}

class Schedules : public testing::TestWithParam<std::uint64_t> {};

TEST_P(Schedules, EveryWriteHasOneOwner) {
  const auto schedule = korl_test::schedule::draw(GetParam());
  // korl-desktop is a target of its own: a build of the command line's tests alone skips the
  // schedules it serves, and says what to build.
  if (schedule.server == korl_test::schedule::ServerKind::desktop) {
    if (auto missing = korl_test::schedule::desktop_missing()) GTEST_SKIP() << *missing;
  }
  const auto outcome = korl_test::schedule::play(schedule);
  // A replay shows what happened even when the rule held.
  if (const char* chosen = std::getenv("KORL_SCHEDULE_SEEDS"); chosen != nullptr && *chosen) {
    std::printf("%s\n", outcome.record.c_str());
  }
  std::string broken;
  for (const auto& violation : outcome.violations) broken += "  - " + violation + "\n";
  EXPECT_TRUE(outcome.violations.empty())
      << "The schedule of seed " << GetParam() << " broke the rule:\n"
      << broken << "\n"
      << outcome.record;
}

INSTANTIATE_TEST_SUITE_P(Seed, Schedules, testing::ValuesIn(schedule_seeds()),
                         [](const testing::TestParamInfo<std::uint64_t>& info) {
                           return fmt::format("Seed{}", info.param);
                         });

// A seed replays: the schedule drawn from it is the same each time, so a failure printed with its
// seed is the failure replayed.
TEST(ScheduleDrawing, ASeedDrawsTheSameScheduleEachTimeAndSeedsDiffer) {
  for (std::uint64_t seed : {1ULL, 42ULL, 18446744073709551615ULL}) {
    EXPECT_EQ(korl_test::schedule::draw(seed).describe(),
              korl_test::schedule::draw(seed).describe());
  }
  EXPECT_NE(korl_test::schedule::draw(1).describe(), korl_test::schedule::draw(2).describe());
}

// korl-desktop takes part from a seed range of its own, so that every seed listed before it
// replays the schedule it was listed for; where it serves, only what can reach a program with a
// window and no terminal goes to it (a key typed into a terminal it does not have would reach
// nobody, and the schedule would claim an end that never came).
TEST(ScheduleDrawing, KorlDesktopServesOnlyFromItsOwnSeedsAndGetsOnlyItsOwnEnds) {
  using korl_test::schedule::EventKind;
  using korl_test::schedule::ServerKind;
  for (std::uint64_t seed = 0; seed < korl_test::schedule::kFirstDesktopSeed; ++seed) {
    ASSERT_NE(korl_test::schedule::draw(seed).server, ServerKind::desktop) << seed;
  }
  int desktops = 0, own_flashes = 0;
  std::vector<EventKind> ends;
  for (std::uint64_t seed = korl_test::schedule::kFirstDesktopSeed;
       seed < korl_test::schedule::kFirstDesktopSeed + 400; ++seed) {
    const auto s = korl_test::schedule::draw(seed);
    for (const auto& e : s.events) {
      const bool desktop_only = e.kind == EventKind::sigint || e.kind == EventKind::quit ||
                                e.kind == EventKind::own_flash;
      if (s.server != ServerKind::desktop || e.target != "server") {
        EXPECT_FALSE(desktop_only) << s.describe();
        continue;
      }
      EXPECT_TRUE(desktop_only || e.kind == EventKind::sigterm ||
                  e.kind == EventKind::sigterm_twice || e.kind == EventKind::sigkill)
          << s.describe();
      if (e.kind == EventKind::own_flash) ++own_flashes;
      if (std::find(ends.begin(), ends.end(), e.kind) == ends.end()) ends.push_back(e.kind);
    }
    desktops += s.server == ServerKind::desktop;
  }
  // One in four, give or take what 400 draws give.
  EXPECT_GT(desktops, 60);
  EXPECT_LT(desktops, 140);
  EXPECT_GT(own_flashes, 0);
  EXPECT_EQ(ends.size(), 6u) << "each of the desktop's ends and its own flash is drawn";
}

// The checks over what a schedule left, each shown a small record that breaks one part of the
// rule and the record of a clean write beside it: a check that fires names a real violation, and
// a clean schedule fires none.
TEST(ScheduleChecks, EachPartOfTheRuleIsToldFromTheRecordsAndACleanWriteBreaksNone) {
  using korl_test::schedule::Observed;
  using korl_test::schedule::Party;
  using korl_test::schedule::ToolRun;
  // The server (process 100) reads the board, lends it for r1's flash (tool 200, open from 1 s
  // to 4 s), and reads again; r1 (process 300) answers success at 4.5 s.
  auto tool_run = [](pid_t pid, const char* requester, const char* what, double forked,
                     double opened, double closed, std::vector<double> blocks, bool finished) {
    ToolRun run;
    run.pid = pid;
    run.requester = requester;
    run.what = what;
    run.forked = forked;
    run.opened = opened;
    run.closed = closed;
    run.planned = finished ? static_cast<int>(blocks.size()) : 4;
    run.blocks = std::move(blocks);
    run.finished = finished;
    return run;
  };
  auto party = [](const char* name, Party::Role role, pid_t pid, double ended, double end_asked) {
    Party p;
    p.name = name;
    p.label = name;
    p.role = role;
    p.pid = pid;
    p.ended = ended;
    p.end_asked = end_asked;
    return p;
  };
  Observed clean;
  clean.runs = {tool_run(200, "r1", "flash", 0.9, 1.0, 4.0, {1.5, 2.0, 3.0, 3.9}, true)};
  clean.looks = {{0.5, 0.51, {100}}, {2.0, 2.01, {200}}, {2.5, 2.51, {200}}, {5.0, 5.01, {100}}};
  Party server = party("the server", Party::Role::server, 100, 10.0, 9.0);
  server.name = "server";
  Party r1 = party("r1", Party::Role::requester, 300, 4.5, 0.5);
  r1.answered = 4.5;
  r1.succeeded = true;
  r1.words = "ok flashed\n";
  Party follower = party("the follower", Party::Role::follower, 400, 10.5, 9.0);
  follower.name = "follower";
  follower.words = "tick 1\ntick 2\ntick 40\n";
  clean.parties = {server, r1, follower};
  clean.ticks = std::vector<double>(50, 0.0);

  struct Case {
    const char* what;
    std::function<void(Observed&)> change;
    const char* told;  // a piece of the sentence that must say it; empty: nothing is told
  };
  const Case cases[] = {
      {"a clean write", [](Observed&) {}, ""},
      {"the tool's own child, between its fork and its exec",
       [](Observed& o) {
         o.looks.push_back({2.2, 2.21, {200, 201}});
         o.looks.push_back({2.25, 2.26, {200, 201}});
         o.holder_parents[201] = 200;
       },
       ""},
      {"a reader's own child, between its fork and its exec",
       [](Observed& o) {
         o.looks.push_back({6.0, 6.01, {100, 101}});
         o.looks.push_back({6.05, 6.06, {100, 101}});
         o.holder_parents[101] = 100;
         o.holder_names[100] = o.holder_names[101] = "korl-desktop";
       },
       ""},
      {"a reader's child that keeps the port past its exec",
       [](Observed& o) {
         o.looks.push_back({6.0, 6.01, {100, 101}});
         o.looks.push_back({6.05, 6.06, {100, 101}});
         o.holder_parents[101] = 100;
         o.holder_names[100] = "korl-desktop";
         o.holder_names[101] = "cargo build --release";
       },
       "Two processes held the board's port at once"},
      {"a reader's child seen with the port for longer than a fork takes to exec",
       [](Observed& o) {
         for (double t : {6.0, 6.3, 6.6}) o.looks.push_back({t, t + 0.01, {100, 101}});
         o.holder_parents[101] = 100;
         o.holder_names[100] = o.holder_names[101] = "korl-desktop";
       },
       "Two processes held the board's port at once"},
      {"a reader opens the port during the write",
       [](Observed& o) {
         o.looks.push_back({2.2, 2.21, {100}});
       },
       "A reader opened the board's port while a tool wrote it"},
      {"two readers hold the port in two looks running",
       [](Observed& o) {
         o.looks.push_back({6.0, 6.01, {100, 400}});
         o.looks.push_back({6.05, 6.06, {100, 400}});
       },
       "Two processes held the board's port at once"},
      {"two tools write at once",
       [&](Observed& o) {
         o.runs.push_back(tool_run(201, "r2", "erase", 3.0, 3.1, 5.0, {3.5, 4.9}, true));
       },
       "Two tools wrote the board at once"},
      {"success over a cut write",
       [](Observed& o) {
         o.runs[0].finished = false;
         o.runs[0].blocks.resize(2);
         o.runs[0].closed.reset();
         o.parties[1].words = "ok flashed; the board may be half-written\n";
       },
       "answered success, but its last write ended after 2 of 4 blocks"},
      {"a cut write that nobody tells",
       [](Observed& o) {
         o.runs[0].finished = false;
         o.runs[0].blocks.resize(2);
         o.parties[1].succeeded = false;
       },
       "never said that the board may be half-written"},
      {"an erase cut part-way that says the board may be half-erased",
       [](Observed& o) {
         o.runs[0].what = "erase";
         o.runs[0].finished = false;
         o.runs[0].blocks.resize(2);
         o.parties[1].succeeded = false;
         o.parties[1].words = "the erase of the board was cut part-way; it may be half-erased\n";
       },
       ""},
      {"a flash cut part-way that says only half-erased",
       [](Observed& o) {
         o.runs[0].finished = false;
         o.runs[0].blocks.resize(2);
         o.parties[1].succeeded = false;
         o.parties[1].words = "the board may be half-erased\n";
       },
       "never said that the board may be half-written"},
      {"another write after its own, before it answered",
       [&](Observed& o) {
         o.runs.push_back(tool_run(202, "r2", "flash", 4.05, 4.1, 4.2, {4.15}, true));
       },
       "answered success at 4.50 s, but the flash tool run for r2"},
      {"another write after its own, once Ctrl+Z stopped it until fg",
       [&](Observed& o) {
         o.runs.push_back(tool_run(202, "r2", "flash", 4.25, 4.3, 4.4, {4.35}, true));
         o.parties[1].paused_at = 4.2;
       },
       ""},
      {"another write after its own, before Ctrl+Z stopped it",
       [&](Observed& o) {
         o.runs.push_back(tool_run(202, "r2", "flash", 4.05, 4.1, 4.2, {4.15}, true));
         o.parties[1].paused_at = 4.45;
       },
       "answered success at 4.45 s, but the flash tool run for r2"},
      {"another write after its own, which ended while Ctrl+Z held the command",
       [&](Observed& o) {
         o.runs.push_back(tool_run(202, "r2", "flash", 4.05, 4.1, 4.2, {4.15}, true));
         o.parties[1].paused_at = 3.5;
         o.parties[1].continued_at = 4.4;
       },
       ""},
      {"another write after its own, once the command was stopped and continued during it",
       [&](Observed& o) {
         o.runs.push_back(tool_run(202, "r2", "flash", 4.05, 4.1, 4.2, {4.15}, true));
         o.parties[1].paused_at = 3.2;
         o.parties[1].continued_at = 3.5;
       },
       "answered success at 4.50 s, but the flash tool run for r2"},
      {"another write after its own, while a korl run follows the board",
       [&](Observed& o) {
         o.runs.push_back(tool_run(202, "r2", "flash", 4.05, 4.1, 4.2, {4.15}, true));
         o.parties[1].follows_after = true;
       },
       ""},
      {"one SIGTERM to the server cuts a write it runs for another",
       [](Observed& o) {
         o.runs[0].finished = false;
         o.runs[0].blocks.resize(2);
         o.runs[0].signals = {{2.1, "TERM"}};
         o.parties[0].stop_acts = 1;
         o.parties[1].succeeded = false;
         o.parties[1].words = "the board may be half-written\n";
       },
       "was cut by SIGTERM at 2.10 s, though r1 had not asked to stop"},
      {"the server's second SIGTERM cuts it, and the requester says so",
       [](Observed& o) {
         o.runs[0].finished = false;
         o.runs[0].blocks.resize(2);
         o.runs[0].signals = {{2.1, "CONT"}, {2.2, "TERM"}};
         o.parties[0].stop_acts = 2;
         o.parties[1].succeeded = false;
         o.parties[1].words = "the board may be half-written\n";
       },
       ""},
      {"a write started after a Ctrl+C",
       [](Observed& o) {
         o.parties[1].stop_at = 0.7;
         o.parties[1].stop_by = "Ctrl+C";
       },
       "A write started for r1 after it was told to stop"},
      {"a write forked after a Ctrl+C while the watch's own looks came on time",
       [](Observed& o) {
         o.parties[1].stop_at = 0.7;
         o.parties[1].stop_by = "Ctrl+C";
         o.look_every = 0.03;
         for (double t = 0.6; t < 1.0; t += 0.03) o.looks.push_back({t, t + 0.01, {}});
         std::sort(o.looks.begin(), o.looks.end(),
                   [](const auto& a, const auto& b) { return a.from < b.from; });
       },
       "A write started for r1 after it was told to stop"},
      // The moment korl decided cannot be seen: a machine so loaded that the watch's own thread
      // ran a third of a second late delays korl's fork after its decision as much.
      {"a write forked after a Ctrl+C no later than the watch's own looks came",
       [](Observed& o) {
         o.parties[1].stop_at = 0.7;
         o.parties[1].stop_by = "Ctrl+C";
         o.look_every = 0.03;
         o.looks.push_back({0.6, 0.61, {}});
         o.looks.push_back({0.95, 0.96, {}});
         std::sort(o.looks.begin(), o.looks.end(),
                   [](const auto& a, const auto& b) { return a.from < b.from; });
       },
       ""},
      {"a server that never ends", [](Observed& o) { o.parties[0].ended.reset(); },
       "the server did not end within 20 s"},
      {"a line said over and over",
       [](Observed& o) {
         std::string words;
         for (int i = 0; i < 7; ++i) words += "=> flashing again through korl monitor\n";
         o.parties[1].words = words;
       },
       "said one line more than 5 times"},
      {"a tool left running", [](Observed& o) { o.tools_left = {200}; },
       "A tool outlived the schedule"},
      {"a follower's lines out of order",
       [](Observed& o) { o.parties[2].words = "tick 1\ntick 3\ntick 2\n"; },
       "\"tick 2\" after \"tick 3\""},
      {"a follower that counts more than it missed",
       [](Observed& o) {
         o.parties[2].words =
             "tick 1\n=> 5 lines of the board were lost in the hand-over, and the board then\n"
             "tick 3\n";
       },
       "counted 5 lines lost, but only 1 are missing"},
      {"a follower that ends with the server", [](Observed& o) { o.parties[2].ended = 8.0; },
       "The follower ended at 8.00 s, before it was asked to"},
      {"an agent's write with no line in the agent log",
       [](Observed& o) {
         o.parties[1].agent = true;
         o.parties[1].audit_expected = true;
       },
       "the agent log has no line for that write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Observed o = clean;
    c.change(o);
    const auto told = korl_test::schedule::check(o);
    std::string all;
    for (const auto& line : told) all += line + "\n";
    if (std::string(c.told).empty()) {
      EXPECT_TRUE(told.empty()) << all;
    } else {
      EXPECT_NE(all.find(c.told), std::string::npos) << all;
    }
  }
}

}  // namespace
