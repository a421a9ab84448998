#include "desktop/views/settings_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "support/temp_home.hpp"

namespace korl_desktop::settings_ui::page_data {
namespace {

const SettingItem& item_labelled(const std::vector<SettingItem>& all, std::string_view label) {
  for (const auto& i : all)
    if (i.label == label) return i;
  ADD_FAILURE() << "no row " << label;
  return all.front();
}

const SelectField& field_of(const SettingItem& item) {
  return *std::get<control::Choice>(item.control).field;
}

std::vector<std::string> labels_of(const SelectField& field, const settings::Settings& s) {
  std::vector<std::string> out;
  for (const auto& [label, current] : field.options(s)) out.push_back(label);
  return out;
}

TEST(SettingsTable, ChoiceRowsOfferTheirValuesInOrderWithTheirLabels) {
  const auto all = items();
  const settings::Settings defaults;
  struct Case {
    const char* row;
    std::vector<std::string> options;
    std::string current;
  };
  const Case cases[] = {
      {"Mode", {"Follow system", "Light", "Dark"}, "Follow system"},
      {"UI font size",
       {"Small · 12 px", "Default · 13 px", "Large · 14 px", "Extra large · 15 px"},
       "Default · 13 px"},
      {"Sidebar position", {"Left", "Right"}, "Left"},
      {"Projects on Home", {"List", "Grid"}, "List"},
      {"Timestamp clock",
       {"Since start · 00:12.3", "Time of day · 14:03:27.4"},
       "Since start · 00:12.3"},
      {"Lines kept",
       {"1,000 lines", "2,000 lines", "4,000 lines", "10,000 lines", "20,000 lines"},
       "4,000 lines"},
      {"Toast duration", {"Short · 2.0 s", "Default · 3.2 s", "Long · 6.0 s"}, "Default · 3.2 s"},
      {"Monitor speed",
       {"9,600 baud", "57,600 baud", "115,200 baud", "230,400 baud", "460,800 baud",
        "921,600 baud"},
       "115,200 baud"},
      {"Delete old recordings",
       {"Never", "After 3 months", "After a month", "After a week"},
       "Never"},
      {"Space for recordings", {"250 MB", "1 GB", "5 GB", "No limit"}, "1 GB"},
  };
  for (const auto& c : cases) {
    const auto& field = field_of(item_labelled(all, c.row));
    EXPECT_EQ(labels_of(field, defaults), c.options) << c.row;
    EXPECT_EQ(field.current(defaults), c.current) << c.row;
    // Exactly the default is marked.
    size_t marked = 0;
    for (const auto& [label, current] : field.options(defaults)) marked += current;
    EXPECT_EQ(marked, 1u) << c.row;
  }
}

// A value written into desktop.toml by hand that is none of the options still shows as itself,
// with nothing marked; choosing an option replaces it, and a position past the list writes
// nothing.
TEST(SettingsTable, AValueOutsideTheOptionsShowsItselfUntilOneIsChosen) {
  const auto all = items();
  settings::Settings s;
  s.boards.monitor_baud = 74880;
  s.output.max_lines = 3000;
  const auto& speed = field_of(item_labelled(all, "Monitor speed"));
  const auto& lines = field_of(item_labelled(all, "Lines kept"));
  EXPECT_EQ(speed.current(s), "74,880 baud");
  EXPECT_EQ(lines.current(s), "3,000 lines");
  for (const auto* field : {&speed, &lines})
    for (const auto& [label, current] : field->options(s)) EXPECT_FALSE(current) << label;

  speed.choose(6, s);
  EXPECT_EQ(s.boards.monitor_baud, 74880u);
  speed.choose(2, s);
  EXPECT_EQ(s.boards.monitor_baud, 115200u);
  lines.choose(0, s);
  EXPECT_EQ(s.output.max_lines, 1000u);
}

TEST(SettingsTable, NumbersAreGroupedByThousands) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {600, "600"},
      {4000, "4,000"},
      {115200, "115,200"},
      {1000000, "1,000,000"},
      {18446744073709551615u, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(grouped(n), text) << n;
}

TEST(SettingsTable, RowsMatchTheirLabelOrDescriptionInAnyCase) {
  const auto all = items();
  struct Case {
    const char* text;
    std::string query;
  };
  // The query is what the window makes of the search text.
  const Case queries[] = {
      {"  Toast\t", "toast"}, {"UART", "uart"}, {" \u3000 ", ""}, {"ÉTÉ", "été"}};
  for (const auto& q : queries) EXPECT_EQ(query_of(q.text), q.query) << q.text;

  auto matching = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& i : all)
      if (i.matches(query)) out.push_back(i.label);
    return out;
  };
  EXPECT_EQ(matching("toast"),
            (std::vector<std::string>{"Board plugged in or unplugged", "Reset and erase results",
                                      "Toast duration"}));
  // Found by its description alone.
  EXPECT_EQ(matching("uart"), std::vector<std::string>{"Monitor speed"});
  EXPECT_EQ(matching("").size(), all.size());
  EXPECT_EQ(all.size(), 61u);
}

// What a firmware developer types is often not the row's own word: the key in the settings file
// and a few synonyms find it too.
TEST(SettingsTable, RowsAreFoundByTheirKeyAndTheWordsDevelopersType) {
  const auto all = items();
  struct Case {
    std::string query;
    std::string row;  // must be among the matches
  };
  const Case cases[] = {
      {"baud", "Monitor speed"},
      {"boards.monitor_baud", "Monitor speed"},
      {"speed", "Monitor speed"},
      {"theme", "Mode"},
      {"font", "UI font size"},
      {"timestamps", "Timestamp clock"},
      {"scrollback", "Lines kept"},
      {"autoscroll", "Follow output"},
      {"output.max_lines", "Lines kept"},
      {"mcp", "Agent activity in the status bar"},
      {"recordings.space", "Space for recordings"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& i : all)
      if (i.matches(query_of(c.query))) found.push_back(i.label);
    EXPECT_NE(std::find(found.begin(), found.end(), c.row), found.end())
        << "\"" << c.query << "\" finds " << ::testing::PrintToString(found);
  }
}

// No row names what only macOS has: Linux reads "this computer", never "this Mac".
TEST(SettingsTable, RowsUseLinuxWords) {
  for (const auto& i : items()) {
    for (const std::string* text : {&i.label, &i.description}) {
      for (std::string_view mac : {"Mac", "Finder", "\u2318", "\u21e7", "\u2325", "Dock"}) {
        EXPECT_EQ(text->find(mac), std::string::npos) << *text;
      }
    }
  }
}

// The command line tool goes into the bin folder of korl's home, wherever KORL_HOME puts it:
// the row says where, from the person's home folder when it lies below it.
TEST(SettingsTable, TheCommandLineToolRowNamesTheRealHome) {
  korl_test::TempHome home;
  const auto user_home = home.home().string();
  struct Case {
    std::optional<std::string> korl_home;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "~/.korl/bin"},
      {user_home + "/tools/korl", "~/tools/korl/bin"},
      {"/opt/korl-home", "/opt/korl-home/bin"},
  };
  for (const auto& c : cases) {
    korl_test::ScopedEnv env("KORL_HOME", c.korl_home);
    const auto all = items();
    const auto& row = item_labelled(all, "Command line tool");
    EXPECT_EQ(row.description, "Puts the korl inside this app in " + c.shown +
                                   " for terminals and agents. It updates with the app.")
        << c.korl_home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace korl_desktop::settings_ui::page_data
