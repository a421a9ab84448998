// The main window's toasts: what the store reports, turned into notices that replace rather than
// pile up. One toast per board for its plugging, one per board for its running task, one per
// need of the person; everything else comes as a toast of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/kit/toast.hpp"
#include "desktop/store/connections.hpp"
#include "desktop/store/events.hpp"

namespace korl_desktop::session {
enum class Job;
}

namespace korl_desktop::views::toasts {

using ui::toast::Toast;
using ui::toast::ToastId;
using ui::toast::ToastManager;

// The toast of an operation's outcome: an error when it failed, else a success.
Toast reported(const store::Report& report);

class Toasts {
 public:
  explicit Toasts(korl_ui::Entity<ToastManager> manager) : manager_(std::move(manager)) {}

  // Shows the toast in place of `replace` while that one is still shown, else as a new one.
  ToastId show(std::optional<ToastId> replace, Toast toast, korl_ui::App& app);
  // Closes `stale` while it is still shown and shows the toast as the newest, in front: a new
  // result of the same thing, where `show` turns work under way into its result.
  ToastId renew(std::optional<ToastId> stale, Toast toast, korl_ui::App& app);

  void board_attached(const std::string& key, const std::string& label, bool driver_warning,
                      korl_ui::App& app);
  void board_detached(const std::string& key, const std::string& label, korl_ui::App& app);
  void board_task_started(const std::string& key, const std::string& title, korl_ui::App& app);
  void board_task_done(const std::string& key, store::BoardTask task, const store::Report& report,
                       korl_ui::App& app);
  void policy_changed(const store::Report& report, korl_ui::App& app);
  // An outcome the store reports, in place of an earlier one with the same title.
  void outcome(const store::Report& report, korl_ui::App& app);
  void recording_saved(const std::string& label, const std::filesystem::path& path, bool automatic,
                       korl_ui::App& app);
  void recording_empty(const std::string& label, korl_ui::App& app);
  void recording_stopped(const std::string& label, const store::StoreEvent::RecordingStopped& e,
                         korl_ui::App& app);
  void recordings_pruned(std::uint64_t count, korl_ui::App& app);
  void needs_you(const live::Need& need, const std::string& title, session::Job mode,
                 korl_ui::App& app);
  // The updater's toasts share one slot: each replaces the last while it is still shown.
  void update_checking(korl_ui::App& app);
  void up_to_date(const std::string& version, korl_ui::App& app);
  void update_ready(const std::string& version, korl_ui::App& app);
  void update_failed(const std::string& message, bool can_retry, korl_ui::App& app);
  // The command-line tool's link: made at `linked`, or failed with `message`.
  void cli_linked(const std::optional<std::filesystem::path>& linked, const std::string& message,
                  korl_ui::App& app);
  // One toast per agent client, from the start of a connect or disconnect to its outcome.
  void connection_started(connections::Client client, bool disconnecting, korl_ui::App& app);
  void connection_finished(const connections::Outcome& outcome, korl_ui::App& app);
  // Closes the toasts of the needs that are no longer among `current`.
  void resolve_needs(const std::vector<live::Need>& current, korl_ui::App& app);

  const korl_ui::Entity<ToastManager>& manager() const { return manager_; }

 private:
  korl_ui::Entity<ToastManager> manager_;
  std::optional<ToastId> update_;
  std::vector<std::pair<live::Need, ToastId>> needs_;
  std::map<std::string, ToastId> plugs_;  // by lower-case board key
  // A result stays in its slot after the work is done, so that the next result of the same
  // kind takes its place rather than stacking on a stale one.
  std::map<std::string, ToastId> tasks_;  // by lower-case board key
  std::map<connections::Client, ToastId> connections_;
  std::optional<ToastId> policy_;
  std::map<std::string, ToastId> outcomes_;  // by title
};

}  // namespace korl_desktop::views::toasts
