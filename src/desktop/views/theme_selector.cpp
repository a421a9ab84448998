/*
 * Lets a person browse themes in a picker while the highlighted one is previewed across the
 * application. The picker's delegate ranks the theme names against the query, and a visible row
 * reaches its theme through the ranked matches, so typing reorders the rows and leaves the theme
 * list alone. Moving the highlight sets a preview in the global theme, confirming chooses the
 * theme there, and the release of the selector entity clears the preview. A dismissal travels from
 * the picker through the selector entity to the selector's own subscribers.
 */
#include "desktop/views/theme_selector.hpp"

#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/views/command_palette.hpp"

namespace korl_desktop::views::theme_selector {

namespace {

// A null theme clears the preview, which shows the chosen theme again.
void preview(korl_ui::App& app, theme::SharedTheme theme) {
  app.update_global<theme::GlobalTheme>(
      [&](theme::GlobalTheme& g, korl_ui::App&) { g.preview(std::move(theme)); });
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::string ThemeSelectorDelegate::placeholder() const {
  return appearance_ == theme::Appearance::Dark ? "Select a dark theme" : "Select a light theme";
}

// Null covers a row past the matches, so callers can ask with index 0 while nothing matches.
theme::SharedTheme ThemeSelectorDelegate::theme_at(size_t row) const {
  if (row >= matches_.size() || matches_[row].index >= themes_.size()) return nullptr;
  return themes_[matches_[row].index];
}

void ThemeSelectorDelegate::set_selected_index(size_t index, korl_ui::Window&, korl_ui::App& app) {
  selected_ = index;
  preview(app, theme_at(index));
}

// Moves the selection without previewing it: the preview changes in set_selected_index.
void ThemeSelectorDelegate::update_matches(std::string_view query) {
  std::vector<std::string_view> names;
  names.reserve(themes_.size());
  for (const auto& t : themes_) names.push_back(t->name);
  matches_ = fuzzy::rank(query, names);
  selected_ = 0;
  // A typed query keeps row 0, its best match, while a blank one looks for the row where the
  // initial theme landed.
  if (!blank(query)) return;
  for (size_t row = 0; row < matches_.size(); ++row)
    if (auto t = theme_at(row); t && t->name == initial_) {
      selected_ = row;
      break;
    }
}

void ThemeSelectorDelegate::render_match(korl_ui::Frame& f, size_t index, bool) const {
  auto theme = theme_at(index);
  if (!theme) return;
  command_palette::begin_match(f);
  ui::label::HighlightedLabel(theme->name, matches_[index].positions).render(f);
  if (theme->name == initial_)
    ui::icon::Icon(ui::icon::IconName::check)
        .size(ui::icon::IconSize::Small)
        .color(ui::Color::Muted)
        .render(f);
  f.end();
}

void ThemeSelectorDelegate::confirm(korl_ui::Window& window,
                                    korl_ui::EntityContext<ui::picker::Picker>& cx) {
  auto theme = theme_at(selected_);
  // With no match there is nothing to choose, so the selector stays open.
  if (!theme) return;
  cx.app().update_global<theme::GlobalTheme>(
      [&](theme::GlobalTheme& g, korl_ui::App&) { g.choose(*theme); });
  // Focus is back before the event goes out, since a subscriber may drop the selector on hearing
  // it.
  window.focus(return_focus_);
  cx.emit(ui::picker::Dismissed{});
}

korl_ui::Entity<ThemeSelector> ThemeSelector::create(korl_ui::FocusHandle return_focus,
                                                     korl_ui::Window& window, korl_ui::App& app) {
  const auto& global = app.global<theme::GlobalTheme>();
  const auto active = global.active();
  auto picker = ui::picker::Picker::create(
      std::make_unique<ThemeSelectorDelegate>(global.themes(active->appearance), active->name,
                                              active->appearance, std::move(return_focus)),
      window, app);
  auto selector = app.make<ThemeSelector>(picker);
  // The callback holds the selector weakly because the selector owns this subscription: a strong
  // handle would keep it alive through itself, and the release below that clears the preview would
  // not come.
  auto sub = app.subscribe<ui::picker::Dismissed>(
      picker, [weak = selector.downgrade()](korl_ui::App& a, const ui::picker::Dismissed&) {
        if (auto s = weak.upgrade())
          a.update(*s, [](ThemeSelector&, Context& cx) { cx.emit(ui::picker::Dismissed{}); });
      });
  app.update(selector, [&](ThemeSelector& s, Context&) { s.dismissed_ = std::move(sub); });
  // Told once, after the selector has gone; its own subscriptions end before that.
  app.observe_release(selector, [](korl_ui::App& a) { preview(a, nullptr); }).detach();
  return selector;
}

void render(korl_ui::Frame& f, const korl_ui::Entity<ThemeSelector>& selector) {
  f.begin("theme-selector");
  command_palette::card(f, 420, "ThemeSelector");
  ui::picker::render(f, selector.read().picker());
  f.end();
}

}  // namespace korl_desktop::views::theme_selector
