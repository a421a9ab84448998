// The settings window painted offscreen through the Qt host, in light and dark, on a category and
// during a search, saved as PNG files for people to look at; a few pixels are checked where the
// layout puts the columns and the selected category.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <string>

#include "desktop/kit/kit_test.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/views/settings_window.hpp"

namespace korl_desktop::settings_ui {
namespace {

constexpr korl_ui::Size kSize{760, 560};

bool near_theme(QRgb got, const theme::Hsla& want, int tolerance = 6) {
  const auto c = ui::to_ui(want);
  const QRgb w = QColor::fromHslF(c.h, c.s, c.l).rgb();
  return std::abs(qRed(got) - qRed(w)) <= tolerance &&
         std::abs(qGreen(got) - qGreen(w)) <= tolerance &&
         std::abs(qBlue(got) - qBlue(w)) <= tolerance;
}

struct SettingsPainted {
  ui::testing::KitHome home;
  korl_ui::qt::testing::Hosted h;
  korl_ui::qt::IconCache icons;
  korl_ui::Window* window = nullptr;

  SettingsPainted() {
    ui::testing::install_shell(h.app);
    h.app.set_assets(std::make_shared<ui::icon::Assets>());
    ui::input::register_actions(h.app.actions());
    register_actions(h.app.actions());
    bind_keys(h.app.keymap());
  }
  void open(std::optional<Category> category) {
    ASSERT_TRUE(open_at(category, h.app));
    h.host->process_events();
    for (auto id : h.app.windows())
      if (dynamic_cast<SettingsWindow*>(h.app.window(id)->root())) window = h.app.window(id);
    ASSERT_TRUE(window);
  }
  SettingsWindow& view() { return *dynamic_cast<SettingsWindow*>(window->root()); }
  QImage paint(const std::string& name) {
    QImage image = korl_ui::qt::paint_to_image(*window, kSize, icons);
    const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(image.save(QString::fromStdString((artifacts / name).string())));
    return image;
  }
  korl_ui::Rect bounds(std::string_view id) {
    auto b = window->bounds_of(id);
    EXPECT_TRUE(b) << id;
    return b.value_or(korl_ui::Rect{});
  }
};

TEST(SettingsWindowPainted, ACategoryInLightAndDark) {
  SettingsPainted p;
  p.open(Category::Appearance);
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    QImage image = p.paint(dark ? "settings-dark.png" : "settings-light.png");
    const auto& t = ui::active_theme(p.h.app);
    // The navigation column on the left, the page on the right.
    EXPECT_TRUE(near_theme(image.pixel(20, 520), t.background)) << dark;
    EXPECT_TRUE(near_theme(image.pixel(740, 540), t.surface)) << dark;
    // The selected category's row is drawn selected (a translucent fill over the column);
    // another is not.
    const auto selected = p.bounds("settings-navigation/Appearance");
    const auto other = p.bounds("settings-navigation/Boards");
    EXPECT_FALSE(near_theme(
        image.pixel(int(selected.x + selected.width) - 6, int(selected.y + selected.height / 2)),
        t.background, 2))
        << dark;
    EXPECT_TRUE(near_theme(
        image.pixel(int(other.x + other.width) - 6, int(other.y + other.height / 2)), t.background))
        << dark;
    // Each row's control sits at the page's right edge, inside the window.
    const auto mode = p.bounds("settings-page/setting-0");
    EXPECT_LE(mode.x + mode.width, kSize.width - 24 + 0.5f) << dark;
    EXPECT_GT(mode.x, 208 + 24) << dark;
  }
}

// Tab round and back to the search, for people to look at: the field's focused border is its one
// frame, with no ring drawn inside it.
TEST(SettingsWindowPainted, TheSearchTabbedBackToInLightAndDark) {
  SettingsPainted p;
  p.open(Category::Layout);
  for (const char* keys : {"tab", "shift-tab"})
    p.h.app.dispatch_keystroke(p.window->id(), *korl_ui::Keystroke::parse(keys));
  p.h.host->process_events();
  ASSERT_TRUE(p.window->focus_visible());
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    p.paint(std::string("settings-search-tabbed-") + (dark ? "dark" : "light") + ".png");
  }
}

TEST(SettingsWindowPainted, ASearchAndTheAboutPage) {
  SettingsPainted p;
  p.open(std::nullopt);
  p.h.app.update(p.view().search(), [](ui::input::TextInput& t, ui::input::TextInput::Context& cx) {
    t.set_content("toast", {}, cx);
  });
  p.h.host->process_events();
  p.paint("settings-search.png");
  // The three matching rows follow their category's heading, below the header.
  const auto heading = p.bounds("settings-page/" + section_id(Category::Notifications));
  EXPECT_GT(heading.y, 56);
  for (int row : {17, 18, 19})
    EXPECT_GT(p.bounds("settings-page/setting-" + std::to_string(row)).y, heading.y) << row;

  ASSERT_TRUE(open_at(Category::About, p.h.app));
  p.h.host->process_events();
  ui::testing::set_dark(p.h.app, true);
  p.paint("settings-about-dark.png");
  // Descriptions that wrap to more lines beside a wide control still fit inside their rows (the
  // rows are the elements held at least 56 px tall).
  const auto& nodes = p.window->nodes();
  size_t checked = 0;
  for (const auto& n : nodes) {
    if (!n.text) continue;
    int at = n.parent;
    while (at >= 0 && nodes[size_t(at)].style.min_height != korl_ui::Length::px(56))
      at = nodes[size_t(at)].parent;
    if (at < 0) continue;
    const auto& row = nodes[size_t(at)].bounds;
    // Inside the row's 12 px of padding above and below, and as tall as its wrapped lines.
    EXPECT_GE(n.bounds.y, row.y + 12 - 0.5f) << *n.text;
    EXPECT_LE(n.bounds.y + n.bounds.height, row.y + row.height - 12 + 0.5f) << *n.text;
    ASSERT_TRUE(n.shaped) << *n.text;
    EXPECT_LE(n.shaped->size().height, n.bounds.height + 0.5f) << *n.text;
    ++checked;
  }
  EXPECT_GT(checked, 20u);
  // The long paths are cut before their Reveal buttons, which stay inside the page.
  const auto reveal = p.bounds("settings-page/setting-55");
  EXPECT_LE(reveal.x + reveal.width, kSize.width - 24 + 0.5f);
}

}  // namespace
}  // namespace korl_desktop::settings_ui
