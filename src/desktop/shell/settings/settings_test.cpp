/*
 * Checks reading and writing of desktop.toml on literal strings, with no disk access. The large
 * table feeds TOML text to parse and compares the record, the list of problems and the saving
 * flag. Two further tests close the circle: text lays a record over a file's table, and parsing
 * the result must give the same record back. Messages in the large table are compared word for
 * word, so rewording one in the reader means changing it here too. The remaining tests pin the
 * sentences, the choice of a line to show and the numbers behind the enum values.
 */
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/settings/settings_test.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korl_desktop::settings {
namespace {

using Kind = Problem::Kind;

// Each case states only how its record differs from the defaults, so a bad entry that disturbed a
// neighbouring key would show up as an unexpected difference.
TEST(Settings, ReadingKeepsEveryGoodKeyAndNamesEachBadOne) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(Settings&)> want;  // applied to the defaults
    // Compared as a whole vector: kind, key, message and position all count.
    std::vector<Problem> problems;
  };
  // Expected problems stand in byte order of their key paths, not in the order of the text. In the
  // case outside the integer width, layout comes first in the file, yet boards.monitor_baud is
  // listed before layout.sidebar_width.
  const Case cases[] = {
      {"empty text", "", [](Settings&) {}, {}},
      {"range bounds are accepted",
       "[layout]\nsidebar_width = 400\n[output]\nmax_lines = 20000\n",
       [](Settings& s) {
         // Both values sit exactly on the upper bound. The case after next raises each by one, to
         // 401 and 20001, and must fall back to 208 and 4000.
         s.layout.sidebar_width = 400;
         s.output.max_lines = 20000;
       },
       {}},
      {"lower bounds are accepted",
       "[layout]\nsidebar_width = 160\n[output]\nmax_lines = 100\n",
       [](Settings& s) {
         // The lower bounds themselves are valid; 159 and 99 in a later case are not.
         s.layout.sidebar_width = 160;
         s.output.max_lines = 100;
       },
       {}},
      {"one past the bounds",
       "[layout]\nsidebar_width = 401\n[output]\nmax_lines = 20001\n",
       [](Settings&) {},
       {{Kind::Value, "layout.sidebar_width", "must be between 160 and 400 pixels"},
        {Kind::Value, "output.max_lines", "must be between 100 and 20000"}}},
      {"one below the bounds",
       "[layout]\nsidebar_width = 159\n[output]\nmax_lines = 99\n",
       [](Settings&) {},
       {{Kind::Value, "layout.sidebar_width", "must be between 160 and 400 pixels"},
        {Kind::Value, "output.max_lines", "must be between 100 and 20000"}}},
      {"no serial speed",
       "[boards]\nmonitor_baud = 0\nall_ports = true\n",
       [](Settings& s) { s.boards.all_ports = true; },
       {{Kind::Value, "boards.monitor_baud", "must be a serial speed above 0"}}},
      // The integer's width is the type's; it is checked by decoding, before any range check.
      {"outside the width or negative",
       "[layout]\nsidebar_width = 70000\n[boards]\nmonitor_baud = -1\n",
       [](Settings&) {},
       {{Kind::Value, "boards.monitor_baud",
         "invalid value: integer -1, expected an integer from 0 to 4294967295"},
        {Kind::Value, "layout.sidebar_width",
         "invalid value: integer 70000, expected an integer from 0 to 65535"}}},
      {"value names are case-sensitive",
       "[appearance]\ntheme = \"Dark\"\nui_font_size = \"large\"\n",
       [](Settings& s) { s.appearance.ui_font_size = UiFontSize::Large; },
       {{Kind::Value, "appearance.theme",
         "unknown value \"Dark\", expected one of \"system\", \"light\", \"dark\""}}},
      {"wrong kinds of value",
       "[appearance]\nreduce_motion = \"yes\"\nlight_theme = 3\ntheme = 1\n[output]\nmax_lines = "
       "1.5\n",
       [](Settings&) {},
       {{Kind::Value, "appearance.light_theme", "invalid type: an integer, expected a string"},
        {Kind::Value, "appearance.reduce_motion", "invalid type: a string, expected a boolean"},
        {Kind::Value, "appearance.theme",
         "invalid type: an integer, expected one of \"system\", \"light\", \"dark\""},
        {Kind::Value, "output.max_lines",
         "invalid type: a float, expected an integer from 0 to 18446744073709551615"}}},
      {"a section that is not a table",
       "layout = 3\n[output]\nfollow = false\n[[recordings]]\nkeep = \"week\"\n",
       [](Settings& s) { s.output.follow = false; },
       {{Kind::Value, "layout", "expected a table"},
        {Kind::Value, "recordings", "expected a table"}}},
      {"unknown tables and keys",
       "version = 2\n[colours]\nred = 1\n[layout]\nwidth = 3\n",
       [](Settings&) {},
       {{Kind::UnknownKey, "colours", ""},
        {Kind::UnknownKey, "layout.width", ""},
        {Kind::UnknownKey, "version", ""}}},
      {"tables and keys in byte order, whatever the file's order",
       "[updates]\ncheck_automatically = 1\nzz = 0\n[appearance]\ntheme = \"dim\"\nbad = 1\n",
       [](Settings&) {},
       {{Kind::UnknownKey, "appearance.bad", ""},
        {Kind::Value, "appearance.theme",
         "unknown value \"dim\", expected one of \"system\", \"light\", \"dark\""},
        {Kind::Value, "updates.check_automatically",
         "invalid type: an integer, expected a boolean"},
        {Kind::UnknownKey, "updates.zz", ""}}},
      {"every kind of key, inline tables too",
       "appearance = { theme = \"dark\", light_theme = \"Fern\", dark_theme = \"Tide\", "
       "ui_font_size = \"extra_large\", reduce_motion = true }\n"
       "[layout]\nsidebar = \"right\"\nsidebar_width = 300\nstatus_bar = false\n"
       "get_started = false\nreopen_projects = false\nprojects_view = \"grid\"\n"
       "[output]\nfollow = false\nclear_on_run = false\ntimestamps = false\nclock = \"local\"\n"
       "max_lines = 500\n"
       "[notifications]\nboard_connections = false\nboard_actions = false\nduration = \"long\"\n"
       "[toolchain]\ncheck_at_launch = false\n"
       "[boards]\nmonitor_baud = 921600\nall_ports = true\nconfirm_erase = false\n"
       "[recordings]\nrecord_runs = true\nkeep = \"three_months\"\nspace = \"250mb\"\n"
       "[agents]\nstatus_bar = false\n[updates]\ncheck_automatically = false\n",
       [](Settings& s) {
         // These lists fill the structs by position, in the order the members are declared in
         // settings.hpp. Swapping two bool members there would still compile, so keep both in
         // step. Every value here differs from its default, so a key that parse failed to read
         // would make the records unequal.
         s.appearance = {ThemeMode::Dark, "Fern", "Tide", UiFontSize::ExtraLarge, true};
         s.layout = {SidebarPosition::Right, 300, false, false, false, ProjectsView::Grid};
         s.output = {false, false, false, OutputClock::Local, 500};
         s.notifications = {false, false, ToastDuration::Long};
         s.toolchain = {false};
         s.boards = {921600, true, false};
         // The names in the file are not the enumerators' names: "three_months" stands for
         // ThreeMonths and "250mb" for Mb250.
         s.recordings = {true, KeepRecordings::ThreeMonths, RecordingSpace::Mb250};
         s.agents = {false};
         s.updates = {false};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = parse(c.text);
    // Starts from fresh defaults for each case, so nothing carries over from the one before.
    Settings want;
    c.want(want);
    EXPECT_EQ(loaded.settings, want);
    EXPECT_EQ(loaded.problems, c.problems);
    // Bad values and unknown keys do not stop saving. Only a text that cannot be read as TOML
    // does, as the next test shows.
    EXPECT_TRUE(loaded.saving);
  }
}

// A syntax error costs the whole file, unlike a bad value. The valid width of 300 before the error
// and the valid follow = false after it are both dropped in favour of the defaults.
TEST(Settings, SyntaxErrorGivesOneProblemAndNoSaving) {
  auto loaded =
      parse("[layout]\nsidebar_width = 300\nstatus_bar = tru\n[output]\nfollow = false\n");
  EXPECT_EQ(loaded.settings, Settings{});
  // Stops the test here on a wrong count, because the lines below index the first problem.
  ASSERT_EQ(loaded.problems.size(), 1u);
  EXPECT_EQ(loaded.problems[0].kind, Kind::Invalid);
  // The error is the unfinished word tru on the third line. Only the line number is pinned; the
  // column and the wording after it are left open.
  EXPECT_TRUE(loaded.problems[0].message.starts_with("line 3, column "))
      << loaded.problems[0].message;
  // The message ends up inside a one-line sentence, so it may not contain a line break.
  EXPECT_EQ(loaded.problems[0].message.find('\n'), std::string::npos);
  // With an empty table, text would write the record alone and the person's own entries would be
  // lost. That is why an empty table after an error has to go together with saving being off.
  EXPECT_TRUE(loaded.file_table.empty());
  EXPECT_FALSE(loaded.saving);
  EXPECT_TRUE(sentence(loaded.problems[0])
                  .starts_with("desktop.toml is not valid TOML, so the defaults are in use and "
                               "changes are not saved until it is fixed: line 3, column "));
}

// One case for each Problem::Kind. The key appears only in the sentences for UnknownKey and Value;
// the other three are about the whole file and leave it empty.
TEST(Settings, ProblemSentences) {
  const std::pair<Problem, std::string> cases[] = {
      {{Kind::Read, "", "Permission denied"},
       "Could not read desktop.toml: Permission denied. Using the defaults."},
      {{Kind::Invalid, "", "line 1, column 2: bad"},
       "desktop.toml is not valid TOML, so the defaults are in use and changes are not saved "
       "until it is fixed: line 1, column 2: bad"},
      {{Kind::UnknownKey, "layout.width", ""},
       "desktop.toml has an unknown key, layout.width. It is ignored."},
      {{Kind::Value, "boards.monitor_baud", "must be a serial speed above 0"},
       "boards.monitor_baud in desktop.toml is not valid (must be a serial speed above 0). The "
       "default is in use."},
      {{Kind::Save, "", "No space left on device"},
       "Could not save desktop.toml: No space left on device"},
  };
  for (const auto& [problem, want] : cases) EXPECT_EQ(sentence(problem), want);
}

TEST(Settings, DefaultsAreWrittenInByteOrderAndReadBackUnchanged) {
  auto written = text(Settings{}, FileTable{});
  // Pins the exact text: tables sorted by name, keys sorted within each table, one blank line
  // between tables and a single newline at the end. So agents comes first although Settings
  // declares it eighth.
  EXPECT_EQ(written,
            "[agents]\nstatus_bar = true\n\n"
            "[appearance]\ndark_theme = \"Stone\"\nlight_theme = \"Stone\"\nreduce_motion = false\n"
            "theme = \"system\"\nui_font_size = \"default\"\n\n"
            "[boards]\nall_ports = false\nconfirm_erase = true\nmonitor_baud = 115200\n\n"
            "[layout]\nget_started = true\nprojects_view = \"list\"\nreopen_projects = true\n"
            "sidebar = \"left\"\nsidebar_width = 208\nstatus_bar = true\n\n"
            "[notifications]\nboard_actions = true\nboard_connections = true\n"
            "duration = \"default\"\n\n"
            "[output]\nclear_on_run = true\nclock = \"elapsed\"\nfollow = true\nmax_lines = 4000\n"
            "timestamps = true\n\n"
            "[recordings]\nkeep = \"forever\"\nrecord_runs = false\nspace = \"1gb\"\n\n"
            "[toolchain]\ncheck_at_launch = true\n\n"
            "[updates]\ncheck_automatically = true\n");
  // Reading back without problems shows that the value names the writer uses are the ones the
  // reader accepts.
  auto back = parse(written);
  EXPECT_EQ(back.settings, Settings{});
  EXPECT_TRUE(back.problems.empty());
}

// The file mixes the two kinds of entry a save treats differently. The keys version, colours and
// layout.width are unknown and must survive; recordings = 5 and a width of 9999 are known but
// rejected, so the record's values replace them.
TEST(Settings, WritingKeepsWhatKorlDoesNotKnowAndReplacesWhatItRejected) {
  const std::string file =
      "version = 2\n"
      "recordings = 5\n"
      "[colours]\nred = \"#ff0000\"\n"
      "[layout]\nwidth = 3\nsidebar_width = 9999\n"
      "[output]\nfollow = false\n";
  auto loaded = parse(file);
  ASSERT_TRUE(loaded.saving);
  Settings next = loaded.settings;
  // Quotes inside the name check escaping: unescaped, they would end the TOML string early and the
  // text would not read back as the same record.
  next.appearance.light_theme = "Fern \"quoted\"";
  auto written = text(next, loaded.file_table);
  auto again = parse(written);
  EXPECT_EQ(again.settings, next);
  // Only the unknown keys are reported the second time. The Value problems for recordings and
  // layout.sidebar_width are gone because the written text holds a proper table and a valid width.
  EXPECT_EQ(again.problems, (std::vector<Problem>{{Kind::UnknownKey, "colours", ""},
                                                  {Kind::UnknownKey, "layout.width", ""},
                                                  {Kind::UnknownKey, "version", ""}}));
  // Unknown plain values of the top level come before every table.
  EXPECT_TRUE(written.starts_with("version = 2\n")) << written;
  EXPECT_NE(written.find("[colours]\nred = \"#ff0000\"\n"), std::string::npos) << written;
  // The rejected 9999 left the default 208 in force, and what is in force is what gets written.
  EXPECT_NE(written.find("sidebar_width = 208\n"), std::string::npos) << written;
}

// The first input skips an empty line and one of only blanks, then trims "  first " to "first". A
// carriage return is trimmed as well, and input that is blank throughout comes back unchanged,
// spaces and line breaks included.
TEST(Settings, FirstLineWorthShowing) {
  const std::pair<std::string, std::string> cases[] = {
      {"\n  \t\n  first \nsecond", "first"},
      {"one\r\ntwo", "one"},
      {"   ", "   "},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(first_line(in), want) << in;
}

TEST(Settings, ValuesInNumbers) {
  EXPECT_FLOAT_EQ(root_unit(UiFontSize::Default), 16.0f);
  // Small is 12/13 of the default 16, about 14.77, and ExtraLarge is 15/13 of it, about 18.46.
  // Neither is exact in binary, hence the comparison with a float tolerance.
  EXPECT_FLOAT_EQ(root_unit(UiFontSize::Small), 192.0f / 13);
  EXPECT_FLOAT_EQ(root_unit(UiFontSize::ExtraLarge), 240.0f / 13);
  EXPECT_EQ(milliseconds(ToastDuration::Short), 2000u);
  EXPECT_EQ(milliseconds(ToastDuration::Long), 6000u);
  EXPECT_EQ(max_age_seconds(KeepRecordings::Forever), 0u);
  // Seven days of 86400 seconds.
  EXPECT_EQ(max_age_seconds(KeepRecordings::Week), 604800u);
  // 5 × 1024 × 1024 × 1024: units are binary, and the result is too large for 32 bits.
  EXPECT_EQ(max_bytes(RecordingSpace::Gb5), 5368709120u);
  EXPECT_EQ(max_bytes(RecordingSpace::Unlimited), 0u);
}

}  // namespace
}  // namespace korl_desktop::settings
