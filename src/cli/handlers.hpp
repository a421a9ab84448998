// The subcommand handlers the dispatch calls. Each takes its record's fields, prints through the
// output module and returns nothing or the failure that the entry turns into the error line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/monitor/watch.hpp"
#include "core/project/config/config.hpp"
#include "core/release/uninstall.hpp"
#include "core/toolchain/setup.hpp"

namespace korl_core::hub::client {
class Link;
}

namespace korl_cli {

// `new`: creates <dir>/<name> with esp-generate for the chosen chip or board and completes it
// with korl's files.
korl_core::Result<void> run_new(const New& request);
// `mcp install`: registers this program with one agent client, or prints how to.
korl_core::Result<void> run_mcp_install(Client client, bool print);

// `chips`: the chip catalog as a table or one JSON document.
korl_core::Result<void> run_chips(bool json);
// `boards`: the board catalog, one line per board or one JSON document.
korl_core::Result<void> run_boards(bool json);
// `board`: one catalog board's page or JSON document; unknown_board for an id not in the catalog.
korl_core::Result<void> run_board(std::string_view id, bool json);
// `boards name`: gives the board named by id, current name or port path a new name.
korl_core::Result<void> run_boards_name(std::string_view board, std::string_view name,
                                        bool unseen);

// The cargo project in `dir`, as an absolute folder; every `agent` command needs one.
korl_core::Result<std::filesystem::path> load_agent_project(std::string_view dir);
// The project's agent policy, for people or as one JSON document.
korl_core::Result<void> print_policy(const std::filesystem::path& dir,
                                     const korl_core::config::ProjectConfig& config, bool json);
// `agent`: shows what agents may do in the project.
korl_core::Result<void> run_agent_show(std::string_view dir, bool json);
// `agent set`: rewrites the project's [agent] table from the flags, then shows the policy.
korl_core::Result<void> run_agent_set(std::string_view dir, bool json, const Set& set);
// `agent allow`: the smallest change that lets agents do `action` on one board.
korl_core::Result<void> run_agent_allow(std::string_view dir, bool json, Action action,
                                        const std::optional<std::string>& board);
// `log`: the agent audit log, all of it or its last `tail` entries.
korl_core::Result<void> run_log(bool json, std::optional<uint64_t> tail);

// `deps`: the tracked packages of the project's Cargo.lock, one "name version" line each or one
// JSON document.
korl_core::Result<void> run_deps(std::string_view dir, bool json);
// `context`: the project's facts for agents with the attached boards, as Markdown or JSON.
korl_core::Result<void> run_context(std::string_view dir, std::optional<std::string_view> board,
                                    bool json);
// `doctor`: the environment checks as a report or one JSON document, the update notice and the
// ports' driver warnings. Fails only when the document cannot be written.
korl_core::Result<void> run_doctor(bool json);
// `setup`: the toolchain for the chosen chips, one line per step.
korl_core::Result<void> run_setup(const std::optional<std::string>& chip, bool shell);
void setup_progress(const korl_core::setup::Progress& event);
// `update`: checks for a newer release and, without --check, replaces this program with it.
korl_core::Result<void> run_update(bool check, bool force, bool quiet);
// `uninstall`: removes the selected items, or those a person picks when interactive.
korl_core::Result<void> run_uninstall(std::vector<korl_core::uninstall::Item> items,
                                      bool interactive);
void uninstall_progress(const korl_core::uninstall::Step& step);
// The items of the flags in removal order; --all selects every item.
std::vector<korl_core::uninstall::Item> uninstall_items(const Uninstall& flags);

// `env`: the shell lines that give a terminal korl's tools and the Xtensa toolchain.
korl_core::Result<void> run_env();

// `monitor`: espflash's monitor in a terminal when nothing asks korl to read the port, else the
// board's events through the hub under the watch, optionally recorded and with typed lines sent.
korl_core::Result<void> run_monitor(std::string_view dir, std::optional<std::string_view> port,
                                    std::optional<uint32_t> baud,
                                    const korl_core::watch::Watch& watch, bool json,
                                    const std::optional<std::string>& record, bool input,
                                    const std::vector<std::string>& extra);
// `replay`: a recording's events under the watch, in their recorded timing or flat out.
korl_core::Result<void> run_replay(std::string_view path, bool fast,
                                   const korl_core::watch::Watch& watch, bool json);
// The body of monitor's --input thread: each line of standard input, with a newline, to the board,
// for as long as the monitor holds the handle.
void forward_stdin(std::weak_ptr<korl_core::hub::client::Link> link, std::string board);

// `build`, `clean` and `flash`: the project built with its events, its artifacts removed, and
// the firmware written to a board in a terminal, through the hub or by cargo espflash itself.
korl_core::Result<void> run_build(std::string_view dir, bool json,
                                  const std::vector<std::string>& extra);
korl_core::Result<void> run_clean(std::string_view dir);
korl_core::Result<void> run_flash(std::string_view dir, std::optional<std::string_view> port,
                                  std::optional<uint32_t> baud, bool monitor, bool interactive,
                                  bool json, const std::vector<std::string>& extra);
// `run`: the project built, flashed and followed under the watch; espflash's own monitor when a
// person at a terminal asks for nothing korl must watch for.
korl_core::Result<void> run_run(std::string_view dir, std::optional<std::string_view> port,
                                const korl_core::watch::Watch& watch, bool json,
                                const std::vector<std::string>& extra);

// `erase`, `info` and `devices`: espflash on a board's port, borrowed from another process's hub
// when one serves the boards.
korl_core::Result<void> run_erase(std::optional<std::string_view> port);
korl_core::Result<void> run_info(std::optional<std::string_view> port, bool json);
korl_core::Result<void> run_devices(bool all, bool probe, bool watch, bool json);

}  // namespace korl_cli
