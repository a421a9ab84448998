// A board monitor streaming into the desktop, on one core, offscreen. A workspace-like window
// (sidebar, title bar, tabs, status bar) around an output view whose rows have a time column, a
// level column, coloured wrapping text and a module, following the end of a console that gets 50
// lines every 50 ms and holds 4,000 or 20,000 entries (the oldest dropped). Time runs on the
// layer's test clock; every frame the window asks for is drawn and painted into 1000x680, and
// its wall time is measured.
//
// Printed per console size: frames drawn, the median, 99th percentile and longest frame, frames
// over 16 ms, resident memory after the warm-up, at the end and at most, and the shaped texts
// kept. Then the cost of a frame in which nothing changed, and the share of a core that an idle
// window with one spinning icon takes on the real Qt host, its event loop running.
//
//   ui_monitor_bench [--seconds N]   (simulated seconds of streaming per size; 10 by default)
#include <sys/resource.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/figures.hpp"
#include "desktop/ui/quiet_platform_test.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/ui/qt/text.hpp"
#include "desktop/ui/window.hpp"

namespace {

using namespace korl_ui;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Color kText = Color::rgba(0x1f2328ff), kMuted = Color::rgba(0x656d76ff),
            kSurface = Color::rgba(0xffffffff), kBorder = Color::rgba(0xd0d7deff),
            kInfo = Color::rgba(0x1a7f37ff), kWarn = Color::rgba(0x9a6700ff),
            kError = Color::rgba(0xcf222eff), kAccent = Color::rgba(0x0969daff),
            kChrome = Color::rgba(0xf6f8faff);

struct Line {
  std::string time, level, text, module;
  int kind = 0;  // 0 info, 1 warning, 2 error
  size_t tag = 0;  // bytes of the text drawn in the accent colour
};

struct Console {
  std::deque<Line> lines;
  size_t capacity = 0;
  uint64_t next = 0;
};

Line make_line(uint64_t n) {
  static const char* kModules[] = {"wifi::sta", "esp_hal::uart", "app::sensor", "embassy::net"};
  static const char* kWords[] = {"connected", "to", "access", "point", "rssi", "channel",
                                 "packet",    "received", "from", "peer", "retrying", "after",
                                 "timeout",   "buffer", "level", "sample", "value"};
  Line l;
  const uint64_t ms = n * 1;
  char time[32];
  std::snprintf(time, sizeof time, "%02llu:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(ms / 3600000 % 24),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  l.time = time;
  l.kind = n % 23 == 0 ? 2 : n % 7 == 0 ? 1 : 0;
  l.level = l.kind == 2 ? "ERROR" : l.kind == 1 ? "WARN" : "INFO";
  l.module = kModules[n % 4];
  l.text.push_back('[');
  l.text += std::to_string(n);
  l.text += "] ";
  l.tag = l.text.size();
  // Some lines are short, some wrap over two or three rows of the output view.
  const size_t words = 6 + (n * 7919) % 40;
  for (size_t w = 0; w < words; ++w) {
    if (w) l.text += ' ';
    l.text += kWords[(n + w * 31) % 17];
    if (w % 5 == 4) {
      l.text += '=';
      l.text += std::to_string((n * 131 + w) % 10007);
    }
  }
  return l;
}

class Workspace : public View {
 public:
  Workspace(Entity<Console> console, std::shared_ptr<ListState> list, bool spinner)
      : console_(std::move(console)), list_(std::move(list)), spinner_(spinner) {}

  void render(Frame& f) override {
    f.paint().background = kSurface;
    f.text_style().color = kText;
    f.text_style().size = 13;
    f.text_style().line_height = 20;
    f.text_style().family = std::string(kSystemFamily);
    f.begin("sidebar");
    f.style().width = Length::px(220);
    f.style().shrink = 0;
    f.style().direction = Direction::Column;
    f.style().padding = Edges::all(8);
    f.style().gap = 2;
    f.paint().background = kChrome;
    f.paint().border = {0, 1, 0, 0};
    f.paint().border_color = kBorder;
    for (const char* page : {"Home", "blinky", "sensor-hub", "Toolchain", "Boards", "AI agents",
                             "Recordings"}) {
      f.begin(page);
      f.style().padding = {4, 8, 4, 8};
      f.paint().radii = Corners::all(6);
      f.text(page);
      f.end();
    }
    f.end();
    f.begin("main");
    f.style().grow = 1;
    f.style().shrink = 1;
    f.style().direction = Direction::Column;
    title_bar(f);
    tabs(f);
    output(f);
    status_bar(f);
    f.end();
  }

 private:
  void title_bar(Frame& f) {
    f.begin("title");
    f.style().height = Length::px(40);
    f.style().shrink = 0;
    f.style().align_items = Align::Center;
    f.style().padding = {0, 16, 0, 16};
    f.style().gap = 8;
    f.paint().border = {0, 0, 1, 0};
    f.paint().border_color = kBorder;
    f.begin("name");
    f.style().grow = 1;
    f.text_style().weight = 600;
    f.text("sensor-hub");
    f.end();
    for (const char* button : {"Build", "Flash", "Run", "Stop"}) {
      f.begin(button);
      f.style().padding = {2, 10, 2, 10};
      f.paint().border = Edges::all(1);
      f.paint().border_color = kBorder;
      f.paint().radii = Corners::all(6);
      f.text(button);
      f.end();
    }
    f.end();
  }
  void tabs(Frame& f) {
    f.begin("tabs");
    f.style().height = Length::px(32);
    f.style().shrink = 0;
    f.style().align_items = Align::Center;
    f.style().padding = {0, 12, 0, 12};
    f.style().gap = 12;
    f.paint().border = {0, 0, 1, 0};
    f.paint().border_color = kBorder;
    for (const char* tab : {"Output", "Monitor", "Size", "Dependencies"}) {
      f.begin(tab);
      f.text_style().color = std::string_view(tab) == "Monitor" ? kText : kMuted;
      f.text(tab);
      f.end();
    }
    f.end();
  }
  void output(Frame& f) {
    const Console& console = console_.read();
    f.text_style().family = std::string(kMonospaceFamily);
    f.text_style().size = 12;
    f.text_style().line_height = 18;
    f.virtual_list("output", list_, [&](Frame& f, size_t i) {
      const Line& l = console.lines[i];
      std::string id = "line-";
      id += std::to_string(console.next - console.lines.size() + i);
      f.begin(id);
      f.style().direction = Direction::Row;
      f.style().align_items = Align::Start;
      f.style().gap = 8;
      f.style().padding = {1, 12, 1, 12};
      f.begin("time");
      f.style().width = Length::px(92);
      f.style().shrink = 0;
      f.text_style().color = kMuted;
      f.text(l.time);
      f.end();
      f.begin("level");
      f.style().width = Length::px(44);
      f.style().shrink = 0;
      f.text_style().color = l.kind == 2 ? kError : l.kind == 1 ? kWarn : kInfo;
      f.text(l.level);
      f.end();
      f.begin("text");
      f.style().grow = 1;
      f.style().shrink = 1;
      f.style().basis = Length::px(0);
      f.text_style().wrap = TextWrap::Wrap;
      TextRun tag;
      tag.length = l.tag;
      tag.color = kAccent;
      f.text(l.text, {tag});
      f.end();
      f.begin("module");
      f.style().shrink = 0;
      f.text_style().color = kMuted;
      f.text(l.module);
      f.end();
      f.end();
    });
  }
  void status_bar(Frame& f) {
    f.begin("status");
    f.style().height = Length::px(24);
    f.style().shrink = 0;
    f.style().align_items = Align::Center;
    f.style().padding = {0, 12, 0, 12};
    f.style().gap = 8;
    f.paint().background = kChrome;
    f.paint().border = {1, 0, 0, 0};
    f.paint().border_color = kBorder;
    f.text_style().size = 11;
    f.text_style().color = kMuted;
    if (spinner_) {
      f.begin("spinner");
      f.style().width = Length::px(14);
      f.style().height = Length::px(14);
      f.paint().border = Edges::all(2);
      f.paint().border_color = kAccent;
      f.paint().radii = Corners::all(7);
      f.paint().rotation = f.animation("spin", milliseconds(900)) * 6.2832f;
      f.end();
    }
    f.begin("board");
    f.text("ESP32-C3 on /dev/ttyACM0");
    f.end();
    f.end();
  }

  Entity<Console> console_;
  std::shared_ptr<ListState> list_;
  bool spinner_;
};

// The host's part for the streaming runs: a frame asked for is drawn on the next turn.
struct Frames final : korl_ui::testing::QuietPlatform {
  bool wanted = false;
  void refresh_windows() override { wanted = true; }
  void request_frame(WindowId) override { wanted = true; }
};

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

using korl_bench::cpu_seconds;
using korl_bench::percentile;

struct Stream {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  App app{clock, 1};
  Frames platform;
  std::shared_ptr<qt::QtTextSystem> text = std::make_shared<qt::QtTextSystem>();
  Entity<Console> console = app.make<Console>();
  std::shared_ptr<ListState> list = std::make_shared<ListState>(0, 200);
  Window* window = nullptr;
  qt::IconCache icons;
  QImage image{1000, 680, QImage::Format_ARGB32_Premultiplied};
  Task feed;

  explicit Stream(size_t capacity) {
    app.set_platform(&platform);
    app.set_text_system(text);
    app.update(console, [&](Console& c, EntityContext<Console>&) {
      c.capacity = capacity;
      // A console that is already full: from the first batch on, the oldest lines go.
      for (size_t i = 0; i < capacity; ++i) c.lines.push_back(make_line(c.next++));
    });
    list->reset(capacity);
    list->scroll_to({capacity, 0});
    window = app.window(*app.open_window(WindowOptions::titled("bench"), [this](App&, Window&) {
      return std::make_shared<Workspace>(console, list, false);
    }));
    draw();
  }
  ~Stream() { app.set_platform(nullptr); }

  void add_batch() {
    app.update(console, [&](Console& c, EntityContext<Console>& cx) {
      size_t dropped = 0;
      for (int i = 0; i < 50; ++i) {
        c.lines.push_back(make_line(c.next++));
        if (c.lines.size() > c.capacity) {
          c.lines.pop_front();
          ++dropped;
        }
      }
      const size_t count = list->item_count();
      list->splice(count, count, 50);
      list->splice(0, dropped, 0);
      list->scroll_to({list->item_count(), 0});  // follows the end
      cx.notify();
    });
  }
  void draw() {
    window->draw({1000, 680});
    image.fill(Qt::white);
    QPainter painter(&image);
    qt::paint_window(*window, painter, icons);
  }
};

void stream(size_t capacity, int seconds) {
  Stream s(capacity);
  std::vector<double> frames;
  double rss_warm = 0, rss_max = 0;
  int over_16 = 0;
  int next_batch = 0;
  for (int ms = 0; ms < seconds * 1000; ++ms) {
    if (ms == next_batch) {
      s.add_batch();
      next_batch += 50;
    }
    s.app.foreground().run_until_idle();
    if (s.platform.wanted) {
      s.platform.wanted = false;
      const auto start = Clock::now();
      s.draw();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      frames.push_back(took);
      if (took > 16) ++over_16;
    }
    if (ms % 1000 == 999) {
      const double rss = resident_mb();
      rss_max = std::max(rss_max, rss);
      if (ms == 1999) rss_warm = rss;
    }
    s.clock->advance(milliseconds(1));
  }
  std::printf(
      "console %6zu: %5zu frames  median %.2f ms  p99 %.2f ms  max %.2f ms  over 16 ms %d  "
      "resident %.1f MB after 2 s, %.1f MB at the end, %.1f MB at most  shaped texts kept %zu "
      "(%.1f MB)\n",
      capacity, frames.size(), percentile(frames, 0.5), percentile(frames, 0.99),
      frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end()), over_16, rss_warm,
      resident_mb(), rss_max, s.text->stats().entries,
      double(s.text->stats().bytes) / (1024.0 * 1024.0));

  // The same window drawn again with nothing changed (hover, a resize, an expose): building
  // and laying out the frame, then painting it.
  std::vector<double> still, built;
  for (int i = 0; i < 300; ++i) {
    const auto start = Clock::now();
    s.window->draw({1000, 680});
    const auto laid_out = Clock::now();
    s.image.fill(Qt::white);
    QPainter painter(&s.image);
    qt::paint_window(*s.window, painter, s.icons);
    painter.end();
    built.push_back(std::chrono::duration<double, std::milli>(laid_out - start).count());
    still.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf(
      "console %6zu: a frame with nothing notified: median %.3f ms  p99 %.3f ms  (of which "
      "building and layout: median %.3f ms)  elements %zu\n",
      capacity, percentile(still, 0.5), percentile(still, 0.99), percentile(built, 0.5),
      s.window->nodes().size());
  std::fflush(stdout);
}

// The real host and event loop: one window whose only motion is a 14 px spinner.
void idle_spinner(qt::Host& host, App& app, int seconds) {
  auto console = app.make<Console>();
  auto list = std::make_shared<ListState>(0, 0);
  double cpu_start = 0;
  Clock::time_point wall_start;
  Task stop;
  host.run([&](App& a) {
    WindowOptions o = WindowOptions::titled("spinner");
    o.size = {1000, 680};
    (void)a.open_window(
        o, [&](App&, Window&) { return std::make_shared<Workspace>(console, list, true); });
    // Measured from a second in, once the window is up and painted.
    stop = a.after(milliseconds(1000), [&](App& a) {
      cpu_start = cpu_seconds();
      wall_start = Clock::now();
      stop = a.after(milliseconds(seconds * 1000), [](App& a) { a.quit(); });
    });
  });
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  std::printf("idle window with one spinner: %.1f %% of a core over %d s\n",
              100.0 * (cpu_seconds() - cpu_start) / wall, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(3, std::atoi(argv[i + 1]));
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  App host_app;
  static int qt_argc = 1;
  static char name[] = "ui_monitor_bench";
  static char* qt_argv[] = {name, nullptr};
  qt::Host host(host_app, qt_argc, qt_argv);
  std::printf("50 lines every 50 ms for %d s, drawn and painted into 1000x680 on one thread\n",
              seconds);
  for (size_t capacity : {size_t(4000), size_t(20000)}) stream(capacity, seconds);
  idle_spinner(host, host_app, std::min(seconds, 10));
  return 0;
}
