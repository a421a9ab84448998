// The kit's controls in frames on one thread, offscreen through the Qt host.
//
// The gallery (every control in each of its states, some hundreds of elements, 900x2900) in a
// cached view: a frame after its model was notified (the page built again, laid out and
// painted), then a frame in which nothing was notified, first with the gallery's spinners and
// pulsing dots turning and then with reduced motion, where nothing inside the view moves.
// Printed: the median and 99th percentile of the whole frame and of building and layout alone,
// the elements of a frame and how many of them were built anew.
//
// Then an idle window whose only motion is one spinner, on the real host and its event loop:
// the share of a core the process takes (getrusage), the frames drawn per second and the
// elements built anew per frame, with the spinner in a status strip beside the cached page, then
// in the same strip inside the page.
//
//   kit_frame_bench [--frames N] [--seconds S]   (300 frames per figure, 5 s per arrangement)
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/figures.hpp"
#include "desktop/kit/gallery_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/ui/qt/text.hpp"

namespace {

using namespace korl_desktop::ui;
namespace kt = korl_desktop::ui::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using korl_bench::cpu_seconds;
using korl_bench::percentile;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The elements of the window's last frame that were built anew: all but those a cached view
// took from its last rendering.
size_t built_anew(const korl_ui::Window& w) {
  const auto& nodes = w.nodes();
  std::vector<bool> reused(nodes.size(), false);
  size_t built = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    reused[i] = (n.cached && n.reused) || (n.parent >= 0 && i > 0 && reused[size_t(n.parent)]);
    if (!reused[i]) ++built;
  }
  return built;
}

struct Model {
  int generation = 0;
};

// A window's root: the page in a cached view that follows the model, and what lies beside it.
struct Root : korl_ui::View {
  explicit Root(korl_ui::Entity<Model> m) : model(std::move(m)) {}
  korl_ui::Entity<Model> model;
  std::shared_ptr<korl_ui::View> page;
  std::function<void(korl_ui::Frame&)> beside;
  size_t frames = 0;
  void render(korl_ui::Frame& f) override {
    ++frames;
    f.paint().background = to_ui(active_theme(f.app()).surface);
    f.text_style().color = to_ui(active_theme(f.app()).text);
    v_flex(f);
    f.begin("content");
    f.style().grow = 1;
    f.style().shrink = 1;
    f.style().basis = korl_ui::Length::px(0);
    f.cached_view("page", model, page);
    f.end();
    if (beside) beside(f);
  }
};

struct GalleryFrames {
  korl_ui::App app;
  korl_ui::testing::QuietPlatform platform;
  std::shared_ptr<Root> root;
  korl_ui::Window* window = nullptr;
  korl_ui::qt::IconCache icons;
  QImage image{int(kt::kGalleryPage.width), int(kt::kGalleryPage.height),
               QImage::Format_ARGB32_Premultiplied};

  GalleryFrames() {
    app.set_platform(&platform);
    app.set_text_system(std::make_shared<korl_ui::qt::QtTextSystem>());
    app.set_assets(std::make_shared<icon::Assets>());
    kt::install_shell(app);
    root = std::make_shared<Root>(app.make<Model>());
    root->page = std::make_shared<kt::Built>(kt::gallery);
    window = app.window(*app.open_window(korl_ui::WindowOptions::titled("gallery"),
                                         [this](korl_ui::App&, korl_ui::Window&) { return root; }));
    frame();
  }
  ~GalleryFrames() { app.set_platform(nullptr); }

  korl_ui::qt::PaintedFrame held;  // what the image shows

  // Building and layout, then painting as the host's surface does: only what the frame paints
  // otherwise than the one the image holds (the turning spinners), nothing when that is
  // nothing. Their times in ms.
  std::pair<double, double> frame() {
    const auto start = Clock::now();
    window->draw(kt::kGalleryPage);
    const double built = ms_since(start);
    QPainter painter(&image);
    korl_ui::qt::paint_changes(*window, painter, icons, held, image.rect(), Qt::white);
    painter.end();
    return {built, ms_since(start)};
  }
  void notify() {
    app.update(root->model, [](Model& m, korl_ui::EntityContext<Model>& cx) {
      ++m.generation;
      cx.notify();
    });
  }

  void measure(const char* what, int count, bool notified) {
    std::vector<double> whole, built;
    size_t anew = 0;
    for (int i = 0; i < count + 20; ++i) {
      // A notify stands for a change the page shows: the frame is painted whole.
      if (notified) notify(), held.forget();
      const auto [b, w] = frame();
      if (i < 20) continue;  // warm-up: shaped texts and icons in their caches
      built.push_back(b);
      whole.push_back(w);
      anew += built_anew(*window);
    }
    std::printf(
        "%-44s median %6.3f ms  p99 %6.3f ms  (building and layout: median %6.3f ms  p99 %6.3f "
        "ms)  elements %zu, built anew %.0f\n",
        what, percentile(whole, 0.5), percentile(whole, 0.99), percentile(built, 0.5),
        percentile(built, 0.99), window->nodes().size(), double(anew) / double(count));
    std::fflush(stdout);
  }
};

void gallery(int count) {
  GalleryFrames g;
  std::printf("the kit gallery, %gx%g, %d frames each\n", double(kt::kGalleryPage.width),
              double(kt::kGalleryPage.height), count);
  g.measure("notified: built, laid out and painted", count, true);
  g.measure("nothing notified, spinners turning", count, false);
  kt::set_reduce_motion(g.app, true);
  g.frame();
  g.measure("notified, reduced motion", count, true);
  g.measure("nothing notified, reduced motion", count, false);
  // The setting is saved in the home that the idle window below reads too.
  kt::set_reduce_motion(g.app, false);
}

// An idle page of the kit's controls: boards in a list, their details and some settings.
void idle_page(korl_ui::Frame& f, bool with_spinner) {
  f.paint().background = to_ui(active_theme(f.app()).surface);
  layout::Page page;
  page.child(layout::Section("Boards").first().description(
      "Boards plugged in over USB, and what korl knows of each."));
  // At the top, where the window shows it: a frame that only turns a spinner out of sight
  // repaints nothing.
  if (with_spinner)
    page.child(layout::StatusStrip("Installing tools")
                   .leading(element(
                       icon::Icon(icon::IconName::loader).spin(true).size(icon::IconSize::Small))));
  list::List boards;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "board-" + std::to_string(i);
    boards.child(
        list::ListItem(id, "ESP32-C3 DevKitM " + std::to_string(i))
            .description("/dev/ttyACM" + std::to_string(i) + " · 4 MB flash")
            .leading(element(icon::Icon(icon::IconName::usb).color(Color::Muted)))
            .badge(element(label::Tag(i % 3 ? "idle" : "in use")
                               .kind(i % 3 ? label::TagKind::Accent : label::TagKind::Success)))
            .trailing(element(button::Button("open", "Open").size(button::ButtonSize::Small)))
            .trailing_width(120));
  }
  page.child(std::move(boards));
  page.child([](korl_ui::Frame& f) {
    list::Details()
        .row("Port", "/dev/ttyACM0")
        .text("Chip", "ESP32-C3 (revision v0.4)")
        .row("MAC", "a0:76:4e:12:34:56")
        .render(f);
  });
  page.render(f);
}

// One window on the real host: the spinner beside the cached page for `seconds`, then inside it.
void idle_window(korl_ui::qt::Host& host, korl_ui::App& app, int seconds) {
  auto root = std::make_shared<Root>(app.make<Model>());
  auto inside = std::make_shared<bool>(false);
  root->page = std::make_shared<kt::Built>([inside](korl_ui::Frame& f) { idle_page(f, *inside); });
  root->beside = [](korl_ui::Frame& f) {
    layout::StatusStrip("Installing tools")
        .leading(element(icon::Icon(icon::IconName::loader).spin(true).size(icon::IconSize::Small)))
        .render(f);
  };
  korl_ui::Window* window = nullptr;
  double cpu_start = 0;
  size_t frames_start = 0;
  Clock::time_point wall_start;
  korl_ui::Task timer;
  // Measured from a second in, once the window is up and painted in its new arrangement.
  std::function<void(korl_ui::App&)> settle, report;
  settle = [&](korl_ui::App& a) {
    timer = a.after(milliseconds(1000), [&](korl_ui::App& a) {
      cpu_start = cpu_seconds();
      frames_start = root->frames;
      wall_start = Clock::now();
      timer = a.after(milliseconds(seconds * 1000), report);
    });
  };
  report = [&](korl_ui::App& a) {
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    std::printf(
        "spinner %-28s %5.1f %% of a core  %5.1f frames/s  elements %zu, built anew per "
        "frame %zu\n",
        *inside ? "inside the cached page:" : "beside the cached page:",
        100.0 * (cpu_seconds() - cpu_start) / wall, double(root->frames - frames_start) / wall,
        window->nodes().size(), built_anew(*window));
    std::fflush(stdout);
    if (*inside) {
      a.quit();
      return;
    }
    *inside = true;
    root->beside = nullptr;
    a.update(root->model, [](Model& m, korl_ui::EntityContext<Model>& cx) {
      ++m.generation;
      cx.notify();
    });
    settle(a);
  };
  host.run([&](korl_ui::App& a) {
    korl_ui::WindowOptions o = korl_ui::WindowOptions::titled("spinner");
    o.size = {1000, 680};
    window = a.window(*a.open_window(o, [&](korl_ui::App&, korl_ui::Window&) { return root; }));
    settle(a);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300, seconds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(20, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(2, std::atoi(argv[i + 1]));
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  kt::KitHome home;
  korl_ui::App host_app;
  static int qt_argc = 1;
  static char name[] = "kit_frame_bench";
  static char* qt_argv[] = {name, nullptr};
  korl_ui::qt::Host host(host_app, qt_argc, qt_argv);
  kt::install_shell(host_app);
  host_app.set_assets(std::make_shared<icon::Assets>());
  gallery(frames);
  std::printf("an idle 1000x680 window whose only motion is one spinner, %d s each\n", seconds);
  idle_window(host, host_app, seconds);
  return 0;
}
