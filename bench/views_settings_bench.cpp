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
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/offscreen.hpp"
#include "desktop/views/settings_window.hpp"

namespace {

namespace kt = korl_desktop::ui::testing;
namespace su = korl_desktop::settings_ui;
using korl_bench::Clock;
using korl_bench::ms_since;

constexpr korl_ui::Size kWindow{760, 560};

struct Searching {
  korl_ui::App app;
  kt::KitHome home;
  std::unique_ptr<korl_ui::qt::Host> host;
  korl_ui::Window* window = nullptr;
  korl_bench::Painted painted{kWindow};

  Searching() {
    host = korl_bench::offscreen_host(app, "views_settings_bench");
    kt::install_shell(app);
    if (!su::open_at(std::nullopt, app)) std::abort();
    window = app.window(app.windows().front());
  }
  su::SettingsWindow& view() { return *dynamic_cast<su::SettingsWindow*>(window->root()); }
  double keystroke(const std::string& text) {
    return korl_bench::keystroke(app, view().search(), text, *window, painted);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto rounds = korl_bench::option(argc, argv, "--rounds", 50);
  Searching s;
  const auto typed = korl_bench::typed_and_erased(
      {"the", "toast", "monitor speed", "folder", "uart", "xyzzy", "key"});
  for (const auto& text : typed) s.keystroke(text);  // warm-up: shaped texts in their caches
  std::vector<double> frames, filtering;
  std::size_t matched = 0;
  for (long long r = 0; r < rounds; ++r) {
    for (const auto& text : typed) {
      frames.push_back(s.keystroke(text));
      const auto start = Clock::now();
      matched += s.view().match_count() + s.view().visible().size();
      filtering.push_back(ms_since(start));
    }
  }
  korl_bench::print_times("search, filter to painted frame", "keystrokes", frames);
  korl_bench::print_times("search, filter alone", "keystrokes", filtering);
  std::printf("(%zu rows and categories matched in all)\n", matched);
  return 0;
}
