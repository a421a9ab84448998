// The program entry: parse, dispatch to the one handler of the subcommand, print the update
// notice where it is due, and turn the outcome into the exit status. Handlers never exit the
// process and never print their own failure; this is the one place that does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/monitor/watch.hpp"

namespace korl_cli {

int main(int argc, char** argv);

// Calls the handler of the parsed subcommand and gives back its result unchanged.
korl_core::Result<void> run(Cli cli);

// The watch of `run`, `monitor` and `replay`. --until is the last expected pattern wherever it
// stands on the command line; BadDuration or BadPattern come back before anything is opened.
korl_core::Result<korl_core::watch::Watch> stop_conditions(
    const std::optional<std::string>& until, std::vector<std::string> expect,
    const std::vector<std::string>& reject, const std::optional<std::string>& timeout);

// Runs the watch of `run`, `monitor` or `replay`. Standard output's reader going away ends it as
// a stop; while an expected line is still to come, that end is the one of a stream that closed
// before it (MonitorClosed), since the expectation was not met.
korl_core::Result<korl_core::event::Event> watch_for_reader(const korl_core::watch::Watch& watch,
                                                           korl_core::monitor::Session session,
                                                           const korl_core::watch::Step& step,
                                                           const korl_core::watch::Idle& idle = {});
// Whether `error` is how a command ends once standard output's reader went away: the stop that
// the reader's going asked for, or a write to standard output that found no reader. The reader's
// choice, not a failure of korl's.
bool reader_left(const korl_core::Error& error);

// Whether the command watches standard output's reader while it runs: the ones that may wait a
// long time between two writes (monitor, run, replay, devices --watch). A command that answers
// once is over before its reader's going matters, and stays quiet about it.
bool watches_its_reader(const Cli& cli);
// Whether the update notice follows the subcommand with this index (not after doctor, mcp and
// update, whose own output already speaks of updates or must stay clean).
bool notice_due(std::size_t index);
// The after-command update notice: the "update:" line when the cache knows of a newer release,
// then the daily background refresh of the cache. Never fails and never prints an error.
void update_notice();

// Prints the failure line where one is due and gives the exit status: 0 on success, 124 for a
// timeout, 130 (silently) for an interruption, 1 for every other failure.
int finish(const korl_core::Result<void>& result);

}  // namespace korl_cli
