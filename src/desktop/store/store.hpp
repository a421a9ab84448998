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
#include "desktop/store/board_tasks.hpp"
#include "desktop/store/connections.hpp"
#include "desktop/store/events.hpp"
#include "desktop/store/live.hpp"
#include "desktop/store/policies.hpp"
#include "desktop/store/recordings.hpp"
#include "desktop/store/run_jobs.hpp"
#include "desktop/store/toolchain.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::hub {
class Hub;
enum class Since;
namespace serve {
class Server;
}
}  // namespace korl_core::hub

namespace korl_desktop::replay {
class Replay;
using ReplayId = std::uint64_t;
}  // namespace korl_desktop::replay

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
  // Sets up the chips of the selection (none: the RISC-V chips) unless a set-up runs;
  // `on_demand` tells the views that it is the Xtensa toolchain's alone.
  void set_up(std::optional<std::string> chips, bool on_demand, Context& cx);
  // The RISC-V chips and those of the open projects, as a selection.
  std::string needed_chips() const;
  // Sets up what the required tools and the open projects need.
  void install(Context& cx);
  void install_xtensa(Context& cx);

  // ---- run jobs (run_jobs.cpp)
  // Starts the job of an open project in its run session. A Run or a Flash stops every other
  // project's job first; a Clean of a busy project is refused without a word.
  void start(ProjectId id, Job job, Context& cx);
  void stop(ProjectId id, Context& cx);
  // The project's job is building, flashing, running or cleaning.
  bool busy(ProjectId id) const;
  // A project whose job is working, if any; which one when several work is not defined.
  std::optional<ProjectId> running_project() const;
  // The boards this app writes now: a Run's or a Flash's flashing step, an erase, or a write its
  // hub runs for another process. The question to ask before quitting names every one of them;
  // none when nothing writes.
  std::optional<QuitQuestion> quit_question() const;
  // The needs to show: those of the run jobs, then the agents'.
  std::vector<Need> all_needs() const;
  std::string need_title(const Need& need) const;
  // The job that raised the need.
  Job need_mode(const Need& need) const;
  void dismiss_need(const Need& need, Context& cx);

  // ---- board tasks, board names and board monitors (board_tasks.cpp)
  // Each starts a task unless one runs on the board (keys compared exactly); an erase first
  // stops every run job.
  void read_board_info(const std::string& board, Context& cx);
  void erase_board(const std::string& board, Context& cx);
  void reset_board(const std::string& board, Context& cx);
  // Names the board in boards.toml in the background; `done` gets the outcome on the main
  // thread, after the store took the new name.
  korl_ui::Task name_board(std::string board, std::string name, Context& cx,
                           std::function<void(korl_ui::App&, Naming)> done);
  // The outcome of the board's last information read.
  const InfoRead* info(std::string_view board) const;
  // Who uses the board now, in words; empty when nobody does.
  std::vector<std::string> users(std::string_view board) const;
  void start_monitor(const std::string& board, Context& cx);
  void stop_monitor(const std::string& board, Context& cx);
  std::optional<korl_ui::Entity<monitor::BoardMonitor>> monitor(std::string_view board) const;

  // ---- agent policies and agent needs (policies.cpp)
  // Lets agents do `action` to `board` in the folder's korl.toml and announces the outcome. The
  // folder comes from a denied call in agent.log, which agent processes write: only an open
  // project or a folder that already is a cargo project is written.
  void allow_agent(std::filesystem::path folder, korl_core::config::Action action,
                   std::string board, Context& cx);
  // Writes the open project's [agent] table as given; announces nothing.
  void set_agent(ProjectId id, korl_core::config::AgentConfig agent, Context& cx);
  void dismiss_policy_error(const std::filesystem::path& folder, Context& cx);
  // The policy as last read: the open project's, else the snapshot's; none when it failed.
  std::optional<korl_core::config::AgentPolicy> policy_of(
      const std::filesystem::path& folder) const;
  // Derives the agent needs from the snapshot again and announces the new ones.
  void update_agent_needs(Context& cx);

  // ---- live recording (recordings.cpp): the hub's reader writes the file, the store holds an
  // attachment to the board's session meanwhile and writes the details beside it. Board keys
  // are compared as the board's id, whichever of id or port path names it.
  void start_recording(const std::string& board, korl_core::hub::Since since, bool automatic,
                       Context& cx);
  void stop_recording(const std::string& board, Context& cx);
  void stop_all_recordings(Context& cx);
  const recording::Recording* recording(std::string_view board) const;
  bool recording_changing(std::string_view board) const;
  // Whether a monitor watches the board live or a run follows it, so that recording can start.
  bool streaming(std::string_view board) const;
  std::optional<ProjectId> project_on(std::string_view board) const;
  std::vector<const recording::Recording*> recordings_now() const;
  // Run by the refresh after each snapshot: ends the recordings the hub no longer writes or
  // nothing reads, then starts those of runs that are to be recorded.
  void check_recordings(Context& cx);
  void record_runs(Context& cx);

  // ---- saved recordings (recordings.cpp)
  // Prunes what the settings no longer keep and lists the rest, then summarises.
  void list_recordings(Context& cx);
  void summarize(Context& cx);
  // `done` gets the new details, or the sentence why the name could not be written.
  korl_ui::Task rename_recording(
      std::filesystem::path path, std::string name,
      std::function<void(korl_ui::App&,
                         std::variant<korl_core::recording::Details, std::string>)> done,
      Context& cx);
  void delete_recording(std::filesystem::path path, std::string title, Context& cx);
  replay::ReplayId open_recording(const std::filesystem::path& path, Context& cx);
  // Asks the system's chooser for one file and opens it; `done` gets its replay, or nothing.
  void pick_recording(std::function<void(korl_ui::App&, std::optional<replay::ReplayId>)> done,
                      Context& cx);
  void close_replay(replay::ReplayId id, Context& cx);
  std::string saved_board(const korl_core::recording::Saved& saved) const;

  // ---- shutdown
  // Stops every job, monitor and flash this store started and waits, within `wait`, for their
  // workers and tools to end, so that none outlives the application holding a port. A store
  // dropped without it still ends the flashes of its hub.
  void shutdown(Context& cx, std::chrono::milliseconds wait = kShutdownWait);
  // Refuses a write to a board asked for from the window while the app quits, telling the person
  // as `title` (a Report's title) and why; true when refused.
  bool refused_while_quitting(std::string title, Context& cx);
  static constexpr std::chrono::milliseconds kShutdownWait{10'000};

  // ---- fields, in the order the model lists them
  Live live;
  std::optional<Toolchain> toolchain;
  Setup setup = setup_state::Idle{};
  std::vector<Opened> projects;
  std::optional<std::string> notice;
  std::map<std::string, BoardTask> board_tasks;
  // Set once a signal asks the app to quit: it waits for the writes under way, and the window
  // starts no new one (refused_while_quitting).
  bool takes_no_writes = false;
  std::map<std::string, InfoRead> board_info;  // by lower-case board key
  std::optional<korl_ui::Entity<connections::Connections>> connections;
  std::vector<Need> needs;
  std::set<std::uint64_t> dismissed;
  PolicyEdits policy_edits;
  std::map<std::filesystem::path, korl_ui::Task> policy_writes;
  std::shared_ptr<korl_core::hub::Hub> hub;
  std::unique_ptr<Server> server;
  std::map<ProjectId, Running> running;
  std::map<std::string, Monitoring> monitors;  // by lower-case board key
  // How long a watching monitor's board may stay away before the monitor rests.
  korl_ui::Duration monitor_lets_go_after = kMonitorLetsGoAfter;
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
  std::map<std::string, recording::Recording> recordings;  // by lower-case board key
  std::map<std::string, recording::Change> changing;
  std::set<ProjectId> record_next;
  std::set<std::pair<ProjectId, std::uint64_t>> recorded_runs;
  std::vector<korl_core::recording::Saved> saved;
  std::map<std::filesystem::path, recording::Summarized> summaries;
  std::map<std::string, std::string> board_names;  // boards.toml as the last list pass read it
  std::vector<std::pair<replay::ReplayId, korl_ui::Entity<replay::Replay>>> replays;
  korl_ui::Task summarizing;
  korl_ui::Task deleting;
  korl_ui::Task listing;
  korl_ui::Task recording_check;
  std::uint64_t refreshed_at = 0;  // ms since the Unix epoch
  // The clock period in which an idle store tells its views once, so that "5 min ago" moves on:
  // a refresh whose refreshed_at begins a new one notifies though nothing changed.
  static constexpr std::uint64_t kQuietPeriodMs = 10'000;
  std::uint64_t started_at = 0;
  std::uint64_t next_project = 0;
  std::uint64_t last_replay = 0;
  bool setup_chips = false;  // the set-up that runs, or ran last, is the Xtensa toolchain's
  std::optional<bool> all_ports;
  // Why the hub socket cannot be served, said once among the snapshot's problems until it is.
  std::optional<std::string> serving_problem;

 private:
  void board_task(const std::string& board, BoardTask task, Context& cx);
  // After every change of a project's session: announces its need once, and settles the agents'
  // needs about a board the session now runs on.
  void session_changed(ProjectId id, Context& cx);
  // Tells the sessions waiting for one of these boards to be plugged in again that it is back.
  void boards_back(const std::vector<std::string>& arrived, Context& cx);
  // One refresh cycle: read in the background, apply on the main thread, wait a second.
  static void refresh_cycle(korl_ui::WeakEntity<Store> weak, korl_ui::App& app,
                            std::shared_ptr<live::Readers> readers);
  void apply(Live next, bool flag, Context& cx);
  // Run by the refresh after each snapshot: a watching monitor whose board has been away for
  // monitor_lets_go_after, and is not being recorded, rests; one the store rested so starts again
  // once its board is back.
  void follow_board_presence(Context& cx);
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
  // One background write of a folder's korl.toml; dropped while the folder's last one runs.
  void edit_policy(std::filesystem::path folder, std::optional<std::string> description,
                   PolicyWrite write, Context& cx);
  void policy_written(const std::filesystem::path& folder, PolicyOutcome outcome,
                      const std::optional<std::string>& description, Context& cx);
  bool shut_down_ = false;
  bool never_served_ = false;  // the socket path is too long for any socket
};

// For an application whose run loop has ended: shuts every store down before the process exits.
void shut_down_all(korl_ui::App& app);
// Every write to a board that the application's stores run now, as the quit question names it.
std::vector<std::string> writes_now(const korl_ui::App& app);
// From now on the hubs of every store refuse another process's new flash or loan at once, naming
// this app as stopping: a quit that waits for the writes waits only for those running now.
void refuse_new_writes(korl_ui::App& app);

// Serves `hub` on the home folder's hub socket as "korl desktop"; nothing when another process
// serves it or the socket cannot be made.
std::unique_ptr<Store::Server> serve(std::shared_ptr<korl_core::hub::Hub> hub);

// The sentence for a hub socket path that no Unix socket can have, else nothing.
std::optional<std::string> unservable(const std::filesystem::path& socket);

// The name the desktop serves the hub under and holds boards as.
inline constexpr const char* kHolder = "korl desktop";

// Runs `change` as an update of the store when the store still exists; background work that
// outlives its store lands nowhere.
template <typename F>
void with_store(korl_ui::App& app, const korl_ui::WeakEntity<Store>& weak, F&& change) {
  if (auto entity = weak.upgrade()) {
    app.update(*entity, [&](Store& store, Store::Context& cx) { change(store, cx); });
  }
}

}  // namespace korl_desktop::store
