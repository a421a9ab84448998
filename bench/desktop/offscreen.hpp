// The desktop's frame benchmarks on one thread, offscreen through the Qt host: the host, a frame
// built, laid out and painted into an image, and how its times are printed.
#pragma once

#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "figures.hpp"
#include "desktop/kit/icon.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/painter.hpp"

namespace korl_bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The Qt host on the offscreen platform, with the kit's icons; one per process.
inline std::unique_ptr<korl_ui::qt::Host> offscreen_host(korl_ui::App& app, const char* program) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static std::string name;
  name = program;
  static char* argv[] = {name.data(), nullptr};
  auto host = std::make_unique<korl_ui::qt::Host>(app, argc, argv);
  app.set_assets(std::make_shared<korl_desktop::ui::icon::Assets>());
  return host;
}

// Paints a window's frames into an image of its size.
struct Painted {
  korl_ui::Size size;
  korl_ui::qt::IconCache icons;
  QImage image{int(size.width), int(size.height), QImage::Format_ARGB32_Premultiplied};

  explicit Painted(korl_ui::Size s) : size(s) {}
  // Draws and paints one frame.
  void frame(korl_ui::Window& window) {
    window.draw(size);
    QPainter painter(&image);
    korl_ui::qt::paint_window(window, painter, icons);
    painter.end();
  }
};

// A keystroke into a search field: the text it then holds put in as typed, the caret at its end,
// which the field emits as its change; and the frame that shows what that changed. Its time.
inline double keystroke(korl_ui::App& app,
                        const korl_ui::Entity<korl_desktop::ui::input::TextInput>& field,
                        const std::string& text, korl_ui::Window& window, Painted& painted) {
  const auto start = Clock::now();
  app.update(field, [&](korl_desktop::ui::input::TextInput& t,
                        korl_desktop::ui::input::TextInput::Context& cx) {
    t.set_content(text, {text.size(), text.size()}, cx);
  });
  painted.frame(window);
  return ms_since(start);
}

// One line of times: their count, median, 99th percentile and longest, in milliseconds.
inline void print_times(const char* what, const char* counted, const std::vector<double>& ms) {
  std::printf("%-40s %s %6zu  p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms\n", what, counted,
              ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
}

// Each query typed and then erased, one character at a time: the texts a search field holds.
inline std::vector<std::string> typed_and_erased(const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  for (const auto& q : queries) {
    for (size_t n = 1; n <= q.size(); ++n) out.push_back(q.substr(0, n));
    for (size_t n = q.size(); n-- > 0;) out.push_back(q.substr(0, n));
  }
  return out;
}

// `--name value` from the command line as a number, else the default.
inline long long option(int argc, char** argv, const char* name, long long otherwise) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return std::atoll(argv[i + 1]);
  return otherwise;
}

}  // namespace korl_bench
