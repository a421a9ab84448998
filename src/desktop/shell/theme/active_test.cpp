/*
 * Tests the choice of the active theme, first as a plain function over a table of modes, system
 * appearances and previews, then through the live object on a real settings store. The live tests
 * change the settings, the system's appearance, the preview or the themes folder and then look at
 * the active theme, the problems and the number of redraws. That count is the main witness that a
 * change without a visible result stays silent.
 */
#include "desktop/shell/theme/active.hpp"

#include <string>

#include <gtest/gtest.h>

#include "desktop/shell/theme/file_test.hpp"
#include "desktop/shell/theme/palettes.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::theme {
namespace {
namespace fs = std::filesystem;
using settings::Settings;
using settings::ThemeMode;
using Kind = Problem::Kind;

SharedTheme shared(Theme t) {
  return std::make_shared<const Theme>(std::move(t));
}
// Only the name differs from Stone, and that is enough to make the theme unequal to it.
SharedTheme named(const char* name, Appearance appearance) {
  Theme t = appearance == Appearance::Dark ? palettes::stone_dark() : palettes::stone_light();
  t.name = name;
  return shared(t);
}

// A home with its settings store and the active theme on it, counting redraws.
struct Desk {
  // The order of the members matters: the temporary home has to be in place before the store is
  // set up, and the store before the theme that refers to it.
  korl_test::TempHome home;
  settings::SettingsStore store = settings::SettingsStore::init();
  int redraws = 0;
  std::unique_ptr<GlobalTheme> theme;

  explicit Desk(
      bool system_dark = false, std::function<void(Settings&)> change = [](Settings&) {}) {
    // The settings are changed before the theme exists, so the setup adds nothing to the redraw
    // count.
    settings::update(store, change);
    theme = std::make_unique<GlobalTheme>(store, system_dark, [this] { ++redraws; });
  }
  void set(std::function<void(Settings&)> change) { settings::update(store, change); }
};

TEST(ActiveTheme, ResolutionFollowsModeSystemAndPreview) {
  // A folder that does not exist leaves just the built-in themes and reports no problem, which the
  // check for empty problems below relies on.
  Registry registry = Registry::load("/nonexistent");
  auto fern_light = registry.find("Fern", Appearance::Light);
  auto tide_dark = registry.find("Tide", Appearance::Dark);
  settings::AppearanceSettings base;
  base.light_theme = "Fern";
  base.dark_theme = "Tide";
  // One preview for each appearance, so that every mode can be tried with a preview that fits its
  // target and with one that does not.
  auto preview_light = named("Preview", Appearance::Light);
  auto preview_dark = named("Preview", Appearance::Dark);
  struct Case {
    ThemeMode mode;
    bool system_dark;
    SharedTheme preview;
    SharedTheme want;
  };
  const Case cases[] = {
      {ThemeMode::System, false, nullptr, fern_light},
      {ThemeMode::System, false, preview_dark, fern_light},
      {ThemeMode::System, false, preview_light, preview_light},
      {ThemeMode::System, true, nullptr, tide_dark},
      {ThemeMode::System, true, preview_light, tide_dark},
      {ThemeMode::System, true, preview_dark, preview_dark},
      {ThemeMode::Light, true, nullptr, fern_light},
      {ThemeMode::Light, false, preview_dark, fern_light},
      {ThemeMode::Light, true, preview_light, preview_light},
      {ThemeMode::Dark, false, nullptr, tide_dark},
      {ThemeMode::Dark, true, preview_light, tide_dark},
      {ThemeMode::Dark, false, preview_dark, preview_dark},
  };
  for (const auto& c : cases) {
    auto s = base;
    s.theme = c.mode;
    auto got = resolve(s, c.system_dark, registry, c.preview);
    // This compares pointers: the result must be the very theme from the registry or the preview,
    // not an equal copy.
    EXPECT_EQ(got.active, c.want) << static_cast<int>(c.mode) << " " << c.system_dark << " "
                                  << (c.preview ? "preview" : "none");
    EXPECT_TRUE(got.problems.empty());
  }
}

TEST(ActiveTheme, NamesAreFoundTrimmedAndIgnoringCase) {
  Desk desk(false, [](Settings& s) {
    s.appearance.light_theme = " fern ";
    s.appearance.theme = ThemeMode::Light;
  });
  EXPECT_EQ(desk.theme->active()->name, "Fern");
  EXPECT_EQ(desk.theme->active()->appearance, Appearance::Light);
  EXPECT_TRUE(desk.theme->problems().empty());
  EXPECT_EQ(desk.theme->chosen(Appearance::Light), "Fern");
  // The dark theme was not set here, and with no problem reported its default name was found.
  EXPECT_EQ(desk.theme->chosen(Appearance::Dark), "Stone");
}

// Light mode is on, so only the light name is in use, yet the dark one is reported as well. The
// active theme falls back to Stone.
TEST(ActiveTheme, MissingNamesAreReportedInUseOrNot) {
  Desk desk(false, [](Settings& s) {
    s.appearance.theme = ThemeMode::Light;
    s.appearance.light_theme = "Glow";
    s.appearance.dark_theme = "Night owl";
  });
  EXPECT_EQ(*desk.theme->active(), palettes::stone_light());
  EXPECT_EQ(desk.theme->problems(),
            (std::vector<Problem>{{Kind::Missing, {}, "", "", "Glow", Appearance::Light},
                                  {Kind::Missing, {}, "", "", "Night owl", Appearance::Dark}}));
  EXPECT_EQ(sentence(desk.theme->problems()[1]),
            "There is no dark theme named \u201cNight owl\u201d, so Stone is in use. Choose "
            "another under Dark theme.");
  // The settings still say "Night owl"; the name returned is that of the theme standing in for it.
  EXPECT_EQ(desk.theme->chosen(Appearance::Dark), "Stone");
  EXPECT_EQ(desk.redraws, 0) << "starting redraws nothing";
}

TEST(ActiveTheme, ToggleChoosesTheOtherAppearance) {
  struct Case {
    ThemeMode mode;
    bool system_dark;
    ThemeMode want;
  };
  const Case cases[] = {
      {ThemeMode::Light, true, ThemeMode::System},  // light showing, system dark
      {ThemeMode::Light, false, ThemeMode::Dark},   // light showing, system light
      {ThemeMode::Dark, false, ThemeMode::System},  // dark showing, system light
      {ThemeMode::Dark, true, ThemeMode::Light},    // dark showing, system dark
      {ThemeMode::System, false, ThemeMode::Dark},  // light showing through the system
      {ThemeMode::System, true, ThemeMode::Light},  // dark showing through the system
  };
  // Whatever the start, one toggle must flip the appearance on screen, cost a single redraw and
  // reach the settings file.
  for (const auto& c : cases) {
    Desk desk(c.system_dark, [&](Settings& s) { s.appearance.theme = c.mode; });
    auto before = desk.theme->active()->appearance;
    desk.theme->toggle();
    EXPECT_EQ(desk.store.settings().appearance.theme, c.want)
        << static_cast<int>(c.mode) << " " << c.system_dark;
    EXPECT_NE(desk.theme->active()->appearance, before);
    EXPECT_EQ(desk.redraws, 1);
    EXPECT_EQ(settings::load(desk.store.path()).settings.appearance.theme, c.want) << "saved";
  }

  // Light mode on a light system: dark, then back through the system setting.
  Desk desk(false, [](Settings& s) { s.appearance.theme = ThemeMode::Light; });
  // The first toggle sets Dark. Dark then differs from the light system, so the second sets System
  // rather than Light.
  desk.theme->toggle();
  desk.theme->toggle();
  EXPECT_EQ(desk.store.settings().appearance.theme, ThemeMode::System);
  EXPECT_EQ(desk.theme->active()->appearance, Appearance::Light);
}

TEST(ActiveTheme, ChoosingKeepsTheModeAndOnlyChangesItsAppearance) {
  Desk desk(false, [](Settings& s) { s.appearance.theme = ThemeMode::Light; });
  auto tide = desk.theme->registry()->find("Tide", Appearance::Dark);
  // Tide is a dark theme and light is showing, so the choice is stored for later and the screen
  // stays as it is.
  desk.theme->choose(*tide);
  EXPECT_EQ(desk.store.settings().appearance.dark_theme, "Tide");
  EXPECT_EQ(desk.store.settings().appearance.light_theme, "Stone");
  EXPECT_EQ(desk.store.settings().appearance.theme, ThemeMode::Light);
  EXPECT_EQ(*desk.theme->active(), palettes::stone_light());
  EXPECT_EQ(desk.redraws, 0);

  // Heather is light, the appearance in use, so this choice shows at once.
  desk.theme->choose(*desk.theme->registry()->find("Heather", Appearance::Light));
  EXPECT_EQ(desk.theme->active()->name, "Heather");
  EXPECT_EQ(desk.redraws, 1);
  // Choosing it again changes nothing and redraws nothing.
  desk.theme->choose(*desk.theme->active());
  EXPECT_EQ(desk.redraws, 1);
}

TEST(ActiveTheme, RedrawsOnlyWhenTheResultChanges) {
  Desk desk(false);
  desk.set([](Settings& s) { s.output.max_lines = 500; });
  EXPECT_EQ(desk.redraws, 0) << "a setting outside the appearance changes no theme";

  // The system was already light, so nothing is resolved again.
  desk.theme->system_changed(false);
  EXPECT_EQ(desk.redraws, 0);
  desk.theme->system_changed(true);
  EXPECT_EQ(desk.redraws, 1);
  EXPECT_EQ(desk.theme->active()->appearance, Appearance::Dark);
  EXPECT_TRUE(desk.theme->system_dark());

  // The system has just turned dark, so a light preview does not fit the target.
  auto light_preview = named("Peek", Appearance::Light);
  desk.theme->preview(light_preview);
  EXPECT_EQ(desk.redraws, 1) << "a preview of the other appearance is ignored";
  auto dark_preview = named("Peek", Appearance::Dark);
  desk.theme->preview(dark_preview);
  EXPECT_EQ(desk.theme->active(), dark_preview);
  EXPECT_EQ(desk.redraws, 2);
  // Clearing the preview brings back the chosen theme, which differs from "Peek" by name, so it
  // costs a redraw.
  desk.theme->preview(nullptr);
  EXPECT_EQ(*desk.theme->active(), palettes::stone_dark());
  EXPECT_EQ(desk.redraws, 3);

  // A theme equal in every token counts as the same, whoever built it.
  desk.theme->preview(shared(palettes::stone_dark()));
  EXPECT_EQ(desk.redraws, 3);
}

TEST(ActiveTheme, ReloadReadsTheThemesFolderAgain) {
  Desk desk(true, [](Settings& s) { s.appearance.dark_theme = "Dusk"; });
  // No theme is called "Dusk" yet, so the single problem is the missing dark name.
  EXPECT_EQ(desk.theme->problems().size(), 1u);
  EXPECT_EQ(folder(), desk.home.korl_home() / "themes");
  // The file has one good dark colour and, under light, only a key that is no token.
  desk.home.dir().write("home/.korl/themes/dusk.toml",
                        "name = \"Dusk\"\n[dark]\ntext = \"#eeeeee\"\n[light]\nbogus = 1\n");
  EXPECT_EQ(desk.theme->themes(Appearance::Dark).size(), 5u) << "the folder is not watched";
  desk.theme->reload();
  EXPECT_EQ(desk.theme->active()->name, "Dusk");
  EXPECT_EQ(desk.theme->active()->text, color(0xeeeeeeff));
  // The Missing problem is gone now that the name is found, and the bad key in the light table has
  // taken its place.
  EXPECT_EQ(desk.theme->problems(),
            (std::vector<Problem>{
                {Kind::UnknownKey, folder() / "dusk.toml", "light.bogus", "", "", {}}}));
  EXPECT_EQ(desk.theme->themes(Appearance::Dark).size(), 6u);
  // A light table without a usable colour still adds a theme, filled from Stone.
  EXPECT_EQ(desk.theme->themes(Appearance::Light).back()->name, "Dusk");
  // The theme and the problems both changed, but they are replaced together in one step.
  EXPECT_EQ(desk.redraws, 1);
}

}  // namespace
}  // namespace korl_desktop::theme
