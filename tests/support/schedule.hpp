// Random schedules of the processes that take part in writing a board: one serving korl, one to
// three requesters, maybe a follower, and events at random moments (keys, signals, a closed
// terminal, an agent host's close, the board unplugged). A schedule is drawn from a seed alone,
// so that the seed printed by a failing run replays it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korl_test::schedule {

// The korl that serves the board hub when the requesters come. korl-desktop runs on an X display
// of the schedule's own; seeds from kFirstDesktopSeed on draw it one time in four.
enum class ServerKind { monitor, run, mcp, desktop };

// Seeds below this one never draw korl-desktop, so that the seeds listed before it took part
// replay the schedules they were listed for.
inline constexpr std::uint64_t kFirstDesktopSeed = 1000;

enum class RequesterKind {
  flash,              // a terminal's `korl flash`
  run,                // a terminal's `korl run`, which follows the board after its flash
  erase,              // a terminal's `korl erase`
  run_reader_leaves,  // a terminal's `korl run --json | head -1`
  agent_flash,        // an agent's flash job through a `korl mcp` of its own
  agent_erase,        // an agent's erase through a `korl mcp` of its own
};

enum class EventKind {
  ctrl_c,         // typed once
  ctrl_c_twice,   // typed, and again `then_s` later
  ctrl_z_fg,      // Ctrl+Z, and `fg` `then_s` later
  sigterm,        // once
  sigterm_twice,  // and again `then_s` later
  hang_up,        // the terminal closed: its master side goes, the kernel and the shell hang up
  sigkill,
  host_close,  // an agent host's close: input closed, SIGTERM 2 s later, SIGKILL 2 s after
  unplug,      // the board's cable pulled, and put back `then_s` later
  // korl-desktop's own: it has no terminal, so no key reaches it but through its window.
  sigint,     // once, as a service manager or a `kill -INT` sends it
  quit,       // Ctrl+Q in its window, and Quit chosen when it asks first
  own_flash,  // Ctrl+U in its window: a flash of the project it shows, its own write
};

struct Requester {
  std::string name;  // "r1", "r2", ...: what the fake tools log a write under
  RequesterKind kind;
  double start_s;         // after the schedule's start
  bool huge_env = false;  // starts with an environment of more than a mebibyte
  bool late = false;      // comes as an event, after the others have begun
};

struct Event {
  double at_s;
  EventKind kind;
  std::string target;  // "server", a requester's name, or "board"
  double then_s = 0;   // the second act's delay, where the event has one
};

struct Schedule {
  std::uint64_t seed = 0;
  ServerKind server = ServerKind::monitor;
  std::vector<Requester> requesters;
  bool follower = false;      // a second terminal's `korl monitor` follows through the server
  std::vector<Event> events;  // in the order of their moments

  // One line per part and event, for a person reading a failure.
  std::string describe() const;
};

Schedule draw(std::uint64_t seed);

const char* name_of(ServerKind kind);
const char* name_of(RequesterKind kind);
const char* name_of(EventKind kind);
bool at_a_terminal(RequesterKind kind);

}  // namespace korl_test::schedule
