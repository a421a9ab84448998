// The overlays callers build on each frame: the modal dialog (a panel centred over a scrim whose
// press asks the owner to dismiss it), the popover card with its rows of label and value, and the
// tooltip shown when the pointer rests on an element.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/containers.hpp"
#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::overlay {

using DismissHandler = std::function<void(korl_ui::Window&, korl_ui::App&)>;

class Modal : public layout::Parent<Modal> {
 public:
  explicit Modal(std::string title) : title_(std::move(title)) {}
  Modal& description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  template <typename Button>
  Modal& action(Button b) {
    actions_.push_back(element(std::move(b)));
    return *this;
  }
  Modal& on_dismiss(DismissHandler h) {
    on_dismiss_ = std::move(h);
    return *this;
  }
  Modal& footer_start(Element e) {
    footer_start_ = std::move(e);
    return *this;
  }
  Modal& wide(bool on = true) {
    wide_ = on;
    return *this;
  }
  // The panel alone: no scrim, no height cap, never dismissed.
  Modal& embedded(bool on = true) {
    embedded_ = on;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  void panel(korl_ui::Frame& f) const;

  std::vector<Element> actions_;
  std::string title_;
  std::optional<std::string> description_;
  Element footer_start_;
  DismissHandler on_dismiss_;
  bool wide_ = false;
  bool embedded_ = false;
};

class Popover : public layout::Parent<Popover> {
 public:
  explicit Popover(std::string title) : title_(std::move(title)) {}
  Popover& description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  // A row of a label and a value at the row's right end.
  Popover& row(std::string label, Element value);
  Popover& row(std::string label, label::Label value) {
    return row(std::move(label), element(std::move(value)));
  }
  template <typename E>
  Popover& footer(E e) {
    footer_.push_back(element(std::move(e)));
    return *this;
  }
  Popover& leading(Element e) {
    leading_ = std::move(e);
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::vector<Element> footer_;
  std::string title_;
  std::optional<std::string> description_;
  Element leading_;
};

class Tooltip : public korl_ui::View {
 public:
  explicit Tooltip(std::string text) : text_(std::move(text)) {}
  const std::string& content() const { return text_; }
  void render(korl_ui::Frame& f) override;
  // What an element hangs on the framework's tooltip hook: each showing makes a new view.
  static std::function<std::shared_ptr<korl_ui::View>(korl_ui::Window&, korl_ui::App&)> text(
      std::string text);

 private:
  std::string text_;
};

}  // namespace korl_desktop::ui::overlay
