#include "desktop/ui/qt/text.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextLayout>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "desktop/ui/qt/color.hpp"

namespace korl_ui::qt {

namespace {

// The text as UTF-16 with the offsets of both encodings, one a character boundary of the other.
// Bytes that are not UTF-8 each stand for one replacement character, as Qt would show them.
struct Utf16Text {
  QString text;
  std::vector<int> byte_to_unit;     // size: bytes + 1
  std::vector<size_t> unit_to_byte;  // size: units + 1
};

Utf16Text to_utf16(std::string_view s) {
  Utf16Text out;
  out.byte_to_unit.assign(s.size() + 1, 0);
  out.text.reserve(int(s.size()));
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = 0xfffd;
    if (len == 0 || i + len > s.size()) {
      len = 1;
    } else {
      cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
      for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 2) {
          cp = 0xfffd;
          len = 1;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
    }
    const int unit = int(out.text.size());
    for (size_t k = 0; k < len; ++k) out.byte_to_unit[i + k] = unit;
    if (cp >= 0x10000) {
      out.text.append(QChar(char16_t(0xd800 + ((cp - 0x10000) >> 10))));
      out.text.append(QChar(char16_t(0xdc00 + ((cp - 0x10000) & 0x3ff))));
      out.unit_to_byte.push_back(i);
      out.unit_to_byte.push_back(i);
    } else {
      out.text.append(QChar(char16_t(cp)));
      out.unit_to_byte.push_back(i);
    }
    i += len;
  }
  out.byte_to_unit[s.size()] = int(out.text.size());
  out.unit_to_byte.push_back(s.size());
  return out;
}

// The desktop's family names are not fonts a Linux system has: the monospace one would resolve
// to a proportional font. They stand for the system's fixed-pitch and interface fonts.
QFont font_of(const ResolvedTextStyle& style) {
  QFont font = QFontDatabase::systemFont(style.family == kMonospaceFamily
                                             ? QFontDatabase::FixedFont
                                             : QFontDatabase::GeneralFont);
  font.setPixelSize(std::max(1, int(std::lround(style.size))));
  font.setWeight(QFont::Weight(std::clamp(style.weight, 100, 900)));
  font.setItalic(style.italic);
  return font;
}

}  // namespace

FontPreparation::FontPreparation() {
  // The families are asked for here, since the platform's theme belongs to the main thread; the
  // thread makes fonts of its own from their names and shares none with the main thread.
  std::vector<QString> families;
  for (auto kind : {QFontDatabase::GeneralFont, QFontDatabase::FixedFont})
    families.push_back(QFontDatabase::systemFont(kind).family());
  thread_ = std::thread([families = std::move(families)] {
    pthread_setname_np(pthread_self(), "korl-fonts");
    for (const auto& family : families) {
      QFont font(family);
      font.setPixelSize(13);
      (void)QFontMetricsF(font).horizontalAdvance(QStringLiteral("korl"));
    }
  });
}

FontPreparation::~FontPreparation() {
  if (thread_.joinable()) thread_.join();
}

class QtShapedText final : public ShapedText {
 public:
  QtShapedText(std::string_view text, std::span<const TextRun> runs, const ResolvedTextStyle& style,
               std::optional<float> width)
      : utf16_(to_utf16(text)), style_(style), layout_(std::make_unique<QTextLayout>()) {
    const QFont font = font_of(style);
    QString shown = utf16_.text;
    const bool one_line = style.wrap != TextWrap::Wrap;
    if (style.wrap != TextWrap::Truncate) shown.replace(QChar('\n'), QChar::LineSeparator);
    if (style.wrap == TextWrap::Truncate && width) {
      QFontMetricsF metrics(font);
      // Paragraph breaks cannot show on one line; they count as spaces.
      shown.replace(QChar('\n'), QChar(' '));
      if (metrics.horizontalAdvance(shown) > *width) {
        shown = metrics.elidedText(shown, Qt::ElideRight, qreal(*width));
        truncated_ = true;
      }
    }
    visible_units_ = truncated_ ? std::max(0, int(shown.size()) - 1) : int(shown.size());
    layout_->setText(shown);
    layout_->setFont(font);
    // A shape is drawn on every frame that shows it: it keeps its glyphs, which QTextLayout
    // would otherwise drop after the layout and shape again at each drawing.
    layout_->setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(one_line ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout_->setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    size_t at = 0;
    for (const auto& run : runs) {
      const size_t end = std::min(at + run.length, text.size());
      QTextLayout::FormatRange range;
      range.start = utf16_.byte_to_unit[at];
      range.length = std::min(utf16_.byte_to_unit[end], visible_units_) - range.start;
      at = end;
      if (range.length <= 0) continue;
      if (run.color) range.format.setForeground(to_qcolor(*run.color));
      if (run.background) range.format.setBackground(to_qcolor(*run.background));
      if (run.weight) range.format.setFontWeight(std::clamp(*run.weight, 100, 900));
      if (run.underline) range.format.setFontUnderline(true);
      formats.push_back(range);
    }
    layout_->setFormats(formats);
    layout_->beginLayout();
    float y = 0;
    while (true) {
      QTextLine line = layout_->createLine();
      if (!line.isValid()) break;
      // A line is laid out only once it has a width; one without a limit is as wide as it needs.
      line.setLineWidth(!one_line && width ? qreal(std::max(0.0f, *width)) : 1e7);
      // Each line is as high as the style's line height, the glyphs centred in it.
      line.setPosition(QPointF(0, qreal(y) + (qreal(style.line_height) - line.height()) / 2));
      width_ = std::max(width_, float(line.naturalTextWidth()));
      y += style.line_height;
    }
    layout_->endLayout();
    height_ = std::max(y, style.line_height);
    unbroken_ = layout_->lineCount() <= int(shown.count(QChar::LineSeparator)) + 1;
  }

  Size size() const override { return {std::ceil(width_), height_}; }
  float natural_width() const { return width_; }
  // No line was broken to fit the width: every line ends a paragraph.
  bool unbroken() const { return unbroken_; }
  // Roughly what the shape holds: its text in both encodings, QTextLayout's glyphs and lines.
  size_t bytes() const {
    return sizeof(*this) + 512 + utf16_.byte_to_unit.size() * 4 + utf16_.unit_to_byte.size() * 8 +
           size_t(utf16_.text.size()) * 40 + size_t(layout_->lineCount()) * 96;
  }
  size_t line_count() const override { return size_t(std::max(1, layout_->lineCount())); }
  bool truncated() const override { return truncated_; }

  float x_for_index(size_t index) const override {
    const int unit = unit_of(index);
    QTextLine line = layout_->lineForTextPosition(unit);
    if (!line.isValid()) line = layout_->lineAt(std::max(0, layout_->lineCount() - 1));
    if (!line.isValid()) return 0;
    if (unit >= line.textStart() + line.textLength() && unit >= visible_units_)
      return float(line.naturalTextWidth());
    return float(line.cursorToX(unit));
  }

  std::optional<size_t> index_for_point(float x, float y) const override {
    if (x < 0 || y < 0) return std::nullopt;
    const int n = int(y / style_.line_height);
    if (n >= layout_->lineCount()) return std::nullopt;
    QTextLine line = layout_->lineAt(n);
    if (x >= line.naturalTextWidth()) return std::nullopt;
    return byte_of(line.xToCursor(qreal(x), QTextLine::CursorOnCharacter));
  }

  size_t closest_index_for_x(float x) const override {
    if (layout_->lineCount() == 0) return 0;
    return byte_of(layout_->lineAt(0).xToCursor(qreal(x), QTextLine::CursorBetweenCharacters));
  }

  float line_width(size_t line) const override {
    if (int(line) >= layout_->lineCount()) return 0;
    return float(layout_->lineAt(int(line)).naturalTextWidth());
  }

  void draw(QPainter& painter, QPointF origin, TextAlign align, float box_width) const {
    painter.setPen(to_qcolor(style_.color));
    if (align == TextAlign::Left) {
      layout_->draw(&painter, origin);
      return;
    }
    const qreal share = align == TextAlign::Center ? 0.5 : 1.0;
    for (int i = 0; i < layout_->lineCount(); ++i) {
      QTextLine line = layout_->lineAt(i);
      const qreal room = qreal(box_width) - line.naturalTextWidth();
      line.draw(&painter, origin + QPointF(std::max<qreal>(0, room) * share, 0));
    }
  }

 private:
  int unit_of(size_t byte) const {
    return std::min(utf16_.byte_to_unit[std::min(byte, utf16_.byte_to_unit.size() - 1)],
                    visible_units_);
  }
  size_t byte_of(int unit) const {
    if (truncated_ && unit >= visible_units_) return utf16_.unit_to_byte.back();
    return utf16_.unit_to_byte[size_t(std::clamp(unit, 0, int(utf16_.unit_to_byte.size()) - 1))];
  }

  Utf16Text utf16_;
  ResolvedTextStyle style_;
  std::unique_ptr<QTextLayout> layout_;
  bool truncated_ = false;
  bool unbroken_ = true;
  int visible_units_ = 0;  // units of the text that are shown (before the ellipsis)
  float width_ = 0, height_ = 0;
};

QtTextSystem::QtTextSystem(size_t budget) : budget_(budget) {}

QtTextSystem::~QtTextSystem() = default;

std::shared_ptr<const ShapedText> QtTextSystem::shape(std::string_view text,
                                                      std::span<const TextRun> runs,
                                                      const ResolvedTextStyle& style,
                                                      std::optional<float> width) {
  // The key holds everything the shape depends on but a wrapping text's width, which the entry
  // sorts out; a cut text's width is part of it.
  std::string key;
  key.reserve(text.size() + style.family.size() + 48 + runs.size() * 24);
  auto put = [&key](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
  const bool wraps = style.wrap == TextWrap::Wrap;
  const float w = width && style.wrap == TextWrap::Truncate ? *width : -1;
  const int wrap = int(style.wrap);
  put(&style.size, sizeof style.size);
  put(&style.line_height, sizeof style.line_height);
  put(&style.weight, sizeof style.weight);
  put(&style.italic, sizeof style.italic);
  put(&style.color, sizeof style.color);
  put(&wrap, sizeof wrap);
  put(&w, sizeof w);
  for (const auto& r : runs) {
    put(&r.length, sizeof r.length);
    const Color none{-1, -1, -1, -1};
    const Color c = r.color.value_or(none), b = r.background.value_or(none);
    const int weight = r.weight.value_or(0);
    put(&c, sizeof c);
    put(&b, sizeof b);
    put(&weight, sizeof weight);
    put(&r.underline, sizeof r.underline);
  }
  key += style.family;
  key += '\0';
  key.append(text);

  Entry* entry = nullptr;
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    entry = &*it->second;
    entry->frame = frame_;
    if (entry->unbroken && (!wraps || !width || entry->unbroken->natural_width() <= *width))
      return entry->unbroken;
    if (width)
      for (const auto& [at, shaped] : entry->by_width)
        if (at == *width) return shaped;
  }
  // A new text, or a wrapping one at a width it breaks at: shaped once here.
  auto shaped = std::make_shared<const QtShapedText>(text, runs, style, width);
  ++shaped_;
  if (!entry) {
    lru_.push_front(Entry{std::move(key), nullptr, {}, 0, frame_});
    entry = &lru_.front();
    index_.emplace(entry->key, lru_.begin());
  }
  if (!wraps || shaped->unbroken())
    entry->unbroken = shaped;
  else
    entry->by_width.emplace_back(*width, shaped);
  const size_t bytes = shaped->bytes() + entry->key.size() + sizeof(Entry) + 64;
  entry->bytes += bytes;
  bytes_ += bytes;
  evict();
  return shaped;
}

// A few of the least recently used texts go for each new one, so that the cache never stalls a
// frame with a sweep; none that the current frame used, which may hold more than the budget.
void QtTextSystem::evict() {
  for (int n = 0; n < 4 && bytes_ > budget_ && !lru_.empty(); ++n) {
    auto& last = lru_.back();
    if (last.frame == frame_) return;
    bytes_ -= last.bytes;
    index_.erase(last.key);
    lru_.pop_back();
  }
}

void draw_text(QPainter& painter, const ShapedText& text, QPointF origin, TextAlign align,
               float box_width) {
  if (auto* qt = dynamic_cast<const QtShapedText*>(&text))
    qt->draw(painter, origin, align, box_width);
}

}  // namespace korl_ui::qt
