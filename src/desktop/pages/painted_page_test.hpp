// What the painted page tests share: a Qt host painting offscreen over a real store in a home of
// the test's own, with the shell's settings and theme and the toolchain check at launch off, a
// window drawn at a fixed size, element bounds by id, pictures saved as PNG files in the
// artifacts folder for people to look at, and pixels compared with a theme's colours.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::views {

// The page a 720 by 480 and a 1600 by 1000 window leave beside the sidebar, under the title and
// above the status bar.
inline constexpr korl_ui::Size kSmallestPage{512, 416};
inline constexpr korl_ui::Size kLargestPage{1392, 936};

}  // namespace korl_desktop::views

namespace korl_desktop::views::painted {

inline QRgb rgb(korl_ui::Color c) { return QColor::fromHslF(c.h, c.s, c.l).rgb(); }

// Each channel within `tolerance` of the wanted colour's.
inline bool near(QRgb got, QRgb want, int tolerance = 6) {
  return std::abs(qRed(got) - qRed(want)) <= tolerance &&
         std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
         std::abs(qBlue(got) - qBlue(want)) <= tolerance;
}

// Whether two boxes share more than an edge.
inline bool overlap(korl_ui::Rect a, korl_ui::Rect b) {
  return a.x + 0.5f < b.x + b.width && b.x + 0.5f < a.x + a.width && a.y + 0.5f < b.y + b.height &&
         b.y + 0.5f < a.y + a.height;
}

// How many pixels of the rectangle (clipped to the picture) are near the colour.
// A colour with its alpha painted over an opaque one, as the window shows it.
inline QRgb over(korl_ui::Color top, korl_ui::Color base) {
  const QRgb a = rgb(top), b = rgb(base);
  auto mix = [&](int x, int y) {
    return int(std::lround(top.a * float(x) + (1 - top.a) * float(y)));
  };
  return qRgb(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

inline int pixels_near(const QImage& image, korl_ui::Rect r, QRgb want, int tolerance) {
  int n = 0;
  for (int y = int(r.y); y < int(r.y + r.height); ++y)
    for (int x = int(r.x); x < int(r.x + r.width); ++x)
      if (image.valid(x, y) && near(image.pixel(x, y), want, tolerance)) ++n;
  return n;
}

// Whether a text is drawn cut: its one line is wider than the box layout gave it. Fails the
// test where no element shows that text.
inline bool cut(const korl_ui::App& app, const korl_ui::Window& window, std::string_view text) {
  for (const auto& n : window.nodes()) {
    if (!n.text || *n.text != text) continue;
    const auto line = app.text_system()->shape(*n.text, n.runs, n.resolved, std::nullopt);
    return line->size().width > n.bounds.width + 0.5f;
  }
  ADD_FAILURE() << "no element shows " << text;
  return false;
}

// Whether a text is broken inside a word: laid out at the width its box got, one of its lines
// after the first begins where no space ends the line before. Fails the test where no element
// shows that text.
inline bool breaks_a_word(const korl_ui::App& app, const korl_ui::Window& window,
                          std::string_view text) {
  for (const auto& n : window.nodes()) {
    if (!n.text || *n.text != text) continue;
    const auto lines = app.text_system()->shape(*n.text, n.runs, n.resolved, n.bounds.width);
    const float line_height =
        lines->size().height / float(std::max<size_t>(1, lines->line_count()));
    for (size_t k = 1; k < lines->line_count(); ++k) {
      const auto start = lines->index_for_point(0.5f, line_height * (float(k) + 0.5f));
      if (!start || *start == 0 || text[*start - 1] != ' ') return true;
    }
    return false;
  }
  ADD_FAILURE() << "no element shows " << text;
  return false;
}

// The text of the tooltip the element shows (its id, or the last part of its id path); none
// without one.
inline std::optional<std::string> tooltip(korl_ui::App& app, korl_ui::Window& window,
                                          std::string_view id) {
  for (const auto& n : window.nodes()) {
    const auto& path = n.element_id;
    if (!n.has_id || !n.tooltip || !(path == id || path.ends_with("/" + std::string(id)))) continue;
    const auto shown = std::dynamic_pointer_cast<ui::overlay::Tooltip>(n.tooltip(window, app));
    if (shown) return shown->content();
  }
  return std::nullopt;
}

// The host, the store and the window of a painted page. A fixture that needs its surroundings
// ready first (ports, fake programs) sets them up and then calls start(); one whose members the
// store uses calls stop() from its own destructor.
struct PaintedPage {
  korl_test::TempHome home;
  korl_test::ScopedEnv utc{"TZ", "UTC"};
  korl_ui::qt::testing::Hosted h;
  korl_ui::qt::IconCache icons;
  std::optional<korl_ui::Entity<store::Store>> store;
  korl_ui::Window* window = nullptr;
  korl_ui::Size size;

  explicit PaintedPage(korl_ui::Size window_size) : size(window_size) {
    ui::testing::install_shell(h.app);
    h.app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
      settings::update(s, [](settings::Settings& v) { v.toolchain.check_at_launch = false; });
    });
    h.app.set_assets(std::make_shared<ui::icon::Assets>());
  }
  ~PaintedPage() { stop(); }
  PaintedPage(const PaintedPage&) = delete;
  PaintedPage& operator=(const PaintedPage&) = delete;

  void start() { store = store::Store::create(h.app); }
  void stop() {
    for (const auto id : h.app.windows()) h.app.window_closed(id);
    if (!store) return;
    store::shut_down_all(h.app);
    store.reset();
  }
  const store::Store& now() const { return store->read(); }

  // A window of the fixture's size drawing `root`.
  void open(std::function<void(korl_ui::Frame&)> root) {
    window = h.open(std::make_shared<korl_ui::qt::testing::Built>(std::move(root)), size);
    ASSERT_TRUE(window);
  }
  // The first element whose id, or the last part of whose id path, is `id`.
  std::optional<korl_ui::Rect> find(std::string_view id) const {
    for (const auto& n : window->nodes()) {
      const auto& path = n.element_id;
      if (n.has_id && (path == id || (path.size() > id.size() && path.ends_with(id) &&
                                      path[path.size() - id.size() - 1] == '/')))
        return n.bounds;
    }
    return std::nullopt;
  }
  // As find, failing the test where there is no such element.
  korl_ui::Rect bounds(std::string_view id) const {
    const auto found = find(id);
    if (!found) ADD_FAILURE() << "no element " << id;
    return found.value_or(korl_ui::Rect{});
  }
  // Whether a text runs out of its box: wrapped at the width layout gave it, it takes more
  // lines than the box's height holds. Fails the test where no element shows that text.
  bool spills(std::string_view text) const {
    for (const auto& n : window->nodes()) {
      if (!n.text || *n.text != text) continue;
      const auto lines = h.app.text_system()->shape(*n.text, n.runs, n.resolved, n.bounds.width);
      return lines->size().height > n.bounds.height + 0.5f;
    }
    ADD_FAILURE() << "no element shows " << text;
    return false;
  }
  bool cut(std::string_view text) const { return painted::cut(h.app, *window, text); }
  std::optional<std::string> tooltip(std::string_view id) {
    return painted::tooltip(h.app, *window, id);
  }
  bool breaks_a_word(std::string_view text) const {
    return painted::breaks_a_word(h.app, *window, text);
  }
  // Draws and paints the window, saving the picture as <name>.png in the artifacts folder.
  QImage shoot(const std::string& name) {
    window->draw(size);
    QImage image = korl_ui::qt::paint_to_image(*window, size, icons);
    const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(image.save(QString::fromStdString((artifacts / (name + ".png")).string())));
    return image;
  }
};

}  // namespace korl_desktop::views::painted
