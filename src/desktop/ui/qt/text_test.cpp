// The Qt text system: the desktop's two font families as the system resolves them, and the cache
// of shaped texts, bounded in bytes, that a streaming console fills a line at a time.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/ui/qt/test_fonts.hpp"
#include "desktop/ui/qt/text.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui::qt {
namespace {

void ensure_qt() {
  static int argc = 1;
  static char name[] = "korl-desktop";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

ResolvedTextStyle style_of(const char* family, TextWrap wrap = TextWrap::None) {
  ResolvedTextStyle s;
  s.family = family;
  s.size = 13;
  s.line_height = 18;
  s.wrap = wrap;
  return s;
}

// What else the machine has installed (a package that brings the Noto fonts, say) must not reach
// a painted test: it would change the system's families and so every pixel of text.
TEST(Fonts, PaintedTestsSeeOnlyThePinnedFaces) {
  ensure_qt();
  // Qt lists the generic families beside the faces the configuration names.
  const QStringList seen = QFontDatabase::families();
  QStringList faces;
  for (const QString& family : seen)
    if (!QStringList{"Monospace", "Sans Serif", "Serif"}.contains(family)) faces << family;
  EXPECT_EQ(faces, (QStringList{"DejaVu Sans", "DejaVu Sans Mono"})) << seen.join(", ").toStdString();
  EXPECT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family(), "DejaVu Sans");
}

// The families the desktop names are the system's own: its interface font and its fixed-pitch
// font (DejaVu Sans and DejaVu Sans Mono on the test machines), never the names as written.
TEST(Fonts, TheMonospaceFamilyShapesEveryPrintableCharacterEquallyWide) {
  ensure_qt();
  ASSERT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family(),
            "DejaVu Sans Mono")
      << "the tests pin DejaVu (fonts-dejavu-core)";
  QtTextSystem text;
  const auto mono = style_of(kMonospaceFamily);
  const float width = text.shape("0", {}, mono, std::nullopt)->x_for_index(1);
  EXPECT_GT(width, 5);
  for (char c = 0x20; c < 0x7f; ++c) {
    const std::string s(10, c);
    EXPECT_NEAR(text.shape(s, {}, mono, std::nullopt)->x_for_index(10), 10 * width, 0.5)
        << "'" << c << "'";
  }
  // The interface family is proportional, as the system's is.
  const auto ui = style_of(kSystemFamily);
  QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  general.setPixelSize(13);
  EXPECT_NEAR(text.shape("Hello, world", {}, ui, std::nullopt)->x_for_index(12),
              QFontMetricsF(general).horizontalAdvance("Hello, world"), 1);
  EXPECT_LT(text.shape("iiiiiiiiii", {}, ui, std::nullopt)->x_for_index(10),
            text.shape("MMMMMMMMMM", {}, ui, std::nullopt)->x_for_index(10) / 2);
}

std::string line(int n) {
  return "I (" + std::to_string(n) + ") wifi: connected to access point, rssi -" +
         std::to_string(40 + n % 50) + " dBm, channel " + std::to_string(n % 13);
}

TEST(TextCache, StaysWithinItsBytesEvictingAFewOldTextsPerNewOne) {
  ensure_qt();
  constexpr size_t kBudget = 256 * 1024;
  QtTextSystem text(kBudget);
  const auto style = style_of(kMonospaceFamily, TextWrap::Wrap);
  size_t most = 0, entries = 0;
  for (int i = 0; i < 4000; ++i) {
    text.begin_frame();
    text.shape(line(i), {}, style, 600.0f);
    const auto stats = text.stats();
    most = std::max(most, stats.bytes);
    // Never a sweep: an insertion drops at most a handful of old texts.
    EXPECT_GE(stats.entries + 4, entries + 1) << i;
    entries = stats.entries;
  }
  EXPECT_LE(most, kBudget + 8 * 1024);
  EXPECT_GT(text.stats().entries, 50u);
  EXPECT_EQ(text.stats().shaped, 4000u);
}

TEST(TextCache, NeverEvictsWhatTheCurrentFrameUsed) {
  ensure_qt();
  QtTextSystem text(64 * 1024);
  const auto style = style_of(kMonospaceFamily, TextWrap::Wrap);
  text.begin_frame();
  auto kept = text.shape("the line on screen", {}, style, 600.0f);
  // One frame that shows far more than the budget holds.
  for (int i = 0; i < 2000; ++i) text.shape(line(i), {}, style, 600.0f);
  EXPECT_EQ(text.shape("the line on screen", {}, style, 600.0f), kept);
  EXPECT_EQ(text.shape(line(0), {}, style, 600.0f), text.shape(line(0), {}, style, 600.0f));
  // Frames that no longer show it let it go.
  for (int i = 0; i < 2000; ++i) {
    text.begin_frame();
    text.shape(line(10000 + i), {}, style, 600.0f);
  }
  const auto shaped = text.stats().shaped;
  EXPECT_NE(text.shape("the line on screen", {}, style, 600.0f), kept);
  EXPECT_EQ(text.stats().shaped, shaped + 1);
}

struct Column : View {
  void render(Frame& f) override {
    f.style().direction = Direction::Column;
    f.text_style().family = std::string(kMonospaceFamily);
    f.text_style().size = 13;
    f.text_style().line_height = 18;
    for (int i = 0; i < 3; ++i) {
      f.begin("row-" + std::to_string(i));
      f.text(line(i));
      f.end();
    }
  }
};

TEST(TextCache, ANewLineIsShapedOnce) {
  ensure_qt();
  auto text = std::make_shared<QtTextSystem>();
  const auto style = style_of(kMonospaceFamily, TextWrap::Wrap);
  // Measured without a limit, then laid out at a width it fits in: one shaping.
  auto natural = text->shape(line(1), {}, style, std::nullopt);
  EXPECT_EQ(text->shape(line(1), {}, style, natural->size().width + 40), natural);
  EXPECT_EQ(text->stats().shaped, 1u);
  // A window of wrapping lines that fit: each is shaped once, whatever layout asks.
  App app;
  app.set_text_system(text);
  auto* w = app.window(*app.open_window(WindowOptions::titled("t"),
                                        [](App&, Window&) { return std::make_shared<Column>(); }));
  w->draw({900, 200});
  EXPECT_EQ(text->stats().shaped, 1u + 2u);  // line(1) was shaped above
  w->draw({900, 200});
  EXPECT_EQ(text->stats().shaped, 3u);
}

}  // namespace
}  // namespace korl_ui::qt
