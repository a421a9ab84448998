// A card of the steps of a task, each with a marker (its number, a spinner or a check mark), a
// count of the steps done and a progress bar. The steps may be done in any order; the first one
// not done is the current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/icon.hpp"

namespace korl_desktop::ui::checklist {

enum class ItemState : uint8_t { Done, Running, Waiting, Pending };

class ChecklistItem {
 public:
  ChecklistItem(std::string title, ItemState state) : title_(std::move(title)), state_(state) {}
  ChecklistItem& description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  template <typename Button>
  ChecklistItem& action(Button button) {
    actions_.push_back(element(std::move(button)));
    return *this;
  }
  ItemState state() const { return state_; }
  // The checklist numbers its items by position and marks the current one.
  void render(korl_ui::Frame& f, uint64_t number, bool current) const;

 private:
  std::vector<Element> actions_;
  std::string title_;
  std::optional<std::string> description_;
  ItemState state_;
};

class Checklist {
 public:
  explicit Checklist(std::string title) : title_(std::move(title)) {}
  Checklist& description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  Checklist& action(Element e) {
    action_ = std::move(e);
    return *this;
  }
  Checklist& item(ChecklistItem i) {
    items_.push_back(std::move(i));
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::vector<ChecklistItem> items_;
  std::string title_;
  std::optional<std::string> description_;
  Element action_;
};

}  // namespace korl_desktop::ui::checklist
