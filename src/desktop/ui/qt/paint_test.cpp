// The Qt host's side of the layer, offscreen: frames painted into an image and looked at pixel
// by pixel where the layout put things, text shaped with QTextLayout, tinted icons, and the real
// Qt events for the pointer, the input method and the clipboard.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui::qt {
namespace {

using testing::place;
using testing::Built;
using testing::Hosted;

// The colours are written red, green, blue, alpha from the high byte down, so 0x0000ffff is opaque
// blue. The probes further on spell the same colours with qRgb, which takes no alpha.
const Color kRed = Color::rgba(0xff0000ff), kBlue = Color::rgba(0x0000ffff),
            kGreen = Color::rgba(0x00ff00ff), kBlack = Color::rgba(0x000000ff),
            kWhite = Color::rgba(0xffffffff), kYellow = Color::rgba(0xffff00ff);

// The drawing every icon path of this test names: a filled square, in black.
struct SquareIcons : AssetSource {
  // The drawing is black on purpose: an icon that shows up green can only have taken its colour
  // from the element. Another path gives none, which is how the missing-icon box comes to have
  // nothing to draw.
  std::optional<std::string> load(std::string_view path) const override {
    if (path != "icons/square.svg") return std::nullopt;
    return std::string(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 "
        "16\"><rect x=\"0\" y=\"0\" width=\"16\" height=\"16\" fill=\"black\"/></svg>");
  }
};

// The tolerance holds for each channel by itself and includes its limit, so a wanted 128 accepts
// 120 to 136. That absorbs rounding, such as half of 255 becoming 127 or 128, and slight smoothing
// at edges. Alpha is not compared.
bool near(QRgb got, QRgb want, int tolerance = 8) {
  return std::abs(qRed(got) - qRed(want)) <= tolerance &&
         std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
         std::abs(qBlue(got) - qBlue(want)) <= tolerance;
}

// Counts the pixels whose grey value is in the darker half. QRect's right() and bottom() name the
// last pixel inside, hence the <= in both loops. The area must lie within the image, since pixel()
// has no valid answer beyond it.
int dark_pixels(const QImage& image, QRect area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (qGray(image.pixel(x, y)) < 128) ++n;
  return n;
}

// One frame holds a box for each painting feature, spaced so that a probe can look at one effect
// at a time. The positions given to place() and the probe coordinates belong together: moving a
// box means moving its probes.
TEST(Painting, BoxesBordersShadowsClipsIconsAndOverlaysLieWhereLayoutPutsThem) {
  Hosted h;
  h.app.set_assets(std::make_shared<SquareIcons>());
  auto* w = h.open(std::make_shared<Built>([](Frame& f) {
    f.paint().background = kWhite;
    f.begin("overlay");  // declared first, drawn last
    // Covers 5 to 35 both ways and so overlaps the red box, which starts at 10. The pixel at 20,20
    // lies in both and is yellow only if the deferred element is painted after the later ones.
    place(f, 5, 5, 30, 30);
    f.deferred();
    f.paint().background = kYellow;
    f.end();
    f.begin("red");
    place(f, 10, 10, 50, 30);
    f.paint().background = kRed;
    f.end();
    f.begin("circle");
    place(f, 100, 10, 60, 60);
    f.paint().background = kBlue;
    // A radius far larger than the box has to be cut down to half its side, here 30. The probe at
    // 102,12 is 28 px from the centre both ways, about 39.6 px off, so it is outside the circle
    // though inside the box.
    f.paint().radii = Corners::all(9999);
    f.end();
    f.begin("bordered");
    place(f, 200, 10, 60, 40);
    f.paint().border = Edges::all(4);
    f.paint().border_color = kGreen;
    f.end();
    f.begin("dashed");
    place(f, 300, 10, 80, 40);
    f.paint().border = Edges::all(2);
    f.paint().border_color = kBlack;
    f.paint().border_style = BorderStyle::Dashed;
    f.end();
    f.begin("raised");
    place(f, 300, 100, 40, 40);
    f.paint().background = kWhite;
    // The numbers after the colour start with the offsets across and down, then the blur. The box
    // spans 100 to 140 downwards and its shadow 110 to 150, so at y 145 there is shadow alone:
    // half black over white, about 128.
    f.paint().shadows = {Shadow{kBlack.with_alpha_factor(0.5f), 0, 10, 0, 0, false}};
    f.end();
    f.begin("faded");
    place(f, 10, 200, 40, 40);
    f.paint().background = kRed;
    f.paint().opacity = 0.5f;
    f.end();
    f.begin("clip");
    place(f, 100, 200, 50, 50);
    f.style().set_overflow(Overflow::Hidden);
    f.begin("big");
    // Twice the size of its parent, so it would reach 200,300 if nothing cut it. The clip ends at
    // x 150: the probe at 140 sees blue, and the one at 160 sees white although the child covers
    // it.
    place(f, 0, 0, 100, 100);
    f.paint().background = kBlue;
    f.end();
    f.end();
    f.begin("icon");
    place(f, 200, 200, 20, 20);
    f.svg("icons/square.svg");
    // An icon is tinted with the text colour of its element, so this is what turns the black
    // drawing green.
    f.text_style().color = kGreen;
    f.end();
    f.begin("missing-icon");
    place(f, 250, 200, 20, 20);
    f.svg("icons/none.svg");
    f.end();
  }));
  // open() returns null when the window could not be opened. An ASSERT ends the test here, where
  // an EXPECT would go on to dereference the null pointer.
  ASSERT_TRUE(w);
  IconCache icons;
  QImage image = paint_to_image(*w, {400, 300}, icons);
  struct Probe {
    int x, y;
    QRgb want;
    const char* what;
  };
  const Probe probes[] = {
      {20, 20, qRgb(255, 255, 0), "the overlay above the red box"},
      {50, 30, qRgb(255, 0, 0), "the red box beside the overlay"},
      {62, 30, qRgb(255, 255, 255), "right of the red box"},
      {130, 40, qRgb(0, 0, 255), "the circle's centre"},
      {102, 12, qRgb(255, 255, 255), "outside the circle, inside its box"},
      {202, 30, qRgb(0, 255, 0), "the left border"},
      {230, 12, qRgb(0, 255, 0), "the top border"},
      {230, 30, qRgb(255, 255, 255), "inside the border"},
      {320, 145, qRgb(128, 128, 128), "the shadow below the raised box"},
      {320, 95, qRgb(255, 255, 255), "above the raised box"},
      {30, 220, qRgb(255, 128, 128), "the faded box"},
      {140, 240, qRgb(0, 0, 255), "the child inside the clip"},
      {160, 240, qRgb(255, 255, 255), "the child beyond the clip"},
      {210, 210, qRgb(0, 255, 0), "the icon in its tint"},
      {260, 210, qRgb(255, 255, 255), "an icon with no drawing"},
  };
  for (const auto& p : probes) {
    // A failure prints the pixel in hex as alpha, red, green, blue, which is not the order the
    // colour constants use.
    QRgb got = image.pixel(p.x, p.y);
    EXPECT_TRUE(near(got, p.want)) << p.what << ": " << std::hex << got;
  }
  // A dashed border: along its top edge some pixels are drawn and some are not.
  int drawn = 0;
  // Row 11 is the second row of the 2 px top border, and the range stays 5 px clear of both
  // corners. It has 70 pixels: a solid border would count about 70 and a missing one 0, so both
  // limits are needed to show dashes.
  for (int x = 305; x < 375; ++x) drawn += qGray(image.pixel(x, 11)) < 128;
  EXPECT_GT(drawn, 10);
  EXPECT_LT(drawn, 60);
}

// What the painter leaves out to save time must not show: a part of the window painted alone
// matches the whole frame there (a shadow reaching into it, text crossing its edge, a child
// placed outside its parent), and a rounded box still cuts its children at its corners.
TEST(Painting, APartPaintedAloneMatchesTheWholeFrameAndRoundedCornersStillCut) {
  Hosted h;
  auto* w = h.open(std::make_shared<Built>([](Frame& f) {
    f.paint().background = kWhite;
    f.text_style().color = kBlack;
    f.text_style().size = 20;
    f.text_style().line_height = 24;
    f.begin("raised");
    place(f, 20, 20, 60, 60);
    f.paint().background = kRed;
    // With an offset of 12 the shadow's shape reaches down to 92, and the blur of 8 softens its
    // edge. The first part below starts at y 86, under the box's end at 80, so a painter that
    // skips the box by its own bounds would lose the shadow there.
    f.paint().shadows = {Shadow{kBlack.with_alpha_factor(0.6f), 0, 12, 8, 0, false}};
    f.end();
    f.begin("words");
    place(f, 100, 20, 200, 24);
    f.text("Wide words here");
    f.end();
    f.begin("parent");
    place(f, 20, 150, 40, 40);
    f.begin("outside");
    // The place counts from the parent, so this child lies at 80 to 110 across while the parent
    // ends at 60. The parent does not clip, so skipping a parent outside the painted part must not
    // skip its children.
    place(f, 60, 0, 30, 30);
    f.paint().background = kGreen;
    f.end();
    f.end();
    f.begin("rounded");
    place(f, 200, 150, 80, 80);
    f.paint().radii = Corners::all(24);
    f.style().set_overflow(Overflow::Hidden);
    f.begin("fill");
    place(f, 0, 0, 80, 80);
    f.paint().background = kBlue;
    f.end();
    f.end();
  }));
  ASSERT_TRUE(w);
  IconCache icons;
  const QImage whole = paint_to_image(*w, {400, 300}, icons);
  // The corner's arc has its centre at 224,174. This pixel is 21 px from it both ways, about 29.7
  // px off and beyond the radius of 24, so the square child must be cut away here.
  EXPECT_TRUE(near(whole.pixel(203, 153), qRgb(255, 255, 255))) << "the rounded corner";
  EXPECT_TRUE(near(whole.pixel(240, 190), qRgb(0, 0, 255))) << "inside the rounded box";
  const QRect parts[] = {{20, 86, 60, 14},    // only the shadow under the raised box
                         {180, 20, 60, 30},   // the middle of the text
                         {85, 155, 20, 20},   // the child outside its parent
                         {198, 148, 12, 12}};  // the rounded corner
  for (const QRect& part : parts) {
    QImage image(400, 300, QImage::Format_ARGB32_Premultiplied);
    // Magenta occurs nowhere in the view, so a pixel the partial painting forgets counts as
    // different, and one painted outside the part can be told from the fill.
    image.fill(Qt::magenta);
    QPainter painter(&image);
    painter.setClipRect(part);
    paint_window(*w, painter, icons,
                 Rect{float(part.x()), float(part.y()), float(part.width()), float(part.height())});
    painter.end();
    int differ = 0;
    // The match is exact, with no tolerance: painting a part must give the very same pixels,
    // smoothed edges included, or a seam would show on screen where a part meets an older picture.
    for (int y = part.top(); y <= part.bottom(); ++y)
      for (int x = part.left(); x <= part.right(); ++x) differ += image.pixel(x, y) != whole.pixel(x, y);
    EXPECT_EQ(differ, 0) << part.x() << "," << part.y();
    // A pixel just beyond the part's lower right corner must still be magenta. It would not be if
    // the painting replaced the caller's clip with one of its own instead of narrowing it.
    EXPECT_EQ(image.pixel(part.right() + 2, part.bottom() + 2), QColor(Qt::magenta).rgba());
  }
}

// The surface keeps its picture for a frame that would paint the same one, and paints again
// what a change paints otherwise: the picture it then holds is the frame painted whole.
TEST(Painting, AChangeIsPaintedAgainWhereItShowsAndNothingElseIs) {
  // What the view below reads each time it is built. The view holds it by reference, so changing a
  // member is enough for the next draw to show it.
  struct Look {
    float x = 10;
    Color background = kRed;
    std::string text = "Board";
    Color tint = kBlack;
    float opacity = 1;
    float blur = 4;
    Color corner = kGreen;
  };
  struct Change {
    const char* what;
    std::function<void(Look&)> apply;
  };
  // Each change alters one thing. The move ends between two pixels, and the wider blur changes
  // pixels outside the box itself, so repainting just the box's bounds would leave old shadow
  // behind.
  const Change changes[] = {
      {"a move", [](Look& l) { l.x = 31.5f; }},
      {"a colour", [](Look& l) { l.background = kBlue; }},
      {"a text", [](Look& l) { l.text = "Boards and ports"; }},
      {"an icon's tint", [](Look& l) { l.tint = kGreen; }},
      {"a fade", [](Look& l) { l.opacity = 0.5f; }},
      {"a shadow", [](Look& l) { l.blur = 16; }},
  };
  Hosted h;
  h.app.set_assets(std::make_shared<SquareIcons>());
  Look look;
  auto* w = h.open(std::make_shared<Built>([&](Frame& f) {
    f.paint().background = kWhite;
    f.text_style().color = kBlack;
    f.begin("box");
    place(f, look.x, 40, 100, 40);
    f.paint().background = look.background;
    f.paint().opacity = look.opacity;
    f.paint().shadows = {Shadow{kBlack.with_alpha_factor(0.5f), 0, 4, look.blur, 0, false}};
    f.begin("label");
    f.text(look.text);
    f.end();
    f.begin("icon");
    place(f, 70, 10, 16, 16);
    f.svg("icons/square.svg");
    f.text_style().color = look.tint;
    f.end();
    f.end();
    f.begin("still");
    place(f, 200, 40, 60, 60);
    f.paint().background = kYellow;
    f.end();
    f.begin("corner");
    place(f, 260, 160, 30, 30);
    f.paint().background = look.corner;
    f.end();
  }));
  ASSERT_TRUE(w);
  const Size size{300, 200};
  IconCache icons;
  // Remembers what was last painted into the image below. The two must go together: painting into
  // the image by another way would make the next comparison wrong.
  PaintedFrame held;
  // A new QImage of this kind has undefined pixels. That does no harm, because the first frame has
  // nothing to compare with and paints the whole area.
  QImage kept(300, 200, QImage::Format_ARGB32_Premultiplied);
  // The second rectangle repeats the place of the element named still; if one is moved the other
  // must follow, or the checks for untouched pixels look at the wrong spot.
  const QRect area(0, 0, 300, 200), still(200, 40, 60, 60);
  // As the host's surface paints its buffer: what changed, or everything.
  auto frame = [&](float scale = 1) {
    // Drawing comes first, since paint_changes compares the window's current frame with the held
    // one. The result lists the rectangles that were painted; an empty list means the image was
    // kept as it was.
    w->draw(size);
    QPainter painter(&kept);
    return paint_changes(*w, painter, icons, held, area, Qt::white, scale);
  };
  // Counts where the kept image departs from the same frame painted whole. It does not draw the
  // window anew, so frame() has to run first for a changed look to be in both pictures.
  auto differing = [&] {
    const QImage whole = paint_to_image(*w, size, icons);
    int n = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 300; ++x) n += kept.pixel(x, y) != whole.pixel(x, y);
    return n;
  };
  const std::vector<QRect> everything{area}, nothing;
  EXPECT_EQ(frame(), everything) << "nothing held yet";
  EXPECT_EQ(frame(), nothing);
  // Asking about another scale does more than answer: the next frame paints everything, though
  // nothing was drawn at scale 2 and the frame just before had nothing to paint.
  EXPECT_FALSE(held.changed(*w, 2)) << "another scale";
  EXPECT_EQ(frame(), everything) << "back to the first scale";
  for (const Change& c : changes) {
    const Look before = look;
    c.apply(look);
    const auto parts = frame();
    // Without this check an empty list would let the loop below pass without looking at anything.
    EXPECT_FALSE(parts.empty()) << c.what;
    for (const QRect& part : parts) EXPECT_FALSE(part.intersects(still)) << c.what;
    EXPECT_EQ(differing(), 0) << c.what;
    EXPECT_EQ(frame(), nothing) << c.what << ", drawn again";
    look = before;
    // Undoing is a test of its own: when the box goes from 31.5 back to 10, the strip it leaves on
    // the right must be cleared as well as its new place painted.
    EXPECT_FALSE(frame().empty()) << c.what << ", undone";
    EXPECT_EQ(differing(), 0) << c.what << ", undone";
  }
  // Changes far apart are painted apart, and what lies between them is not.
  look.background = kBlue;
  look.corner = kRed;
  const auto parts = frame();
  // One rectangle around both changes would run from about 10,40 to 290,190 and take in the still
  // box, so the two must stay separate.
  EXPECT_EQ(parts.size(), 2u);
  for (const QRect& part : parts) EXPECT_FALSE(part.intersects(still));
  EXPECT_EQ(differing(), 0);
  // A painting asked for a part of the window leaves out the changes beyond it; the next one
  // paints them.
  look.corner = kBlue;
  w->draw(size);
  {
    QPainter painter(&kept);
    // The changed corner starts at x 260 and the asked part ends at 150, so there is nothing to
    // paint. The change is still owed, and the next full frame settles it by painting everything
    // rather than the corner alone.
    EXPECT_TRUE(paint_changes(*w, painter, icons, held, QRect(0, 0, 150, 200), Qt::white).empty());
  }
  EXPECT_EQ(frame(), everything) << "after a part";
  EXPECT_EQ(differing(), 0);
  held.forget();
  EXPECT_EQ(frame(), everything) << "forgotten";
}

TEST(Painting, ACustomElementPaintsWhatItsHookRecordedAtItsFinalBounds) {
  Hosted h;
  auto view = std::make_shared<Built>([](Frame& f) {
    f.style().direction = Direction::Column;
    f.begin("above");
    f.style().height = Length::px(50);
    f.end();
    f.begin("caret");
    f.style().height = Length::px(20);
    f.on_paint([](PaintContext& cx) {
      // The hook draws in the window's coordinates, so it adds the element's origin itself. The
      // element above is 50 px high, which puts both fills at y 50 to 70, where the probes at y 60
      // find them; without the origin they would start at the top.
      cx.fill({cx.bounds().x + 30, cx.bounds().y, 4, 20}, kRed);
      cx.fill({cx.bounds().x + 60, cx.bounds().y, 20, 20}, kBlue, Corners::all(2));
    });
    f.end();
  });
  auto* w = h.open(view);
  ASSERT_NE(w, nullptr);
  IconCache icons;
  QImage image = paint_to_image(*w, {400, 300}, icons);
  EXPECT_TRUE(near(image.pixel(31, 60), qRgb(255, 0, 0)));
  EXPECT_TRUE(near(image.pixel(70, 60), qRgb(0, 0, 255)));
  EXPECT_TRUE(near(image.pixel(31, 40), qRgb(255, 255, 255)));  // the hook knew where it lay
}

TEST(Painting, AlignedTextSitsInTheMiddleOrAtTheEndOfItsBox) {
  Hosted h;
  auto view = std::make_shared<Built>([](Frame& f) {
    f.style().direction = Direction::Column;
    f.text_style().color = kBlack;
    f.text_style().size = 20;
    f.text_style().line_height = 24;
    for (auto [id, align] : {std::pair{"left", TextAlign::Left}, std::pair{"centre", TextAlign::Center},
                             std::pair{"right", TextAlign::Right}}) {
      f.begin(id);
      f.text_style().align = align;
      f.text("MMMM");
      f.end();
    }
  });
  auto* w = h.open(view);
  ASSERT_NE(w, nullptr);
  IconCache icons;
  QImage image = paint_to_image(*w, {400, 300}, icons);
  // Each text is about 70 px wide: ink only in the third of the row where its alignment puts it.
  const struct {
    int row;
    int ink_third;
  } rows[] = {{0, 0}, {1, 1}, {2, 2}};
  for (const auto& r : rows) {
    for (int third = 0; third < 3; ++third) {
      const int ink = dark_pixels(image, QRect(third * 133 + 2, r.row * 24 + 2, 129, 20));
      if (third == r.ink_third)
        EXPECT_GT(ink, 20) << "row " << r.row << ", third " << third;
      else
        EXPECT_EQ(ink, 0) << "row " << r.row << ", third " << third;
    }
  }
}

TEST(Painting, TextIsShapedToItsSizeWrappedOrCutAndDrawnInsideItsRect) {
  Hosted h;
  const std::string long_text = "The quick brown fox jumps over the lazy dog again and again";
  auto* w = h.open(std::make_shared<Built>([&](Frame& f) {
    f.paint().background = kWhite;
    f.style().direction = Direction::Column;
    // Keeps each element as wide as its content instead of stretched across the window; the limits
    // on the width of hello depend on it.
    f.style().align_items = Align::Start;
    f.text_style().color = kBlack;
    f.text_style().size = 16;
    f.text_style().line_height = 20;
    f.begin("hello");
    f.text("Hello");
    f.end();
    f.begin("wrapped");
    f.style().width = Length::px(120);
    f.text(long_text);
    f.end();
    f.begin("cut");
    f.style().width = Length::px(120);
    f.text_style().wrap = TextWrap::Truncate;
    f.text(long_text);
    f.end();
  }));
  ASSERT_TRUE(w);
  IconCache icons;
  QImage image = paint_to_image(*w, {400, 300}, icons);
  auto hello = w->bounds_of("hello");
  auto wrapped = w->bounds_of("wrapped");
  auto cut = w->bounds_of("cut");
  ASSERT_TRUE(hello && wrapped && cut);
  EXPECT_GT(hello->width, 20);
  EXPECT_LT(hello->width, 80);
  EXPECT_EQ(hello->height, 20);
  // At a line height of 20, three lines make 60. The truncated copy of the same text has to stay
  // at a single line's 20.
  EXPECT_GE(wrapped->height, 60);  // three lines or more
  EXPECT_EQ(cut->height, 20);
  const auto& nodes = w->nodes();
  for (const auto& n : nodes) {
    if (n.element_id == "cut") {
      ASSERT_TRUE(n.shaped);
      EXPECT_TRUE(n.shaped->truncated());
      EXPECT_LE(n.shaped->size().width, 120);
    }
    if (n.element_id == "wrapped") {
      ASSERT_TRUE(n.shaped);
      EXPECT_GE(n.shaped->line_count(), 3u);
    }
  }
  // Ink inside the text's rectangle, none to its right.
  QRect inside(int(hello->x), int(hello->y), int(hello->width), int(hello->height));
  EXPECT_GT(dark_pixels(image, inside), 20);
  EXPECT_EQ(dark_pixels(image, QRect(int(hello->x + hello->width) + 2, int(hello->y), 100, 20)), 0);
  // Starts just past the 120 px the element was given, so text that was merely measured as cut but
  // painted in full would leave ink here.
  EXPECT_EQ(dark_pixels(image, QRect(int(cut->x + 121), int(cut->y), 150, 20)), 0);
}

TEST(Painting, ShapedTextMapsByteOffsetsToPositionsAndBack) {
  Hosted h;
  auto* text = h.app.text_system();
  ASSERT_TRUE(text);
  ResolvedTextStyle style;
  style.size = 16;
  style.line_height = 20;
  style.wrap = TextWrap::None;
  // One byte, two bytes, three bytes and four bytes (two UTF-16 units) per character.
  const std::string s = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80x";
  auto shaped = text->shape(s, {}, style, std::nullopt);
  // The byte offsets at which the five characters start, and the end. In UTF-16 units the same
  // places are 0, 1, 2, 3, 5 and 6, so an offset handed on without conversion gives a wrong
  // position from the third character on.
  const size_t bounds[] = {0, 1, 3, 6, 10, 11};
  // Below zero, so that the first position, which may be 0, still counts as greater.
  float previous = -1;
  for (size_t b : bounds) {
    float x = shaped->x_for_index(b);
    EXPECT_GT(x, previous) << b;
    previous = x;
    // The end is a valid caret position but no character starts there. For the others, 1 px to the
    // right is still inside the character, and half a pixel is nearer to its own start than to the
    // next one's.
    if (b < s.size()) {
      EXPECT_EQ(shaped->index_for_point(x + 1, 10), b) << b;
      EXPECT_EQ(shaped->closest_index_for_x(x + 0.5f), b) << b;
    }
  }
  EXPECT_NEAR(shaped->x_for_index(s.size()), shaped->size().width, 1);  // the size rounds up
  EXPECT_EQ(shaped->index_for_point(shaped->size().width + 5, 10), std::nullopt);
  EXPECT_EQ(shaped->index_for_point(5, 25), std::nullopt);  // below the only line
  // A point outside the text has no index, but the closest index always settles on an end: x 1000
  // gives 11, the length in bytes.
  EXPECT_EQ(shaped->closest_index_for_x(1000), s.size());
  // Text that is not UTF-8 still shapes, a replacement character per stray byte.
  auto odd = text->shape(std::string("a\xff"
                                     "b"),
                         {}, style, std::nullopt);
  // Offsets 1 and 2 are the two sides of the stray byte, so its replacement takes up width. The
  // literal is split before the b because b is a hex digit and would otherwise be read as part of
  // the escape.
  EXPECT_GT(odd->x_for_index(2), odd->x_for_index(1));
}

// Records what the system's text input hands to the focused element.
struct Recorder : InputHandler {
  std::vector<std::string> calls;
  Utf16Range selected_text_range() override { return {0, 0}; }
  // Says that nothing is marked even after a composition has arrived. The window therefore never
  // sees one to drop, and the log holds just the texts the events carry.
  std::optional<Utf16Range> marked_text_range() override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range* used) override {
    *used = {0, 0};
    return std::string();
  }
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view text) override {
    calls.push_back("commit " + std::string(text));
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view text,
                                      std::optional<Utf16Range> selected) override {
    // The cursor is written out as the start of the selected range, or as the word end if the
    // input method gave none, so the log shows whether the position came through.
    calls.push_back("compose " + std::string(text) + " at " +
                    (selected ? std::to_string(selected->start) : std::string("end")));
  }
  void unmark_text() override { calls.push_back("unmark"); }
  std::optional<Rect> bounds_for_range(Utf16Range) override { return Rect{10, 10, 1, 20}; }
};

TEST(HostInput, PointerEventsReachElementsByIdAndHoverRedraws) {
  Hosted h;
  std::vector<std::string> log;
  auto* w = h.open(std::make_shared<Built>([&](Frame& f) {
    f.paint().background = kWhite;
    f.begin("button");
    place(f, 20, 20, 80, 40);
    f.cursor(Cursor::PointingHand);
    f.paint().background = f.is_hovered() ? kBlue : kRed;
    // The event's position is in the window's coordinates: a click at 30,30 is logged as such, not
    // as 10,10 from the button's corner.
    f.on_click([&](const MouseEvent& e, EventContext&) {
      log.push_back("click " + std::to_string(int(e.x)) + "," + std::to_string(int(e.y)));
    });
    f.on_click(MouseButton::Right,
               [&](const MouseEvent&, EventContext&) { log.push_back("menu"); });
    f.end();
  }));
  ASSERT_TRUE(w);
  h.host->process_events();
  ASSERT_TRUE(h.host->painted(w->id()));
  h.host->click(w->id(), 30, 30);
  h.host->click(w->id(), 30, 30, 1);
  h.host->click(w->id(), 200, 200);
  // The last click, at 200,200, misses the button, which ends at 100,60, and so leaves no entry.
  EXPECT_EQ(log, (std::vector<std::string>{"click 30,30", "menu"}));
  h.host->move_pointer(w->id(), 50, 40);
  EXPECT_TRUE(w->is_hovered("button"));
  EXPECT_EQ(w->cursor(), Cursor::PointingHand);
  IconCache icons;
  EXPECT_TRUE(near(paint_to_image(*w, w->viewport(), icons).pixel(50, 40), qRgb(0, 0, 255)));
  h.host->move_pointer(w->id(), 200, 200);
  EXPECT_TRUE(near(paint_to_image(*w, w->viewport(), icons).pixel(50, 40), qRgb(255, 0, 0)));
}

TEST(HostInput, InputMethodTextReachesTheFocusedElementOnly) {
  Hosted h;
  FocusHandle field;
  auto recorder = std::make_shared<Recorder>();
  auto* w = h.open(std::make_shared<Built>([&](Frame& f) {
    f.begin("field");
    f.track_focus(field);
    f.input_handler(field, recorder);
    f.end();
  }));
  ASSERT_TRUE(w);
  h.host->process_events();
  // Without focus the window finds no input handler and ignores the event.
  h.host->input_method(w->id(), "\xe3\x81\xab", "");  // nothing focused: nobody hears it
  EXPECT_TRUE(recorder->calls.empty());
  w->focus(field);
  h.host->input_method(w->id(), "\xe3\x81\xab", "");
  h.host->input_method(w->id(), "\xe3\x81\xab\xe3\x81\xbb", "");
  h.host->input_method(w->id(), "", "\xe6\x97\xa5\xe6\x9c\xac");
  // Keys no binding takes type their text; keys with a command modifier type nothing.
  EXPECT_TRUE(h.host->press(w->id(), "shift-k"));
  EXPECT_FALSE(h.host->press(w->id(), "ctrl-k"));
  // The cursor counts UTF-16 units: the two compositions are 3 and 6 bytes long but end at 1 and
  // 2.
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"compose \xe3\x81\xab at 1",
                                      "compose \xe3\x81\xab\xe3\x81\xbb at 2",
                                      "commit \xe6\x97\xa5\xe6\x9c\xac", "commit K"}));
}

TEST(HostInput, TheClipboardKeepsWhatWasWritten) {
  Hosted h;
  auto* platform = h.app.platform();
  ASSERT_TRUE(platform);
  // A line break and a three-byte character, which a conversion to and from Qt's strings has to
  // bring back unchanged.
  const std::string text = "line one\nzwei \xe2\x9c\x93";
  platform->write_clipboard(text);
  EXPECT_EQ(platform->read_clipboard(), text);
  platform->write_clipboard("");
  EXPECT_EQ(platform->read_clipboard().value_or("absent"), "");
}

}  // namespace
}  // namespace korl_ui::qt
