// The desktop's application model: one entity that owns the in-process board hub and serves it
// on the hub socket, refreshes its picture of boards, agents and project files once a second,
// keeps the open projects, runs the toolchain check and set-up, and tells the workspace what
// happened through StoreEvent. It is changed only on the main thread; slow work runs on the
// background executor with copies of what it needs and comes back through foreground tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/monitor/recording.hpp"
#include "core/project/context.hpp"
#include "desktop/shell/state/state.hpp"
#include "desktop/store/connections.hpp"
#include "desktop/store/events.hpp"
#include "desktop/store/live.hpp"
#include "desktop/store/toolchain.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::hub {
class Hub;
namespace serve {
class Server;
}
}  // namespace korl_core::hub

namespace korl_desktop::settings {
struct Settings;
}

namespace korl_desktop::store {

using live::Live;
using live::Need;
using live::Opened;
using live::ProjectId;

class Store {
 public:
  using Context = korl_ui::EntityContext<Store>;
  using Server = korl_core::hub::serve::Server;

  // The store entity, made in creation order: hub, refresh loop, connections, serving, the
  // desktop state, the toolchain check and the reopening of recent projects as the settings ask.
  static korl_ui::Entity<Store> create(korl_ui::App& app);
  explicit Store(std::shared_ptr<korl_core::hub::Hub> hub);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The settings as they are now: the application's, else the defaults.
  static const settings::Settings& settings_of(const korl_ui::App& app);

  void dismiss_notice(Context& cx);

  // ---- projects
  // Asks the system's chooser for one folder and opens it.
  void open_folder(Context& cx);
  void open_dir(std::filesystem::path folder, Context& cx);
  void close_project(ProjectId id, Context& cx);
  void save_state();
  std::filesystem::path default_location() const;
  // Work for the background executor: the project's agent context as Markdown, or its context.
  std::optional<std::function<korl_core::Result<std::string>()>> agent_context(ProjectId id) const;
  std::optional<std::function<korl_core::Result<korl_core::context::Context>()>> gather(
      ProjectId id) const;
  const Opened* project(ProjectId id) const;
  // One entry per open project that binds a board id in its korl.toml, in project order.
  std::vector<live::Bound> bound() const;

  // ---- toolchain
  void check_toolchain(Context& cx);
  void set_up(std::optional<std::string> chips, Context& cx);
  void install(Context& cx);
  void install_xtensa(Context& cx);

  // ---- shutdown
  // Stops every job, monitor and flash this store started and waits, within `wait`, for their
  // tools to end, so that none outlives the application holding a port. Also run when the store
  // is dropped.
  void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // ---- fields, in the order the model lists them
  Live live;
  std::optional<Toolchain> toolchain;
  Setup setup = setup_state::Idle{};
  std::vector<Opened> projects;
  std::optional<std::string> notice;
  std::map<std::string, BoardTask> board_tasks;
  std::optional<korl_ui::Entity<connections::Connections>> connections;
  std::vector<Need> needs;
  std::set<std::uint64_t> dismissed;
  std::map<std::filesystem::path, korl_ui::Task> policy_writes;
  std::shared_ptr<korl_core::hub::Hub> hub;
  std::unique_ptr<Server> server;
  korl_ui::Task refresh;
  korl_ui::Task checking;
  korl_ui::Task setup_task;
  korl_ui::Task setup_progress;
  korl_ui::Task opening;
  std::map<std::string, korl_ui::Task> board_jobs;
  korl_ui::Subscription connections_watch;
  state::DesktopState state;
  korl_ui::Task choosing;
  korl_ui::Task restoring;
  // The recording side: a start or stop in flight per lower-case board key, the projects whose
  // next run is recorded whatever the setting says, the runs already considered for automatic
  // recording (project, ms since which the run runs), the saved recordings as last listed.
  std::map<std::string, korl_ui::Task> changing;
  std::set<ProjectId> record_next;
  std::set<std::pair<ProjectId, std::uint64_t>> recorded_runs;
  std::vector<korl_core::recording::Saved> saved;
  korl_ui::Task summarizing;
  korl_ui::Task deleting;
  korl_ui::Task listing;
  std::uint64_t refreshed_at = 0;  // ms since the Unix epoch
  std::uint64_t started_at = 0;
  std::uint64_t next_project = 0;
  std::uint64_t last_replay = 0;
  bool setup_chips = false;
  std::optional<bool> all_ports;
  // Why the hub socket cannot be served at all, said once among the snapshot's problems.
  std::optional<std::string> serving_problem;

 private:
  // One refresh cycle: read in the background, apply on the main thread, wait a second.
  static void refresh_cycle(korl_ui::WeakEntity<Store> weak, korl_ui::App& app,
                            std::shared_ptr<live::Readers> readers);
  void apply(Live next, bool flag, Context& cx);
  // Serves the hub unless another process does or the socket path cannot be served.
  void serve_hub();
  // Lists, in snapshot order, the boards that came (emitting their events) after those that went.
  std::vector<std::string> announce_boards(const Live& next, bool flag, Context& cx);
  void settle_arrivals(const std::vector<std::string>& arrived, Context& cx);
  void reload_projects();
  void restore(Context& cx);
  // Puts the opened project in, once per folder; its id, or the id of the one open already.
  ProjectId add_project(Opened opened);
  ProjectId take_id() { return ProjectId{++next_project}; }
  bool shut_down_ = false;
};

// Serves `hub` on the home folder's hub socket as "korl desktop"; nothing when another process
// serves it or the socket cannot be made.
std::unique_ptr<Store::Server> serve(std::shared_ptr<korl_core::hub::Hub> hub);

// The sentence for a hub socket path that no Unix socket can have, else nothing.
std::optional<std::string> unservable(const std::filesystem::path& socket);

}  // namespace korl_desktop::store
