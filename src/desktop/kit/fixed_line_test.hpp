// A line whose every character is 10 px wide and 20 px high, as a fixed-pitch font lays out
// ASCII, and a text system that shapes every text so: the kit's tests place carets, selections
// and hits at known x without a font.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/text.hpp"

namespace korl_desktop::ui::testing {

struct FixedLine : korl_ui::ShapedText {
  std::string text;
  std::vector<korl_ui::TextRun> runs;  // as shaped
  korl_ui::ResolvedTextStyle style;
  explicit FixedLine(std::string t) : text(std::move(t)) {}
  size_t chars_before(size_t offset) const {
    size_t n = 0;
    for (size_t i = 0; i < text.size() && i < offset; ++n) i = unicode_next(i);
    return n;
  }
  size_t unicode_next(size_t i) const {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
  }
  korl_ui::Size size() const override { return {10.0f * float(chars_before(text.size())), 20}; }
  size_t line_count() const override { return 1; }
  bool truncated() const override { return false; }
  float x_for_index(size_t index) const override { return 10.0f * float(chars_before(index)); }
  std::optional<size_t> index_for_point(float x, float y) const override {
    if (x < 0 || y < 0 || y >= 20 || x >= size().width) return std::nullopt;
    size_t i = 0;
    for (int k = int(x / 10); k > 0; --k) i = unicode_next(i);
    return i;
  }
  size_t closest_index_for_x(float x) const override {
    size_t i = 0;
    for (int k = int(x / 10 + 0.5f); k > 0 && i < text.size(); --k) i = unicode_next(i);
    return i;
  }
};

struct FixedText : korl_ui::TextSystem {
  std::shared_ptr<const korl_ui::ShapedText> shape(std::string_view text,
                                                   std::span<const korl_ui::TextRun> runs,
                                                   const korl_ui::ResolvedTextStyle& style,
                                                   std::optional<float>) override {
    auto line = std::make_shared<FixedLine>(std::string(text));
    line->runs.assign(runs.begin(), runs.end());
    line->style = style;
    return line;
  }
};

}  // namespace korl_desktop::ui::testing
