// The state of a virtual list: how many items it has, where it is scrolled to (an item and an
// offset into it, so that items spliced in above or below keep the view still) and the heights
// of the items measured so far. Only the items in and near the viewport are built on a frame, so
// a frame's cost does not grow with the number of items.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/ui/layout.hpp"

namespace korl_ui {

class ListState {
 public:
  struct Offset {
    size_t item = 0;
    float offset = 0;  // px below the item's top
    bool operator==(const Offset&) const = default;
  };

  // `overdraw`: how many pixels above and below the viewport are built as well.
  explicit ListState(size_t count = 0, float overdraw = 0);
  size_t item_count() const { return heights_.size(); }
  // A new count; every measurement is dropped and the list is back at its top.
  void reset(size_t count);
  // Items [begin, end) are replaced by `inserted` new ones; the rest keep their heights.
  void splice(size_t begin, size_t end, size_t inserted);
  Offset logical_scroll_top() const { return top_; }
  // Item `count` at offset 0 is the end of the list.
  void scroll_to(Offset top);
  void scroll_by(float dy);
  // A list that follows its end (a log): once scrolled to its end it stays there, whatever
  // changes the viewport's height or the items' (a smaller window, another font size, a banner
  // above it) and as items are added, until it is scrolled up; scrolling back down to the end
  // follows again.
  void follow_end(bool on) { follow_end_ = on; }
  // Whether a list that follows its end is at it now.
  bool following() const { return follow_end_ && stuck_; }
  // Whether it was scrolled to its end and not away since, whether or not it follows it.
  bool scrolled_to_end() const { return stuck_; }
  // Whether its end lies at most `slack` px below the viewport of the last frame, by the heights
  // measured or guessed.
  bool near_end(float slack) const;
  // Scrolls so that `item` is seen whole where the viewport is tall enough, with up to `context`
  // items above it as far as room allows, else from its top; kept as the item's height becomes
  // known, until the list is scrolled otherwise.
  void reveal(size_t item, size_t context);
  // Where the item lay in the last frame (window coordinates); nothing when it was not built.
  std::optional<Rect> bounds_for_item(size_t item) const;
  std::optional<Rect> viewport() const { return viewport_; }
  // The height of every item: measured ones as measured, the others as the measured average.
  float estimated_height() const;

 private:
  friend class Window;
  friend class Frame;
  float height(size_t item) const;
  void measured(size_t item, float height);
  // The items to build for a viewport this high; the top is settled so that the end of the list
  // does not leave the viewport half empty.
  std::pair<size_t, size_t> visible_range(float viewport_height);

  std::deque<float> heights_;  // negative: not measured yet
  double known_sum_ = 0;
  size_t known_count_ = 0;
  float overdraw_ = 0;
  Offset top_;
  bool at_end_ = false;  // the top follows the end until a frame has laid the end out
  bool follow_end_ = false;
  bool stuck_ = false;  // scrolled to the end, and not away from it since
  std::optional<size_t> whole_;  // the item that reveal asked to show whole
  std::optional<Rect> viewport_;
  std::vector<std::pair<size_t, Rect>> laid_out_;
  // What the last build assumed, and whether its layout bore it out.
  float built_for_ = -1;
  size_t built_end_ = 0;
  bool settled_ = true;
};

}  // namespace korl_ui
