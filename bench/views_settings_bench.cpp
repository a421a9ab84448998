// The settings window's search on one thread, offscreen through the Qt host, in its 760x560
// window: each keystroke of a query is typed into the search field, and the window filters its
// 61 rows, builds its frame, lays it out and paints it. A keystroke must show at once, so the
// goal is under 4 ms for the whole of that.
//
// The queries are typed a character at a time and then erased a character at a time, so that the
// frames cover a whole category's page (the empty query), broad searches over many categories and
// narrow ones over a row or none. Printed: the median, 99th percentile and longest keystroke, and
// the filtering alone (the match count and the visible categories, as each frame computes them).
//
//   views_settings_bench [--rounds N]   (times through the queries; 50)
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/figures.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/views/settings_window.hpp"

namespace {

namespace kt = korl_desktop::ui::testing;
namespace su = korl_desktop::settings_ui;
using Clock = std::chrono::steady_clock;

constexpr korl_ui::Size kWindow{760, 560};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Searching {
  korl_ui::App app;
  kt::KitHome home;
  std::unique_ptr<korl_ui::qt::Host> host;
  korl_ui::Window* window = nullptr;
  korl_ui::qt::IconCache icons;
  QImage image{int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied};

  Searching() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "views_settings_bench";
    static char* argv[] = {name, nullptr};
    host = std::make_unique<korl_ui::qt::Host>(app, argc, argv);
    app.set_assets(std::make_shared<korl_desktop::ui::icon::Assets>());
    kt::install_shell(app);
    if (!su::open_at(std::nullopt, app)) std::abort();
    window = app.window(app.windows().front());
  }
  su::SettingsWindow& view() { return *dynamic_cast<su::SettingsWindow*>(window->root()); }
  void set(const std::string& text) {
    app.update(view().search(), [&](korl_desktop::ui::input::TextInput& t,
                                    korl_desktop::ui::input::TextInput::Context& cx) {
      t.set_content(text, {text.size(), text.size()}, cx);
    });
  }
  double keystroke(const std::string& text) {
    const auto start = Clock::now();
    set(text);
    window->draw(kWindow);
    QPainter painter(&image);
    korl_ui::qt::paint_window(*window, painter, icons);
    painter.end();
    return ms_since(start);
  }
};

void print(const char* what, const std::vector<double>& ms) {
  std::printf("%-36s keystrokes %6zu  p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms\n", what,
              ms.size(), korl_bench::percentile(ms, 0.5), korl_bench::percentile(ms, 0.99),
              korl_bench::percentile(ms, 1.0));
}

// Each query typed and then erased, one character at a time.
std::vector<std::string> keystrokes() {
  const char* queries[] = {"the", "toast", "monitor speed", "folder", "uart", "xyzzy", "key"};
  std::vector<std::string> out;
  for (const std::string q : queries) {
    for (size_t n = 1; n <= q.size(); ++n) out.push_back(q.substr(0, n));
    for (size_t n = q.size(); n-- > 0;) out.push_back(q.substr(0, n));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  Searching s;
  const auto typed = keystrokes();
  for (const auto& text : typed) s.keystroke(text);  // warm-up: shaped texts in their caches
  std::vector<double> frames, filtering;
  std::size_t matched = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& text : typed) {
      frames.push_back(s.keystroke(text));
      const auto start = Clock::now();
      matched += s.view().match_count() + s.view().visible().size();
      filtering.push_back(ms_since(start));
    }
  }
  print("search, filter to painted frame", frames);
  print("search, filter alone", filtering);
  std::printf("(%zu rows and categories matched in all)\n", matched);
  return 0;
}
