// What a played schedule left behind (the fake tools' log, the looks at the port's holders, what
// each korl said and when it ended) and the checks of the one-owner rule over it. Apart from the
// playing so that each check reads as a statement about records.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/port_watch.hpp"

namespace korl_test::schedule {

// The bash script that plays `cargo espflash flash` and `espflash erase-flash`: it opens the
// port, writes a block to it at a steady pace, and logs to `log` every begin, open, block, close,
// end and caught signal as "<wall seconds> <pid> <requester> <what>", the requester being
// HARNESS_REQUESTER from the environment korl runs it with. The write a server makes for itself
// ("s") is short. Every other call of the tool ends at once, as the plain fake does.
std::string tool_script(const std::string& log);

// One run of a flashing tool, as it logged itself.
struct ToolRun {
  pid_t pid = 0;
  std::string requester;
  std::string what;   // "flash" or "erase"
  double forked = 0;  // when korl started it
  int planned = 0;    // blocks in a whole write
  std::optional<double> opened, closed;
  std::vector<double> blocks;  // when each block was written
  bool finished = false;       // wrote every block and closed
  bool refused = false;        // could not open a port that was there
  bool missing = false;        // the port was not there
  bool broken = false;         // a write to the port failed
  std::vector<std::pair<double, std::string>> signals;
};
std::vector<ToolRun> parse_tool_log(const std::string& text);

// A korl that took part: the server, a requester, or the follower.
struct Party {
  std::string name;   // "server", "r1", "follower"
  std::string label;  // what a person calls it: "r1 (a terminal's korl flash)"
  enum class Role { server, requester, follower } role = Role::requester;
  bool agent = false;
  // It follows the board after its write (korl run): its answer is about more than the write,
  // and others may write the board once its own write ended.
  bool follows_after = false;
  pid_t pid = 0;
  std::optional<double> started, ended;
  // When it gave its outcome: its end for a terminal's command, the job's last answer for an
  // agent.
  std::optional<double> answered;
  // Whether it answered success: exit status 0, or an agent's job done without an error.
  std::optional<bool> succeeded;
  // What it said, read to its end (a closed terminal or a killed agent host cannot be).
  std::optional<std::string> words;
  std::vector<nlohmann::ordered_json> audit;  // an agent's lines in the agent log
  bool audit_expected = false;  // its korl mcp was not killed before it could write them
  // The first request to end it (a key, a signal, a closed terminal, the host's close) and what
  // it was; a request that went to a stopped job's shell instead is none.
  std::optional<double> stop_at;
  std::string stop_by;
  // When Ctrl+Z first stopped it, and when `fg` first continued it: what it answers after `fg`
  // was settled by its stop, or by the end of a write that ended while it was stopped.
  std::optional<double> paused_at;
  std::optional<double> continued_at;
  // How many deliberate acts asked it to end (a key, a signal, a closed terminal each count one;
  // an agent host's close, which ends with signals, and SIGKILL two): a serving korl cuts the
  // writes it runs for others only at the second.
  int stop_acts = 0;
  // When the end it must reach within its bound was asked for: its stop, or the schedule's end.
  std::optional<double> end_asked;
  bool killed = false;  // by SIGKILL, from the schedule or a host's close
};

struct Observed {
  double origin = 0;  // the schedule's start, which times in sentences are told from
  std::vector<ToolRun> runs;
  std::vector<PortWatch::Look> looks;
  // How often the looks were meant to begin, in seconds; 0: not known, and their lateness is
  // not counted.
  double look_every = 0;
  std::map<pid_t, std::string> holder_names;
  std::map<pid_t, pid_t> holder_parents;
  std::vector<Party> parties;
  std::vector<pid_t> tools_left;  // tool processes still running after everything ended
  std::vector<double> ticks;      // when the board played "tick <n>", by n
  bool board_unplugged = false;
};

std::vector<std::string> check(const Observed& observed);

}  // namespace korl_test::schedule
