// One arm per subcommand, in subcommand order. An arm passes its record's fields to the handler
// and returns the handler's result unchanged.
#include <fmt/format.h>

#include "cli/entry.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "mcp/mcp.hpp"

namespace korl_cli {
namespace {

using korl_core::Error;
using korl_core::Result;

// The view points into the caller's string, so the argument must outlive its use. The arms below
// pass fields of the command record, which lives until the handler returns; a temporary here would
// leave the view dangling.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// Visitor that run applies to the parsed command. The record's type picks the arm, and with no
// catch-all a new subcommand does not compile until it has one.
struct Dispatch {
  Result<void> operator()(const New& n) { return run_new(n); }
  Result<void> operator()(const Build& b) { return run_build(b.dir, b.json, b.extra); }
  Result<void> operator()(const Flash& f) {
    return run_flash(f.dir, f.port, f.baud, f.monitor, f.interactive, f.json, f.extra);
  }
  // The watching commands check their stop conditions before anything else happens, so a bad
  // --timeout or pattern fails before a project, a board or a recording is opened.
  Result<void> operator()(const Run& r) {
    auto watch = KORL_TRY(stop_conditions(r.until, r.expect, r.reject, r.timeout));
    return run_run(r.dir, optional_view(r.port), watch, r.json, r.extra);
  }
  Result<void> operator()(const Monitor& m) {
    auto watch = KORL_TRY(stop_conditions(m.until, m.expect, m.reject, m.timeout));
    return run_monitor(m.dir, optional_view(m.port), m.baud, watch, m.json, m.record, m.input,
                       m.extra);
  }
  Result<void> operator()(const Replay& r) {
    auto watch = KORL_TRY(stop_conditions(r.until, r.expect, r.reject, r.timeout));
    return run_replay(r.path, r.fast, watch, r.json);
  }
  Result<void> operator()(const Erase& e) { return run_erase(e.port); }
  Result<void> operator()(const Clean& c) { return run_clean(c.dir); }
  Result<void> operator()(const Devices& d) { return run_devices(d.all, d.probe, d.watch, d.json); }
  Result<void> operator()(const Info& i) { return run_info(i.port, i.json); }
  Result<void> operator()(const Chips& c) { return run_chips(c.json); }
  Result<void> operator()(const Boards& b) {
    if (b.command) {
      // Name is the only nested command handled. std::get throws if the variant holds another
      // type, so a second one needs its own test before this line.
      const auto& name = std::get<Name>(*b.command);
      return run_boards_name(name.board, name.name, name.unseen);
    }
    return run_boards(b.json);
  }
  Result<void> operator()(const Board& b) { return run_board(b.id, b.json); }
  Result<void> operator()(const Deps& d) { return run_deps(d.dir, d.json); }
  // The checks' findings never fail the command.
  Result<void> operator()(const Doctor& d) { return run_doctor(d.json); }
  Result<void> operator()(const Setup& s) { return run_setup(s.chip, s.shell); }
  Result<void> operator()(const Uninstall& u) {
    // With interactive set, the items the flags named are passed on as already chosen, and
    // run_uninstall asks only about the others.
    return run_uninstall(uninstall_items(u), u.interactive);
  }
  Result<void> operator()(const Log& l) { return run_log(l.json, l.tail); }
  Result<void> operator()(const Agent& a) {
    // The optional must be tested first, because both lines below dereference it. No nested
    // command means show; then Set is tried, and whatever remains must be Allow, or std::get
    // throws.
    if (!a.command) return run_agent_show(a.dir, a.json);
    if (const auto* set = std::get_if<Set>(&*a.command)) return run_agent_set(a.dir, a.json, *set);
    const auto& allow = std::get<Allow>(*a.command);
    return run_agent_allow(a.dir, a.json, allow.action, allow.board);
  }
  Result<void> operator()(const Env&) { return run_env(); }
  Result<void> operator()(const Context& c) {
    return run_context(c.dir, optional_view(c.board), c.json);
  }
  Result<void> operator()(const Mcp& m) {
    // Without a nested command the server itself runs here. The lambda hands its messages to
    // output::status, so the server code is given a function to call for them.
    if (!m.command) return korl_mcp::run([](const std::string& text) { output::status(text); });
    const auto& install = std::get<Install>(*m.command);
    return run_mcp_install(install.client, install.print);
  }
  Result<void> operator()(const Update& u) { return run_update(u.check, u.force, u.quiet); }
};

}  // namespace

// Turns the flags into the list run_uninstall takes. No flag gives an empty list, which
// run_uninstall refuses unless it is interactive.
std::vector<korl_core::uninstall::Item> uninstall_items(const Uninstall& flags) {
  using korl_core::uninstall::Item;
  std::vector<Item> items;
  // The table fixes the order of the result, the same order in which run_uninstall asks its
  // questions. Shell and home set give {Shell, Home}, however they were typed.
  const std::pair<bool, Item> order[] = {{flags.xtensa, Item::Xtensa},
                                         {flags.targets, Item::Targets},
                                         {flags.shell, Item::Shell},
                                         {flags.home, Item::Home},
                                         {flags.binary, Item::Program}};
  for (const auto& [set, item] : order) {
    // Testing both in one condition adds each item at most once: all together with shell gives
    // five items, not six.
    if (set || flags.all) items.push_back(item);
  }
  return items;
}

// Takes the command by value, so the strings in its record stay alive for the whole visit. The
// views that the arms pass to the handlers rely on this.
Result<void> run(Cli cli) {
  return std::visit(Dispatch{}, cli.command);
}

}  // namespace korl_cli
