/*
 * Changes what agents may do in a folder by writing its korl.toml in the background, and works out
 * which agent calls wait for the person. allow_agent and set_agent both pass a write to
 * edit_policy, which marks the folder in policy_edits, runs write_policy off the main thread and
 * hands the outcome to policy_written. That mark keeps a second write of the same folder out until
 * the first has come back. policy_of asks the open projects first and the live snapshot after
 * them.
 */
#include "desktop/store/policies.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"
#include "desktop/shell/state/state.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::store {

namespace fs = std::filesystem;
namespace config = korl_core::config;
using korl_core::Result;

namespace {

constexpr std::string_view kNotChanged = "korl.toml was not changed";

// One minute of agent calls before the application started still counts: the person may have
// opened it because an agent was waiting.
constexpr std::uint64_t kNeedsLookBackMs = 60'000;

// The last component as text; the whole folder when it has none ("/").
std::string project_name(const fs::path& folder) {
  fs::path name = folder.filename();
  // A path that ends in a separator has an empty filename: "/work/blink/" gives "", its parent
  // path is "/work/blink", and the name becomes "blink".
  if (name.empty()) name = folder.parent_path().filename();
  if (name.empty()) return folder.string();
  return korl_core::text::lossy_utf8(name.string());
}

// The pointer goes into `projects` and holds only until that vector changes.
const Opened* opened_in(const std::vector<Opened>& projects, const fs::path& folder) {
  for (const auto& opened : projects)
    if (state::same_folder(opened.project.dir, folder)) return &opened;
  return nullptr;
}

}  // namespace

PolicyOutcome write_policy(const fs::path& folder, const PolicyWrite& write) {
  config::ProjectConfig written = KORL_TRY(write());
  // The empty failure is a placeholder, replaced in both branches below. Time and size are taken
  // after the write, so they describe the file as written.
  live::Reading reading{.policy = std::unexpected(std::string()), .config = written,
                        .modified = live::stamp(folder),
                        .size = live::config_size(folder)};
  // Unreadable board names do not fail the outcome: korl.toml is already written by now, so the
  // failure goes into the policy alone.
  if (auto names = config::Names::load())
    reading.policy = config::AgentPolicy(written, *names);
  else
    reading.policy = std::unexpected(wording::error(names.error()));
  return reading;
}

Result<void> may_edit(const fs::path& folder, bool open) {
  if (open) return {};
  // A relative folder would be taken from wherever the application happens to run.
  std::error_code ec;
  // With `ec` a folder that cannot be looked at counts as no project instead of throwing.
  if (folder.is_absolute() && fs::is_regular_file(folder / "Cargo.toml", ec)) return {};
  return korl_core::fail(korl_core::error::NotProject{folder.string()});
}

std::string allowed_text(config::Action action, std::string_view label, const fs::path& folder) {
  return fmt::format("Agents may now {} {} in {}", config::action_name(action), label,
                     project_name(folder));
}

// ---------------------------------------------------------------------------------------------
// The store's operations

void Store::allow_agent(fs::path folder, config::Action action, std::string board, Context& cx) {
  // The label has to be read before `board` is moved into the write below.
  std::string description = allowed_text(action, live.label(board), folder);
  const bool open = opened_in(projects, folder) != nullptr;
  edit_policy(folder, std::move(description),
              [folder, action, board = std::move(board), open]() -> Result<config::ProjectConfig> {
                // Checked inside the write, so the look at the disk stays off the main thread and
                // a refusal comes back like any other failed write.
                KORL_CHECK(may_edit(folder, open));
                return config::allow_agent(folder, action, board);
              },
              cx);
}

void Store::set_agent(ProjectId id, config::AgentConfig agent, Context& cx) {
  const Opened* opened = project(id);
  if (!opened) return;
  fs::path folder = opened->project.dir;
  // Without a description no event is emitted: a success stays quiet and a failure shows only
  // through policy_edits.
  edit_policy(folder, std::nullopt,
              [folder, agent = std::move(agent)] { return config::set_agent(folder, agent); }, cx);
}

void Store::dismiss_policy_error(const fs::path& folder, Context& cx) {
  auto found = policy_edits.find(folder);
  // A write in progress keeps its entry; erasing it would let a second write of the folder start
  // beside the first.
  if (found == policy_edits.end() || !found->second.failed()) return;
  policy_edits.erase(found);
  cx.notify();
}

std::optional<config::AgentPolicy> Store::policy_of(const fs::path& folder) const {
  // An open project's own reading wins, also when it holds a failure.
  if (const Opened* opened = opened_in(projects, folder)) {
    if (opened->policy) return *opened->policy;
    return std::nullopt;
  }
  for (const auto& [known, reading] : live.projects) {
    if (!state::same_folder(known, folder)) continue;
    if (reading.policy) return *reading.policy;
    return std::nullopt;
  }
  return std::nullopt;
}

void Store::update_agent_needs(Context& cx) {
  // Clamped because the subtraction is unsigned: a start at 1'000'000 gives 940'000, while a start
  // at 30'000 would wrap to a huge number and hide every need.
  const std::uint64_t since = started_at > kNeedsLookBackMs ? started_at - kNeedsLookBackMs : 0;
  std::vector<Need> derived = live::agent_needs(live.entries, since);
  std::erase_if(derived, [&](const Need& need) { return dismissed.contains(need.at); });
  for (const auto& need : derived) {
    // Compared with the previous `needs`, so this loop must run before they are replaced. A need
    // is recognised by its time alone.
    const bool known = std::any_of(needs.begin(), needs.end(),
                                   [&](const Need& old) { return old.at == need.at; });
    if (!known) cx.emit(StoreEvent{StoreEvent::NeedsYou{need}});
  }
  if (derived == needs) return;
  needs = std::move(derived);
  cx.notify();
}

void Store::edit_policy(fs::path folder, std::optional<std::string> description, PolicyWrite write,
                        Context& cx) {
  // A request during a write is dropped, not queued. A failed entry does not block and is replaced
  // by the new write.
  if (auto edit = policy_edits.find(folder); edit != policy_edits.end() && edit->second.writing())
    return;
  policy_edits.insert_or_assign(folder, PolicyEdit{PolicyEdit::Writing{}});
  cx.notify();
  auto weak = cx.weak();
  policy_writes.insert_or_assign(
      folder, cx.app().spawn_background<PolicyOutcome>(
                  [folder, write = std::move(write)] { return write_policy(folder, write); },
                  [weak, folder, description = std::move(description)](korl_ui::App& app,
                                                                       PolicyOutcome outcome) {
                    auto entity = weak.upgrade();
                    // If the store is gone the outcome is dropped, but the file has been written
                    // all the same.
                    if (!entity) return;
                    app.update(*entity, [&](Store& store, Context& cx) {
                      store.policy_written(folder, std::move(outcome), description, cx);
                    });
                  }));
}

void Store::policy_written(const fs::path& folder, PolicyOutcome outcome,
                           const std::optional<std::string>& description, Context& cx) {
  // The task is finished; dropping its handle now only frees it.
  policy_writes.erase(folder);
  if (!outcome) {
    std::string sentence = wording::error(outcome.error());
    if (description)
      cx.emit(StoreEvent{StoreEvent::PolicyChanged{
          Report{.title = std::string(kNotChanged), .detail = sentence, .failed = true}}});
    policy_edits.insert_or_assign(
        folder, PolicyEdit{PolicyEdit::Failed{fmt::format("{}. {}", kNotChanged, sentence)}});
  } else {
    policy_edits.erase(folder);
    // The open project takes the reading just made, so it need not wait for a refresh to show the
    // new policy.
    for (auto& opened : projects)
      if (state::same_folder(opened.project.dir, folder)) opened.reload(*outcome);
    if (description)
      cx.emit(StoreEvent{StoreEvent::PolicyChanged{Report{.title = *description, .detail = std::nullopt, .failed = false}}});
  }
  cx.notify();
}

}  // namespace korl_desktop::store
