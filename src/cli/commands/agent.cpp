// The commands that show and change what agents may do in a project, and the log of what they did.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "core/agent/audit.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"
#include "core/sys/paths.hpp"

namespace korl_cli {
namespace {

namespace config = korl_core::config;
namespace fs = std::filesystem;
using korl_core::Result;

// Every entry of agent.log that reads back, in file order. A line the writer never finished, or
// any other line that does not parse, is passed over rather than hiding the rest of the log.
Result<std::vector<korl_core::audit::Entry>> read_log() {
  auto text =
      korl_core::files::read_all(korl_core::paths::agent_log(), korl_core::files::kLargeLimit);
  if (!text) {
    const auto* io = text.error().source();
    // No log file counts as an empty log, so a first `korl log` succeeds with nothing to show.
    // `io` is null when the failure has no system error behind it; it then falls through to the
    // message below.
    if (io && io->errno_value == ENOENT) return std::vector<korl_core::audit::Entry>{};
    // The system's words alone ("Is a directory") do not say which file they are about.
    return korl_core::fail(korl_core::Error::io(korl_core::IoError::other(
        fmt::format("could not read {}: {}", korl_core::paths::agent_log().string(),
                    io ? io->text : text.error().message()))));
  }
  std::vector<korl_core::audit::Entry> entries;
  // `rest` and `line` are views into `text`, which must stay alive and unchanged until the loop
  // ends.
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves `end` at npos, and npos + 1 wraps to 0, which would
    // give the same `rest` forever. "a\nb" yields "a", then "b"; "a\n" yields only "a".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto entry = korl_core::audit::read_entry(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

// The project is opened only as a check and then dropped: a folder where that fails stops the
// command before any config is read or written.
Result<fs::path> load_agent_project(std::string_view dir) {
  fs::path folder = korl_core::paths::absolute(fs::path(dir));
  KORL_CHECK(korl_core::cargo::Project::open(folder));
  return folder;
}

// The shared last step of show, set and allow. The latter two pass the config their write
// returned, so the file is not loaded again here.
Result<void> print_policy(const fs::path& dir, const config::ProjectConfig& project, bool json) {
  config::Names names = KORL_TRY(config::Names::load());
  config::AgentPolicy policy(project, names);
  if (json) {
    return output::print_json(nlohmann::ordered_json(policy));
  }
  // A list that is present but empty is a choice made in the project, so it does not count as
  // defaulted.
  const bool defaulted = !project.agent || !project.agent->boards;
  output::write_fd(STDOUT_FILENO,
                   output::policy_lines(config::ProjectConfig::path(dir).string(), policy, names,
                                        defaulted, output::painter()));
  return {};
}

Result<void> run_agent_show(std::string_view dir, bool json) {
  fs::path folder = KORL_TRY(load_agent_project(dir));
  config::ProjectConfig project = KORL_TRY(config::ProjectConfig::load(folder));
  return print_policy(folder, project, json);
}

Result<void> run_agent_set(std::string_view dir, bool json, const Set& set) {
  fs::path folder = KORL_TRY(load_agent_project(dir));
  config::AgentChange change;
  // Named boards win over `no_boards`, and that over `bound_board`; with none of them
  // `change.boards` stays untouched. Each text is resolved before anything is written, so one bad
  // board fails the whole command.
  if (!set.boards.empty()) {
    std::vector<std::string> ids;
    for (const auto& text : set.boards) {
      ids.push_back(KORL_TRY(config::resolve_board(folder, text)).id);
    }
    change.boards = std::move(ids);
  } else if (set.no_boards) {
    change.boards = std::vector<std::string>{};
  } else if (set.bound_board) {
    // An optional holding no list, unlike the empty list above. A plain std::nullopt would reset
    // the outer level of a nested optional and look like no change asked for.
    change.boards = std::optional<std::vector<std::string>>{};
  }
  // Without the flag the field is left unset, which is different from switching it off.
  if (set.flash) change.flash = *set.flash == Toggle::On;
  if (set.erase) change.erase = *set.erase == Toggle::On;
  config::ProjectConfig written = KORL_TRY(config::set_agent_boards(folder, change));
  if (!json) output::ok(fmt::format("updated {}", config::ProjectConfig::path(folder).string()));
  return print_policy(folder, written, json);
}

Result<void> run_agent_allow(std::string_view dir, bool json, Action action,
                             const std::optional<std::string>& board) {
  fs::path folder = KORL_TRY(load_agent_project(dir));
  std::optional<std::string_view> text;
  if (board) text = *board;
  // Without a board the choice is left to `resolve_board`. What is allowed below is the resolved
  // id, not the text as typed.
  config::ChosenBoard chosen = KORL_TRY(config::resolve_board(folder, text));
  config::ProjectConfig written = KORL_TRY(config::allow_agent(folder, action, chosen.id));
  if (!json) {
    output::ok(fmt::format("agents may now {} {} ({})", config::action_name(action),
                           korl_core::text::in_sentence(chosen.id),
                           korl_core::text::in_sentence(
                               config::ProjectConfig::path(folder).string())));
  }
  return print_policy(folder, written, json);
}

Result<void> run_log(bool json, std::optional<uint64_t> tail) {
  std::vector<korl_core::audit::Entry> entries = KORL_TRY(read_log());
  // Counts entries that parsed, not lines of the file. With 10 entries, a tail of 3 erases the
  // first 7 and a tail of 0 erases all; the size check keeps the iterator from going before the
  // beginning.
  if (tail && *tail < entries.size()) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(*tail));
  }
  if (json) {
    // Made an array explicitly so that an empty log prints as [] and not null.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& entry : entries) all.push_back(entry);
    return output::print_json(all);
  }
  output::print_log(entries);
  return {};
}

}  // namespace korl_cli
