/*
 * Pins down the colour conversion, the lookup of tokens, the shadows, the built-in palettes and
 * the search for Stone. Most colours are compared exactly as floats, which works because both
 * sides come from the same single precision arithmetic; only the conversion table compares printed
 * figures. The palette test checks how tokens relate to each other inside a theme and adds a few
 * fixed cells, instead of repeating the whole table.
 */
#include "desktop/shell/theme/theme.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/shell/theme/palettes.hpp"
#include "desktop/shell/theme/registry.hpp"

namespace korl_desktop::theme {
namespace {

// The figures to as many decimals as they are written with.
std::string as_written(float value, const std::string& figure) {
  // The expected text sets the precision: "0.33333334" has ten characters with the dot at index 1,
  // so 10 - 1 - 1 = 8 decimals. A figure without a dot is compared as a whole number.
  auto dot = figure.find('.');
  int decimals = dot == std::string::npos ? 0 : static_cast<int>(figure.size() - dot - 1);
  return fmt::format("{:.{}f}", value, decimals);
}

TEST(Theme, ColorConvertsInSinglePrecision) {
  struct Case {
    uint32_t rgba;
    std::string h, s, l, a;
  };
  // For 0xf1f0edff the channels are 241, 240 and 237. Lightness is (241 + 237) / 510 = 0.937,
  // saturation 4 / (510 - 478) = 0.125, and hue (240 - 237) / 4 / 6 = 0.125.
  const Case cases[] = {
      {0xffffffff, "0", "0", "1", "1"},
      {0x000000ff, "0", "0", "0", "1"},
      {0xff0000ff, "0", "1", "0.5", "1"},
      {0x00ff00ff, "0.33333334", "1", "0.5", "1"},
      {0x0000ffff, "0.6666667", "1", "0.5", "1"},
      // Red and green share the largest channel: the red branch.
      {0xffff00ff, "0.16666667", "1", "0.5", "1"},
      // A negative remainder (-1) is wrapped to 5.
      {0xff00ffff, "0.8333333", "1", "0.5", "1"},
      {0x80808080, "0", "0", "0.5019608", "0.5019608"},
      {0xf1f0edff, "0.125", "0.125", "0.9372549", "1"},
      {0x4f5bd5bf, "0.6517413", "0.6146789", "0.5725490", "0.7490196"},
  };
  for (const auto& c : cases) {
    auto got = color(c.rgba);
    SCOPED_TRACE(fmt::format("{:08x}", c.rgba));
    EXPECT_EQ(as_written(got.h, c.h), c.h);
    EXPECT_EQ(as_written(got.s, c.s), c.s);
    EXPECT_EQ(as_written(got.l, c.l), c.l);
    EXPECT_EQ(as_written(got.a, c.a), c.a);
  }
  // Lightness exactly 1 forces saturation 0, and white and black have hue 0 exactly.
  EXPECT_EQ(color(0xffffffff), (Hsla{0, 0, 1, 1}));
  // The table compares rounded text, in which a small error would still print as 0; these
  // comparisons are exact.
  EXPECT_EQ(color(0x000000ff), (Hsla{0, 0, 0, 1}));
}

TEST(Theme, TokenByExactName) {
  Theme t = palettes::stone_light();
  // Addresses are compared, not colours: the pointer has to lead into this very theme, and two
  // tokens may share a colour.
  ASSERT_EQ(t.token_mut("text"), &t.text);
  EXPECT_EQ(t.token_mut("background"), &t.background);
  EXPECT_EQ(t.token_mut("error_background"), &t.error_background);
  for (const char* name : {"Text", " text", "text ", "foreground", ""})
    EXPECT_EQ(t.token_mut(name), nullptr) << name;
  // The eleventh token, counted through the names in order.
  const char* names[] = {"background",
                         "surface",
                         "surface_subtle",
                         "element_background",
                         "ghost_element_hover",
                         "ghost_element_selected",
                         "border",
                         "border_strong",
                         "border_chrome",
                         "border_focused",
                         "text"};
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(t.token_mut(names[i]), &t.background + i) << names[i];
}

TEST(Theme, ElevatedShadowDependsOnlyOnTheAppearance) {
  auto light = palettes::stone_light().elevated_shadow();
  auto dark = palettes::stone_dark().elevated_shadow();
  EXPECT_EQ(light[0], (Shadow{{0, 0, 0, 0.14f}, 0, 12, 32, -12, false}));
  EXPECT_EQ(light[1], (Shadow{{0, 0, 0, 0.14f / 3.0f}, 0, 2, 6, 0, false}));
  EXPECT_EQ(dark[0], (Shadow{{0, 0, 0, 0.45f}, 0, 12, 32, -12, false}));
  EXPECT_EQ(dark[1], (Shadow{{0, 0, 0, 0.45f / 3.0f}, 0, 2, 6, 0, false}));
  // 0.45 / 3, the weaker second layer.
  EXPECT_EQ(fmt::format("{:.2f}", dark[1].color.a), "0.15");
}

// The relations that hold across the palette table: a slip in one cell breaks one of them.
TEST(Theme, BuiltInPalettesKeepTheirRelations) {
  auto themes = palettes::built_in();
  ASSERT_EQ(themes.size(), 10u);
  EXPECT_EQ(themes[0], palettes::stone_light());
  EXPECT_EQ(themes[1], palettes::stone_dark());
  const char* names[] = {"Stone", "Fern", "Graphite", "Heather", "Tide"};
  for (size_t i = 0; i < themes.size(); ++i) {
    const auto& t = themes[i];
    // Themes come in pairs, light then dark: index 3 is odd and 3 / 2 is 1, so it must be Fern
    // dark.
    bool dark = i % 2 == 1;
    SCOPED_TRACE(t.name + (dark ? " dark" : " light"));
    EXPECT_EQ(t.name, names[i / 2]);
    EXPECT_EQ(t.appearance, dark ? Appearance::Dark : Appearance::Light);
    EXPECT_EQ(t.chrome_text, t.text);
    EXPECT_EQ(t.text_inverse, dark ? t.background : t.surface);
    // Sets alpha to 1 so that two tokens can be compared by hue, saturation and lightness alone.
    auto opaque = [](Hsla c) { return Hsla{c.h, c.s, c.l, 1}; };
    EXPECT_EQ(t.text_accent, opaque(t.border_focused));
    EXPECT_EQ(opaque(t.accent_background), t.text_accent);
    // The three tints share one base, white on dark themes and the text colour on light ones, and
    // differ only in alpha.
    Hsla base = dark ? color(0xffffffff) : opaque(t.text);
    const uint32_t alphas[] = {0x0du, dark ? 0x1au : 0x16u, dark ? 0x1fu : 0x21u};
    const Hsla* tints[] = {&t.ghost_element_hover, &t.ghost_element_selected, &t.border_chrome};
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(opaque(*tints[k]), base) << k;
      // The same division as in color(), so exact equality is right here.
      EXPECT_EQ(tints[k]->a, static_cast<float>(alphas[k]) / 255.0f) << k;
    }
    EXPECT_EQ(t.scrim.a, static_cast<float>(dark ? 0x73 : 0xa6) / 255.0f);
    // The first pair, Stone, has status backgrounds of its own and is left out: its light error
    // background has alpha 0x0f, not 0x17.
    if (i >= 2) {
      float a = static_cast<float>(dark ? 0x21 : 0x17) / 255.0f;
      EXPECT_EQ(t.success_background, (Hsla{t.success.h, t.success.s, t.success.l, a}));
      EXPECT_EQ(t.warning_background, (Hsla{t.warning.h, t.warning.s, t.warning.l, a}));
      EXPECT_EQ(t.error_background, (Hsla{t.error.h, t.error.s, t.error.l, a}));
    }
  }
  // Relations alone would still hold if related cells were wrong together, so a few cells are
  // fixed by value.
  EXPECT_EQ(themes[0].background, color(0xf1f0edff));
  EXPECT_EQ(themes[9].error_background, color(0xf2656921));
  EXPECT_EQ(themes[0].error_background, color(0xdc3d430f));
}

TEST(Theme, StoneLookup) {
  // An empty list must still give a theme, built on the spot.
  EXPECT_EQ(*Registry::stone({}, Appearance::Light), palettes::stone_light());
  EXPECT_EQ(*Registry::stone({}, Appearance::Dark), palettes::stone_dark());

  Theme shouted = palettes::stone_dark();
  shouted.name = "STONE";
  // Makes this theme differ from the built-in one, so a fresh copy could not pass for it.
  shouted.text = color(0x123456ff);
  auto mine = std::make_shared<const Theme>(shouted);
  auto light = std::make_shared<const Theme>(palettes::stone_light());
  // Compares the shared pointers: the listed object itself must come back, found despite its
  // capitals and the light Stone before it.
  EXPECT_EQ(Registry::stone({light, mine}, Appearance::Dark), mine);
  auto built = Registry::stone({light}, Appearance::Dark);
  EXPECT_EQ(*built, palettes::stone_dark());
  Theme padded = palettes::stone_light();
  padded.name = " Stone";
  // The padded name does not match, so a new Stone is built.
  auto other = Registry::stone({std::make_shared<const Theme>(padded)}, Appearance::Light);
  EXPECT_EQ(other->name, "Stone") << "names are not trimmed";
}

}  // namespace
}  // namespace korl_desktop::theme
