// Buttons: ButtonLike, the base with four styles, three sizes, three widths and three corner
// shapes; Button (icon, label, key hint), IconButton, CopyField (a value that a click copies) and
// SegmentedControl (adjacent options, one drawn selected). A button's click stays with the button:
// an enclosing clickable card or row does not also get it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::button {

enum class ButtonStyle : uint8_t { Primary, Secondary, Ghost, Destructive };
enum class ButtonSize : uint8_t { Large, Medium, Small };
enum class ButtonWidth : uint8_t { Auto, Full, Square };
enum class ButtonCorners : uint8_t { All, Left, Right };

// The height of a button of this size, in px.
float height(ButtonSize size);
// The label size one step smaller than the button.
label::LabelSize label_size(ButtonSize size);

template <typename Self>
class ButtonBase {
 public:
  Self& style(ButtonStyle s) { return set([&] { style_ = s; }); }
  Self& size(ButtonSize s) { return set([&] { size_ = s; }); }
  Self& width(ButtonWidth w) { return set([&] { width_ = w; }); }
  Self& corners(ButtonCorners c) { return set([&] { corners_ = c; }); }
  Self& disabled(bool on = true) { return set([&] { disabled_ = on; }); }
  Self& loading(bool on = true) { return set([&] { loading_ = on; }); }
  Self& selected(bool on = true) { return set([&] { selected_ = on; }); }
  Self& track_focus(const korl_ui::FocusHandle& handle) { return set([&] { focus_ = handle; }); }
  // A row of a list that the keyboard reaches as a whole, with arrows of its own: no tab stop.
  Self& pass_by_focus() { return set([&] { passed_by_ = true; }); }
  Self& on_click(ClickHandler handler) { return set([&] { on_click_ = std::move(handler); }); }
  Self& child(Element e) { return set([&] { children_.push_back(std::move(e)); }); }

 protected:
  explicit ButtonBase(std::string id) : id_(std::move(id)) {}
  // Opens the button's element and styles it; the caller adds the children and closes it.
  void open(korl_ui::Frame& f) const;
  bool dims() const { return disabled_ && !loading_; }

  std::vector<Element> children_;
  std::optional<korl_ui::FocusHandle> focus_;
  std::string id_;
  ClickHandler on_click_;
  bool disabled_ = false;
  bool loading_ = false;
  bool selected_ = false;
  bool passed_by_ = false;
  ButtonSize size_ = ButtonSize::Medium;
  ButtonWidth width_ = ButtonWidth::Auto;
  ButtonCorners corners_ = ButtonCorners::All;
  ButtonStyle style_ = ButtonStyle::Secondary;

 private:
  template <typename F>
  Self& set(F&& f) {
    f();
    return static_cast<Self&>(*this);
  }
};

class ButtonLike : public ButtonBase<ButtonLike> {
 public:
  explicit ButtonLike(std::string id) : ButtonBase(std::move(id)) {}
  void render(korl_ui::Frame& f) const;
};

class Button : public ButtonBase<Button> {
 public:
  Button(std::string id, std::string label) : ButtonBase(std::move(id)), label_(std::move(label)) {}
  Button& key_hint(label::KeyHint hint) {
    key_hint_ = std::move(hint);
    return *this;
  }
  Button& action(const korl_ui::Action& a) {
    action_ = std::shared_ptr<const korl_ui::Action>(a.clone());
    return *this;
  }
  Button& color(Color c) {
    color_ = c;
    return *this;
  }
  Button& icon(icon::IconName name) {
    icon_ = name;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::optional<label::KeyHint> key_hint_;
  std::string label_;
  std::shared_ptr<const korl_ui::Action> action_;
  std::optional<Color> color_;
  std::optional<icon::IconName> icon_;
};

class IconButton : public ButtonBase<IconButton> {
 public:
  IconButton(std::string id, icon::IconName name) : ButtonBase(std::move(id)), icon_(name) {}
  IconButton& color(Color c) {
    color_ = c;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  Color color_ = Color::Muted;
  icon::IconName icon_;
};

class CopyField {
 public:
  CopyField(std::string id, std::string value) : id_(std::move(id)), value_(std::move(value)) {}
  void render(korl_ui::Frame& f) const;

 private:
  std::string id_;
  std::string value_;
};

class SegmentedControl {
 public:
  explicit SegmentedControl(std::string id) : id_(std::move(id)) {}
  SegmentedControl& size(ButtonSize s) {
    size_ = s;
    return *this;
  }
  SegmentedControl& option(std::string label, bool selected, ClickHandler handler) {
    options_.push_back({std::move(label), selected, std::move(handler)});
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  struct Option {
    std::string label;
    bool selected;
    ClickHandler handler;
  };
  std::vector<Option> options_;
  std::string id_;
  ButtonSize size_ = ButtonSize::Medium;
};

}  // namespace korl_desktop::ui::button
