// Text shaping with QTextLayout: the layer's text system on the Qt host. Shaped texts are kept
// between frames, so a frame that shows the same texts in the same styles shapes nothing again.
#pragma once

#include <QPainter>
#include <QPointF>
#include <memory>
#include <string>
#include <unordered_map>

#include "desktop/ui/text.hpp"

namespace korl_ui::qt {

class QtShapedText;

class QtTextSystem final : public TextSystem {
 public:
  std::shared_ptr<const ShapedText> shape(std::string_view text, std::span<const TextRun> runs,
                                          const ResolvedTextStyle& style,
                                          std::optional<float> width) override;

 private:
  struct Entry {
    std::shared_ptr<const ShapedText> shaped;
    bool used = true;
  };
  std::unordered_map<std::string, Entry> cache_;
};

// Draws a text shaped by QtTextSystem with its top-left corner at `origin`.
void draw_text(QPainter& painter, const ShapedText& text, QPointF origin);

}  // namespace korl_ui::qt
