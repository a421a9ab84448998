/*
 * Turns a seed into a schedule and a schedule into text. `draw` takes its choices one after
 * another from a single generator: the server, the requesters, the follower, then the events,
 * whose kinds come from the list that fits their target. A draw added, dropped or moved therefore
 * changes what the same seed gives from there on. Seeds from kFirstDesktopSeed on may then have
 * their server replaced, out of a second generator, before the events are sorted by moment.
 * `describe` puts the result into words through the `name_of` overloads.
 */
#include "support/schedule.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace korl_test::schedule {

namespace {

// Uniform in [from, to), rounded to the tenth of a second that a description shows.
double moment(std::mt19937_64& random, double from, double to) {
  std::uniform_real_distribution<double> d(from, to);
  // The cast cuts off the rest: a draw of 2.97 becomes 29 and then 2.9, not 3.0.
  return static_cast<double>(static_cast<long>(d(random) * 10)) / 10;
}

// `from` must not be empty: size() - 1 would wrap round to the largest index and the read would go
// out of bounds.
template <typename T>
T pick(std::mt19937_64& random, const std::vector<T>& from) {
  std::uniform_int_distribution<std::size_t> d(0, from.size() - 1);
  return from[d(random)];
}

bool chance(std::mt19937_64& random, double p) {
  return std::bernoulli_distribution(p)(random);
}

// What can happen to a process started in a terminal, and to one an agent host runs.
const std::vector<EventKind> kAtATerminal = {
    EventKind::ctrl_c,        EventKind::ctrl_c_twice, EventKind::ctrl_z_fg, EventKind::sigterm,
    EventKind::sigterm_twice, EventKind::hang_up,      EventKind::sigkill};
const std::vector<EventKind> kUnderAnAgentHost = {EventKind::host_close, EventKind::sigterm,
                                                  EventKind::sigkill};
// How korl-desktop is ended: by a session's or a service manager's signals, or its own Quit.
const std::vector<EventKind> kDesktopEnds = {EventKind::sigterm, EventKind::sigterm_twice,
                                             EventKind::sigint, EventKind::sigkill,
                                             EventKind::quit};

// Makes korl-desktop the server of a schedule drawn for another, from a stream of the seed's own,
// so that the rest of the schedule is the one the seed draws anyway: the events meant for the
// server become the desktop's ends, and it may flash the project it shows from its window.
void serve_from_the_desktop(Schedule& s, std::mt19937_64& random) {
  s.server = ServerKind::desktop;
  for (auto& e : s.events) {
    if (e.target != "server") continue;
    // The moment drawn for the event stays. Its kind may have been one that needs a terminal or an
    // agent host, so it is drawn anew.
    e.kind = pick(random, kDesktopEnds);
    // The delay must be set again with the kind: one left over from a Ctrl+Z would be described as
    // a second act of a single signal.
    e.then_s = e.kind == EventKind::sigterm_twice ? moment(random, 0.2, 2.0) : 0;
  }
  if (chance(random, 0.5)) {
    // Appended out of order; the sort at the end of `draw` puts it in its place.
    s.events.push_back({moment(random, 0.5, 7.0), EventKind::own_flash, "server"});
  }
}

}  // namespace

const char* name_of(ServerKind kind) {
  switch (kind) {
    case ServerKind::monitor:
      return "korl monitor";
    case ServerKind::run:
      return "korl run";
    case ServerKind::mcp:
      return "korl mcp";
    case ServerKind::desktop:
      return "korl-desktop";
  }
  return "?";
}

const char* name_of(RequesterKind kind) {
  switch (kind) {
    case RequesterKind::flash:
      return "a terminal's korl flash";
    case RequesterKind::run:
      return "a terminal's korl run";
    case RequesterKind::erase:
      return "a terminal's korl erase";
    case RequesterKind::run_reader_leaves:
      return "a terminal's korl run --json | head -1";
    case RequesterKind::agent_flash:
      return "an agent's flash";
    case RequesterKind::agent_erase:
      return "an agent's erase";
  }
  return "?";
}

const char* name_of(EventKind kind) {
  switch (kind) {
    case EventKind::ctrl_c:
      return "Ctrl+C";
    case EventKind::ctrl_c_twice:
      return "Ctrl+C twice";
    case EventKind::ctrl_z_fg:
      return "Ctrl+Z then fg";
    case EventKind::sigterm:
      return "SIGTERM";
    case EventKind::sigterm_twice:
      return "SIGTERM twice";
    case EventKind::hang_up:
      return "the terminal closed";
    case EventKind::sigkill:
      return "SIGKILL";
    case EventKind::host_close:
      return "the agent host's close";
    case EventKind::unplug:
      return "unplugged";
    case EventKind::sigint:
      return "SIGINT";
    case EventKind::quit:
      return "Quit (Ctrl+Q, and Quit if it asks)";
    case EventKind::own_flash:
      return "Ctrl+U (its own flash)";
  }
  return "?";
}

bool at_a_terminal(RequesterKind kind) {
  // Names the two exceptions, so a kind added to the enum counts as being at a terminal until it
  // is listed here.
  return kind != RequesterKind::agent_flash && kind != RequesterKind::agent_erase;
}

Schedule draw(std::uint64_t seed) {
  // The standard fixes this generator's numbers but not how the distributions use them, so a seed
  // is sure to replay only with the same standard library.
  std::mt19937_64 random(seed);
  Schedule s;
  s.seed = seed;
  s.server = pick(random, std::vector{ServerKind::monitor, ServerKind::run, ServerKind::mcp});
  const int requesters = std::uniform_int_distribution<int>(1, 3)(random);
  for (int i = 1; i <= requesters; ++i) {
    Requester r;
    r.name = fmt::format("r{}", i);
    r.kind = pick(random, std::vector{RequesterKind::flash, RequesterKind::run,
                                      RequesterKind::erase, RequesterKind::run_reader_leaves,
                                      RequesterKind::agent_flash, RequesterKind::agent_erase});
    r.start_s = i == 1 ? 0.0 : moment(random, 0.0, 3.0);
    // Only the last of several requesters can be late, so at least one other is there before it.
    // Its new start replaces the one drawn above.
    if (i > 1 && i == requesters && chance(random, 0.35)) {
      r.late = true;
      r.start_s = moment(random, 3.0, 7.0);
    }
    // The chance is drawn only for a requester at a terminal, as && stops at the first false.
    r.huge_env = at_a_terminal(r.kind) && chance(random, 0.12);
    s.requesters.push_back(r);
  }
  s.follower = chance(random, 0.4);

  const int events = std::uniform_int_distribution<int>(1, 3)(random);
  for (int i = 0; i < events; ++i) {
    Event e;
    e.at_s = moment(random, 0.5, 7.0);
    // The server is the likeliest target: most of the rule is about a server's end.
    const int whom = std::uniform_int_distribution<int>(0, 9)(random);
    // 0 to 4 is the server (half of the events), 5 to 8 a requester (four in ten), 9 the board
    // (one in ten).
    if (whom < 5) {
      e.target = "server";
      e.kind = pick(random, s.server == ServerKind::mcp ? kUnderAnAgentHost : kAtATerminal);
    } else if (whom < 9) {
      const Requester& r = pick(random, s.requesters);
      e.target = r.name;
      e.kind = pick(random, at_a_terminal(r.kind) ? kAtATerminal : kUnderAnAgentHost);
      // Keeps the event after its target's start: for a requester starting at 6.5 s, an event
      // drawn at 1.2 s moves to 6.6 s.
      e.at_s = std::max(e.at_s, r.start_s + 0.1);
    } else {
      e.target = "board";
      e.kind = EventKind::unplug;
    }
    // Kinds with a single act keep `then_s` at 0, which `describe` takes to mean that there is no
    // second act.
    switch (e.kind) {
      case EventKind::ctrl_c_twice:
      case EventKind::sigterm_twice:
        e.then_s = moment(random, 0.2, 2.0);
        break;
      case EventKind::ctrl_z_fg:
        e.then_s = moment(random, 0.5, 4.0);
        break;
      case EventKind::unplug:
        e.then_s = moment(random, 0.5, 2.5);
        break;
      default:
        break;
    }
    s.events.push_back(e);
  }
  if (seed >= kFirstDesktopSeed) {
    // Seeded with the bare seed, this generator would repeat the numbers that already chose the
    // server and the requesters.
    std::mt19937_64 desktop(seed ^ 0x6b6f726c2d64736bULL);
    if (chance(desktop, 0.25)) serve_from_the_desktop(s, desktop);
  }
  // Moments in tenths of a second often coincide; a stable sort keeps such events in the order
  // they were drawn. It has to follow the desktop's step, which may add an event.
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const Event& a, const Event& b) { return a.at_s < b.at_s; });
  return s;
}

std::string Schedule::describe() const {
  std::string out =
      fmt::format("schedule of seed {} (replay: KORL_SCHEDULE_SEEDS={})\n", seed, seed);
  out += fmt::format("  server: {} in {}\n", name_of(server),
                     server == ServerKind::mcp       ? "an agent host"
                     : server == ServerKind::desktop ? "a window of its own"
                                                     : "a terminal");
  for (const auto& r : requesters) {
    out += fmt::format("  {}: {} at {:.1f} s{}{}\n", r.name, name_of(r.kind), r.start_s,
                       r.huge_env ? ", with an environment of 1.1 MB" : "",
                       r.late ? " (a new requester while the others run)" : "");
  }
  if (follower) out += "  follower: a terminal's korl monitor, from the start\n";
  for (const auto& e : events) {
    out += fmt::format("  at {:.1f} s: {} to {}", e.at_s, name_of(e.kind), e.target);
    // A Ctrl+Z at 2.5 s with `then_s` 1.2 on r1 reads "at 2.5 s: Ctrl+Z then fg to r1 (fg 1.2 s
    // later)".
    if (e.then_s > 0) {
      const char* second = e.kind == EventKind::ctrl_z_fg ? "fg"
                           : e.kind == EventKind::unplug  ? "plugged back"
                                                          : "again";
      out += fmt::format(" ({} {:.1f} s later)", second, e.then_s);
    }
    out += "\n";
  }
  return out;
}

}  // namespace korl_test::schedule
