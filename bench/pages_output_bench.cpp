// The output pane on one thread, offscreen through the Qt host, in a 1100x800 window.
//
// Following: a board writes 1,000 lines a second, a batch of 17 lines before each frame at 60
// frames a second, into a console that keeps 4,000 and then 20,000 lines; each frame is built,
// laid out and painted. Printed: the median, 99th percentile and longest frame, and the resident
// memory after the console first filled and at the end, which stays flat while the console
// drops as many lines as it takes.
//
// Scrolling: 20,000 lines, Follow off, from the top to the bottom a viewport's height per frame.
//
//   pages_output_bench [--seconds S] [--scroll-lines N]
//     (simulated seconds of output per console size, 60; lines scrolled through, 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/model/event.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/offscreen.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/ui/qt/text.hpp"
#include "support/process.hpp"

namespace {

namespace kt = korl_desktop::ui::testing;
namespace ev = korl_core::event;
using korl_desktop::console::Console;
using korl_desktop::console::Entry;
using korl_desktop::views::OutputView;
using korl_bench::Clock;
using korl_bench::ms_since;

constexpr korl_ui::Size kWindow{1100, 800};
constexpr int kLinesPerFrame = 17;  // 1,000 lines a second at 60 frames a second

// Lines as a board logs them: a level, a module now and then, varied lengths.
Entry line(std::uint64_t n) {
  static const ev::Level levels[] = {ev::Level::info, ev::Level::debug, ev::Level::info,
                                     ev::Level::warn, ev::Level::info,  ev::Level::error};
  ev::Line l;
  l.text = "sample " + std::to_string(n) + ": temperature 21." + std::to_string(n % 10) +
           " C, humidity 4" + std::to_string(n % 7) + " %" +
           (n % 5 == 0 ? ", the sensor was read twice because the first reading timed out" : "");
  l.level = levels[n % 6];
  if (n % 3 == 0) l.module = "app::sensor";
  return Entry{korl_desktop::console::Event{ev::Event{std::move(l)}, std::int64_t(n) * 1000}};
}

struct Pane {
  korl_ui::App app;
  kt::KitHome home;
  std::unique_ptr<korl_ui::qt::Host> host;
  std::optional<korl_ui::Entity<Console>> console;
  std::optional<korl_ui::Entity<OutputView>> slot;
  korl_ui::Window* window = nullptr;
  korl_bench::Painted painted{kWindow};
  std::uint64_t written = 0;

  explicit Pane(std::uint64_t keep) {
    host = korl_bench::offscreen_host(app, "pages_output_bench");
    kt::install_shell(app);
    app.update_global<korl_desktop::settings::SettingsStore>(
        [keep](korl_desktop::settings::SettingsStore& s, korl_ui::App&) {
          korl_desktop::settings::update(s, [keep](korl_desktop::settings::Settings& v) {
            v.output.max_lines = keep;
          });
        });
    console = app.make<Console>(true);
    auto root = std::make_shared<kt::Built>([this](korl_ui::Frame& f) {
      korl_desktop::ui::v_flex(f);
      f.paint().background = korl_desktop::ui::to_ui(korl_desktop::ui::active_theme(f.app()).surface);
      OutputView::reuse(slot, *console, "Nothing matches this filter", f.app())(f);
    });
    window = app.window(*app.open_window(korl_ui::WindowOptions::titled("output"),
                                         [root](korl_ui::App&, korl_ui::Window&) { return root; }));
  }
  void append(int count) {
    std::vector<Entry> batch;
    for (int i = 0; i < count; ++i) batch.push_back(line(written++));
    app.update(*console, [&](Console& c, korl_ui::EntityContext<Console>& cx) {
      c.extend(std::move(batch), cx);
    });
  }
  double frame() {
    const auto start = Clock::now();
    painted.frame(*window);
    return ms_since(start);
  }
};

void print(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s frames %6zu  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n", what, ms.size(),
              korl_bench::percentile(ms, 0.5), korl_bench::percentile(ms, 0.99),
              korl_bench::percentile(ms, 1.0));
}

void follow(std::uint64_t keep, int seconds) {
  Pane pane(keep);
  pane.append(int(keep));
  pane.frame();
  for (int i = 0; i < 60; ++i) {  // warm-up: shaped texts in their caches
    pane.append(kLinesPerFrame);
    pane.frame();
  }
  const std::size_t rss_full = korl_test::resident_bytes();
  std::vector<double> ms;
  std::size_t rss_half = 0;
  for (int i = 0; i < seconds * 60; ++i) {
    pane.append(kLinesPerFrame);
    ms.push_back(pane.frame());
    if (i == seconds * 30) rss_half = korl_test::resident_bytes();
  }
  const std::size_t rss_end = korl_test::resident_bytes();
  const std::string what = "following, console of " + std::to_string(keep);
  print(what.c_str(), ms);
  std::printf("%-44s resident %.1f MB when full, %.1f MB half way, %.1f MB after %d s\n", "",
              double(rss_full) / 1048576.0, double(rss_half) / 1048576.0,
              double(rss_end) / 1048576.0, seconds);
}

void scroll(int lines) {
  Pane pane{static_cast<std::uint64_t>(lines)};
  pane.append(lines);
  pane.frame();  // the pane's view is made by its first frame
  pane.app.update(*pane.slot, [](OutputView& v, OutputView::Context& cx) { v.set_follow(false, cx); });
  pane.slot->read().list()->scroll_to({0, 0});
  pane.window->request_draw();
  pane.frame();
  std::vector<double> ms;
  const auto& list = *pane.slot->read().list();
  while (list.logical_scroll_top().item + 40 < list.item_count()) {
    pane.slot->read().list()->scroll_by(kWindow.height - 40);
    pane.window->request_draw();  // as a wheel event does
    ms.push_back(pane.frame());
  }
  print(("scrolling " + std::to_string(lines) + " lines top to bottom").c_str(), ms);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int scroll_lines = 20000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--scroll-lines") == 0) scroll_lines = std::atoi(argv[i + 1]);
  }
  follow(4000, seconds);
  follow(20000, seconds);
  scroll(scroll_lines);
  return 0;
}
