#include "desktop/ui/list.hpp"

#include <algorithm>

namespace korl_ui {

namespace {
// The height an item is taken to have before anything was measured.
constexpr float kFirstGuess = 24;
}  // namespace

ListState::ListState(size_t count, float overdraw) : heights_(count, -1.0f), overdraw_(overdraw) {}

void ListState::reset(size_t count) {
  heights_.assign(count, -1.0f);
  known_sum_ = 0;
  known_count_ = 0;
  top_ = {};
  at_end_ = false;
  stuck_ = false;
  whole_.reset();
  laid_out_.clear();
}

void ListState::splice(size_t begin, size_t end, size_t inserted) {
  begin = std::min(begin, heights_.size());
  end = std::clamp(end, begin, heights_.size());
  for (size_t i = begin; i < end; ++i) {
    if (heights_[i] < 0) continue;
    known_sum_ -= heights_[i];
    --known_count_;
  }
  auto at = heights_.erase(heights_.begin() + long(begin), heights_.begin() + long(end));
  heights_.insert(at, inserted, -1.0f);
  // The view stays on the item it showed: items removed above it move it up.
  if (top_.item >= end)
    top_.item = top_.item - (end - begin) + inserted;
  else if (top_.item >= begin)
    top_ = {begin, 0};
  if (whole_ && *whole_ >= end)
    *whole_ = *whole_ - (end - begin) + inserted;
  else if (whole_ && *whole_ >= begin)
    whole_.reset();
  laid_out_.clear();
}

void ListState::scroll_to(Offset top) {
  at_end_ = top.item >= heights_.size();
  stuck_ = at_end_;
  whole_.reset();
  top_ = {std::min(top.item, heights_.size()), std::max(0.0f, top.offset)};
}

void ListState::reveal(size_t item, size_t context) {
  scroll_to({item >= context ? item - context : 0, 0});
  if (item < heights_.size()) whole_ = item;
}

bool ListState::near_end(float slack) const {
  if (!viewport_ || heights_.empty()) return true;
  const float limit = viewport_->height + slack + 0.5f;
  float below = -top_.offset;
  for (size_t i = top_.item; i < heights_.size() && below <= limit; ++i) below += height(i);
  return below <= limit;
}

void ListState::scroll_by(float dy) {
  at_end_ = false;
  whole_.reset();
  if (heights_.empty()) return;
  top_.item = std::min(top_.item, heights_.size() - 1);
  top_.offset += dy;
  while (top_.offset < 0 && top_.item > 0) top_.offset += height(--top_.item);
  while (top_.item + 1 < heights_.size() && top_.offset >= height(top_.item))
    top_.offset -= height(top_.item++);
  top_.offset = std::max(0.0f, top_.offset);
  // At the end when what lies below the new top fits in the viewport of the last frame.
  stuck_ = false;
  if (!viewport_) return;
  float below = -top_.offset;
  for (size_t i = top_.item; i < heights_.size() && below <= viewport_->height + 0.5f; ++i)
    below += height(i);
  stuck_ = below <= viewport_->height + 0.5f;
}

std::optional<Rect> ListState::bounds_for_item(size_t item) const {
  for (const auto& [i, r] : laid_out_)
    if (i == item) return r;
  return std::nullopt;
}

float ListState::height(size_t item) const {
  if (heights_[item] >= 0) return heights_[item];
  return known_count_ ? float(known_sum_ / double(known_count_)) : kFirstGuess;
}

float ListState::estimated_height() const {
  const float unknown = known_count_ ? float(known_sum_ / double(known_count_)) : kFirstGuess;
  return float(known_sum_) + unknown * float(heights_.size() - known_count_);
}

void ListState::measured(size_t item, float h) {
  if (item >= heights_.size()) return;
  if (heights_[item] >= 0) {
    known_sum_ -= heights_[item];
    --known_count_;
  }
  heights_[item] = h;
  known_sum_ += h;
  ++known_count_;
}

std::pair<size_t, size_t> ListState::visible_range(float viewport_height) {
  const size_t n = heights_.size();
  if (n == 0) return {0, 0};
  if (top_.item >= n || (follow_end_ && stuck_)) at_end_ = true;
  if (at_end_) {
    // The last item's bottom on the viewport's bottom.
    float missing = viewport_height;
    size_t item = n;
    while (missing > 0 && item > 0) missing -= height(--item);
    top_ = {item, std::max(0.0f, -missing)};
  }
  if (whole_ && *whole_ < n && *whole_ >= top_.item && heights_[*whole_] >= 0) {
    // The revealed item cut at the bottom: the top moves down the least that shows it whole, but
    // never past the item's own top.
    float top = -top_.offset;
    for (size_t i = top_.item; i < *whole_; ++i) top += height(i);
    const float cut = top + heights_[*whole_] - viewport_height;
    if (cut > 0 && top > 0) {
      top_.offset += std::min(cut, top);
      while (top_.item < *whole_ && top_.offset >= height(top_.item))
        top_.offset -= height(top_.item++);
    }
  }
  // From the top down, as far as the viewport reaches.
  float below = -top_.offset;
  size_t last = top_.item;
  while (last < n && below < viewport_height) below += height(last++);
  if (below < viewport_height) {
    // The end is in view: move the top up until the viewport is full or the list begins.
    float missing = viewport_height - below;
    while (missing > 0 && (top_.offset > 0 || top_.item > 0)) {
      if (top_.offset > 0) {
        float take = std::min(top_.offset, missing);
        top_.offset -= take;
        missing -= take;
      } else {
        top_ = {top_.item - 1, height(top_.item - 1)};
      }
    }
  }
  float extra = 0;
  while (last < n && extra < overdraw_) extra += height(last++);
  size_t first = top_.item;
  float above = top_.offset;
  while (first > 0 && above < overdraw_) above += height(--first);
  return {first, last};
}

}  // namespace korl_ui
