// What the settings window can show: every row in order, each with its category, its label, a
// one-line description and the control that reads, changes or shows it. The table is data; the
// window draws it and the rows turn each control into elements.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/theme/theme.hpp"
#include "desktop/ui/action.hpp"
#include "desktop/ui/app.hpp"

namespace korl_ui {
class Window;
}

namespace korl_desktop::settings_ui {

// Hands the action to the main window, bringing it forward when `activate` is set, and dispatches
// it there as if it came from that window's focused element. Without a main window it is dropped.
void dispatch_to_workspace(const korl_ui::Action& action, bool activate, korl_ui::App& app);

// Changes the settings through the settings store, which saves desktop.toml and tells its
// observers; a change that leaves the record as it was is neither saved nor announced.
void change_settings(korl_ui::App& app, const std::function<void(settings::Settings&)>& change);

namespace page_data {

enum class Category : std::uint8_t {
  Appearance,
  Layout,
  Output,
  Notifications,
  Toolchain,
  Boards,
  Recordings,
  Agents,
  KeyBindings,
  About,
};
inline constexpr std::array<Category, 10> kCategories = {
    Category::Appearance,  Category::Layout, Category::Output,     Category::Notifications,
    Category::Toolchain,   Category::Boards, Category::Recordings, Category::Agents,
    Category::KeyBindings, Category::About};
std::string_view label(Category category);

// A choice over values of one setting: what the select shows and what choosing writes.
class SelectField {
 public:
  virtual ~SelectField() = default;
  // The label of the setting's value, also when it is none of the options.
  virtual std::string current(const settings::Settings& s) const = 0;
  // Each option's label and whether it is the setting's value, in option order.
  virtual std::vector<std::pair<std::string, bool>> options(const settings::Settings& s) const = 0;
  // Writes the option at `index`; past the last option nothing changes.
  virtual void choose(size_t index, settings::Settings& s) const = 0;
};

// The one kind of field: a fixed list of values offered for a setting.
template <typename T>
class Presets final : public SelectField {
 public:
  Presets(std::function<T(const settings::Settings&)> get,
          std::function<void(settings::Settings&, T)> set, std::vector<T> values,
          std::function<std::string(T)> label)
      : get_(std::move(get)),
        set_(std::move(set)),
        values_(std::move(values)),
        label_(std::move(label)) {}
  std::string current(const settings::Settings& s) const override { return label_(get_(s)); }
  std::vector<std::pair<std::string, bool>> options(const settings::Settings& s) const override {
    std::vector<std::pair<std::string, bool>> out;
    const T now = get_(s);
    for (const T& v : values_) out.emplace_back(label_(v), v == now);
    return out;
  }
  void choose(size_t index, settings::Settings& s) const override {
    if (index < values_.size()) set_(s, values_[index]);
  }

 private:
  std::function<T(const settings::Settings&)> get_;
  std::function<void(settings::Settings&, T)> set_;
  std::vector<T> values_;
  std::function<std::string(T)> label_;
};

namespace control {
struct Toggle {
  std::function<bool(const settings::Settings&)> get;
  std::function<void(settings::Settings&, bool)> set;
};
struct Choice {
  std::shared_ptr<const SelectField> field;
};
struct ThemeChoice {
  theme::Appearance appearance;
};
struct ActionButton {
  std::string label;
  std::function<void(korl_ui::Window&, korl_ui::App&)> run;
};
struct Value {
  std::function<std::string()> text;
};
struct PathValue {
  std::function<std::filesystem::path(korl_ui::App&)> path;
};
struct Link {
  std::string url;
};
struct Shortcut {
  std::function<std::unique_ptr<korl_ui::Action>()> action;
};
struct UpdateStatus {};
struct CommandLineTool {};
}  // namespace control

using Control =
    std::variant<control::Toggle, control::Choice, control::ThemeChoice, control::ActionButton,
                 control::Value, control::PathValue, control::Link, control::Shortcut,
                 control::UpdateStatus, control::CommandLineTool>;

struct SettingItem {
  Control control;
  std::string label;
  std::string description;
  Category category;
  // Lower-case words a search also matches: the row's key in the settings file and synonyms.
  std::string keywords;

  // `query` is already trimmed and lower-cased; the empty query matches every row.
  bool matches(std::string_view query) const;
};

// The search text as rows are matched against it: white space trimmed, lower-cased.
std::string query_of(std::string_view text);

// The whole table in order: the categories in order, each one's rows in the order shown.
std::vector<SettingItem> items();

// How option values read.
std::string grouped(std::uint64_t n);  // 115200 -> "115,200"
std::string baud_label(std::uint32_t baud);
std::string lines_label(std::uint64_t lines);
std::string theme_label(settings::ThemeMode mode);
std::string font_size_label(settings::UiFontSize size);
std::string sidebar_label(settings::SidebarPosition position);
std::string projects_view_label(settings::ProjectsView view);
std::string clock_label(settings::OutputClock clock);
std::string duration_label(settings::ToastDuration duration);
std::string keep_label(settings::KeepRecordings keep);
std::string space_label(settings::RecordingSpace space);

// The buttons' work.
void show_themes(korl_ui::App& app);
void reset_sidebar_width(korl_ui::App& app);
void check_toolchain(korl_ui::App& app);
void show_toolchain(korl_ui::App& app);
void show_recordings(korl_ui::App& app);
void show_agents(korl_ui::App& app);

inline constexpr std::string_view kSourceUrl = "https://github.com/korl-dev/korl";
inline constexpr std::string_view kEspHalUrl = "https://docs.espressif.com/projects/rust/esp-hal/";
inline constexpr std::string_view kBookUrl = "https://docs.espressif.com/projects/rust/book/";

}  // namespace page_data
}  // namespace korl_desktop::settings_ui
