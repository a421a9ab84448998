// The on/off switch, the switch with a label beside it whose text toggles too, and the frame a
// labelled form control sits in (its name, "Optional", then an error or a hint below). The value
// and the error live in the owning view, which renders again after the handler changed them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/kit/containers.hpp"
#include "desktop/kit/icon.hpp"

namespace korl_desktop::ui::toggle {

// Called with the new value.
using ToggleHandler = std::function<void(bool, korl_ui::Window&, korl_ui::App&)>;

class Switch {
 public:
  Switch(std::string id, bool on) : id_(std::move(id)), on_(on) {}
  Switch& on_toggle(ToggleHandler h) {
    on_toggle_ = std::move(h);
    return *this;
  }
  Switch& disabled(bool on = true) {
    disabled_ = on;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  ToggleHandler on_toggle_;
  std::string id_;
  bool on_;
  bool disabled_ = false;
};

class SwitchField {
 public:
  SwitchField(std::string id, std::string label, bool on)
      : label_(std::move(label)), id_(std::move(id)), on_(on) {}
  SwitchField& on_toggle(ToggleHandler h) {
    on_toggle_ = std::make_shared<ToggleHandler>(std::move(h));
    return *this;
  }
  SwitchField& description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  SwitchField& disabled(bool on = true) {
    disabled_ = on;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::shared_ptr<ToggleHandler> on_toggle_;  // the switch and the text call the same one
  std::optional<std::string> description_;
  std::string label_;
  std::string id_;
  bool on_;
  bool disabled_ = false;
};

}  // namespace korl_desktop::ui::toggle

namespace korl_desktop::ui::form {

class FormField : public layout::Parent<FormField> {
 public:
  explicit FormField(std::string label) : label_(std::move(label)) {}
  FormField& hint(std::string h) {
    hint_ = std::move(h);
    return *this;
  }
  FormField& error(std::optional<std::string> e) {
    error_ = std::move(e);
    return *this;
  }
  FormField& optional(bool on = true) {
    optional_ = on;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::string label_;
  std::optional<std::string> hint_;
  std::optional<std::string> error_;
  bool optional_ = false;
};

}  // namespace korl_desktop::ui::form
