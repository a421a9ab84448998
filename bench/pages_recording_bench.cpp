// Opening the page of a 100 MB recording, offscreen through the Qt host in a 1100x800 window, as
// the workspace opens it: the store opens the replay, the page is made and its first frame built,
// laid out and painted while the replay reads the file in the background. The goal is the first
// frame within 1 s; the frames that follow show the recording as it loads, until the whole of it
// is read.
//
// Printed, as medians of the runs: the time to the first painted frame, the time until the
// replay has read the whole file and that frame is painted, the resident memory at the first
// frame and once loaded, and the peak the process reached over the baseline before opening.
//
//   pages_recording_bench [--megabytes M] [--runs N]   (100 MB; 5 runs)
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/offscreen.hpp"
#include "desktop/pages/recording.hpp"
#include "desktop/recording_file.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/store/store.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace kt = korl_desktop::ui::testing;
namespace store = korl_desktop::store;
namespace replay = korl_desktop::replay;
using korl_desktop::views::recording::RecordingView;
using korl_bench::Clock;
using korl_bench::ms_since;

constexpr korl_ui::Size kWindow{1100, 800};

double mb(std::size_t bytes) { return double(bytes) / 1048576.0; }

struct Run {
  double first_ms = 0, loaded_ms = 0;
  double first_rss = 0, loaded_rss = 0, peak_growth = 0;
  std::size_t frames = 0;
  bool shown = false;  // the replay read the whole file without an error
};

// One opening of the page, in an application of its own.
Run open_page(korl_ui::qt::Host& host, korl_ui::App& app, const fs::path& path) {
  korl_bench::Painted painted{kWindow};
  auto desk = app.make<store::Store>(nullptr);
  std::optional<korl_ui::Entity<RecordingView>> view;
  auto root = std::make_shared<kt::Built>([&view](korl_ui::Frame& f) {
    if (view) korl_desktop::views::recording::render(f, *view);
  });
  auto* window = app.window(*app.open_window(
      korl_ui::WindowOptions::titled("recording"),
      [root](korl_ui::App&, korl_ui::Window&) { return root; }));
  auto frame = [&] { painted.frame(*window); };
  frame();  // the empty window: the host's own first paint is not the page's

  Run run;
  korl_bench::reset_peak();
  const long baseline_kb = korl_bench::peak_kb();
  const auto start = Clock::now();
  replay::ReplayId id = 0;
  app.update(desk, [&](store::Store& s, store::Store::Context& cx) { id = s.open_recording(path, cx); });
  view = RecordingView::create(desk, id, app);
  frame();
  run.first_ms = ms_since(start);
  run.first_rss = mb(korl_test::resident_bytes());
  const auto opened = *view->read().replay();
  // Later frames at most at 60 Hz, as the window's frame clock paces them.
  auto last = Clock::now();
  while (std::holds_alternative<replay::Reading>(opened.read().state())) {
    host.process_events();
    if (window->needs_draw() && Clock::now() - last >= std::chrono::microseconds(16'667)) {
      frame();
      last = Clock::now();
      ++run.frames;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  run.shown = std::holds_alternative<replay::Shown>(opened.read().state());
  host.process_events();
  frame();
  run.loaded_ms = ms_since(start);
  run.loaded_rss = mb(korl_test::resident_bytes());
  run.peak_growth = double(korl_bench::peak_kb() - baseline_kb) / 1024.0;
  view.reset();
  app.update(desk, [&](store::Store& s, store::Store::Context& cx) { s.close_replay(id, cx); });
  app.window_closed(window->id());
  return run;
}

double median(std::vector<double> v) { return korl_bench::percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const auto megabytes = std::uint64_t(korl_bench::option(argc, argv, "--megabytes", 100));
  const int runs = int(korl_bench::option(argc, argv, "--runs", 5));
  korl_test::TempHome home;
  const fs::path path =
      korl_bench::write_recording(home.dir() / "1800000000000.jsonl", megabytes << 20);

  korl_ui::App app;
  auto host = korl_bench::offscreen_host(app, "pages_recording_bench");
  kt::install_shell(app);

  std::vector<double> first, loaded, first_rss, loaded_rss, peak;
  std::size_t frames = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = open_page(*host, app, path);
    if (!r.shown) {
      std::fprintf(stderr, "run %d: the recording was not shown\n", i + 1);
      return 1;
    }
    first.push_back(r.first_ms);
    loaded.push_back(r.loaded_ms);
    first_rss.push_back(r.first_rss);
    loaded_rss.push_back(r.loaded_rss);
    peak.push_back(r.peak_growth);
    frames += r.frames;
    std::printf("run %d: first frame %.1f ms, loaded %.0f ms, resident %.1f MB then %.1f MB, "
                "peak +%.1f MB, %zu frames while loading\n",
                i + 1, r.first_ms, r.loaded_ms, r.first_rss, r.loaded_rss, r.peak_growth,
                r.frames);
  }
  std::printf("recording page, %llu MB recording, medians of %d runs: first frame %.1f ms; whole "
              "recording read and shown %.0f ms; resident %.1f MB at the first frame, %.1f MB "
              "loaded; peak %.1f MB over the baseline\n",
              static_cast<unsigned long long>(megabytes), runs, median(first), median(loaded),
              median(first_rss), median(loaded_rss), median(peak));
  return 0;
}
