#include "desktop/views/theme_selector.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"

namespace korl_desktop::views::theme_selector {
namespace {

using ui::testing::Desk;

// The selector shown inside a focused element, as the workspace shows it, and dropped on
// dismiss as the workspace drops it.
struct Fixture {
  Desk desk;
  korl_ui::FocusHandle workspace;
  std::optional<korl_ui::Entity<ThemeSelector>> selector;
  int dismissed = 0;
  korl_ui::Subscription on_dismiss;

  explicit Fixture(bool dark = false) {
    auto& app = desk.app;
    if (dark) ui::testing::set_dark(app, true);
    ui::input::register_actions(app.actions());
    ui::input::bind_keys(app.keymap());
    ui::picker::register_actions(app.actions());
    ui::picker::bind_keys(app.keymap());
    // The selector is looked up at each draw, so once it is reset the next draw leaves it out.
    desk.open([this](korl_ui::Frame& f) {
      f.begin("workspace");
      f.track_focus(workspace);
      if (selector) render(f, *selector);
      f.end();
    });
    desk.window->focus(workspace);
    selector = ThemeSelector::create(workspace, *desk.window, app);
    on_dismiss = app.subscribe<ui::picker::Dismissed>(
        *selector, [this](korl_ui::App& a, const ui::picker::Dismissed&) {
          ++dismissed;
          // Deferred so that the selector is not destroyed while it is still delivering its own
          // event.
          a.defer([this](korl_ui::App&) { selector.reset(); });
        });
    // The first draw puts the picker into the element tree, and the second runs with it focused,
    // before a test sends keys or text.
    draw();
    desk.window->focus(selector->read().focus_handle());
    draw();
  }
  void draw() { desk.window->draw({400, 300}); }
  const ThemeSelectorDelegate& delegate() const {
    // The cast holds because ThemeSelector::create gives its picker a ThemeSelectorDelegate.
    return static_cast<const ThemeSelectorDelegate&>(selector->read().picker().read().delegate());
  }
  std::string selected() const {
    auto t = delegate().theme_at(delegate().selected_index());
    return t ? t->name : "";
  }
  const theme::Theme& active() const { return *desk.app.global<theme::GlobalTheme>().active(); }
  // The keys must form a valid keystroke, as the parsed result is used without a check.
  bool press(std::string_view keys) {
    return desk.app.dispatch_keystroke(desk.window->id(), *korl_ui::Keystroke::parse(keys));
  }
  void type(std::string_view text) {
    desk.window->input_handler()->replace_text_in_range(std::nullopt, text);
  }
  void erase() {
    desk.app.update(
        selector->read().picker().read().query(),
        [](ui::input::TextInput& t, ui::input::TextInput::Context& cx) { t.clear(cx); });
  }
  const settings::AppearanceSettings& appearance() const {
    return desk.app.global<settings::SettingsStore>().settings().appearance;
  }
};

TEST(ThemeSelector, ListsTheActiveAppearanceWithTheActiveThemeSelectedAndNoPreview) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Fixture fx(dark);
    EXPECT_EQ(fx.selector->read().picker().read().query().read().placeholder(),
              dark ? "Select a dark theme" : "Select a light theme");
    ASSERT_FALSE(fx.delegate().themes().empty());
    for (const auto& t : fx.delegate().themes())
      EXPECT_EQ(t->appearance, dark ? theme::Appearance::Dark : theme::Appearance::Light);
    // Both appearances have a theme named Stone, so the name alone would not tell them apart; the
    // loop above checks the appearance.
    EXPECT_EQ(fx.selected(), "Stone");
    EXPECT_EQ(fx.active().name, "Stone");
  }
}

TEST(ThemeSelector, HighlightPreviewsAndEscapeRestoresTheChosenTheme) {
  Fixture fx;
  // Stone starts in row 0, so one press down lands on row 1, whichever theme that is.
  const auto second = fx.delegate().theme_at(1)->name;
  ASSERT_NE(second, "Stone");
  fx.press("down");
  EXPECT_EQ(fx.active().name, second);
  EXPECT_EQ(fx.active().appearance, theme::Appearance::Light);
  // Typing previews the best match; nothing matching shows the chosen theme again.
  fx.type("zzz");
  EXPECT_EQ(fx.active().name, "Stone");
  fx.erase();
  EXPECT_EQ(fx.selected(), "Stone");
  fx.press("up");  // wraps to the last theme
  EXPECT_NE(fx.active().name, "Stone");
  fx.press("escape");
  EXPECT_EQ(fx.dismissed, 1);
  EXPECT_FALSE(fx.selector.has_value());
  EXPECT_EQ(fx.active().name, "Stone");
  // The previews along the way changed what was shown and left the setting as it was.
  EXPECT_EQ(fx.appearance().light_theme, "Stone");
}

TEST(ThemeSelector, ConfirmWritesOnlyTheCurrentAppearancesThemeAndGivesFocusBack) {
  Fixture fx;
  // A copy, not a reference: the settings change below, and the whole structure is compared with
  // it so that a change to another field fails too.
  const auto before = fx.appearance();
  fx.type("fern");
  ASSERT_EQ(fx.selected(), "Fern");
  fx.press("enter");
  EXPECT_EQ(fx.dismissed, 1);
  EXPECT_TRUE(fx.workspace.is_focused(*fx.desk.window));
  auto expected = before;
  expected.light_theme = "Fern";
  EXPECT_EQ(fx.appearance(), expected);
  EXPECT_EQ(fx.active().name, "Fern");
  // Read back from disk to show that the choice was saved and the dark theme's entry kept.
  std::ifstream file(fx.desk.app.global<settings::SettingsStore>().path());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("light_theme = \"Fern\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("dark_theme = \"Stone\""), std::string::npos) << text.str();
}

}  // namespace
}  // namespace korl_desktop::views::theme_selector
