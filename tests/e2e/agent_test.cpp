// Naming boards, the agent policy commands and the agent log, as a user runs them: a private home,
// a cargo project with a hand-written korl.toml, and a simulated board on the port listing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/audit.hpp"
#include "core/model/espflash.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::read_file;
using korl_test::run_korl;
using korl_test::RunOptions;

constexpr const char* kBoardPort = "/dev/korl-test-c6";
constexpr const char* kBoardId = "58CF0123";

// A project file the way people write them: comments, a bound board and no [agent] table.
const std::string kCommentedToml =
    "# bench project\n"
    "[board]\n"
    "id = \"58CF0123\" # the C6 on the left\n";

class AgentCommands : public testing::Test {
 protected:
  AgentCommands() {
    // Two development boards on the listing: USB identities of a known bridge with serial numbers.
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = kBoardPort,
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = kBoardId},
        .description = "simulated ESP32-C6"});
    ports.push_back(korl_core::espflash::Port{
        .path = "/dev/korl-test-s3",
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "7C9EBD4A"},
        .description = "simulated ESP32-S3"});
    ports_ = dir_.write("ports.json", ports.dump());
    dir_.write("project/Cargo.toml", "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n");
    project_ = fs::canonical(dir_ / "project");
  }

  // Without colour and with the simulated board, from inside the project unless told otherwise.
  RunOptions options(bool colour = false) const {
    RunOptions o;
    o.env = {{"KORL_EXTRA_PORTS", ports_.string()},
             {"NO_COLOR", colour ? std::nullopt : std::optional<std::string>("1")},
             {"CLICOLOR_FORCE", colour ? std::optional<std::string>("1") : std::nullopt}};
    o.cwd = project_;
    return o;
  }
  korl_test::RunResult korl(const std::vector<std::string>& args, bool colour = false) const {
    auto r = run_korl(args, options(colour));
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  std::string toml_path() const { return (project_ / "korl.toml").string(); }
  std::string names_file() const { return read_file(home_.korl_home() / "boards.toml"); }

  korl_test::TempHome home_;
  korl_test::TempDir dir_;
  fs::path ports_;
  fs::path project_;
};

// ---------------------------------------------------------------------------------------------
// boards name

TEST_F(AgentCommands, NameBoardByPortIdOrCurrentName) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string file;
    std::string err = "";
  } cases[] = {
      // A connected board's port names the board on it, not the port.
      {{"boards", "name", kBoardPort, "lab-c6"},
       "ok 58CF0123 is now lab-c6\n",
       "[names]\n58CF0123 = \"lab-c6\"\n"},
      {{"boards", "name", "lab-c6", "bench"},
       "ok 58CF0123 is now bench\n",
       "[names]\n58CF0123 = \"bench\"\n"},
      // A board that is not connected is named by its id all the same, with a word in case the
      // id was mistyped: this machine has never seen it.
      {{"boards", "name", "DEADBEEF", "spare.s3"},
       "ok DEADBEEF is now spare.s3\n",
       "[names]\n58CF0123 = \"bench\"\nDEADBEEF = \"spare.s3\"\n",
       "warn: no board DEADBEEF has been seen on this computer; the name is kept for when it is "
       "plugged in (`korl devices` lists the boards attached now)\n"},
      // Once named, it is known, in any letter case, and keeps the spelling it was stored with.
      {{"boards", "name", "deadbeef", "spare"},
       "ok DEADBEEF is now spare\n",
       "[names]\n58CF0123 = \"bench\"\nDEADBEEF = \"spare\"\n"},
      // The other listed board, by its id in another letter case: the id it reports is stored.
      {{"boards", "name", "7c9ebd4a", "s3"},
       "ok 7C9EBD4A is now s3\n",
       "[names]\n58CF0123 = \"bench\"\n7C9EBD4A = \"s3\"\nDEADBEEF = \"spare\"\n"},
  };
  for (const auto& c : cases) {
    auto r = korl(c.args);
    EXPECT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(names_file(), c.file);
  }
  // The name is bold when styled; the id is not.
  auto styled = korl({"boards", "name", kBoardId, "desk"}, true);
  EXPECT_EQ(styled.out, "\x1b[1;32mok\x1b[0m 58CF0123 is now \x1b[1mdesk\x1b[0m\n");
}

TEST_F(AgentCommands, NameErrorsLeaveTheNamesAlone) {
  const std::string before = "[names]\n58CF0123 = \"bench\"\nDEADBEEF = \"spare\"\n";
  home_.dir().write("home/.korl/boards.toml", before);
  struct Case {
    std::string board;
    std::string name;
    std::string mentions;
  } cases[] = {
      {"7C9EBD4A", "bench", "bench"},  // another board has it
      {"7C9EBD4A", "two words", "two words"},
      {"7C9EBD4A", "_lead", "_lead"},  // must begin with a letter or digit
      // Another board's id as a name would stand for both boards wherever an id is taken: the
      // attached board's, in any letter case, or one known by its name alone.
      {"7C9EBD4A", "58CF0123",
       "error: `58CF0123` is the id of another board: as this board's name it would hide that "
       "board wherever a board is picked by id. Pick another name.\n"},
      {kBoardId, "7c9ebd4a",
       "error: `7c9ebd4a` is the id of another board: as this board's name it would hide that "
       "board wherever a board is picked by id. Pick another name.\n"},
      {"7C9EBD4A", "DEADBEEF",
       "error: `DEADBEEF` is the id of another board: as this board's name it would hide that "
       "board wherever a board is picked by id. Pick another name.\n"},
      // A path names a board only when it is a port: a mistyped one would name nothing.
      {"/dev/korl-test-nothing", "ghost",
       "/dev/korl-test-nothing is no serial port: No such file or directory. Name a board by its "
       "id, or by the port it is plugged into (`korl devices` lists them)"},
      {toml_path(), "file", toml_path() + " is no serial port: it is not a device"},
  };
  dir_.write("project/korl.toml", "");
  for (const auto& c : cases) {
    auto r = korl({"boards", "name", c.board, c.name});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(names_file(), before) << c.name;
  }
}

// A FIFO where korl keeps a lock or a staging file of its own would block the open for ever (no
// one reads it); a link there would lead the write elsewhere. Each is refused at once with a
// sentence naming it, and the file it stands beside keeps its text.
TEST_F(AgentCommands, WhatStandsWhereKorlKeepsItsOwnFileIsRefusedAtOnce) {
  const std::string toml = kCommentedToml;
  dir_.write("project/korl.toml", toml);
  const std::string names = "[names]\n7C9EBD4A = \"left\"\n";
  home_.dir().write("home/.korl/boards.toml", names);
  enum class Kind { fifo, link };
  struct Case {
    fs::path file;
    Kind kind;
    std::vector<std::string> args;
    fs::path edited;  // the file the command edits, which keeps its text
    std::string before;
  };
  const fs::path korl_toml = project_ / "korl.toml";
  const fs::path boards_toml = home_.korl_home() / "boards.toml";
  const std::vector<std::string> set = {"agent", "set", "--flash", "off"};
  const std::vector<std::string> name = {"boards", "name", kBoardId, "bench"};
  const Case cases[] = {
      {project_ / "korl.toml.lock", Kind::fifo, set, korl_toml, toml},
      {project_ / "korl.toml.new", Kind::fifo, set, korl_toml, toml},
      {project_ / "korl.toml.new", Kind::link, set, korl_toml, toml},
      {home_.korl_home() / "boards.toml.lock", Kind::fifo, name, boards_toml, names},
      {home_.korl_home() / "boards.toml.new", Kind::fifo, name, boards_toml, names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (c.kind == Kind::fifo) {
      ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
    } else {
      fs::create_symlink(dir_ / "elsewhere", c.file);
    }
    auto o = options();
    o.deadline = std::chrono::seconds(20);
    auto r = run_korl(c.args, o);
    ASSERT_FALSE(r.timed_out) << "korl waited on " << c.file;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: failed to write " + c.edited.string() + ": " + c.file.string() +
                         ": not a regular file; remove it and korl makes a new one\n");
    EXPECT_EQ(read_file(c.edited), c.before);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    fs::remove(c.file);
  }
}

// A name or id typed one mistake away from a board this computer knows is met with that board, as
// chips and catalog boards are; naming it would store a name that never applies.
TEST_F(AgentCommands, MistypedBoardsAreMetWithTheNearestKnownOne) {
  const std::string before = "[names]\n58CF0123 = \"lab-c3\"\n7C9EBD4A = \"bench2\"\n";
  home_.dir().write("home/.korl/boards.toml", before);
  const std::string not_connected =
      "Plug it in, or pick another with --port from `korl devices`; a project's default board is "
      "`[board] id` in korl.toml.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string file;  // boards.toml afterwards
  } cases[] = {
      {{"boards", "name", "lab-c2", "bench"},
       1,
       "error: no board lab-c2 has been seen on this computer. Did you mean lab-c3? To name a "
       "board that has not been seen here yet, plug it in and name it by its port (`korl "
       "devices` lists them), or name it as typed with `korl boards name --unseen lab-c2 "
       "bench`\n",
       before},
      {{"boards", "name", "58CF0124", "bench"},
       1,
       "error: no board 58CF0124 has been seen on this computer. Did you mean 58CF0123? To name "
       "a board that has not been seen here yet, plug it in and name it by its port (`korl "
       "devices` lists them), or name it as typed with `korl boards name --unseen 58CF0124 "
       "bench`\n",
       before},
      {{"monitor", "--port", "bnech2"},
       1,
       "error: board `bnech2` is not connected. Did you mean bench2? " + not_connected,
       before},
      {{"monitor", "--json", "--port", "/dev/korl-test-c7"},
       1,
       "error: board `/dev/korl-test-c7` is not connected. Did you mean /dev/korl-test-c6? " +
           not_connected,
       before},
      {{"agent", "set", "--boards", "LAB-C3"},
       1,
       "error: board `LAB-C3` is not connected. Did you mean lab-c3? " + not_connected,
       before},
      // Two mistakes away it may well be another board: it is named, with the guess in the word.
      {{"boards", "name", "lab-x9", "spare"},
       0,
       "warn: no board lab-x9 has been seen on this computer (did you mean lab-c3?); the name is "
       "kept for when it is plugged in (`korl devices` lists the boards attached now)\n",
       before + "lab-x9 = \"spare\"\n"},
      // Boards of one batch report ids one character apart: the user may insist.
      {{"boards", "name", "--unseen", "58CF0124", "bench"},
       0,
       "warn: no board 58CF0124 has been seen on this computer (did you mean 58CF0123?); the "
       "name is kept for when it is plugged in (`korl devices` lists the boards attached now)\n",
       "[names]\n58CF0123 = \"lab-c3\"\n58CF0124 = \"bench\"\n7C9EBD4A = \"bench2\"\nlab-x9 = "
       "\"spare\"\n"},
  };
  for (const auto& c : cases) {
    auto r = korl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2];
    const auto& id = c.args[c.args.size() - 2];
    EXPECT_EQ(r.out, c.status == 0 ? "ok " + id + " is now " + c.args.back() + "\n" : "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(names_file(), c.file) << c.args[2];
  }
}

// ---------------------------------------------------------------------------------------------
// agent, agent set, agent allow

// A speed of 0 is the flash's error; the commands that never open the port at a speed work on.
TEST_F(AgentCommands, ASpeedOfZeroLeavesThePolicyCommandsAlone) {
  dir_.write("project/korl.toml", "[board]\nid = \"58CF0123\"\nbaud = 0\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agent"}, {"agent", "set", "--erase", "on"}}) {
    auto r = korl(args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
    EXPECT_EQ(r.err.find("baud"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(project_ / "korl.toml"),
            "[board]\nid = \"58CF0123\"\nbaud = 0\n\n[agent]\nflash = true\nerase = true\n");
}

TEST_F(AgentCommands, ShowDefaultsToTheBoundBoard) {
  home_.dir().write("home/.korl/boards.toml", "[names]\n58CF0123 = \"lab-c6\"\n");
  dir_.write("project/korl.toml", kCommentedToml);
  auto r = korl({"agent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "agents working in " + toml_path() +
                       " may:\n"
                       "  boards: 58CF0123 (lab-c6) (the project's [board] id)\n"
                       "  flash:  yes\n"
                       "  erase:  no\n"
                       "  reset:  yes\n");

  // The same from elsewhere with --dir, and as a document.
  auto o = options();
  o.cwd = dir_.path();
  auto j = run_korl({"agent", "--dir", "project", "--json"}, o);
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\n  \"boards\": [\n    \"58CF0123\"\n  ],\n  \"flash\": true,\n"
            "  \"erase\": false\n}\n");
}

TEST_F(AgentCommands, ShowWithoutAnyBoardSaysNoToEverything) {
  auto r = korl({"agent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "agents working in " + toml_path() +
                       " may:\n"
                       "  boards: none (no boards list, and no [board] id to default to)\n"
                       "  flash:  no\n"
                       "  erase:  no\n"
                       "  reset:  no\n");
  EXPECT_FALSE(fs::exists(project_ / "korl.toml"));
  auto styled = korl({"agent"}, true);
  EXPECT_NE(styled.out.find("  boards: \x1b[2mnone\x1b[0m (no boards list"), std::string::npos)
      << styled.out;
  EXPECT_NE(styled.out.find("  reset:  \x1b[33mno\x1b[0m\n"), std::string::npos) << styled.out;
}

TEST_F(AgentCommands, SetRewritesTheAgentTableAndKeepsComments) {
  home_.dir().write("home/.korl/boards.toml", "[names]\n58CF0123 = \"lab-c6\"\n");
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string file;    // korl.toml afterwards
    std::string policy;  // the policy lines after "agents working in ... may:"
  } cases[] = {
      {"only --flash on: the bound board stays the default",
       {"--flash", "on"},
       kCommentedToml + "\n[agent]\nflash = true\nerase = false\n",
       "  boards: 58CF0123 (lab-c6) (the project's [board] id)\n"
       "  flash:  yes\n  erase:  no\n  reset:  yes\n"},
      {"boards by name and by port, written as ids",
       {"--boards", "lab-c6,/dev/korl-test-s3", "--erase", "on"},
       kCommentedToml + "\n[agent]\nflash = true\nerase = true\n"
                        "boards = [\"58CF0123\", \"7C9EBD4A\"]\n",
       "  boards: 58CF0123 (lab-c6), 7C9EBD4A\n"
       "  flash:  yes\n  erase:  yes\n  reset:  yes\n"},
      {"no boards says no whatever the flags say",
       {"--no-boards", "--flash", "on", "--erase", "on"},
       kCommentedToml + "\n[agent]\nflash = true\nerase = true\nboards = []\n",
       "  boards: none\n  flash:  no\n  erase:  no\n  reset:  no\n"},
      {"back to the bound board, flash off",
       {"--bound-board", "--flash", "off"},
       kCommentedToml + "\n[agent]\nflash = false\nerase = true\n",
       "  boards: 58CF0123 (lab-c6) (the project's [board] id)\n"
       "  flash:  no\n  erase:  yes\n  reset:  yes\n"},
  };
  dir_.write("project/korl.toml", kCommentedToml);
  for (const auto& c : cases) {
    std::vector<std::string> args{"agent", "set"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = korl(args);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(read_file(project_ / "korl.toml"), c.file) << c.what;
    EXPECT_EQ(r.out, "ok updated " + toml_path() + "\nagents working in " + toml_path() +
                         " may:\n" + c.policy)
        << c.what;
  }
}

TEST_F(AgentCommands, SetWithJsonPrintsOnlyThePolicy) {
  dir_.write("project/korl.toml", kCommentedToml);
  auto r = korl({"agent", "set", "--json", "--boards", kBoardId, "--flash", "off"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out).dump(),
            R"({"boards":["58CF0123"],"flash":false,"erase":false})");
  EXPECT_EQ(read_file(project_ / "korl.toml"),
            kCommentedToml + "\n[agent]\nboards = [\"58CF0123\"]\nflash = false\nerase = false\n");
}

// Two edits of one file at once, as two terminals, the desktop and the agent server make them:
// each must keep the other's change. A read outside the edit's lock loses one in a good share
// of the rounds.
TEST_F(AgentCommands, ConcurrentEditsKeepEveryChange) {
  const fs::path names = home_.korl_home() / "boards.toml";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    dir_.write("project/korl.toml", kCommentedToml + "\n[agent]\nflash = true\nerase = false\n");
    fs::remove(names);
    std::vector<std::unique_ptr<korl_test::Running>> edits;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"agent", "set", "--flash", "off"},
                                               {"agent", "set", "--erase", "on"},
                                               {"boards", "name", "AA:00", "one"},
                                               {"boards", "name", "BB:00", "two"}}) {
      edits.push_back(korl_test::start_korl(args, options()));
    }
    for (auto& edit : edits) EXPECT_EQ(edit->wait(std::chrono::seconds(30)), 0) << edit->err();
    EXPECT_EQ(read_file(project_ / "korl.toml"),
              kCommentedToml + "\n[agent]\nflash = false\nerase = true\n");
    EXPECT_EQ(names_file(), "[names]\n\"AA:00\" = \"one\"\n\"BB:00\" = \"two\"\n");
  }
}

TEST_F(AgentCommands, SetStopsAtABoardThatIsNotConnected) {
  dir_.write("project/korl.toml", kCommentedToml);
  auto r = korl({"agent", "set", "--boards", kBoardId, "--boards", "DEADBEEF", "--erase", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find("DEADBEEF"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(project_ / "korl.toml"), kCommentedToml);
}

TEST_F(AgentCommands, AllowGrantsOneActionOnOneBoard) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> args;
    std::string ok;
    std::string file;
    std::string policy;
  } cases[] = {
      {"erase on the project's board",
       kCommentedToml,
       {"agent", "allow", "erase"},
       "agents may now erase 58CF0123",
       kCommentedToml + "\n[agent]\nflash = true\nerase = true\n",
       "  boards: 58CF0123 (the project's [board] id)\n"
       "  flash:  yes\n  erase:  yes\n  reset:  yes\n"},
      {"reset on the one connected board lists it",
       "# nothing bound\n[agent]\nboards = [] # none yet\nflash = false\n",
       {"agent", "allow", "reset", "--board", kBoardPort},
       "agents may now reset 58CF0123",
       "# nothing bound\n[agent]\nboards = [\"58CF0123\"] # none yet\nflash = false\n"
       "erase = false\n",
       "  boards: 58CF0123\n  flash:  no\n  erase:  no\n  reset:  yes\n"},
  };
  for (const auto& c : cases) {
    dir_.write("project/korl.toml", c.before);
    auto r = korl(c.args);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(read_file(project_ / "korl.toml"), c.file) << c.what;
    EXPECT_EQ(r.out, "ok " + c.ok + " (" + toml_path() + ")\nagents working in " + toml_path() +
                         " may:\n" + c.policy)
        << c.what;
  }
  // Without --board, a project bound to no board needs exactly one connected board.
  const std::string unbound = read_file(project_ / "korl.toml");
  auto several = korl({"agent", "allow", "flash"});
  EXPECT_EQ(several.status, 1);
  EXPECT_EQ(several.out, "");
  EXPECT_NE(several.err.find("several boards are connected"), std::string::npos) << several.err;
  EXPECT_EQ(read_file(project_ / "korl.toml"), unbound);

  dir_.write("project/korl.toml", kCommentedToml);
  auto j = korl({"agent", "allow", "flash", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(j.out).dump(),
            R"({"boards":["58CF0123"],"flash":true,"erase":false})");
}

TEST_F(AgentCommands, EveryAgentCommandNeedsACargoProject) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"agent"},
                                             {"agent", "--json"},
                                             {"agent", "set", "--flash", "on"},
                                             {"agent", "allow", "reset", "--board", kBoardId}}) {
    auto o = options();
    o.cwd = dir_.path();  // holds the project, but is none
    auto r = run_korl(args, o);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "korl.toml"));
  }
}

TEST_F(AgentCommands, PolicyThatCannotBeEditedIsLeftAlone) {
  const std::string inline_table = "agent = { flash = false }\n";
  dir_.write("project/korl.toml", inline_table);
  auto r = korl({"agent", "set", "--erase", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(toml_path()), std::string::npos) << r.err;
  EXPECT_EQ(read_file(project_ / "korl.toml"), inline_table);
}

// ---------------------------------------------------------------------------------------------
// log

korl_core::audit::Entry entry(uint64_t ts, std::string tool, korl_core::audit::Outcome outcome,
                              std::optional<std::string> board, uint64_t ms) {
  korl_core::audit::Entry e;
  e.ts = ts;
  e.client = "claude-code";
  e.tool = std::move(tool);
  e.args = nlohmann::ordered_json::object();
  e.board = std::move(board);
  e.outcome = std::move(outcome);
  e.ms = ms;
  return e;
}

class AgentLog : public AgentCommands {
 protected:
  AgentLog() {
    using korl_core::audit::Outcome;
    entries_ = {
        entry(1765650000123, "build", Outcome::ok(), std::nullopt, 4210),
        entry(1765650060000, "flash",
              Outcome::denied({korl_core::ErrorCode::PolicyDenied, "agents may not flash X"}),
              "58CF0123", 3),
        entry(1765650125999, "monitor",
              Outcome::failed({korl_core::ErrorCode::Timeout, "no match within 5s"}), "58CF0123",
              5000),
    };
    std::string log;
    for (const auto& e : entries_) log += korl_core::audit::log_line(e);
    // A line some other program left, and the start of one a writer never finished.
    log += "not json\n" + korl_core::audit::log_line(entries_[0]).substr(0, 30);
    home_.dir().write("home/.korl/agent.log", log);
  }
  std::vector<korl_core::audit::Entry> entries_;
};

const std::string kNoActivity =
    "No agent activity yet. Entries appear here when an agent calls korl through `korl mcp`.\n";

TEST_F(AgentLog, HumanLinesPerEntry) {
  const std::string lines[] = {
      "2025-12-13 18:20:00Z claude-code    build          ok       4210ms \n",
      "2025-12-13 18:21:00Z claude-code    flash          denied      3ms 58CF0123\n"
      "    agents may not flash X\n",
      "2025-12-13 18:22:05Z claude-code    monitor        failed   5000ms 58CF0123\n"
      "    no match within 5s\n",
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"log"}, lines[0] + lines[1] + lines[2]},
      {{"log", "--tail", "2"}, lines[1] + lines[2]},
      {{"log", "--tail", "9"}, lines[0] + lines[1] + lines[2]},
      {{"log", "--tail", "0"}, kNoActivity},
  };
  for (const auto& c : cases) {
    auto r = korl(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out) << c.args.size();
  }
}

TEST_F(AgentLog, StyledLineKeepsItsColumns) {
  auto r = korl({"log", "--tail", "1"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\x1b[2m2025-12-13 18:22:05Z\x1b[0m claude-code    \x1b[1mmonitor\x1b[0m        "
            "\x1b[31mfailed\x1b[0m   \x1b[2m5000ms\x1b[0m \x1b[36m58CF0123\x1b[0m\n"
            "    \x1b[2mno match within 5s\x1b[0m\n");
}

TEST_F(AgentLog, JsonDocumentOfTheEntries) {
  auto r = korl({"log", "--json", "--tail", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].dump(), nlohmann::ordered_json(entries_[1]).dump());
  EXPECT_EQ(doc[1]["outcome"], "failed");
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"ts\": 1765650060000,\n")) << r.out;

  auto none = korl({"log", "--json", "--tail", "0"});
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(AgentCommands, LogWithoutAnyLog) {
  auto r = korl({"log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNoActivity);
  EXPECT_EQ(korl({"log", "--json"}).out, "[]\n");
}

TEST_F(AgentCommands, LogThatCannotBeReadIsAnIoError) {
  fs::create_directories(home_.korl_home() / "agent.log");
  auto r = korl({"log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: could not read " + (home_.korl_home() / "agent.log").string() +
                       ": Is a directory\n");
}

}  // namespace
