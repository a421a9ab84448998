// The kit painted offscreen through the Qt host: a gallery page with every control in each of its
// states, saved as PNG files in light and dark for people to look at, and pixels checked where
// the layout put things.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>

#include "desktop/kit/gallery_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"

namespace korl_desktop::ui {
namespace {

using icon::IconSize;
using testing::gallery;
const korl_ui::Size kPage = testing::kGalleryPage;

QImage paint(korl_ui::Window& w, korl_ui::qt::IconCache& icons) {
  return korl_ui::qt::paint_to_image(w, kPage, icons);
}

QRgb rgb(korl_ui::Color c) {
  QColor q = QColor::fromHslF(c.h, c.s, c.l);
  return q.rgb();
}

bool near(QRgb got, QRgb want, int tolerance = 6) {
  return std::abs(qRed(got) - qRed(want)) <= tolerance &&
         std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
         std::abs(qBlue(got) - qBlue(want)) <= tolerance;
}

int pixels_near(const QImage& image, korl_ui::Rect r, QRgb want, int tolerance) {
  int n = 0;
  for (int y = int(r.y); y < int(r.y + r.height); ++y)
    for (int x = int(r.x); x < int(r.x + r.width); ++x)
      if (near(image.pixel(x, y), want, tolerance)) ++n;
  return n;
}

struct Gallery {
  testing::KitHome home;
  korl_ui::qt::testing::Hosted h;
  korl_ui::Window* window = nullptr;
  korl_ui::qt::IconCache icons;
  Gallery() {
    testing::install_shell(h.app);
    h.app.set_assets(std::make_shared<icon::Assets>());
    window = h.open(std::make_shared<korl_ui::qt::testing::Built>(gallery), kPage);
  }
  korl_ui::Rect bounds(std::string_view id) {
    auto b = window->bounds_of(id);
    EXPECT_TRUE(b) << id;
    return b.value_or(korl_ui::Rect{});
  }
};

TEST(KitGallery, PaintsEveryControlInLightAndDark) {
  Gallery g;
  ASSERT_TRUE(g.window);
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  for (bool dark : {false, true}) {
    testing::set_dark(g.h.app, dark);
    QImage image = paint(*g.window, g.icons);
    const auto& t = active_theme(g.h.app);
    ASSERT_EQ(t.appearance, dark ? theme::Appearance::Dark : theme::Appearance::Light);
    const auto file = artifacts / (dark ? "kit-gallery-dark.png" : "kit-gallery-light.png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));

    // The disabled primary button: its background and border, read from the next frame's
    // pixels, follow the theme that is active now.
    const auto off = g.bounds("style0/disabled");
    EXPECT_TRUE(near(image.pixel(int(off.x + off.width) - 4, int(off.y + off.height / 2)),
                     rgb(to_ui(t.element_background))))
        << dark;
    // The section's description, a paragraph laid out by the label itself, is drawn in the
    // muted text colour like any other label.
    const auto* prose = &g.window->nodes().front();
    for (const auto& n : g.window->nodes())
      if (n.paint_hook && n.bounds.y < 80) prose = &n;
    ASSERT_TRUE(prose->paint_hook);
    EXPECT_GT(pixels_near(image, prose->bounds, rgb(to_ui(t.text_muted)), 24), 50) << dark;
    // An enabled primary button is filled with the text colour.
    const auto on = g.bounds("style0/medium");
    EXPECT_TRUE(near(image.pixel(int(on.x) + 3, int(on.y + on.height / 2)), rgb(to_ui(t.text))))
        << dark;
  }
}

TEST(KitGallery, DrawsTheIconsLargeForPeopleToCheckTheirShapes) {
  testing::KitHome home;
  korl_ui::qt::testing::Hosted h;
  testing::install_shell(h.app);
  h.app.set_assets(std::make_shared<icon::Assets>());
  const korl_ui::Size size{12 * 22 + 8, 4 * 22 + 8};
  auto* w = h.open(std::make_shared<korl_ui::qt::testing::Built>([](korl_ui::Frame& f) {
                     f.paint().background = to_ui(active_theme(f.app()).surface);
                     f.style().wrap = true;
                     f.style().padding = korl_ui::Edges::all(4);
                     for (auto name : icon::all_icons()) {
                       f.begin();
                       f.style().padding = korl_ui::Edges::all(2);
                       icon::Icon(name).size(IconSize::Large).render(f);
                       f.end();
                     }
                   }),
                   size);
  ASSERT_TRUE(w);
  korl_ui::qt::IconCache icons;
  QImage image = korl_ui::qt::paint_to_image(*w, size, icons, 4);
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(image.save(QString::fromStdString((artifacts / "kit-icons.png").string())));
}

TEST(KitGallery, EveryIconDrawsInItsColourAndKeyHintsReadCtrl) {
  Gallery g;
  QImage image = paint(*g.window, g.icons);
  const auto accent = rgb(to_ui(active_theme(g.h.app).text));
  // Every icon's box holds some of the icon's colour: its drawing loaded and painted.
  size_t seen = 0;
  for (const auto& n : g.window->nodes()) {
    if (!n.svg || n.parent < 0 || g.window->nodes()[size_t(n.parent)].element_id.find("icons") ==
                                      std::string::npos)
      continue;
    int inked = 0;
    for (int y = int(n.bounds.y); y < int(n.bounds.y + n.bounds.height); ++y)
      for (int x = int(n.bounds.x); x < int(n.bounds.x + n.bounds.width); ++x)
        if (near(image.pixel(x, y), accent, 60)) ++inked;
    EXPECT_GT(inked, 4) << *n.svg;
    ++seen;
  }
  EXPECT_EQ(seen, icon::kIconCount);
  // The command key reads Ctrl, joined to the rest by "+" ("Ctrl+Shift+P"), never the command
  // symbol.
  bool ctrl = false;
  for (const auto& n : g.window->nodes()) {
    if (n.element_id.find("tags") == std::string::npos) continue;
    if (n.text && n.text->starts_with("Ctrl+")) ctrl = true;
    if (n.svg) {
      EXPECT_NE(*n.svg, "icons/command.svg");
    }
  }
  EXPECT_TRUE(ctrl);
}

}  // namespace
}  // namespace korl_desktop::ui
