/*
 * Pins down how korl.toml is read and written, using real files in a temporary folder. Valid texts
 * mostly go through load_text and are compared as whole ProjectConfig values; broken ones are
 * loaded directly, so that the kind of error and its message can be checked. The writing side
 * compares text() with the exact output expected and then parses it back. Comparison of configs
 * ignores baud_line, so line numbers are checked through messages instead.
 */
#include "core/project/config/config.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core::config {
namespace {

using korl_test::TempDir;

// Returns a value, so it cannot use gtest's ASSERT macros, which need a void function: a failed
// load is recorded and the test goes on with an empty config. The streamed error() is evaluated
// only when the check fails, so a good load does not touch it.
ProjectConfig load_text(const TempDir& dir, const std::string& text) {
  dir.write("korl.toml", text);
  auto loaded = ProjectConfig::load(dir.path());
  EXPECT_TRUE(loaded.has_value()) << loaded.error().debug();
  return loaded.value_or(ProjectConfig{});
}

TEST(ProjectFile, MissingEmptyOrCommentOnlyFileIsTheDefault) {
  TempDir dir;
  // Must run before the first load_text, which creates korl.toml in the same folder.
  auto missing = ProjectConfig::load(dir.path());
  ASSERT_TRUE(missing) << missing.error().debug();
  EXPECT_EQ(*missing, ProjectConfig{});
  EXPECT_EQ(missing->board_id(), std::nullopt);
  EXPECT_EQ(missing->agent_config(), (AgentConfig{std::nullopt, false, true}));

  EXPECT_EQ(load_text(dir, ""), ProjectConfig{});
  EXPECT_EQ(load_text(dir, "# nothing here\n\n   # still nothing\n"), ProjectConfig{});
}

TEST(ProjectFile, ReadsBothTablesInAnyLayout) {
  TempDir dir;
  // The wanted value has no baud_line while the loaded ones have 3 and 2; they are equal all the
  // same because BoardBinding compares only id and baud.
  ProjectConfig want{BoardBinding{"58CF0123", 115200},
                     AgentConfig{std::vector<std::string>{"58CF0123"}, false, true}};
  EXPECT_EQ(load_text(dir,
                      "[board]\nid = \"58CF0123\"\nbaud = 115200\n\n"
                      "[agent]\nboards = [\"58CF0123\"]\nerase = false\nflash = true\n"),
            want);
  EXPECT_EQ(load_text(dir,
                      "agent = { flash = true, boards = ['58CF0123'] }\n"
                      "board = { baud = 115200, id = \"58CF0123\" }\n"),
            want);
}

TEST(ProjectFile, MissingKeysTakeTheirDefaults) {
  TempDir dir;
  // An empty table is not a missing one: `[board]` gives a BoardBinding with nothing in it, which
  // differs from nullopt under ==. 4294967295 is UINT32_MAX, the largest baud read_u32 accepts;
  // the next test has one more refused as out of range.
  struct Case {
    std::string text;
    ProjectConfig want;
  } cases[] = {
      {"[agent]\n", {std::nullopt, AgentConfig{std::nullopt, false, true}}},
      {"[agent]\nerase = true\n", {std::nullopt, AgentConfig{std::nullopt, true, true}}},
      {"[board]\n", {BoardBinding{}, std::nullopt}},
      {"[board]\nbaud = 4294967295\n", {BoardBinding{std::nullopt, 4294967295u}, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(load_text(dir, c.text), c.want) << c.text;
}

TEST(ProjectFile, BoundBoardIdIsNonEmptyAndUntrimmed) {
  TempDir dir;
  // Only the empty string counts as unbound; two spaces are an id, since board_id() tests for
  // emptiness without trimming.
  EXPECT_EQ(load_text(dir, "[board]\nid = \"\"\n").board_id(), std::nullopt);
  EXPECT_EQ(load_text(dir, "[board]\nid = \"  \"\n").board_id(), "  ");
  EXPECT_EQ(load_text(dir, "[board]\nid = \"lab-c6\"\n").board_id(), "lab-c6");
}

TEST(ProjectFile, ProblemsNameTheFileAndTheLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"unknown key in [board]", "[board]\nport = \"/dev/x\"\n",
       "line 2: unknown field `port`, expected `id` or `baud`"},
      {"unknown key in [agent]", "[agent]\nflash = true\n\nreset = true\n",
       "line 4: unknown field `reset`, expected one of `boards`, `erase`, `flash`"},
      {"unknown top-level table", "[boards]\n",
       "line 1: unknown field `boards`, expected `board` or `agent`"},
      {"unknown key in an inline table", "board = { id = \"x\", speed = 9600 }\n",
       "line 1: unknown field `speed`, expected `id` or `baud`"},
      {"key given twice", "[board]\nid = \"a\"\nid = \"b\"\n",
       "line 3: Error while parsing key-value pair: cannot redefine existing string 'id'"},
      {"table given twice", "[agent]\nflash = true\n[agent]\n",
       "line 3: Error while parsing table header: cannot redefine existing table 'agent'"},
      {"string for baud", "[board]\nbaud = \"fast\"\n",
       "line 2: invalid type: string \"fast\", expected u32"},
      {"negative baud", "[board]\nbaud = -1\n",
       "line 2: invalid value: integer `-1`, expected u32"},
      {"baud past 32 bits", "[board]\nbaud = 4294967296\n",
       "line 2: invalid value: integer `4294967296`, expected u32"},
      {"string for boards", "[agent]\nboards = \"58CF0123\"\n",
       "line 2: invalid type: string \"58CF0123\", expected a sequence"},
      {"number in boards", "[agent]\nboards = [\"a\", 7]\n",
       "line 2: invalid type: integer `7`, expected a string"},
      {"string for a flag", "[agent]\nerase = \"yes\"\n",
       "line 2: invalid type: string \"yes\", expected a boolean"},
      {"plain value for a table", "\nboard = 5\n",
       "line 2: invalid type: integer `5`, expected struct BoardBinding"},
      {"array for the agent table", "agent = []\n",
       "line 1: invalid type: array, expected struct AgentConfig"},
      {"not TOML at all", "[board\n",
       "line 1: Error while parsing table header: expected ']', saw '\\n'"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto file = dir.write("korl.toml", c.text);
    auto loaded = ProjectConfig::load(dir.path());
    ASSERT_FALSE(loaded) << c.what;
    const auto* e = loaded.error().get<error::Config>();
    // This has to be an ASSERT: an EXPECT would go on and read through the null pointer below.
    ASSERT_NE(e, nullptr) << c.what << ": " << loaded.error().debug();
    EXPECT_EQ(e->path, file.string()) << c.what;
    EXPECT_EQ(e->message, c.message) << c.what;
  }
}

// A speed of 0 would hand espflash `--baud 0`: it is the error of the commands that flash, and
// the file still loads for every other command (the agent policy, the bound board).
TEST(ProjectFile, ASpeedOfZeroFailsOnlyTheFlash) {
  // Loading succeeds and only flash_speed fails, so the line in the message comes from the stored
  // baud_line: 3 in the first case, after the header and the id, and 1 for the inline table.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[board]\nid = \"x\"\nbaud = 0\n",
       "line 3: `[board] baud` = 0 is no serial speed; give one such as 115200, or leave the key "
       "out for espflash's default"},
      {"board = { baud = 0 }\n",
       "line 1: `[board] baud` = 0 is no serial speed; give one such as 115200, or leave the key "
       "out for espflash's default"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = dir.write("korl.toml", c.text);
    auto loaded = ProjectConfig::load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(loaded->agent_config(), AgentConfig{});
    auto speed = loaded->flash_speed(dir.path());
    ASSERT_FALSE(speed);
    const auto* e = speed.error().get<error::Config>();
    ASSERT_NE(e, nullptr) << speed.error().debug();
    EXPECT_EQ(e->path, file.string());
    EXPECT_EQ(e->message, c.message);
  }
  // The two ways flash_speed succeeds: a speed other than 0 is handed on, and a file with no
  // [board] gives nullopt, which leaves the speed to espflash.
  dir.write("korl.toml", "[board]\nbaud = 921600\n");
  EXPECT_EQ(ProjectConfig::load(dir.path())->flash_speed(dir.path()).value(), 921600u);
  dir.write("korl.toml", "");
  EXPECT_EQ(ProjectConfig::load(dir.path())->flash_speed(dir.path()).value(), std::nullopt);
}

// The TOML library checks a table header's first character only after asserting it is valid.
TEST(ProjectFile, ATableHeaderStartingWithNoKeyCharacterIsAConfigError) {
  TempDir dir;
  // The split literal is needed: a hex escape takes in all the hex digits that follow, so written
  // in one piece it would swallow the `a` of `agent`.
  for (std::string text : {"[=]\n", "[[.agent]]\n",
                           "  [\x1b"
                           "agent]\nflash = true\n"}) {
    SCOPED_TRACE(text);
    dir.write("korl.toml", text);
    auto loaded = ProjectConfig::load(dir.path());
    ASSERT_FALSE(loaded);
    const auto* e = loaded.error().get<error::Config>();
    ASSERT_NE(e, nullptr) << loaded.error().debug();
    EXPECT_TRUE(e->message.starts_with("line 1: ")) << e->message;
    EXPECT_NE(e->message.find("expected bare key starting character or string delimiter"),
              std::string::npos)
        << e->message;
  }
}

// The TOML library's test for non-ASCII white space had unreachable branches that these characters
// reach (U+FEDF, U+00E9 and U+3001 where white space may stand); sanitizer builds stop on them.
TEST(ProjectFile, ANonAsciiCharacterWhereWhiteSpaceMayStandIsAConfigError) {
  // The last check puts the same characters in a multi-line string. Its opening line ends in a
  // backslash, which makes TOML drop the newline and the two spaces after it, so the expected id
  // starts straight at the first non-ASCII character.
  TempDir dir;
  struct Case {
    std::string text, says;
  } cases[] = {
      {"[board]\nbaud = 115200\xEF\xBB\x9F\n", "line 2: "},
      {"\xC3\xA9 = 1\n", "line 1: "},
      {"[agent]\nflash = true \xE3\x80\x81\n", "line 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("korl.toml", c.text);
    auto loaded = ProjectConfig::load(dir.path());
    ASSERT_FALSE(loaded);
    const auto* e = loaded.error().get<error::Config>();
    ASSERT_NE(e, nullptr) << loaded.error().debug();
    EXPECT_TRUE(e->message.starts_with(c.says)) << e->message;
  }
  // The same characters inside strings are text like any other.
  EXPECT_EQ(load_text(dir, "[board]\nid = \"\"\"\\\n  \xC3\xA9\xE3\x80\x81\xEF\xBB\x9F\"\"\"\n"),
            (ProjectConfig{BoardBinding{"\xC3\xA9\xE3\x80\x81\xEF\xBB\x9F", std::nullopt},
                           std::nullopt}));
}

TEST(ProjectFile, UnreadableFileIsAConfigErrorWithTheSystemText) {
  TempDir dir;
  // A folder named korl.toml exists but cannot be read as a file, so the failure is not ENOENT and
  // read_if_present must not take it for a missing file. The message is the bare system text
  // without a line prefix, since no TOML was parsed.
  std::filesystem::create_directories(dir / "korl.toml");
  auto loaded = ProjectConfig::load(dir.path());
  ASSERT_FALSE(loaded);
  const auto* e = loaded.error().get<error::Config>();
  ASSERT_NE(e, nullptr) << loaded.error().debug();
  EXPECT_EQ(e->message, "Is a directory");
}

TEST(ProjectFile, TextIsTheWritersLayoutAndReadsBack) {
  // An empty config gives an empty text, with no table headers. An empty boards list has to appear
  // as `boards = []`: left out, it would read back as nullopt and the comparison below would fail.
  struct Case {
    ProjectConfig config;
    std::string text;
  } cases[] = {
      {ProjectConfig{}, ""},
      {ProjectConfig::bound_to("58CF0123"), "[board]\nid = \"58CF0123\"\n"},
      {{BoardBinding{"58CF0123", 115200},
        AgentConfig{std::vector<std::string>{"58CF0123"}, false, true}},
       "[board]\nid = \"58CF0123\"\nbaud = 115200\n\n"
       "[agent]\nboards = [\"58CF0123\"]\nerase = false\nflash = true\n"},
      {{std::nullopt, AgentConfig{std::nullopt, true, false}},
       "[agent]\nerase = true\nflash = false\n"},
      {{std::nullopt, AgentConfig{std::vector<std::string>{}, false, true}},
       "[agent]\nboards = []\nerase = false\nflash = true\n"},
      {ProjectConfig::bound_to("a \"quoted\" \\ id"),
       "[board]\nid = \"a \\\"quoted\\\" \\\\ id\"\n"},
  };
  for (const auto& c : cases) {
    auto text = c.config.text();
    ASSERT_TRUE(text) << text.error().debug();
    EXPECT_EQ(*text, c.text);
    // parse opens no file; the path serves only to name the source in an error.
    auto back = parse<ProjectConfig>(*text, "korl.toml");
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, c.config) << c.text;
  }
}

TEST(ProjectFile, TextRefusesWhatTomlCannotHold) {
  // The byte 0xFF occurs nowhere in UTF-8, so writable makes text() fail instead of returning a
  // partial text.
  auto text = ProjectConfig::bound_to("bad\xff").text();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<error::WriteFailed>()) << text.error().debug();
}

}  // namespace
}  // namespace korl_core::config
