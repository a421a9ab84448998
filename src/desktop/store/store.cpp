#include "desktop/store/store.hpp"

#include <sys/un.h>

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/channel.hpp"
#include "core/catalog/chips.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/serve.hpp"
#include "core/model/event.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/doctor.hpp"
#include "core/toolchain/setup.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/first_frame.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::store {
namespace {

namespace fs = std::filesystem;
using korl_core::Result;
using korl_ui::App;

constexpr auto kRefreshWait = std::chrono::seconds(1);
constexpr auto kSetupPump = std::chrono::milliseconds(120);

// Every store made, so that the application's end can reach them.
struct Stores {
  std::vector<korl_ui::WeakEntity<Store>> made;
};

}  // namespace

std::optional<std::string> unservable(const fs::path& socket) {
  constexpr std::size_t kLongest = sizeof(sockaddr_un{}.sun_path) - 1;
  const std::size_t length = socket.native().size();
  if (length <= kLongest) return std::nullopt;
  return fmt::format(
      "The command line and agents cannot share this app's boards: the hub socket {} is {} bytes "
      "long, and a socket path may have at most {}. Set KORL_HOME to a shorter folder.",
      socket.string(), length, kLongest);
}

std::unique_ptr<Store::Server> serve(std::shared_ptr<korl_core::hub::Hub> hub) {
  auto served = korl_core::hub::serve::serve(std::move(hub), korl_core::paths::hub_socket(),
                                             kHolder);
  // As a rule another process serves this home's socket; the next refresh tries again.
  if (!served) return nullptr;
  return std::make_unique<Store::Server>(std::move(*served));
}

Store::Store(std::shared_ptr<korl_core::hub::Hub> shared_hub) : hub(std::move(shared_hub)) {}

Store::~Store() {
  if (!shut_down_ && hub) hub->stop_flashes(kShutdownWait);
}

const settings::Settings& Store::settings_of(const App& app) {
  static const settings::Settings defaults;
  if (!app.has_global<settings::SettingsStore>()) return defaults;
  return app.global<settings::SettingsStore>().settings();
}

korl_ui::Entity<Store> Store::create(App& app) {
  auto entity = app.make<Store>(korl_core::hub::Hub::with_system());
  if (!app.has_global<Stores>()) app.set_global(Stores{});
  app.update_global<Stores>([&](Stores& stores, App&) {
    std::erase_if(stores.made, [](const auto& weak) { return !weak.alive(); });
    stores.made.push_back(entity.downgrade());
  });
  app.update(entity, [](Store& store, Context& cx) {
    auto weak = cx.weak();
    App& app = cx.app();
    // The first read starts once the creation is over; there is no wait before it.
    auto readers = std::make_shared<live::Readers>();
    store.refresh = app.foreground().spawn([&app, weak, readers] {
      refresh_cycle(weak, app, readers);
    });
    store.connections = connections::Connections::create(app);
    store.connections_watch = app.observe(*store.connections, [weak](App& app) {
      if (auto entity = weak.upgrade()) app.notify(entity->id());
    });
    store.refreshed_at = korl_core::event::now_ms();
    store.started_at = korl_core::event::now_ms();
    store.serve_hub();
    store.state = state::DesktopState::load(state::file());
    // The toolchain's programs answer long after the first frame, which shows the check under
    // way: they start once that frame is painted rather than beside the work that paints it.
    if (settings_of(app).toolchain.check_at_launch) {
      store.checking = korl_ui::after_first_frame(app, [weak](App& app) {
        with_store(app, weak, [](Store& store, Context& cx) { store.check_toolchain(cx); });
      });
    }
    if (settings_of(app).layout.reopen_projects) store.restore(cx);
    store.list_recordings(cx);
  });
  return entity;
}

void Store::dismiss_notice(Context& cx) {
  notice.reset();
  cx.notify();
}

// ---- serving and the refresh loop

void Store::serve_hub() {
  if (server || never_served_) return;
  const fs::path socket = korl_core::paths::hub_socket();
  // Such a path never binds, so it is said once and never tried again; the app goes on with
  // its own hub.
  if (auto why = unservable(socket)) {
    serving_problem = std::move(why);
    never_served_ = true;
    return;
  }
  auto served = korl_core::hub::serve::serve(hub, socket, kHolder);
  if (served) {
    server = std::make_unique<Server>(std::move(*served));
    serving_problem.reset();
  } else if (served.error().is<korl_core::error::HubServed>()) {
    // The other process shares the boards; the next cycle tries again, in case it has ended.
    serving_problem.reset();
  } else {
    serving_problem = "The command line and agents cannot share this app's boards: " +
                      wording::error(served.error());
  }
}

void Store::refresh_cycle(korl_ui::WeakEntity<Store> weak, App& app,
                          std::shared_ptr<live::Readers> readers) {
  auto entity = weak.upgrade();
  if (!entity) return;
  app.update(*entity, [&](Store& store, Context&) {
    std::vector<fs::path> folders;
    folders.reserve(store.projects.size());
    for (const auto& opened : store.projects) folders.push_back(opened.project.dir);
    const bool flag = settings_of(app).boards.all_ports;
    auto bounds = store.bound();
    store.refresh = app.spawn_background<Live>(
        [hub = store.hub, readers, folders = std::move(folders), bounds = std::move(bounds), flag] {
          return Live::read(flag, *hub, *readers, folders, bounds);
        },
        [weak, readers, flag](App& app, Live next) {
          with_store(app, weak, [&](Store& store, Context& cx) {
            store.apply(std::move(next), flag, cx);
            store.refresh = app.after(kRefreshWait, [weak, readers](App& app) {
              refresh_cycle(weak, app, readers);
            });
          });
        });
  });
}

void Store::apply(Live next, bool flag, Context& cx) {
  serve_hub();
  if (serving_problem) next.problems.push_back(*serving_problem);
  const auto arrived = announce_boards(next, flag, cx);
  const bool changed = !(live == next) || all_ports != flag;

  const std::uint64_t before = refreshed_at;
  const std::uint64_t now = korl_core::event::now_ms();
  all_ports = flag;
  live = std::move(next);
  refreshed_at = now;

  settle_arrivals(arrived, cx);
  follow_board_presence(cx);
  check_recordings(cx);
  record_runs(cx);
  reload_projects();
  if (changed) update_agent_needs(cx);
  // An idle store repaints its views every ten seconds, for the minute-grained times; one that
  // records, every second, for the growing recordings.
  if (changed || now / kQuietPeriodMs != before / kQuietPeriodMs || !recordings.empty()) {
    cx.notify();
  }
}

std::vector<std::string> Store::announce_boards(const Live& next, bool flag, Context& cx) {
  std::vector<std::string> arrived;
  // Neither the first snapshot nor one whose list changed with the setting tells of boards.
  if (all_ports != flag) return arrived;
  std::unordered_set<std::string> old_ids, new_ids;
  for (const auto& board : live.boards) old_ids.insert(board.id);
  for (const auto& board : next.boards) new_ids.insert(board.id);
  for (const auto& board : next.boards) {
    if (old_ids.contains(board.id)) continue;
    arrived.push_back(board.id);
    cx.emit(StoreEvent{StoreEvent::BoardConnected{board.id, board.label()}});
  }
  for (const auto& board : live.boards) {
    if (new_ids.contains(board.id)) continue;
    cx.emit(StoreEvent{StoreEvent::BoardGone{board.id, board.label()}});
  }
  return arrived;
}

void Store::settle_arrivals(const std::vector<std::string>& arrived, Context& cx) {
  for (const auto& board : arrived) {
    for (const auto& need : needs) {
      if (need.action == korl_core::recover::HumanAction::Replug && need.concerns(board)) {
        dismissed.insert(need.at);
      }
    }
  }
  boards_back(arrived, cx);
}

void Store::reload_projects() {
  for (auto& opened : projects) {
    auto reading = live.projects.find(opened.project.dir);
    if (reading == live.projects.end()) continue;
    // A reading taken while the store writes the file may be of its old text; the write brings
    // the new one itself.
    auto edit = policy_edits.find(opened.project.dir);
    if (edit != policy_edits.end() && edit->second.writing()) continue;
    if (opened.outdated_by(reading->second)) opened.reload(reading->second);
  }
}

// ---- projects

std::vector<live::Bound> Store::bound() const {
  std::vector<live::Bound> bounds;
  for (const auto& opened : projects) {
    if (!opened.config) continue;
    auto id = opened.config->board_id();
    if (!id) continue;
    std::optional<std::string> recorded;
    if (opened.recorded) recorded = std::string(opened.recorded->name);
    std::optional<std::string> chip;
    if (opened.project.chip) chip = std::string(opened.project.chip->name);
    bounds.push_back(live::Bound{*id, std::move(recorded), std::move(chip)});
  }
  return bounds;
}

const Opened* Store::project(ProjectId id) const {
  auto found = std::find_if(projects.begin(), projects.end(),
                            [&](const Opened& p) { return p.id == id; });
  return found == projects.end() ? nullptr : &*found;
}

ProjectId Store::add_project(Opened opened) {
  for (const auto& open : projects) {
    if (state::same_folder(open.project.dir, opened.project.dir)) return open.id;
  }
  projects.push_back(std::move(opened));
  return projects.back().id;
}

void Store::open_folder(Context& cx) {
  App& app = cx.app();
  auto* platform = app.platform();
  if (platform == nullptr) return;
  korl_ui::PathPrompt prompt;
  prompt.files = false;
  prompt.directories = true;
  prompt.multiple = false;
  prompt.prompt = "Open";
  // The chooser answers on a later turn; the slot's handle decides whether the answer still
  // counts.
  auto task = std::make_shared<korl_ui::detail::TaskState>();
  choosing = korl_ui::Task(task);
  platform->prompt_for_paths(
      std::nullopt, prompt,
      [&app, weak = cx.weak(), task](std::optional<std::vector<std::string>> paths) {
        if (task->cancelled) return;
        task->finished = true;
        if (!paths || paths->empty()) return;
        with_store(app, weak, [&](Store& store, Context& cx) {
          store.open_dir(fs::path(paths->front()), cx);
        });
      });
}

void Store::open_dir(fs::path folder, Context& cx) {
  const ProjectId id = take_id();
  opening = cx.app().spawn_background<Result<Opened>>(
      [id, folder] { return Opened::open(id, folder); },
      [weak = cx.weak(), folder](App& app, Result<Opened> opened) {
        with_store(app, weak, [&](Store& store, Context& cx) {
          if (!opened) {
            // Said as a toast, over whatever page the person opened it from: Home's notice
            // waited unseen on Home.
            cx.emit(StoreEvent{StoreEvent::Reported{
                Report{"Could not open " + live::abbreviate(folder),
                       wording::folder_error(opened.error()), true}}});
            return;
          }
          store.notice.reset();
          store.state.opened(folder);
          store.save_state();
          const ProjectId shown = store.add_project(std::move(*opened));
          cx.emit(StoreEvent{StoreEvent::Opened{shown}});
          cx.notify();
        });
      });
}

void Store::restore(Context& cx) {
  std::vector<std::pair<ProjectId, fs::path>> folders;
  for (auto folder = state.recent.rbegin(); folder != state.recent.rend(); ++folder) {
    folders.emplace_back(take_id(), *folder);
  }
  if (folders.empty()) return;
  using Results = std::vector<std::pair<fs::path, Result<Opened>>>;
  restoring = cx.app().spawn_background<Results>(
      [folders] {
        Results results;
        for (const auto& [id, folder] : folders) results.emplace_back(folder, Opened::open(id, folder));
        return results;
      },
      [weak = cx.weak()](App& app, Results results) {
        with_store(app, weak, [&](Store& store, Context& cx) {
          const state::DesktopState before = store.state;
          for (auto& [folder, opened] : results) {
            if (!opened) {
              store.state.forget(folder);
              continue;
            }
            store.add_project(std::move(*opened));
          }
          if (store.state != before) store.save_state();
          cx.notify();
        });
      });
}

void Store::close_project(ProjectId id, Context& cx) {
  if (const Opened* opened = project(id)) {
    state.forget(opened->project.dir);
    save_state();
  }
  std::erase_if(projects, [&](const Opened& p) { return p.id == id; });
  cx.emit(StoreEvent{StoreEvent::Closed{id}});
  cx.notify();
}

void Store::save_state() {
  const fs::path file = state::file();
  auto saved_state = state::DesktopState::change(
      file, [&](state::DesktopState& on_disk) { on_disk.recent = state.recent; });
  if (saved_state) return;
  const auto* source = saved_state.error().source();
  notice = "Could not save the open projects to " + live::abbreviate(file) + ": " +
           (source != nullptr ? source->text : saved_state.error().message());
}

fs::path Store::default_location() const {
  if (!state.recent.empty()) {
    // A trailing separator names the same folder; the root has no parent.
    fs::path newest = state.recent.front().lexically_normal();
    if (!newest.has_filename() && newest.has_relative_path()) newest = newest.parent_path();
    if (newest.has_relative_path() && newest.has_parent_path()) return newest.parent_path();
  }
  if (auto home = korl_core::paths::user_home()) return *home / "code";
  return fs::path("/code");
}

std::optional<std::function<Result<std::string>()>> Store::agent_context(ProjectId id) const {
  const Opened* opened = project(id);
  if (opened == nullptr) return std::nullopt;
  return [folder = opened->project.dir]() -> Result<std::string> {
    auto context = KORL_TRY(korl_core::context::gather(folder, std::nullopt));
    context.attached = korl_core::context::attached();
    return korl_core::context::markdown(context);
  };
}

std::optional<std::function<Result<korl_core::context::Context>()>> Store::gather(
    ProjectId id) const {
  const Opened* opened = project(id);
  if (opened == nullptr) return std::nullopt;
  return [folder = opened->project.dir] {
    return korl_core::context::gather(folder, std::nullopt);
  };
}

// ---- toolchain

void Store::check_toolchain(Context& cx) {
  toolchain.reset();
  cx.notify();
  checking = cx.app().spawn_background<std::vector<korl_core::doctor::Check>>(
      [] { return korl_core::doctor::checks(); },
      [weak = cx.weak()](App& app, std::vector<korl_core::doctor::Check> checks) {
        with_store(app, weak, [&](Store& store, Context& cx) {
          store.toolchain = Toolchain{std::move(checks)};
          cx.notify();
        });
      });
}

namespace {

// Every progress line waiting, newest last, and whether the set-up has closed its end.
struct Lines {
  korl_core::Receiver<std::string> receiver;
};

void pump_setup(korl_ui::WeakEntity<Store> weak, App& app, std::shared_ptr<Lines> lines) {
  auto entity = weak.upgrade();
  if (!entity) return;
  app.update(*entity, [&](Store& store, Store::Context& cx) {
    std::optional<std::string> newest;
    std::string line;
    auto status = korl_core::RecvStatus::Empty;
    while ((status = lines->receiver.try_recv(line)) == korl_core::RecvStatus::Value) {
      newest = std::move(line);
    }
    if (newest && std::holds_alternative<setup_state::Running>(store.setup)) {
      store.setup = setup_state::Running{std::move(*newest)};
      cx.notify();
    }
    if (status == korl_core::RecvStatus::Closed) {
      store.setup_progress = korl_ui::Task();
      return;
    }
    store.setup_progress = app.after(kSetupPump, [weak, lines](App& app) {
      pump_setup(weak, app, lines);
    });
  });
}

}  // namespace

void Store::set_up(std::optional<std::string> chips, bool on_demand, Context& cx) {
  if (std::holds_alternative<setup_state::Running>(setup)) return;
  setup = setup_state::Running{"Starting"};
  setup_chips = on_demand;
  cx.notify();

  auto [sender, receiver] = korl_core::channel<std::string>();
  auto lines = std::make_shared<Lines>(Lines{std::move(receiver)});
  App& app = cx.app();
  auto weak = cx.weak();
  // The sender lives in the work and goes with it, which closes the channel for the pump.
  auto shared_sender = std::make_shared<korl_core::Sender<std::string>>(std::move(sender));
  setup_task = app.spawn_background<std::optional<std::string>>(
      [chips = std::move(chips), shared_sender]() -> std::optional<std::string> {
        auto ran = korl_core::setup::run(
            chips ? std::optional<std::string_view>(*chips) : std::nullopt, false,
            [&](const korl_core::setup::Progress& progress) {
              (void)shared_sender->send(step(progress));
            });
        shared_sender->reset();
        if (ran) return std::nullopt;
        return wording::error(ran.error());
      },
      [weak](App& app, std::optional<std::string> failure) {
        with_store(app, weak, [&](Store& store, Context& cx) {
          if (failure) {
            store.setup = setup_state::Failed{std::move(*failure)};
          } else {
            store.setup = setup_state::Idle{};
          }
          store.check_toolchain(cx);
        });
      });
  setup_progress = app.after(kSetupPump, [weak, lines](App& app) { pump_setup(weak, app, lines); });
}

std::string Store::needed_chips() const {
  std::string selection;
  for (const auto& chip : korl_core::chips::catalog()) {
    const bool opened = std::ranges::any_of(projects, [&](const Opened& p) {
      return p.project.chip != nullptr && p.project.chip->id == chip.id;
    });
    if (chip.arch != korl_core::chips::Arch::riscv && !opened) continue;
    if (!selection.empty()) selection += ',';
    selection += chip.id;
  }
  return selection;
}

// The RISC-V chips are what the required tools stand for; an open Xtensa project adds its chip,
// and with it the Xtensa toolchain, which is too large a download to take for every chip.
void Store::install(Context& cx) { set_up(needed_chips(), false, cx); }

void Store::install_xtensa(Context& cx) {
  std::string selection;
  for (const auto& chip : korl_core::chips::catalog()) {
    if (chip.arch != korl_core::chips::Arch::xtensa) continue;
    if (!selection.empty()) selection += ',';
    selection += chip.id;
  }
  set_up(std::move(selection), true, cx);
}

// ---- shutdown

void Store::shutdown(Context& cx, std::chrono::milliseconds wait) {
  if (shut_down_) return;
  shut_down_ = true;
  // Raise every stop flag first, so that the workers end their tools' process groups side by
  // side; then the hub's flashes, whose tools may have no flag of a worker; then wait, since the
  // process would otherwise end before a worker has looked at its flag.
  App& app = cx.app();
  for (auto& [id, job] : running) {
    app.update(job.session, [](session::RunSession& s, auto& scx) { s.stop(scx); });
  }
  for (auto& [key, watching] : monitors) {
    app.update(watching.monitor, [](monitor::BoardMonitor& m, auto& mcx) { m.stop(mcx); });
  }
  // The person agreed to cut what the hub writes for other processes too; those are told who
  // cut their write, rather than finding their flash merely interrupted.
  if (server) (void)server->works()->cut_all();
  if (hub) hub->stop_flashes(wait);
  // A cut write ends once its process has the answer that says who cut it: the server's end
  // would otherwise close the connection first, and the process learn only that its hub went.
  if (server) (void)server->works()->wait_idle(wait);
  (void)stream::wait_for_workers(wait);
}

std::vector<std::string> writes_now(const App& app) {
  std::vector<std::string> writes;
  if (!app.has_global<Stores>()) return writes;
  for (const auto& weak : app.global<Stores>().made) {
    auto store = weak.upgrade();
    if (!store) continue;
    if (auto question = store->read().quit_question()) {
      writes.insert(writes.end(), question->writes.begin(), question->writes.end());
    }
  }
  return writes;
}

void refuse_new_writes(App& app) {
  if (!app.has_global<Stores>()) return;
  for (const auto& weak : app.global<Stores>().made) {
    auto store = weak.upgrade();
    if (!store) continue;
    if (const auto& server = store->read().server) server->works()->close();
    // The app's own jobs too: a job still building starts no flash once the app quits.
    if (const auto& hub = store->read().hub) hub->refuse_new_flashes();
    with_store(app, weak, [](Store& self, Store::Context&) { self.takes_no_writes = true; });
  }
}

void shut_down_all(App& app) {
  if (!app.has_global<Stores>()) return;
  for (const auto& weak : app.global<Stores>().made) {
    with_store(app, weak, [](Store& store, Store::Context& cx) { store.shutdown(cx); });
  }
}

}  // namespace korl_desktop::store
