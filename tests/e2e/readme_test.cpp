// The README as a newcomer follows it: what it says the set-up installs, and the commands for
// trying korl without a board, run as written.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = KORL_SOURCE_DIR;

// The README with every run of white space as one space, as a reader sees its sentences.
std::string readme_words() {
  std::istringstream in(korl_test::read_file(kSource / "README.md"));
  std::string words, word;
  while (in >> word) words += (words.empty() ? "" : " ") + word;
  return words;
}

// The command lines of the README section headed `title`: its lines indented by four spaces.
std::vector<std::string> commands_of(std::string_view title) {
  std::istringstream in(korl_test::read_file(kSource / "README.md"));
  std::vector<std::string> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inside = line.substr(3) == title;
    if (inside && line.starts_with("    ")) out.push_back(line.substr(4));
  }
  return out;
}

// A command line with the README's build folder replaced by the programs this build made.
std::string with_built_programs(std::string line) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{
                              "./build/tests/korl-sim-board", KORL_SIM_BOARD},
                          {"./build/korl", KORL_PROGRAM}}) {
    for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
      line.replace(at, from.size(), to);
    }
  }
  return line;
}

// The README counts what the set-up installs the way the set-up does: the packages it names.
TEST(Readme, SaysHowManyPackagesTheSetUpNames) {
  auto listed = korl_test::run_program({"/bin/bash", (kSource / "scripts/setup.sh").string(),
                                        "--list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto named = std::count(listed.out.begin(), listed.out.end(), '\n');
  ASSERT_GT(named, 0);
  const std::string words = readme_words();
  EXPECT_NE(words.find("installs only what `korl` needs: the " + std::to_string(named) +
                       " Debian packages that `scripts/setup.sh` names"),
            std::string::npos);
}

// Trying korl without a board, as written: the simulated board keeps its files in a folder of
// the user's (users of one machine would otherwise share one), and korl lists the board.
TEST(Readme, TryingKorlWithoutABoardWorksInAFolderOfTheUsers) {
  korl_test::TempHome home;
  const auto lines = commands_of("Trying korl without a board");
  ASSERT_GE(lines.size(), 4u);
  ASSERT_TRUE(lines[0].starts_with("bash scripts/setup.sh")) << lines[0];
  ASSERT_TRUE(lines[1].starts_with("./build/tests/korl-sim-board ")) << lines[1];
  ASSERT_TRUE(lines[2].starts_with("export KORL_EXTRA_PORTS=")) << lines[2];
  ASSERT_EQ(lines[3], "./build/korl devices");

  korl_test::Running board({"/bin/bash", "-c", "exec " + with_built_programs(lines[1])});
  ASSERT_TRUE(board.wait_for_out("Ctrl+C stops the board.", 60s)) << board.err();
  const std::string said = board.out();
  const auto at = said.find("export KORL_EXTRA_PORTS=");
  ASSERT_NE(at, std::string::npos) << said;
  const fs::path ports = said.substr(at + 24, said.find('\n', at) - at - 24);
  EXPECT_TRUE(ports.string().starts_with(home.home().string() + "/")) << ports;

  auto devices = korl_test::run_program(
      {"/bin/bash", "-c", lines[2] + "\n" + with_built_programs(lines[3])});
  EXPECT_EQ(devices.status, 0) << devices.err;
  const auto listed = nlohmann::json::parse(korl_test::read_file(ports));
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  const std::string port = listed[0].at("path");
  EXPECT_NE(devices.out.find(port), std::string::npos) << devices.out << devices.err;

  board.signal(SIGINT);
  EXPECT_TRUE(board.wait(30s));
}

}  // namespace
