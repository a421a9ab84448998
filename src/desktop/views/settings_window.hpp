// The settings window: a second top-level window, "korl settings", of which at most one is open.
// A search field and the categories on the left; on the right the selected category's rows, or
// while a search is active every matching row grouped by category, under the problems found in
// desktop.toml and the theme files. Every change goes through the settings store, which the window
// follows like the main window does.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/kit/toast.hpp"
#include "desktop/ui/action.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/keymap.hpp"
#include "desktop/ui/window.hpp"
#include "desktop/views/settings_table.hpp"

namespace korl_desktop::settings_ui {

using page_data::Category;
using page_data::SettingItem;

#define KORL_SETTINGS_ACTION(Type)             \
  struct Type : korl_ui::UnitAction<Type> {    \
    KORL_UI_ACTION_NAME("settings_ui::" #Type) \
  };
KORL_SETTINGS_ACTION(FocusSearch)
KORL_SETTINGS_ACTION(ClearSearch)
KORL_SETTINGS_ACTION(FocusNext)
KORL_SETTINGS_ACTION(FocusPrevious)
KORL_SETTINGS_ACTION(NextCategory)
KORL_SETTINGS_ACTION(PreviousCategory)
KORL_SETTINGS_ACTION(CloseWindow)
#undef KORL_SETTINGS_ACTION

// The window's seven actions, each built from any data.
void register_actions(korl_ui::ActionRegistry& registry);
// Its eight bindings, one registration: Ctrl+, anywhere, the rest inside the window. Escape
// empties the search, or closes the window when the search is empty.
std::vector<korl_ui::KeyBinding> key_bindings();
void bind_keys(korl_ui::KeyMap& keymap);

// Opens the settings window, or brings the open one forward; with a category, the window shows
// it from the top with the search cleared. The themes folder is read again first, so that theme
// files added since are offered. The window system's error when a new window cannot be opened.
korl_core::Result<void> open_at(std::optional<Category> category, korl_ui::App& app);

class SettingsWindow final : public korl_ui::View {
 public:
  // Built inside the creation of its window: the search field has the focus.
  static std::shared_ptr<SettingsWindow> create(std::optional<Category> category,
                                                korl_ui::Window& window, korl_ui::App& app);
  SettingsWindow(korl_ui::Window& window, korl_ui::Entity<ui::input::TextInput> search,
                 Category selected);

  void render(korl_ui::Frame& frame) override;

  // The search text, trimmed and lower-cased; empty when no search is active.
  std::string query() const;
  // Each category with rows matching the query, in category order, with their number.
  std::vector<std::pair<Category, size_t>> visible() const;
  size_t match_count() const;

  // Selects the category: while searching the results scroll to its section, else its page
  // shows from the top.
  void select(Category category);
  // The next or previous visible category; the list does not wrap round.
  void step(bool forward);
  // After each change of the search text.
  void query_changed();
  void focus_search();
  // Clears the search and selects the category.
  void show(Category category);
  // Empties a search field that has text and keeps the focus in it; false when it was empty.
  bool clear_search();
  // Asks the system to close the window; the application hears of it as of any close.
  void close();

  Category selected() const { return selected_; }
  const std::vector<SettingItem>& items() const { return items_; }
  const korl_ui::Entity<ui::input::TextInput>& search() const { return search_; }
  const korl_ui::FocusHandle& navigation_focus() const { return navigation_focus_; }
  const korl_ui::ScrollHandle& page_scroll() const { return page_scroll_; }
  korl_ui::Window& window() const { return window_; }

 private:
  void navigation(korl_ui::Frame& f, const std::vector<std::pair<Category, size_t>>& shown);
  void page(korl_ui::Frame& f, const settings::Settings& settings, Category category,
            const std::string& query);
  void pages(korl_ui::Frame& f, const settings::Settings& settings,
             const std::vector<std::pair<Category, size_t>>& shown, const std::string& query);
  void problems(korl_ui::Frame& f);
  void redraw();

  korl_ui::Window& window_;
  std::vector<SettingItem> items_;
  korl_ui::Entity<ui::input::TextInput> search_;
  korl_ui::FocusHandle focus_handle_;
  korl_ui::FocusHandle navigation_focus_;
  korl_ui::ScrollHandle page_scroll_;
  Category selected_;
  // What a button of the window could not do, such as show a file, is told here.
  std::optional<korl_ui::Entity<ui::toast::ToastManager>> toasts_;
  std::vector<korl_ui::Subscription> subscriptions_;
};

// The element id of a category's heading in the search results, under the page.
std::string section_id(Category category);

}  // namespace korl_desktop::settings_ui
