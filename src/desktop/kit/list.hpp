// Lists and setting rows: the bordered List of ListItems (rows that pass their clicks on), the
// Disclosure whose open state is kept under its id, the Details block of labels and
// values, and the settings window's SettingGroup of SettingRows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/containers.hpp"
#include "desktop/kit/icon.hpp"

namespace korl_desktop::ui::list {

class List : public layout::Parent<List> {
 public:
  void render(korl_ui::Frame& f) const;
};

class ListItem {
 public:
  ListItem(std::string id, std::string title) : id_(std::move(id)), title_(std::move(title)) {}
  ListItem& description(std::string d) { return set(description_, std::move(d)); }
  ListItem& description_color(Color c) { return set(description_color_, c); }
  ListItem& leading(Element e) { return set(leading_, std::move(e)); }
  ListItem& badge(Element e) { return set(badge_, std::move(e)); }
  ListItem& footer(Element e) { return set(footer_, std::move(e)); }
  ListItem& trailing(Element e) { return set(trailing_, std::move(e)); }
  ListItem& trailing_width(float px) { return set(trailing_width_, std::optional<float>(px)); }
  ListItem& compact(bool on = true) { return set(compact_, on); }
  ListItem& on_click(ClickHandler h) { return set(on_click_, std::move(h)); }
  void render(korl_ui::Frame& f) const;

 private:
  template <typename F, typename V>
  ListItem& set(F& field, V value) {
    field = std::move(value);
    return *this;
  }
  std::string id_;
  std::string title_;
  std::optional<std::string> description_;
  Color description_color_ = Color::Placeholder;
  Element leading_, badge_, footer_, trailing_;
  std::optional<float> trailing_width_;
  bool compact_ = false;
  ClickHandler on_click_;
};

// Closed when first shown; the window keeps whether it is open under its id for as long as every
// frame renders it, and an enclosing element's keeper while it is not drawn.
class Disclosure : public layout::Parent<Disclosure> {
 public:
  Disclosure(std::string id, std::string title) : id_(std::move(id)), title_(std::move(title)) {}
  void render(korl_ui::Frame& f) const;

 private:
  std::string id_;
  std::string title_;
};

class Details {
 public:
  // A value in the monospace font.
  Details& row(std::string key, std::string value) {
    rows_.push_back({std::move(key), std::move(value), true});
    return *this;
  }
  // A value in the system font.
  Details& text(std::string key, std::string value) {
    rows_.push_back({std::move(key), std::move(value), false});
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  struct Row {
    std::string key, value;
    bool mono;
  };
  std::vector<Row> rows_;
};

class SettingGroup : public layout::Parent<SettingGroup> {
 public:
  void render(korl_ui::Frame& f) const;
};

class SettingRow {
 public:
  explicit SettingRow(std::string label) : label_(std::move(label)) {}
  SettingRow& description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  SettingRow& control(Element e) {
    control_ = std::move(e);
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::string label_;
  std::optional<std::string> description_;
  Element control_;
};

}  // namespace korl_desktop::ui::list
