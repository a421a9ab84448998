// The command palette on one thread, offscreen through the Qt host, in a 1100x800 window: a desk
// with 50 open projects and 50 boards plugged in, on a project's page, so that the palette lists
// every command the workspace offers there (each project's and each board's rows among them).
// Each keystroke is typed into the palette's search field, and the palette filters and ranks
// every command, builds its frame, lays it out and paints it. A keystroke must show at once: the
// goal is under 8 ms for the whole of that on one core.
//
// The queries are typed a character at a time and erased a character at a time, so that the
// frames cover the whole list (the empty query), broad queries that match most rows and narrow
// ones that match a row or none. Printed: the median, 99th percentile and longest keystroke, and
// the filtering and ranking alone.
//
//   views_palette_bench [--rounds N]   (times through the queries; 30)
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/offscreen.hpp"
#include "desktop/store/store.hpp"
#include "desktop/views/command_palette.hpp"

namespace {

namespace kt = korl_desktop::ui::testing;
namespace cp = korl_desktop::views::command_palette;
namespace views = korl_desktop::views;
namespace store = korl_desktop::store;
namespace live = korl_desktop::live;
using korl_bench::Clock;
using korl_bench::ms_since;

constexpr korl_ui::Size kWindow{1100, 800};
constexpr int kProjects = 50;
constexpr int kBoards = 50;

struct Palette {
  korl_ui::App app;
  kt::KitHome home;
  std::unique_ptr<korl_ui::qt::Host> host;
  std::optional<korl_ui::Entity<store::Store>> desk;
  std::optional<korl_ui::Entity<cp::CommandPalette>> palette;
  korl_ui::FocusHandle workspace;
  korl_ui::Window* window = nullptr;
  korl_bench::Painted painted{kWindow};
  std::size_t listed = 0;

  Palette() {
    host = korl_bench::offscreen_host(app, "views_palette_bench");
    kt::install_shell(app);
    korl_desktop::ui::input::register_actions(app.actions());
    korl_desktop::ui::input::bind_keys(app.keymap());
    korl_desktop::ui::picker::register_actions(app.actions());
    korl_desktop::ui::picker::bind_keys(app.keymap());
    // A store without a hub, its fields set as the refresh would set them.
    desk = app.make<store::Store>(nullptr);
    app.update(*desk, [](store::Store& s, store::Store::Context&) {
      const char* words[] = {"sensor", "blinky", "gateway", "logger", "relay"};
      for (int i = 0; i < kProjects; ++i) {
        live::Opened o{};
        o.id = live::ProjectId{std::uint64_t(i + 1)};
        o.project.name = std::string(words[i % 5]) + "-" + std::to_string(i);
        s.projects.push_back(std::move(o));
      }
      for (int i = 0; i < kBoards; ++i) {
        live::Board b{};
        b.id = "SER" + std::to_string(1000 + i);
        b.name = "Bench " + std::string(words[(i + 2) % 5]) + " " + std::to_string(i);
        s.live.boards.push_back(std::move(b));
      }
    });
    auto root = std::make_shared<kt::Built>([this](korl_ui::Frame& f) {
      f.begin("workspace");
      f.key_context("Workspace");
      f.track_focus(workspace);
      if (palette) cp::render(f, *palette);
      f.end();
    });
    window = app.window(*app.open_window(korl_ui::WindowOptions::titled("palette"),
                                         [root](korl_ui::App&, korl_ui::Window&) { return root; }));
    window->focus(workspace);
    auto commands = cp::commands(desk->read(), views::Page(views::page::Project{live::ProjectId{1}}),
                                 true, false, app);
    listed = commands.size();
    palette = cp::CommandPalette::create(std::move(commands), workspace, *window, app);
    window->draw(kWindow);
    window->focus(palette->read().focus_handle());
  }
  const cp::CommandPaletteDelegate& delegate() const {
    return static_cast<const cp::CommandPaletteDelegate&>(
        palette->read().picker().read().delegate());
  }
  // The search field emits its change, which filters and ranks.
  double keystroke(const std::string& text) {
    return korl_bench::keystroke(app, palette->read().picker().read().query(), text, *window,
                                 painted);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto rounds = korl_bench::option(argc, argv, "--rounds", 30);
  Palette p;
  const auto typed = korl_bench::typed_and_erased(
      {"run", "open monitor", "go to board bench 4", "sensor-1", "erase", "xyzzy", "toggle"});
  for (const auto& text : typed) p.keystroke(text);  // warm-up: shaped texts in their caches
  std::vector<double> frames, ranking;
  std::size_t matched = 0;
  for (long long r = 0; r < rounds; ++r) {
    for (const auto& text : typed) {
      frames.push_back(p.keystroke(text));
      matched += p.delegate().match_count();
    }
  }
  // Filtering and ranking on their own, through the delegate the picker calls.
  auto& delegate = const_cast<cp::CommandPaletteDelegate&>(p.delegate());
  for (long long r = 0; r < rounds; ++r) {
    for (const auto& text : typed) {
      const auto start = Clock::now();
      delegate.update_matches(text);
      ranking.push_back(ms_since(start));
    }
  }
  std::printf("palette: %zu commands (%d open projects, %d boards)\n", p.listed, kProjects,
              kBoards);
  korl_bench::print_times("keystroke, filter to painted frame", "keystrokes", frames);
  korl_bench::print_times("keystroke, filter and rank alone", "keystrokes", ranking);
  std::printf("(%zu rows matched in all)\n", matched);
  return 0;
}
