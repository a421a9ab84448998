// The picker painted offscreen through the Qt host with a real font, in a card as wide as the
// command palette's: a row whose words wrap to a second line grows to hold them, and the list
// shows as many rows as its height has room for.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/fuzzy.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/picker.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"

namespace korl_desktop::ui::picker {
namespace {

// Lines of text as the palette lists commands, ranked as typed.
class Lines final : public PickerDelegate {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::string placeholder() const override { return "Search"; }
  size_t match_count() const override { return matches_.size(); }
  size_t selected_index() const override { return selected_; }
  void set_selected_index(size_t index, korl_ui::Window&, korl_ui::App&) override {
    selected_ = index;
  }
  void update_matches(std::string_view query) override {
    matches_ = fuzzy::rank(query, lines_);
    selected_ = 0;
  }
  void render_match(korl_ui::Frame& f, size_t index, bool) const override {
    // As the palette places its words: in the room the row leaves, wrapping there.
    const auto& m = matches_[index];
    f.begin();
    h_flex(f);
    f.style().grow = 1;
    f.style().shrink = 1;
    f.style().basis = korl_ui::Length::px(0);
    f.style().min_width = korl_ui::Length::px(0);
    label::HighlightedLabel(lines_[m.index], m.positions).render(f);
    f.end();
  }
  void confirm(korl_ui::Window&, korl_ui::EntityContext<Picker>&) override {}
  std::string no_matches_text() const override { return "Nothing"; }

 private:
  std::vector<std::string> lines_;
  std::vector<fuzzy::Match> matches_;
  size_t selected_ = 0;
};

const std::string kLong =
    "Record the board on /dev/serial/by-id/usb-Espressif_USB_JTAG_serial_debug_unit_"
    "64:E8:33:00:A1:B2-if00 from the last boot";

TEST(PickerPainted, RowsHoldTheirWrappedWordsAndTheListFillsItsHeight) {
  testing::KitHome home;
  korl_ui::qt::testing::Hosted h;
  testing::install_shell(h.app);
  h.app.set_assets(std::make_shared<icon::Assets>());
  input::register_actions(h.app.actions());
  std::vector<std::string> lines = {"Go back", kLong};
  for (int i = 0; i < 14; ++i) lines.push_back("Command " + std::to_string(i));
  std::optional<korl_ui::Entity<Picker>> picker;
  auto* w = h.open(std::make_shared<korl_ui::qt::testing::Built>([&](korl_ui::Frame& f) {
    f.paint().background = to_ui(active_theme(f.app()).surface);
    f.style().direction = korl_ui::Direction::Column;
    f.begin("card");
    v_flex(f);
    f.style().width = korl_ui::Length::px(520);
    if (picker) render(f, *picker);
    f.end();
  }));
  ASSERT_TRUE(w);
  picker = Picker::create(std::make_unique<Lines>(lines), *w, h.app);
  korl_ui::qt::IconCache icons;
  const QImage image = korl_ui::qt::paint_to_image(*w, {720, 480}, icons);
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(image.save(QString::fromStdString((artifacts / "kit-picker.png").string())));

  const auto list = *w->bounds_of("card/picker-matches");
  const korl_ui::Window::Node* long_text = nullptr;
  for (const auto& n : w->nodes())
    if (n.text == kLong) long_text = &n;
  ASSERT_TRUE(long_text && long_text->shaped);
  ASSERT_GE(long_text->shaped->line_count(), 2u) << "the card is too wide to test a wrap";
  // The row holds both lines, and the next row starts below them.
  const auto row = *w->bounds_of("card/picker-matches/" + row_id(1));
  EXPECT_GE(row.y + row.height, long_text->bounds.y + long_text->shaped->size().height - 0.5f);
  const auto next = *w->bounds_of("card/picker-matches/" + row_id(2));
  EXPECT_GE(next.y, row.y + row.height - 0.5f);

  // Every row that starts inside the list is shown whole or cut only by the list's bottom, and
  // the list is as tall as its limit allows.
  EXPECT_NEAR(list.height, kMaxHeight, 0.5f);
  size_t shown = 0;
  for (size_t r = 0; r < lines.size(); ++r) {
    const auto b = *w->bounds_of("card/picker-matches/" + row_id(r));
    if (b.y + b.height <= list.y + list.height + 0.5f) ++shown;
  }
  EXPECT_GE(shown, 8u);
}

}  // namespace
}  // namespace korl_desktop::ui::picker
