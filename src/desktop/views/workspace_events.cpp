/*
 * Builds the window's toasts and remembers the id last shown for a subject, so that later news of
 * the same subject lands on the same toast. A method fills in a Toast, looks up the remembered id,
 * passes both to `show` or `renew`, and stores the id that comes back, since it may be a new one.
 * Boards, agent clients, needs and outcome titles have a slot each, while policy changes share
 * one, and so do updates. Recording notices keep no id. Only `resolve_needs` drops remembered ids;
 * the other slots may name a toast that is long gone, which `show` checks for.
 */
#include "desktop/views/workspace_events.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/store/times.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::views::toasts {

using ui::toast::ToastAction;
using ui::toast::ToastKind;
using ui::toast::ToastTimeout;

namespace {

// Slot keys ignore ASCII case, so reports for "C3PAINT" and "c3paint" meet in one slot. Only the
// slots use this form: the actions on a toast carry the key as it was given.
std::string lower(const std::string& key) {
  return korl_core::text::to_lower_ascii(key);
}

}  // namespace

Toast reported(const store::Report& report) {
  Toast toast(report.title);
  toast.kind(report.failed ? ToastKind::Error : ToastKind::Success);
  if (report.detail) toast.description(*report.detail);
  return toast;
}

ToastId Toasts::show(std::optional<ToastId> replace, Toast toast, korl_ui::App& app) {
  return app.update(manager_, [&](ToastManager& m, ToastManager::Context& cx) {
    // An id in a slot can outlive its toast, so `contains` comes first. An update in place keeps
    // the id. The toast is passed here without a move because `add` below still needs it when
    // `update` returns false.
    if (replace && m.contains(*replace) && m.update(*replace, toast, cx)) return *replace;
    return m.add(std::move(toast), cx);
  });
}

namespace {
// A key without a slot gives nullopt, which `show` and `renew` take as having no earlier toast to
// deal with.
template <typename Key>
std::optional<ToastId> find(const std::map<Key, ToastId>& slots, const Key& key) {
  auto it = slots.find(key);
  return it == slots.end() ? std::nullopt : std::optional<ToastId>(it->second);
}
}  // namespace

void Toasts::board_attached(const std::string& key, const std::string& label, bool driver_warning,
                            korl_ui::App& app) {
  Toast toast(label + " plugged in");
  toast.icon(ui::icon::IconName::usb).timeout(ToastTimeout::from_settings());
  // Without a driver warning neither a kind nor a description is set, and the toast keeps its
  // defaults.
  if (driver_warning) {
    toast.kind(ToastKind::Warning)
        .description(
            "Flashing won't work until its USB driver is sorted out. Open the board to see how.");
  }
  toast.action(ToastAction::make("Open board", Navigate(page::Board{key})))
      .action(ToastAction::make("Open monitor", OpenMonitor(key)));
  const auto slot = lower(key);
  // The right side of an assignment is evaluated first, so `find` looks before `plugs_[slot]` can
  // insert an entry. For a board seen for the first time it therefore gives nullopt, not a
  // default-made id. The other map slots rely on the same order.
  plugs_[slot] = show(find(plugs_, slot), std::move(toast), app);
}

// Uses the slot of `board_attached`: a board pulled out and put back while its toast shows changes
// that one toast and does not add two more.
void Toasts::board_detached(const std::string& key, const std::string& label, korl_ui::App& app) {
  Toast toast(label + " unplugged");
  toast.icon(ui::icon::IconName::usb);
  const auto slot = lower(key);
  plugs_[slot] = show(find(plugs_, slot), std::move(toast), app);
}

// The busy toast stays under the board's key until `board_task_done` finds it there with the same
// key. The slot is per board, not per task, so a reset started after an erase takes over the toast
// of the erase.
void Toasts::board_task_started(const std::string& key, const std::string& title,
                                korl_ui::App& app) {
  Toast toast(title);
  toast.busy();
  const auto slot = lower(key);
  tasks_[slot] = show(find(tasks_, slot), std::move(toast), app);
}

void Toasts::board_task_done(const std::string& key, store::BoardTask task,
                             const store::Report& report, korl_ui::App& app) {
  Toast toast = reported(report);
  if (report.failed) {
    // Only a failure offers Retry, and a task not listed here would get none.
    switch (task) {
      case store::BoardTask::Reset:
        toast.action(ToastAction::make("Retry", ResetBoard(key)));
        break;
      case store::BoardTask::Erase:
        // The other two retries carry the task's own action; an erase goes back through
        // ConfirmErase instead.
        toast.action(ToastAction::make("Retry", ConfirmErase(key)));
        break;
      case store::BoardTask::ReadInfo:
        toast.action(ToastAction::make("Retry", ReadBoardInfo(key)));
        break;
    }
  }
  const auto slot = lower(key);
  tasks_[slot] = show(find(tasks_, slot), std::move(toast), app);
}

void Toasts::policy_changed(const store::Report& report, korl_ui::App& app) {
  Toast toast = reported(report);
  if (report.failed) toast.action(ToastAction::make("Show details", Navigate(Page::Agents)));
  // A policy change has no busy toast to turn into a result, so `renew` closes the last result and
  // brings this one to the front.
  policy_ = renew(policy_, std::move(toast), app);
}

void Toasts::outcome(const store::Report& report, korl_ui::App& app) {
  // The exact title is the key: two reports with one title and different details leave only the
  // later toast, while a failure worded differently from the success stands beside it.
  outcomes_[report.title] = renew(find(outcomes_, report.title), reported(report), app);
}

// Closing and adding happen in one update of the manager. The caller has to store the returned id,
// or the next renewal would aim at the toast closed here.
ToastId Toasts::renew(std::optional<ToastId> stale, Toast toast, korl_ui::App& app) {
  return app.update(manager_, [&](ToastManager& m, ToastManager::Context& cx) {
    if (stale) m.close(*stale, cx);
    return m.add(std::move(toast), cx);
  });
}

void Toasts::recording_saved(const std::string& label, const std::filesystem::path& path,
                             bool automatic, korl_ui::App& app) {
  Toast toast("Saved the recording of " + label);
  toast.kind(ToastKind::Success)
      .description(automatic ? "Every run is recorded, as Settings asks. It is with the others "
                               "on the Recordings page."
                             : "It is with the others on the Recordings page.")
      .action(ToastAction::make("Open", ShowRecording(path)))
      .action(ToastAction::make("All recordings", Navigate(Page::Recordings)))
      .timeout(ToastTimeout::from_settings());
  // With no id passed in and the returned one dropped, nothing replaces this toast later: two
  // recordings saved in a row give two toasts, each opening its own file.
  show(std::nullopt, std::move(toast), app);
}

void Toasts::recording_stopped(const std::string& label,
                               const store::StoreEvent::RecordingStopped& e, korl_ui::App& app) {
  Toast toast("The recording of " + label + " stopped");
  toast.kind(ToastKind::Error).description(wording::recording_stopped(e.why, e.events, e.bytes));
  // An empty path means there is no file to open, and then both actions are left out.
  if (!e.path.empty()) {
    toast.action(ToastAction::make("Open", ShowRecording(e.path)))
        .action(ToastAction::make("All recordings", Navigate(Page::Recordings)));
  }
  show(std::nullopt, std::move(toast), app);
}

void Toasts::recording_empty(const std::string& label, korl_ui::App& app) {
  Toast toast("Nothing was recorded");
  toast.description(label + " printed nothing while it was recording, so no file was kept.");
  show(std::nullopt, std::move(toast), app);
}

void Toasts::recordings_pruned(std::uint64_t count, korl_ui::App& app) {
  // A count of 1 reads "Deleted an old recording" and 3 reads "Deleted 3 old recordings". Zero is
  // not handled apart and would read "Deleted 0 old recordings".
  Toast toast(count == 1 ? std::string("Deleted an old recording")
                         : "Deleted " + std::to_string(count) + " old recordings");
  toast
      .description(
          "They were past the age or space Settings keeps. Recordings you name are always kept.")
      .action(ToastAction::make("All recordings", Navigate(Page::Recordings)))
      .timeout(ToastTimeout::from_settings());
  show(std::nullopt, std::move(toast), app);
}

void Toasts::needs_you(const live::Need& need, const std::string& title, session::Job mode,
                       korl_ui::App& app) {
  Toast toast(title);
  toast.kind(ToastKind::Warning);
  // Any action other than DownloadMode gets the advice about the cable.
  const std::string fix = need.action == korl_core::recover::HumanAction::DownloadMode
                              ? "Hold BOOT, tap RESET, then let go of BOOT."
                              : "Plug the board in again with a data cable.";
  // The requester is either a project or a name held as a string. `std::get` below throws if it is
  // neither, so a further kind of requester needs a branch of its own.
  const auto* project = std::get_if<live::ProjectId>(&need.requester);
  if (project) {
    toast.description(fix);
  } else {
    toast.description(fix + " Then ask " + std::get<std::string>(need.requester) +
                      " to flash again.");
  }
  if (need.board) toast.action(ToastAction::make("Show board", Navigate(page::Board{need.board})));
  // RunAgain needs a project id, so a need raised by a named requester gets no such button; its
  // description says whom to ask instead.
  if (project) {
    toast.action(ToastAction::make(std::string(session::display_name(mode)) + " again",
                                   RunAgain(*project, mode)));
  }
  // Looks for an equal need, which keeps at most one entry per need in `needs_`. Raising the same
  // need again rewrites its toast.
  auto same = std::ranges::find(needs_, need, [](const auto& entry) { return entry.first; });
  if (same != needs_.end()) {
    // The id is stored again because `show` adds a new toast when the old one has been dismissed.
    same->second = show(same->second, std::move(toast), app);
  } else {
    const ToastId id = show(std::nullopt, std::move(toast), app);
    needs_.emplace_back(need, id);
  }
}

// Starts the busy toast that `up_to_date`, `update_ready` or `update_failed` later turns into the
// result through `update_`.
void Toasts::update_checking(korl_ui::App& app) {
  Toast toast("Checking for updates…");
  toast.busy();
  update_ = show(update_, std::move(toast), app);
}

void Toasts::up_to_date(const std::string& version, korl_ui::App& app) {
  Toast toast("korl is up to date");
  toast.kind(ToastKind::Success)
      .description("This is korl " + version + ", the newest release.")
      .timeout(ToastTimeout::from_settings());
  update_ = show(update_, std::move(toast), app);
}

void Toasts::update_ready(const std::string& version, korl_ui::App& app) {
  Toast toast("korl " + version + " is ready");
  toast.kind(ToastKind::Success)
      .icon(ui::icon::IconName::arrow_down)
      .description("Restart korl to use it. Runs and board monitors stop when it quits.")
      .action(ToastAction::make("Restart to update", RestartToUpdate{}));
  update_ = show(update_, std::move(toast), app);
}

void Toasts::update_failed(const std::string& message, bool can_retry, korl_ui::App& app) {
  Toast toast("Could not update korl");
  toast.kind(ToastKind::Error).description(message);
  if (can_retry) toast.action(ToastAction::make("Try again", CheckForUpdates{}));
  update_ = show(update_, std::move(toast), app);
}

// Goes through `update_` as well, so the link's result takes the place of an updater toast still
// shown, and the next check takes the place of this one. `message` is read only when `linked` is
// empty.
void Toasts::cli_linked(const std::optional<std::filesystem::path>& linked,
                        const std::string& message, korl_ui::App& app) {
  if (linked) {
    Toast toast("Installed the korl command-line tool");
    toast.kind(ToastKind::Success)
        .description(live::abbreviate(*linked) +
                     " now runs the korl inside this app, and updates with it.");
    update_ = show(update_, std::move(toast), app);
  } else {
    Toast toast("Could not install the command-line tool");
    // The message is compared as whole text with `no_cli_to_link()`, so a caller that rewords it
    // loses the "Copy commands" button.
    toast.kind(ToastKind::Error).description(message);
    // No korl beside korl-desktop: the commands that build and install one, to paste.
    if (message == updater::no_cli_to_link())
      toast.action(ui::toast::ToastAction::make("Copy commands",
                                                ui::toast::CopyText(updater::kInstallCommands)));
    update_ = show(update_, std::move(toast), app);
  }
}

void Toasts::connection_started(connections::Client client, bool disconnecting, korl_ui::App& app) {
  const std::string name(korl_core::clients::display_name(client));
  Toast toast((disconnecting ? "Disconnecting " : "Connecting ") + name + "…");
  toast.busy();
  connections_[client] = show(find(connections_, client), std::move(toast), app);
}

// Turns the client's busy toast into the result, or adds a toast if none is shown.
void Toasts::connection_finished(const connections::Outcome& outcome, korl_ui::App& app) {
  Toast toast(outcome.title);
  toast.kind(outcome.failed ? ToastKind::Error : ToastKind::Success);
  if (outcome.detail) toast.description(*outcome.detail);
  // A failure links to its details and a finished connect links to the agents page and takes the
  // timeout from settings; a finished disconnect gets neither a button nor that timeout.
  if (outcome.failed) {
    toast.action(ToastAction::make("Show details", Navigate(Page::Agents)));
  } else if (outcome.work == connections::Work::Connect) {
    toast.action(ToastAction::make("Open AI agents page", Navigate(Page::Agents)))
        .timeout(ToastTimeout::from_settings());
  }
  connections_[outcome.client] = show(find(connections_, outcome.client), std::move(toast), app);
}

void Toasts::resolve_needs(const std::vector<live::Need>& current, korl_ui::App& app) {
  std::vector<ToastId> gone;
  // The predicate runs once per entry and also collects the ids it drops. With needs A and B
  // remembered and only B in `current`, A's entry goes and its toast is closed below; an empty
  // `current` clears them all. A need that returns later starts with a new toast.
  std::erase_if(needs_, [&](const auto& entry) {
    if (std::ranges::find(current, entry.first) != current.end()) return false;
    gone.push_back(entry.second);
    return true;
  });
  // Spares the manager an update when no need was resolved.
  if (gone.empty()) return;
  app.update(manager_, [&](ToastManager& m, ToastManager::Context& cx) {
    for (const auto id : gone) m.close(id, cx);
  });
}

}  // namespace korl_desktop::views::toasts
