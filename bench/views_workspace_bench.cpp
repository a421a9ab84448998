// The main window's workspace on one thread, offscreen through the Qt host, in a 1280x800 window,
// over a real store in a home of its own: 3 boards plugged in, 8 open projects and a recording,
// the store's once-a-second refresh on a test clock so that each second passes at once.
//
// A store tick with nothing changed must cost the window nothing: the refresh reads the same
// picture, the store tells no one, and no view re-renders. For the home page, a project's page
// and the recording's page (whose output pane is a cached view), each tick is counted: whether
// the store was notified, whether the window asked for a frame, and, in a frame drawn anyway,
// how many cached views were rendered again rather than reused. Printed beside the counts: the
// median, 99th percentile and longest time of that frame (built, laid out and painted), which is
// what a tick would cost were every view to render again. The store tells its views once in each
// quiet period (10 s of the wall clock) all the same; any other tick that changes nothing and
// still notifies, asks for a frame or renders a cached view again fails the run, as does a board
// plugged in that the window is not told of.
//
//   views_workspace_bench [--ticks N]   (ticks per page; 100)
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/offscreen.hpp"
#include "desktop/recording_file.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/store/store.hpp"
#include "desktop/views/workspace.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace views = korl_desktop::views;
namespace store = korl_desktop::store;
namespace settings = korl_desktop::settings;
using korl_bench::Clock;
using korl_bench::ms_since;

constexpr korl_ui::Size kWindow{1280, 800};
constexpr int kBoards = 3;
constexpr int kProjects = 8;

// The cached views of the window's last frame that rendered again instead of reusing their last
// rendering, and how many there were.
std::pair<std::size_t, std::size_t> cached_views(const korl_ui::Window& w) {
  std::size_t rendered = 0, all = 0;
  for (const auto& n : w.nodes()) {
    if (!n.cached) continue;
    ++all;
    if (!n.reused) ++rendered;
  }
  return {rendered, all};
}

struct Desk {
  korl_test::TempHome home;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock, 2};
  std::unique_ptr<korl_ui::qt::Host> host;
  views::Workspace* workspace = nullptr;
  korl_ui::Window* window = nullptr;
  korl_bench::Painted painted{kWindow};

  // The boards on the USB bus.
  void plug(int boards) {
    auto ports = nlohmann::ordered_json::array();
    for (int i = 0; i < boards; ++i) {
      ports.push_back({{"path", "/dev/ttyACM" + std::to_string(40 + i)},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001},
                                {"serial_number", "WSB" + std::to_string(i)}}},
                       {"description", "bench board"}});
    }
    ports_dir.write("ports.json", ports.dump());
  }

  Desk() {
    plug(kBoards);
    host = korl_bench::offscreen_host(app, "views_workspace_bench");
    app.set_global(settings::SettingsStore(home.korl_home() / "desktop.toml", {}));
    app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
      settings::update(s, [](settings::Settings& v) {
        v.toolchain.check_at_launch = false;
        v.layout.reopen_projects = false;
      });
    });
    auto& stored = app.update_global<settings::SettingsStore>(
        [](settings::SettingsStore& s, korl_ui::App&) -> settings::SettingsStore& { return s; });
    app.emplace_global<korl_desktop::theme::GlobalTheme>(stored, false, [] {});
    auto opened = app.open_window({}, [](korl_ui::App& a, korl_ui::Window& w) {
      return views::Workspace::create(a, w);
    });
    window = app.window(opened.value());
    workspace = dynamic_cast<views::Workspace*>(window->root());
  }
  const store::Store& seen() const { return workspace->store().read(); }
  // Until `done`, the clock moved on in small steps as the application's loop would.
  bool until(const std::function<bool()>& done) {
    return korl_test::eventually([&] {
      clock->advance(std::chrono::milliseconds(20));
      app.foreground().run_until_idle();
      return done();
    });
  }
  // One refresh of the store: a second passes and its snapshot is applied.
  void tick() {
    const auto before = seen().refreshed_at;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(std::chrono::seconds(1));
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (seen().refreshed_at == before && Clock::now() < give_up) {
      if (app.foreground().run_ready() == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    app.foreground().run_until_idle();
  }
  double frame() {
    const auto start = Clock::now();
    painted.frame(*window);
    return ms_since(start);
  }
};

struct Figures {
  std::size_t notified = 0, asked = 0, rerendered = 0, cached = 0;
  std::size_t costly = 0;  // ticks inside a quiet period that notified, asked or re-rendered
  std::vector<double> ms;
};

Figures ticks(Desk& d, int count) {
  Figures f;
  std::size_t notified = 0;
  auto watch = d.app.observe(d.workspace->store(), [&notified](korl_ui::App&) { ++notified; });
  for (int i = 0; i < 5; ++i) {  // warm-up: shaped texts and icons in their caches
    d.tick();
    d.frame();
  }
  for (int i = 0; i < count; ++i) {
    notified = 0;
    d.window->clear_needs_draw();
    const auto period = d.seen().refreshed_at / store::Store::kQuietPeriodMs;
    d.tick();
    // A refresh that begins a new quiet period tells the views though nothing changed.
    const bool quiet = d.seen().refreshed_at / store::Store::kQuietPeriodMs == period;
    const bool asked = d.window->needs_draw();
    f.notified += notified != 0;
    f.asked += asked;
    f.ms.push_back(d.frame());
    const auto [rendered, all] = cached_views(*d.window);
    f.rerendered += rendered;
    f.cached = all;
    if (quiet && (notified != 0 || asked || rendered != 0)) ++f.costly;
  }
  return f;
}

// Prints the page's figures; false when the ticks cost the window something.
bool print(const char* page, const Figures& f, int count) {
  std::printf("%-16s ticks %4d: store notified %3zu, frames asked for %3zu, cached views %zu of "
              "which re-rendered %zu in all; frame p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              page, count, f.notified, f.asked, f.cached, f.rerendered,
              korl_bench::percentile(f.ms, 0.5), korl_bench::percentile(f.ms, 0.99),
              korl_bench::percentile(f.ms, 1.0));
  if (f.costly == 0) return true;
  std::fprintf(stderr, "%s: %zu ticks that changed nothing cost the window something\n", page,
               f.costly);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = int(korl_bench::option(argc, argv, "--ticks", 100));
  Desk d;
  std::vector<korl_desktop::live::ProjectId> ids;
  for (int i = 0; i < kProjects; ++i) {
    const std::string name = "firmware" + std::to_string(i);
    d.home.dir().write("work/" + name + "/Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    const fs::path folder = d.home.dir() / ("work/" + name);
    d.app.update(d.workspace->store(),
                 [&](store::Store& s, store::Store::Context& cx) { s.open_dir(folder, cx); });
    d.until([&] { return !d.seen().opening.pending(); });
  }
  for (const auto& p : d.seen().projects) ids.push_back(p.id);
  d.until([&] { return d.seen().live.boards.size() == std::size_t(kBoards); });
  const fs::path recording =
      korl_bench::write_recording(d.home.dir() / "1800000000000.jsonl", 256 << 10);

  std::printf("workspace: %zu boards, %zu open projects; a store tick that changes nothing\n",
              d.seen().live.boards.size(), d.seen().projects.size());
  if (d.seen().live.boards.size() != std::size_t(kBoards) ||
      d.seen().projects.size() != std::size_t(kProjects)) {
    std::fprintf(stderr, "the store did not see the desk's %d boards and %d projects\n", kBoards,
                 kProjects);
    return 1;
  }
  d.workspace->navigate(views::page::Home{});
  bool quiet = print("home", ticks(d, count), count);
  if (!ids.empty()) {
    d.workspace->navigate(views::page::Project{ids.front()});
    quiet = print("project", ticks(d, count), count) && quiet;
  }
  d.workspace->show_recording(recording);
  d.until([&] {
    const auto& open = d.seen().replays;
    return !open.empty() &&
           !std::holds_alternative<korl_desktop::replay::Reading>(open.front().second.read().state());
  });
  quiet = print("recording", ticks(d, count), count) && quiet;

  // The counts against a tick that does change something: a board plugged in.
  d.plug(kBoards + 1);
  std::size_t notified = 0;
  auto watch = d.app.observe(d.workspace->store(), [&notified](korl_ui::App&) { ++notified; });
  d.window->clear_needs_draw();
  d.tick();
  std::printf("a board plugged in: store notified %zu, frame asked for %s\n", notified,
              d.window->needs_draw() ? "yes" : "no");
  if (notified == 0 || !d.window->needs_draw()) {
    std::fprintf(stderr, "a board plugged in did not reach the window\n");
    return 1;
  }
  return quiet ? 0 : 1;
}
