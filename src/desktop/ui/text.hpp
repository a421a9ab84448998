// Text shaping as the layer sees it: the host shapes a text with its runs in a resolved style,
// wrapped to a width or cut with an ellipsis, and answers where an index lies and which index
// lies under a point. The Qt host shapes with QTextLayout; offsets here are UTF-8 byte offsets.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/ui/style.hpp"

namespace korl_ui {

// The desktop's two font families, as its views name them. The host maps them to the system's
// interface font and its fixed-pitch font; the names themselves never reach the font system.
inline constexpr const char* kSystemFamily = ".SystemUIFont";
inline constexpr const char* kMonospaceFamily = "Menlo";

class ShapedText {
 public:
  virtual ~ShapedText() = default;
  // The box the lines take: the widest line and the lines' total height.
  virtual Size size() const = 0;
  virtual size_t line_count() const = 0;
  // How wide one line is, for aligning it; the widest line's width unless the text knows better.
  virtual float line_width(size_t line) const {
    (void)line;
    return size().width;
  }
  // Whether an ellipsis replaced the end of the text.
  virtual bool truncated() const = 0;
  // The x of the index on its line (the first glyph at or after it; the line's width past the
  // end), and that line's top.
  virtual float x_for_index(size_t index) const = 0;
  // The index whose glyph covers the point; nothing past the end of the text or of a line.
  virtual std::optional<size_t> index_for_point(float x, float y) const = 0;
  // The character boundary nearest to x on the first line.
  virtual size_t closest_index_for_x(float x) const = 0;
};

class TextSystem {
 public:
  virtual ~TextSystem() = default;
  // `width` limits lines for TextWrap::Wrap and TextWrap::Truncate; none: one line per paragraph.
  virtual std::shared_ptr<const ShapedText> shape(std::string_view text,
                                                  std::span<const TextRun> runs,
                                                  const ResolvedTextStyle& style,
                                                  std::optional<float> width) = 0;
  // A window starts drawing a frame: what it shapes from here on is in use until the next one.
  virtual void begin_frame() {}
};

// Where the application's drawings come from, by path ("icons/check.svg").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The document's bytes; nothing when no asset has that path.
  virtual std::optional<std::string> load(std::string_view path) const = 0;
};

}  // namespace korl_ui
