// The theme selector: the themes of the appearance in use, listed by name in a picker. The
// highlighted one shows at once across the application; confirming makes it the chosen theme
// of its appearance, and leaving any other way shows the chosen theme again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/kit/fuzzy.hpp"
#include "desktop/kit/picker.hpp"
#include "desktop/shell/theme/theme.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::views::theme_selector {

class ThemeSelectorDelegate final : public ui::picker::PickerDelegate {
 public:
  // `initial` is the name of the theme active when the selector opened, of that appearance.
  ThemeSelectorDelegate(std::vector<theme::SharedTheme> themes, std::string initial,
                        theme::Appearance appearance, korl_ui::FocusHandle return_focus)
      : themes_(std::move(themes)),
        initial_(std::move(initial)),
        appearance_(appearance),
        return_focus_(std::move(return_focus)) {}

  std::string placeholder() const override;
  std::string no_matches_text() const override { return "No matching themes"; }
  size_t match_count() const override { return matches_.size(); }
  size_t selected_index() const override { return selected_; }
  // Stores the index and previews its theme; past the matches the preview is cleared.
  void set_selected_index(size_t index, korl_ui::Window& window, korl_ui::App& app) override;
  // Ranks the names; an empty query puts the selection back on the initial theme.
  void update_matches(std::string_view query) override;
  // The name with its matched characters, and a check on the initial theme.
  void render_match(korl_ui::Frame& frame, size_t index, bool selected) const override;
  // Chooses the theme for its appearance, gives focus back and dismisses.
  void confirm(korl_ui::Window& window, korl_ui::EntityContext<ui::picker::Picker>& cx) override;

  const std::vector<theme::SharedTheme>& themes() const { return themes_; }
  const std::vector<fuzzy::Match>& matches() const { return matches_; }
  // The theme of a row, or null.
  theme::SharedTheme theme_at(size_t row) const;

 private:
  std::vector<theme::SharedTheme> themes_;
  std::vector<fuzzy::Match> matches_;
  std::string initial_;
  theme::Appearance appearance_;
  korl_ui::FocusHandle return_focus_;
  size_t selected_ = 0;
};

class ThemeSelector {
 public:
  using Context = korl_ui::EntityContext<ThemeSelector>;

  // Lists the themes of the active theme's appearance with the active one selected, and clears
  // the preview when the selector is dropped, confirmed or not. Emits picker::Dismissed when its
  // picker does.
  static korl_ui::Entity<ThemeSelector> create(korl_ui::FocusHandle return_focus,
                                               korl_ui::Window& window, korl_ui::App& app);

  explicit ThemeSelector(korl_ui::Entity<ui::picker::Picker> picker) : picker_(std::move(picker)) {}
  const korl_ui::Entity<ui::picker::Picker>& picker() const { return picker_; }
  korl_ui::FocusHandle focus_handle() const { return picker_.read().focus_handle(); }

 private:
  korl_ui::Entity<ui::picker::Picker> picker_;
  korl_ui::Subscription dismissed_;
};

void render(korl_ui::Frame& frame, const korl_ui::Entity<ThemeSelector>& selector);

}  // namespace korl_desktop::views::theme_selector
