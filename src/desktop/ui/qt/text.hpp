// Text shaping with QTextLayout: the layer's text system on the Qt host. Shaped texts are kept
// between frames, so a frame that shows the same texts in the same styles shapes nothing again.
#pragma once

#include <QPainter>
#include <QPointF>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/ui/text.hpp"

namespace korl_ui::qt {

class QtShapedText;

// The font set-up that the first text shaped would otherwise wait for (reading the font
// configuration, listing the system's fonts, matching the interface and fixed-pitch families)
// done on a thread of its own while start-up goes on; the first frame's text then waits only for
// what is left. Made once the Qt application exists, and ended (joined) before it ends.
class FontPreparation {
 public:
  FontPreparation();
  ~FontPreparation();
  FontPreparation(const FontPreparation&) = delete;
  FontPreparation& operator=(const FontPreparation&) = delete;

 private:
  std::thread thread_;
};

class QtTextSystem final : public TextSystem {
 public:
  // What the shaped texts that are kept may take, roughly, in bytes.
  static constexpr size_t kDefaultBudget = 16 * 1024 * 1024;
  explicit QtTextSystem(size_t budget = kDefaultBudget);
  ~QtTextSystem() override;

  std::shared_ptr<const ShapedText> shape(std::string_view text, std::span<const TextRun> runs,
                                          const ResolvedTextStyle& style,
                                          std::optional<float> width) override;
  void begin_frame() override { ++frame_; }

  struct Stats {
    size_t entries = 0;  // texts kept
    size_t bytes = 0;    // their estimated size
    size_t shaped = 0;   // texts shaped since the start
  };
  Stats stats() const { return {index_.size(), bytes_, shaped_}; }

 private:
  // One text in one style. A wrapping text that fits on its lines unbroken serves every width at
  // least as wide as it is; it keeps one shape per width only where it breaks.
  struct Entry {
    std::string key;
    std::shared_ptr<const QtShapedText> unbroken;
    std::vector<std::pair<float, std::shared_ptr<const QtShapedText>>> by_width;
    size_t bytes = 0;
    uint64_t frame = 0;  // the last frame that used it
  };
  using Lru = std::list<Entry>;  // most recently used first
  void evict();

  size_t budget_;
  size_t bytes_ = 0;
  size_t shaped_ = 0;
  uint64_t frame_ = 1;
  Lru lru_;
  std::unordered_map<std::string_view, Lru::iterator> index_;  // keys live in the entries
};

// Draws a text shaped by QtTextSystem with its top-left corner at `origin`; centred or
// right-aligned lines sit in a box this wide.
void draw_text(QPainter& painter, const ShapedText& text, QPointF origin,
               TextAlign align = TextAlign::Left, float box_width = 0);

}  // namespace korl_ui::qt
