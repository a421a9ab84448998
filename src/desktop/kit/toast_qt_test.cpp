// A toast painted offscreen through the Qt host with a real font, at the widths a narrow window
// leaves it: its texts wrap inside the room the icon, the close button and the gap leave them,
// so a long title never runs over the description under it.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/toast.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"

namespace korl_desktop::ui::toast {
namespace {

struct ToastShowLog : korl_ui::UnitAction<ToastShowLog> {
  KORL_UI_ACTION_NAME("test::ToastShowLog")
};

const std::string kTitle =
    "The board on /dev/ttyACM0 stopped answering while korl was writing the firmware to it";
const std::string kDescription = "Unplug it, plug it in again and press Run.";

const korl_ui::Window::Node* toast_node_with_text(const korl_ui::Window& w,
                                                  const std::string& text) {
  for (const auto& n : w.nodes())
    if (n.text == text) return &n;
  return nullptr;
}

TEST(ToastPainted, ALongTitleWrapsInsideItsColumnAndStaysAboveTheDescription) {
  struct Case {
    const char* what;
    bool closable;
    int actions;
  };
  const Case cases[] = {{"plain", false, 0},
                        {"with a close button", true, 0},
                        {"with a close button and actions", true, 2}};
  testing::KitHome home;
  korl_ui::qt::testing::Hosted h;
  testing::install_shell(h.app);
  h.app.set_assets(std::make_shared<icon::Assets>());
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  // One window; each case paints its own toast at its own width.
  std::optional<Toast> shown;
  auto* w = h.open(std::make_shared<korl_ui::qt::testing::Built>([&](korl_ui::Frame& f) {
    f.paint().background = to_ui(active_theme(f.app()).surface_subtle);
    f.style().padding = korl_ui::Edges::all(10);
    f.style().direction = korl_ui::Direction::Column;
    if (shown) shown->render(f);
  }));
  ASSERT_TRUE(w);
  korl_ui::qt::IconCache icons;
  for (const Case& c : cases) {
    for (float width : {220.0f, 260.0f, 300.0f, 360.0f}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(int(width)) + " px");
      Toast toast(kTitle);
      toast.description(kDescription).kind(ToastKind::Warning);
      if (c.closable)
        toast.on_close =
            std::make_shared<const CloseCallback>([](korl_ui::Window&, korl_ui::App&) {});
      for (int i = 0; i < c.actions; ++i)
        toast.action(ToastAction::make(i == 0 ? "Show log" : "Dismiss", ToastShowLog{}));
      shown = toast;
      const QImage image = korl_ui::qt::paint_to_image(*w, {width, 260}, icons);
      if (c.actions > 0 && width == 260.0f) {
        EXPECT_TRUE(
            image.save(QString::fromStdString((artifacts / "kit-toast-narrow.png").string())));
      }
      const auto* title = toast_node_with_text(*w, kTitle);
      const auto* description = toast_node_with_text(*w, kDescription);
      ASSERT_TRUE(title && title->shaped);
      ASSERT_TRUE(description);
      // The title is shaped at the width it is drawn in: its lines fill its box and no more.
      EXPECT_LE(title->shaped->size().width, title->bounds.width + 0.5f);
      EXPECT_LE(title->shaped->size().height, title->bounds.height + 0.5f);
      EXPECT_GE(title->shaped->line_count(), 2u);
      // Its last line ends above the description.
      EXPECT_LE(title->bounds.y + title->shaped->size().height, description->bounds.y + 0.5f);
    }
  }
}

}  // namespace
}  // namespace korl_desktop::ui::toast
