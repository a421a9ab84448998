/*
 * Exercises theme file reading in layers: single colours and file names, the sentence for a
 * problem, the text of one file, and last a real folder read through the registry. Problem lists
 * are mostly compared whole, so their order is checked as strictly as their content. Expected
 * themes start as a copy of Stone with only the few fields the text sets changed, so a token
 * altered by mistake fails the comparison too. The folder tests write their files into a temporary
 * directory first and load it afterwards.
 */
#include "desktop/shell/theme/file.hpp"
#include "desktop/shell/theme/file_test.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/shell/theme/palettes.hpp"
#include "desktop/shell/theme/registry.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::theme {
namespace {
namespace fs = std::filesystem;
using Kind = Problem::Kind;

// Compared byte for byte, both as the message of a problem and inside the sentence built from it.
// The two samples show the two accepted lengths, six digits and eight.
const std::string kColourMessage = "expected a colour such as \"#3b6fd8\" or \"#3b6fd880\"";

TEST(ThemeFile, ParseColour) {
  // An empty optional marks text that must be refused. Six digits get an opaque alpha, so
  // "#3b6fd8" becomes 0x3b6fd8ff, while eight digits are taken as they stand. "#+12345" has the
  // right length but holds a sign, which a general number parser might accept. "# 123456" shows
  // that white space is allowed around the colour and not inside it.
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"#3b6fd8", 0x3b6fd8ff},      {"#3B6FD880", 0x3b6fd880}, {"  #12345678 ", 0x12345678},
      {"\t#abcdef\n", 0xabcdefff},  {"#abc", std::nullopt},    {"#abcd", std::nullopt},
      {"abcdef", std::nullopt},     {"#", std::nullopt},       {"#1234567", std::nullopt},
      {"#123456789", std::nullopt}, {"#12345g", std::nullopt}, {"#+12345", std::nullopt},
      {"# 123456", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = file::parse_colour(text);
    // Asks whether a colour is expected at all, not whether its number is other than zero.
    if (want) {
      // Has to be an ASSERT, which leaves the test on failure; the next line dereferences the
      // result.
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, color(*want)) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

TEST(ThemeFile, FileNames) {
  // A trailing slash or a final "." still gives the folder's own name, but ".." is not resolved
  // and yields the whole path. The byte 0xff can never occur in UTF-8 and comes back as the three
  // bytes of U+FFFD.
  const std::pair<fs::path, std::string> cases[] = {
      {"/h/.korl/themes/dusk.toml", "dusk.toml"},
      {"/h/themes/", "themes"},
      {"/h/themes/.", "themes"},
      {"/h/themes/..", "/h/themes/.."},
      {"/", "/"},
      {"/h/\xff.toml", "\xEF\xBF\xBD.toml"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(file_name(path), want) << path;
}

TEST(ThemeFile, Sentences) {
  const fs::path p = "/h/.korl/themes/dusk.toml";
  // A Read problem may carry the folder itself, in which case the sentence names the folder. For
  // Missing, the setting is quoted with its spaces, just as the user wrote it.
  const std::pair<Problem, std::string> cases[] = {
      {{Kind::Read, p, "", "Is a directory", "", {}},
       "Could not read the theme file dusk.toml: Is a directory. Its themes are left out."},
      {{Kind::Read, "/h/.korl/themes", "", "Not a directory", "", {}},
       "Could not read the theme file themes: Not a directory. Its themes are left out."},
      {{Kind::Invalid, p, "", "line 1, column 3: bad", "", {}},
       "The theme file dusk.toml is not valid TOML, so its themes are left out: line 1, column "
       "3: bad"},
      {{Kind::UnknownKey, p, "dark.Text", "", "", {}},
       "The theme file dusk.toml has an unknown key, dark.Text. It is ignored."},
      {file::invalid(p, "light.text", kColourMessage),
       "light.text in the theme file dusk.toml is not valid (expected a colour such as "
       "\"#3b6fd8\" or \"#3b6fd880\"). Stone's colour is in use."},
      {{Kind::NoTables, p, "", "", "", {}},
       "The theme file dusk.toml has no light or dark table, so it adds no theme."},
      {{Kind::Duplicate, p, "", "", "fern", Appearance::Light},
       "The theme file dusk.toml names its light theme fern, which another theme already uses. "
       "It is left out."},
      {{Kind::Missing, {}, "", "", " Dusk ", Appearance::Dark},
       "There is no dark theme named \u201c Dusk \u201d, so Stone is in use. Choose another "
       "under Dark theme."},
  };
  for (const auto& [problem, want] : cases) EXPECT_EQ(sentence(problem), want);
}

TEST(ThemeFile, OneFileProblemsInOrderAndStoneForTheRest) {
  const fs::path p = "/t/dusk.toml";
  std::vector<Problem> problems;
  // Dark is written before light here and the keys are in no sorted order, so the expected results
  // can tell the order of the text from the order of the report.
  auto themes = file::parse(p,
                            "zz = 1\n"
                            "name = \"  \"\n"
                            "[dark]\nText = \"#000000\"\nbackground = \"#102030\"\n"
                            "[light]\ntext = \"#abc\"\nborder = \"abcdef\"\nscrim = 5\n"
                            "surface = \"#12345678 \"\n",
                            problems);
  // The file's name is reported first, then the unknown top-level key, then light, then dark.
  // Within light the keys come sorted as border, scrim, text although the text has them as text,
  // border, scrim. A number such as 5 gets the same message as a malformed string.
  EXPECT_EQ(problems, (std::vector<Problem>{
                          file::invalid(p, "name", "expected a name in quotes"),
                          {Kind::UnknownKey, p, "zz", "", "", {}},
                          file::invalid(p, "light.border", kColourMessage),
                          file::invalid(p, "light.scrim", kColourMessage),
                          file::invalid(p, "light.text", kColourMessage),
                          {Kind::UnknownKey, p, "dark.Text", "", "", {}},
                      }));
  // Stops the test before the indexing below if a theme is absent.
  ASSERT_EQ(themes.size(), 2u);
  Theme light = palettes::stone_light();
  // The name in the text is blank once trimmed, so the file's name without its extension takes its
  // place.
  light.name = "dusk";
  light.surface = color(0x12345678);
  EXPECT_EQ(themes[0], light) << "bad tokens keep Stone's colour";
  Theme dark = palettes::stone_dark();
  dark.name = "dusk";
  dark.background = color(0x102030ff);
  EXPECT_EQ(themes[1], dark);
}

TEST(ThemeFile, TablesThatAreNotTables) {
  const fs::path p = "/t/x.toml";
  std::vector<Problem> problems;
  // A light key that holds a string is reported as invalid and also does not count as a table, so
  // the NoTables problem follows it.
  EXPECT_TRUE(file::parse(p, "light = \"#ffffff\"\nname = \"X\"\n", problems).empty());
  EXPECT_EQ(problems, (std::vector<Problem>{
                          file::invalid(p, "light", "expected a table of colours"),
                          {Kind::NoTables, p, "", "", "", {}},
                      }));
  // parse appends to the list it is given, so what the first call left must go.
  problems.clear();
  // An inline empty table is enough to add a theme, and the spaces around the name are trimmed.
  auto themes = file::parse(p, "name = \" Dim \"\nlight = {}\n", problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(themes.size(), 1u);
  Theme want = palettes::stone_light();
  want.name = "Dim";
  EXPECT_EQ(themes[0], want) << "an empty table is Stone with the file's name";
}

TEST(ThemeFile, FolderOfFilesWithTheirProblems) {
  korl_test::TempDir dir;
  auto folder = dir / "themes";
  // Sorted by name: a-invalid, b-fern, c-dusk, d-dusk, e-bad-utf8, f-folder.toml, g-empty.
  dir.write("themes/b-fern.toml", "name = \"fern\"\n[light]\ntext = \"#000000\"\n[dark]\n");
  // Files are written out of name order, so a load that followed the order of creation would fail
  // below.
  dir.write("themes/a-invalid.toml", "[light\n");
  dir.write("themes/d-dusk.toml", "name = \"dusk\"\n[dark]\nscrim = \"#00000080\"\n");
  dir.write("themes/c-dusk.toml", "name = \"Dusk\"\n[dark]\ntext = \"#eeeeee\"\n");
  dir.write("themes/e-bytes.toml", "name = \"\xff\"\n[light]\n");
  // A folder whose name ends in .toml is picked up like a file and fails on reading, which must
  // not stop the files after it.
  fs::create_directories(folder / "f-folder.toml");
  dir.write("themes/g-empty.toml", "");
  // This file and the next two give neither a theme nor a problem: the extension has to be .toml
  // in lower case, and a name that is only ".toml" has no extension for std::filesystem.
  dir.write("themes/notes.txt", "[light]\n");
  dir.write("themes/.toml", "[light]\n");
  dir.write("themes/upper.TOML", "[light]\n");

  auto registry = Registry::load(folder);
  // Four problems of reading and three duplicates.
  ASSERT_EQ(registry.problems.size(), 7u);
  EXPECT_EQ(registry.problems[0].kind, Kind::Invalid);
  EXPECT_EQ(registry.problems[0].path, folder / "a-invalid.toml");
  EXPECT_TRUE(registry.problems[0].message.starts_with("line 1, column "))
      << registry.problems[0].message;
  EXPECT_EQ(
      registry.problems[1],
      (Problem{
          Kind::Read, folder / "e-bytes.toml", "", "the text is not valid UTF-8", "", {}}));
  EXPECT_EQ(registry.problems[2],
            (Problem{Kind::Read, folder / "f-folder.toml", "", "Is a directory", "", {}}));
  EXPECT_EQ(registry.problems[3],
            (Problem{Kind::NoTables, folder / "g-empty.toml", "", "", "", {}}));
  // Duplicates come after every problem of reading: the built-in Fern themes win over the file's
  // two, and the first file named dusk wins over the second.
  EXPECT_EQ(registry.problems[4],
            (Problem{Kind::Duplicate, folder / "b-fern.toml", "", "", "fern", Appearance::Light}));
  EXPECT_EQ(registry.problems[5],
            (Problem{Kind::Duplicate, folder / "b-fern.toml", "", "", "fern", Appearance::Dark}));
  EXPECT_EQ(registry.problems[6],
            (Problem{Kind::Duplicate, folder / "d-dusk.toml", "", "", "dusk", Appearance::Dark}));

  // Ten built-in themes and the one file theme that was admitted, Dusk from c-dusk.toml.
  ASSERT_EQ(registry.themes.size(), 11u);
  EXPECT_EQ(registry.themes[10]->name, "Dusk");
  EXPECT_EQ(registry.themes[10]->text, color(0xeeeeeeff));
  // Five built-in dark themes and Dusk.
  EXPECT_EQ(registry.of(Appearance::Dark).size(), 6u);
}

TEST(ThemeFile, MissingFolderIsNoProblemButAnUnreadableOneIs) {
  korl_test::TempDir dir;
  // The temporary directory is still empty, so the folder does not exist and only the built-in
  // themes remain.
  auto none = Registry::load(dir / "themes");
  EXPECT_EQ(none.themes.size(), 10u);
  EXPECT_TRUE(none.problems.empty());

  // A plain file at the folder's path exists but cannot be listed, and that is reported once, with
  // the folder's path.
  auto blocked = dir.write("themes", "a file where the folder should be");
  auto loaded = file::load(blocked);
  EXPECT_TRUE(loaded.themes.empty());
  EXPECT_EQ(loaded.problems,
            (std::vector<Problem>{{Kind::Read, blocked, "", "Not a directory", "", {}}}));
  EXPECT_EQ(sentence(loaded.problems[0]),
            "Could not read the theme file themes: Not a directory. Its themes are left out.");
}

}  // namespace
}  // namespace korl_desktop::theme
