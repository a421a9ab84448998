// The text field painted offscreen through the Qt host with a real font, fed by the host's
// input method events: the caret stays on screen while typing runs past the field, and a
// composition is underlined until it is committed.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <string>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/text_field.hpp"
#include "desktop/ui/qt/color.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"

namespace korl_desktop::ui::input {
namespace {

constexpr korl_ui::Rect kBox{20, 20, 200, kFieldHeight};

struct Painted {
  testing::KitHome home;
  korl_ui::qt::testing::Hosted h;
  korl_ui::Entity<TextInput> input = h.app.make<TextInput>("Name");
  korl_ui::Window* window = nullptr;

  Painted() {
    testing::install_shell(h.app);
    register_actions(h.app.actions());
    bind_keys(h.app.keymap());
    window = h.open(std::make_shared<korl_ui::qt::testing::Built>([this](korl_ui::Frame& f) {
      f.paint().background = to_ui(active_theme(f.app()).surface);
      f.begin("form");
      korl_ui::testing::place(f, kBox.x, kBox.y, kBox.width, kBox.height);
      f.style().direction = korl_ui::Direction::Column;
      InputField(input).render(f);
      f.end();
    }));
    h.app.platform()->activate_window(window->id());
    EXPECT_TRUE(h.run_until([&] { return h.app.active_window() == window->id(); }));
    window->focus(input.read().focus_handle());
    settle();
  }
  void settle() {
    h.host->process_events();
    window->draw(window->viewport());
  }
  QImage image() {
    korl_ui::qt::IconCache icons;
    return korl_ui::qt::paint_to_image(*window, window->viewport(), icons);
  }
  korl_ui::Rect line() const { return *input.read().last_bounds(); }
  // Rows of the line in which at least 90 % of the pixels between the two x are as dark as
  // text: an underline, which no glyph of "nn" draws by itself.
  int underlined_rows(const QImage& img, float x0, float x1) const {
    const auto bounds = line();
    int rows = 0;
    for (int y = int(bounds.y); y < int(bounds.y + bounds.height); ++y) {
      int dark = 0, all = 0;
      for (int x = int(x0) + 1; x < int(x1) - 1; ++x, ++all)
        if (qGray(img.pixel(x, y)) < 160) ++dark;
      if (all > 0 && dark * 10 >= all * 9) ++rows;
    }
    return rows;
  }
};

TEST(TextFieldPainted, TheCaretStaysOnScreenWhileTypingRunsPastTheField) {
  Painted p;
  const auto accent = korl_ui::qt::to_qcolor(to_ui(active_theme(p.h.app).text_accent)).rgb();
  for (int i = 0; i < 60; ++i) p.h.host->input_method(p.window->id(), "", "m");
  p.settle();
  ASSERT_EQ(p.input.read().content(), std::string(60, 'm'));
  const auto bounds = p.line();
  const float scroll = p.input.read().scroll_x();
  const float end = p.input.read().last_layout()->x_for_index(60);
  EXPECT_FLOAT_EQ(scroll, end + kCaretWidth - bounds.width)
      << "the caret's right edge at the line's";
  // The caret is painted at the right end of the line, inside the box.
  const QImage img = p.image();
  const int x = int(bounds.x + end - scroll + kCaretWidth / 2);
  EXPECT_LT(x, int(kBox.x + kBox.width));
  const QRgb seen = img.pixel(x, int(bounds.y + bounds.height / 2));
  EXPECT_LE(std::abs(qRed(seen) - qRed(accent)) + std::abs(qGreen(seen) - qGreen(accent)) +
                std::abs(qBlue(seen) - qBlue(accent)),
            24);
}

TEST(TextFieldPainted, ACompositionIsUnderlinedUntilItIsCommitted) {
  Painted p;
  p.h.host->input_method(p.window->id(), "nn", "");
  p.settle();
  ASSERT_EQ(p.input.read().marked_range(), (ByteRange{0, 2}));
  const auto& shaped = *p.input.read().last_layout();
  const float x0 = p.line().x + shaped.x_for_index(0), x1 = p.line().x + shaped.x_for_index(2);
  EXPECT_GE(p.underlined_rows(p.image(), x0, x1), 1);
  p.h.host->input_method(p.window->id(), "", "nn");
  p.settle();
  EXPECT_EQ(p.input.read().content(), "nn");
  EXPECT_FALSE(p.input.read().marked_range());
  EXPECT_EQ(p.underlined_rows(p.image(), x0, x1), 0);
}

}  // namespace
}  // namespace korl_desktop::ui::input
