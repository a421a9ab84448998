/*
 * Checks board names at two levels: the in-memory map, where a name is validated and kept unique
 * before it is stored, and the boards.toml file that the map is loaded from and saved to. The
 * first tests build a Names value directly and touch no file. The later ones create a TempHome
 * before calling load, save or path, which take no folder and find boards.toml in the home folder.
 * Refusals are fetched by error type and their fields compared, so the right kind of error with
 * the wrong board or path still fails.
 */
#include <gtest/gtest.h>

#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "support/temp_home.hpp"

namespace korl_core::config {
namespace {

using korl_test::read_file;
using korl_test::TempHome;

// The pair's key is const because that is the map's own element type. The entries bypass set, so
// no name check runs on them.
Names names_of(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  return Names{std::map<std::string, std::string>(entries)};
}

TEST(BoardNames, WhatMakesAValidName) {
  const std::string letters64(64, 'a');
  // Taking c_str() keeps every element a const char*, which the braced list needs to deduce one
  // type.
  for (std::string ok : {"lab-c6", "C6", "0x.board", "a_b", letters64.c_str()}) {
    EXPECT_TRUE(valid_board_name(ok)) << ok;
  }
  for (std::string bad :
       {std::string(), letters64 + "a", std::string("-c6"), std::string("_c6"), std::string(".c6"),
        std::string("lab c6"), std::string("lab/c6"), std::string("lab\xc3\xa9")}) {
    EXPECT_FALSE(valid_board_name(bad)) << bad;
    Names names;
    // Each bad name also goes through set, so the two checks cannot drift apart.
    auto set = names.set("58CF0123", bad);
    ASSERT_FALSE(set);
    const auto* e = set.error().get<error::BadBoardName>();
    ASSERT_NE(e, nullptr) << set.error().debug();
    EXPECT_EQ(e->value, bad);
    // A refused set must leave the map untouched.
    EXPECT_TRUE(names.names.empty());
  }
}

TEST(BoardNames, OneNameBelongsToOneBoard) {
  Names names = names_of({{"7C9EBD4A", "lab-c6"}});
  auto taken = names.set("58CF0123", "lab-c6");
  ASSERT_FALSE(taken);
  const auto* e = taken.error().get<error::NameTaken>();
  ASSERT_NE(e, nullptr) << taken.error().debug();
  EXPECT_EQ(e->name, "lab-c6");
  // The error carries the id that holds the name, not the id that asked for it.
  EXPECT_EQ(e->id, "7C9EBD4A");
  EXPECT_EQ(names, names_of({{"7C9EBD4A", "lab-c6"}}));
}

TEST(BoardNames, SettingReplacesTheBoardsNameUnderAnyLetterCase) {
  Names names = names_of({{"58CF0123", "lab-c6"}});
  // The map compares ids byte by byte, so set has to drop "58CF0123" when it stores "58cf0123", or
  // one board would have two entries. Its own name does not count as taken.
  ASSERT_TRUE(names.set("58cf0123", "lab-c6"));
  EXPECT_EQ(names, names_of({{"58cf0123", "lab-c6"}}));

  ASSERT_TRUE(names.set("58CF0123", "bench"));
  EXPECT_EQ(names, names_of({{"58CF0123", "bench"}}));
  // The old name is free again.
  EXPECT_TRUE(names.set("7C9EBD4A", "lab-c6"));
}

TEST(BoardNames, LookupsByIdIgnoreCaseAndByNameAreExact) {
  Names names = names_of({{"58CF0123", "lab-c6"}, {"7C9EBD4A", "bench"}});
  EXPECT_EQ(names.name_of("58cf0123"), "lab-c6");
  // One character short of a stored id: a prefix is no match.
  EXPECT_EQ(names.name_of("58CF012"), std::nullopt);
  EXPECT_EQ(names.id_named("bench"), "7C9EBD4A");
  EXPECT_EQ(names.id_named("Bench"), std::nullopt);
}

TEST(BoardNames, SavedFileReadsBackEvenWithAwkwardSerials) {
  TempHome home;
  // USB serial numbers are whatever the bridge reports; quotes, backslashes and dots must survive.
  Names names = names_of({{"AB\"C\\D", "odd"}, {"58CF0123", "lab-c6"}, {"10.0.0", "dots"}});
  ASSERT_TRUE(names.save());
  // Ids sort by byte, '1' before '5' before 'A', and only those that are not bare TOML keys are
  // quoted.
  EXPECT_EQ(read_file(Names::path()),
            "[names]\n"
            "\"10.0.0\" = \"dots\"\n"
            "58CF0123 = \"lab-c6\"\n"
            "\"AB\\\"C\\\\D\" = \"odd\"\n");
  auto loaded = Names::load();
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(*loaded, names);
}

TEST(BoardNames, MissingFileIsEmptyAndSavingCreatesTheHomeFolder) {
  TempHome home;
  // The folder must be absent at first, so that the save below has to create it.
  ASSERT_FALSE(std::filesystem::exists(home.korl_home()));
  auto loaded = Names::load();
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_TRUE(loaded->names.empty());
  ASSERT_TRUE(Names{}.save());
  EXPECT_EQ(read_file(home.korl_home() / "boards.toml"), "[names]\n");
}

TEST(BoardNames, InvalidFileIsAConfigErrorNamingIt) {
  TempHome home;
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[names]\nX = \"a\"\n[other]\n", "line 3: unknown field `other`, expected `names`"},
      {"[names]\nX = 1\n", "line 2: invalid type: integer `1`, expected a string"},
      {"names = 1\n", "line 1: invalid type: integer `1`, expected a map"},
  };
  for (const auto& c : cases) {
    home.dir().write("home/.korl/boards.toml", c.text);
    auto loaded = Names::load();
    ASSERT_FALSE(loaded) << c.text;
    const auto* e = loaded.error().get<error::Config>();
    ASSERT_NE(e, nullptr) << loaded.error().debug();
    // The path is that of the file, while the message gives the line of the offending entry.
    EXPECT_EQ(e->path, Names::path().string());
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(BoardNames, FailedSaveKeepsTheOldFile) {
  TempHome home;
  const std::string old = "[names]\n58CF0123 = \"lab-c6\"\n";
  home.dir().write("home/.korl/boards.toml", old);

  // A text TOML cannot hold is refused before anything is written.
  auto bad = names_of({{"bad\xff", "x"}}).save();
  ASSERT_FALSE(bad);
  const auto* e = bad.error().get<error::WriteFailed>();
  ASSERT_NE(e, nullptr) << bad.error().debug();
  EXPECT_EQ(e->path, Names::path().string());
  EXPECT_EQ(read_file(Names::path()), old);

  // The sibling cannot be created: the write fails naming boards.toml itself.
  std::filesystem::create_directories(home.korl_home() / "boards.toml.new");
  auto blocked = names_of({{"7C9EBD4A", "bench"}}).save();
  ASSERT_FALSE(blocked);
  e = blocked.error().get<error::WriteFailed>();
  ASSERT_NE(e, nullptr) << blocked.error().debug();
  EXPECT_EQ(e->path, Names::path().string());
  EXPECT_EQ(read_file(Names::path()), old);
}

}  // namespace
}  // namespace korl_core::config
