// A board's Monitor painted offscreen through the Qt host over a real store: its Follow button is
// lit while the log follows its end and goes out once the log is scrolled away from it.
#include "desktop/views/main_window_painted_test.hpp"

namespace korl_desktop::views {
namespace {

using painted::MainWindow;

// The mean colour of the element's box in the picture.
QColor mean_colour(const QImage& image, const korl_ui::Rect& box) {
  long r = 0, g = 0, b = 0, n = 0;
  for (int y = int(box.y) + 2; y < int(box.y + box.height) - 2; ++y)
    for (int x = int(box.x) + 2; x < int(box.x + box.width) - 2; ++x) {
      const QColor c = image.pixelColor(x, y);
      r += c.red(), g += c.green(), b += c.blue(), ++n;
    }
  if (n == 0) return {};
  return QColor(int(r / n), int(g / n), int(b / n));
}

// At the smallest window and the default size, light and dark: Follow lit while following, out
// once the wheel has taken the log up, lit again once the wheel has brought it back down.
TEST(MonitorPainted, FollowIsLitOnlyWhileTheLogFollowsItsEnd) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.h.run_until([&] { return !m.store().live.boards.empty(); }));
  const std::string id = m.store().live.boards.front().id;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(fmt::format("I ({}) app: reading {}", 100 + i, i));
  ASSERT_TRUE(m.monitor_with(id, lines));

  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  for (const korl_ui::Size size : {korl_ui::Size{720, 480}, korl_ui::Size{1000, 680}}) {
    for (const bool dark : {false, true}) {
      const auto name = fmt::format("monitor-follow-{}x{}-{}", size.width, size.height,
                                    dark ? "dark" : "light");
      ui::testing::set_dark(m.h.app, dark);
      // The Follow button as painted, and the log's box.
      const auto look = [&](const char* state) {
        m.window->draw(size);
        const QImage image = korl_ui::qt::paint_to_image(*m.window, size, m.icons);
        EXPECT_TRUE(image.save(QString::fromStdString(
            (artifacts / fmt::format("{}-{}.png", name, state)).string())));
        const auto* follow = m.node("follow-output");
        EXPECT_TRUE(follow) << name;
        return follow ? mean_colour(image, follow->bounds) : QColor();
      };
      const auto rows = [&]() -> korl_ui::Rect {
        for (const auto& n : m.window->nodes())
          if (n.list && n.element_id.ends_with("/rows")) return n.bounds;
        return {};
      };
      const QColor following = look("following");
      const auto box = rows();
      ASSERT_GT(box.height, 0) << name;
      const auto wheel = [&](float dy) {
        m.window->scroll_wheel(box.x + box.width / 2, box.y + box.height / 2, 0, dy);
      };
      wheel(-2000);
      const QColor away = look("away");
      EXPECT_NE(away, following) << name << ": Follow is lit away from the end";
      wheel(100'000);
      const QColor back = look("back");
      EXPECT_EQ(back, following) << name << ": Follow is not lit back at the end";
    }
  }
  ui::testing::set_dark(m.h.app, false);
}

// A Monitor scrolled back while the board goes on printing: it stays on the rows it shows while
// the console keeps them for the reader, and once even those are dropped it says so above the
// rows, light and dark.
TEST(MonitorPainted, AMonitorScrolledBackSaysWhenTheRowsItShowedAreGone) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  m.h.app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [](settings::Settings& v) { v.output.max_lines = 100; });
  });
  ASSERT_TRUE(m.h.run_until([&] { return !m.store().live.boards.empty(); }));
  const std::string id = m.store().live.boards.front().id;
  const auto numbered = [](int from, int count) {
    std::vector<std::string> lines;
    for (int i = from; i < from + count; ++i)
      lines.push_back(fmt::format("I ({}) app: reading {}", 100 + i, i));
    return lines;
  };
  ASSERT_TRUE(m.monitor_with(id, numbered(0, 100)));
  const korl_ui::Size size{1000, 680};
  m.window->draw(size);
  const auto* rows = [&]() -> const korl_ui::Window::Node* {
    for (const auto& n : m.window->nodes())
      if (n.list && n.element_id.ends_with("/rows")) return &n;
    return nullptr;
  }();
  ASSERT_TRUE(rows);
  const auto box = rows->bounds;
  m.window->scroll_wheel(box.x + box.width / 2, box.y + box.height / 2, 0, -2000);
  m.window->draw(size);
  const std::string gone = "The rows you were reading were dropped";
  EXPECT_FALSE(m.shows(gone));

  // Four times the limit and more: the rows on screen go too.
  m.board.play_lines(numbered(100, 500));
  const auto& console = m.store().monitor(id)->read().console();
  ASSERT_TRUE(m.h.run_until([&] { return console.read().dropped() >= 200; }));
  m.save_light_and_dark("monitor-rows-gone", size, [&](bool) { EXPECT_TRUE(m.shows(gone)); });
}

}  // namespace
}  // namespace korl_desktop::views
