// The desktop layer's frame on one core, offscreen: rebuild the element tree from the views, lay
// it out and paint it into an image, as every frame does.
//
// BM_Frame5000 builds a page of a sidebar, a toolbar and a virtual list whose overdraw takes in
// about a thousand rows of five elements each (a row box, an icon, a title, a detail text and a
// badge): some 5,000 elements per frame, of which the visible ones are painted. The list moves by
// a pixel each frame, so layout and painting change. `fps` is frames per second; `elements` the
// elements of a frame. BM_Frame5000Layout is the same without painting.
//
// BM_VirtualList builds the same page with no overdraw over lists of 10,000 and 1,000,000 rows:
// a frame costs the same whatever the number of rows.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmark_main.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/ui/qt/text.hpp"
#include "desktop/ui/window.hpp"

namespace {

using namespace korl_ui;

void ensure_qt() {
  static int argc = 1;
  static char name[] = "ui_frame_bench";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication app(argc, argv);
}

struct Icons : AssetSource {
  std::optional<std::string> load(std::string_view path) const override {
    if (path != "icons/chip.svg" && path != "icons/play.svg") return std::nullopt;
    return std::string(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 "
        "16\" fill=\"none\" stroke=\"black\" stroke-width=\"1.4\"><rect x=\"3.5\" y=\"3.5\" "
        "width=\"9\" height=\"9\" rx=\"1.5\"/><path d=\"M6 1.5v2M10 1.5v2M6 12.5v2\"/></svg>");
  }
};

const Color kText = Color::rgba(0x1f2328ff), kMuted = Color::rgba(0x656d76ff),
            kSurface = Color::rgba(0xffffffff), kBorder = Color::rgba(0xd0d7deff),
            kHover = Color::rgba(0xf6f8faff), kBadge = Color::rgba(0xdafbe1ff);

struct Page : View {
  std::shared_ptr<ListState> list;
  explicit Page(size_t rows, float overdraw) : list(std::make_shared<ListState>(rows, overdraw)) {}

  void render(Frame& f) override {
    f.paint().background = kSurface;
    f.text_style().color = kText;
    f.text_style().size = 13;
    f.text_style().line_height = 20;
    f.begin("sidebar");
    f.style().width = Length::px(220);
    f.style().shrink = 0;
    f.style().direction = Direction::Column;
    f.style().padding = Edges::all(8);
    f.style().gap = 2;
    f.paint().border = {0, 1, 0, 0};
    f.paint().border_color = kBorder;
    for (const char* page : {"Home", "Toolchain", "AI agents", "Recordings"}) {
      f.begin(page);
      f.style().padding = {4, 8, 4, 8};
      f.paint().radii = Corners::all(6);
      f.text(page);
      f.end();
    }
    f.end();
    f.begin("main");
    f.style().grow = 1;
    f.style().direction = Direction::Column;
    f.begin("toolbar");
    f.style().height = Length::px(40);
    f.style().shrink = 0;
    f.style().align_items = Align::Center;
    f.style().padding = {0, 24, 0, 24};
    f.style().gap = 8;
    f.paint().border = {0, 0, 1, 0};
    f.paint().border_color = kBorder;
    for (const char* button : {"All", "Warnings", "Errors", "Follow", "Clear"}) {
      f.begin(button);
      f.style().padding = {2, 8, 2, 8};
      f.paint().border = Edges::all(1);
      f.paint().border_color = kBorder;
      f.paint().radii = Corners::all(6);
      f.text(button);
      f.end();
    }
    f.end();
    f.virtual_list("rows", list, [](Frame& f, size_t i) {
      f.begin("row-" + std::to_string(i));
      f.style().align_items = Align::Center;
      f.style().gap = 8;
      f.style().padding = {6, 12, 6, 12};
      f.paint().border = {0, 0, 1, 0};
      f.paint().border_color = kBorder;
      if (f.is_hovered()) f.paint().background = kHover;
      f.begin();
      f.style().width = Length::px(15);
      f.style().height = Length::px(15);
      f.style().shrink = 0;
      f.svg(i % 3 ? "icons/chip.svg" : "icons/play.svg");
      f.end();
      f.begin();
      f.style().grow = 1;
      f.text_style().wrap = TextWrap::Truncate;
      f.text("Board " + std::to_string(i % 97) + " on /dev/ttyUSB" + std::to_string(i % 4));
      f.end();
      f.begin();
      f.text_style().color = kMuted;
      f.text_style().size = 12;
      f.text(std::to_string((i * 37) % 1000) + " lines");
      f.end();
      f.begin();
      f.style().padding = {0, 6, 0, 6};
      f.paint().background = kBadge;
      f.paint().radii = Corners::all(9999);
      f.text_style().size = 11;
      f.text(i % 5 ? "ok" : "busy");
      f.end();
      f.end();
    });
    f.end();
  }
};

struct Bench {
  App app;
  std::shared_ptr<Page> page;
  Window* window;
  qt::IconCache icons;
  QImage image{1000, 680, QImage::Format_ARGB32_Premultiplied};

  Bench(size_t rows, float overdraw) : page(std::make_shared<Page>(rows, overdraw)) {
    ensure_qt();
    app.set_text_system(std::make_shared<qt::QtTextSystem>());
    app.set_assets(std::make_shared<Icons>());
    WindowOptions o = WindowOptions::titled("bench");
    window = app.window(*app.open_window(o, [this](App&, Window&) { return page; }));
    window->draw({1000, 680});
  }
  void frame(bool paint, float step) {
    page->list->scroll_by(step);
    window->draw({1000, 680});
    if (!paint) return;
    image.fill(Qt::white);
    QPainter painter(&image);
    qt::paint_window(*window, painter, icons);
  }
};

void frames(benchmark::State& state, bool paint) {
  // About a thousand rows (of some 27 px) below the viewport.
  Bench b(10'000, 26'000);
  float step = 1;
  for (auto _ : state) {
    b.frame(paint, step);
    step = -step;
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["elements"] = double(b.window->nodes().size());
}

void BM_Frame5000(benchmark::State& state) {
  frames(state, true);
}
BENCHMARK(BM_Frame5000)->Unit(benchmark::kMillisecond);

void BM_Frame5000Layout(benchmark::State& state) {
  frames(state, false);
}
BENCHMARK(BM_Frame5000Layout)->Unit(benchmark::kMillisecond);

void BM_VirtualList(benchmark::State& state) {
  Bench b(size_t(state.range(0)), 0);
  for (auto _ : state) b.frame(true, 7);
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["elements"] = double(b.window->nodes().size());
}
BENCHMARK(BM_VirtualList)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
