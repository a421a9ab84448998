/*
 * Checks the agent policy from the inside out: first the rules that turn a project and board names
 * into allowed actions, then the text editor for the [agent] table, then the calls that rewrite
 * korl.toml on disk. The editor tests compare whole texts, so a lost comment or a moved blank line
 * shows up. The tests that write files use a temporary project folder and a temporary home, which
 * keeps the user's own boards.toml out of the result. The last test forks two writers on one file
 * while the parent keeps reading it.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"
#include "support/temp_home.hpp"

namespace korl_core::config {
namespace {

using korl_test::read_file;
using korl_test::TempDir;
using korl_test::TempHome;
using Boards = std::vector<std::string>;

// Expects plain line feeds; a "\r" already in the text would be doubled.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Built at run time: GCC 12 misreads braced optionals inside constant case tables.
AgentConfig agent(std::optional<Boards> boards, bool erase, bool flash) {
  // Erase comes before flash in the parameters, as in the braced AgentConfig values below:
  // agent(std::nullopt, true, false) may erase but not flash.
  AgentConfig a;
  a.boards = std::move(boards);
  a.erase = erase;
  a.flash = flash;
  return a;
}

// Leaving out `agent` gives a project with no [agent] table, which is not the same as a table
// holding the default values.
ProjectConfig bound(std::string id, std::optional<AgentConfig> agent = std::nullopt) {
  return ProjectConfig{BoardBinding{std::move(id), std::nullopt}, std::move(agent)};
}

TEST(AgentPolicy, FollowsTheProjectFileAndBoardNames) {
  Names names{{{"58CF0123", "lab-c6"}}};
  // Here flash comes before erase, the reverse of the braced AgentConfig values in the same rows.
  struct Case {
    const char* what;
    ProjectConfig project;
    Boards boards;
    bool flash;
    bool erase;
  } cases[] = {
      {"nothing at all", ProjectConfig{}, {}, true, false},
      {"bound board only", bound("58CF0123"), {"58CF0123"}, true, false},
      {"bound board given by name", bound("lab-c6"), {"58CF0123"}, true, false},
      {"empty bound id lists nothing", bound(""), {}, true, false},
      {"table without boards keeps the bound board",
       bound("58CF0123", AgentConfig{std::nullopt, true, false}),
       {"58CF0123"},
       false,
       true},
      // A name only matches exactly: LAB-C6 stays as written.
      {"listed boards replace the bound one",
       bound("58CF0123", AgentConfig{Boards{"lab-c6", "LAB-C6", "7C9EBD4A"}, false, true}),
       {"58CF0123", "LAB-C6", "7C9EBD4A"},
       true,
       false},
  };
  for (const auto& c : cases) {
    // Only the constructor runs, with the names passed in, so no row needs a file.
    AgentPolicy got(c.project, names);
    EXPECT_EQ(got.boards, c.boards) << c.what;
    EXPECT_EQ(got.flash, c.flash) << c.what;
    EXPECT_EQ(got.erase, c.erase) << c.what;
  }
}

TEST(AgentPolicy, AllowsListedBoardsIgnoringCase) {
  // With no bound board and no list, even reset is refused.
  AgentPolicy none(ProjectConfig{}, Names{});
  for (Action a : {Action::Flash, Action::Erase, Action::Reset}) {
    EXPECT_FALSE(none.allows(a, "58CF0123"));
  }
  AgentPolicy policy(bound("58CF0123"), Names{});
  struct Case {
    Action action;
    std::string board;
    bool want;
  } cases[] = {
      {Action::Flash, "58CF0123", true},  {Action::Flash, "58cf0123", true},
      {Action::Reset, "58cf0123", true},  {Action::Erase, "58CF0123", false},
      {Action::Flash, "7C9EBD4A", false}, {Action::Reset, "7C9EBD4A", false},
  };
  // "58cf0123" is allowed though the binding says "58CF0123", and "7C9EBD4A" is refused a reset
  // because it is not listed.
  for (const auto& c : cases) {
    EXPECT_EQ(policy.allows(c.action, c.board), c.want) << action_name(c.action) << " " << c.board;
  }
  policy.flash = false;
  EXPECT_FALSE(policy.allows(Action::Flash, "58CF0123"));
  // Reset depends on the list alone, so switching flash off does not touch it.
  EXPECT_TRUE(policy.allows(Action::Reset, "58CF0123"));
}

TEST(AgentPolicy, CheckRefusesWithTheSentenceThatSaysHowToAllow) {
  AgentPolicy policy;
  // Mixed on purpose: an ASCII id to fold, and one with a letter outside ASCII that must match
  // byte for byte.
  policy.boards = {"ab:cd", "caf\u00e9"};
  policy.flash = false;
  policy.erase = true;
  struct Case {
    Action action;
    std::string board;
    std::optional<std::string> refusal;  // nothing: allowed
  } cases[] = {
      {Action::Reset, "AB:CD", std::nullopt},
      {Action::Erase, "ab:cd", std::nullopt},
      {Action::Flash, "AB:CD",
       "korl.toml does not let an agent flash board AB:CD. A person can run the command, or allow "
       "it in the project's korl.toml with [agent] boards = [\"AB:CD\"] and flash = true."},
      // Only ASCII letters fold.
      {Action::Reset, "CAF\u00c9",
       "korl.toml does not let an agent reset board CAF\u00c9. A person "
       "can run the command, or allow it in the project's korl.toml "
       "with [agent] boards = [\"CAF\u00c9\"]."},
      {Action::Reset, "caf\u00e9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = policy.check(c.action, c.board);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.board;
      continue;
    }
    ASSERT_FALSE(checked) << c.board;
    EXPECT_EQ(checked.error().code(), ErrorCode::PolicyDenied);
    // The sentence repeats the board as it was asked for, "AB:CD", not the "ab:cd" on the list.
    // The flag part appears only for flash; the reset refusal ends after the list.
    EXPECT_EQ(checked.error().message(), *c.refusal);
  }
  // Without a list every action is refused, reset too, and only flash and erase say "= true".
  AgentPolicy empty;
  auto erase = empty.check(Action::Erase, "ab:cd");
  ASSERT_FALSE(erase);
  EXPECT_TRUE(erase.error().message().ends_with("boards = [\"ab:cd\"] and erase = true."));
  // The default policy has flash on but no boards, so the list decides here.
  EXPECT_FALSE(empty.check(Action::Reset, "ab:cd"));
}

TEST(AgentPolicy, AllowingWidensOnlyWhatIsAsked) {
  ProjectConfig project = bound("58CF0123");
  // The project has no table, so `base` holds no list and the default flags, flash on and erase
  // off.
  AgentConfig base = project.agent_config();
  struct Case {
    const char* what;
    AgentConfig from;
    Action action;
    std::string board;
    AgentConfig want;
  } cases[] = {
      {"erase the bound board", base, Action::Erase, "58cf0123", {std::nullopt, true, true}},
      {"flash another board",
       base,
       Action::Flash,
       "7C9EBD4A",
       {Boards{"58CF0123", "7C9EBD4A"}, false, true}},
      {"reset changes no flag",
       AgentConfig{Boards{}, false, false},
       Action::Reset,
       "7C9EBD4A",
       {Boards{"7C9EBD4A"}, false, false}},
      {"listed board keeps the list",
       AgentConfig{Boards{"7C9EBD4A"}, false, false},
       Action::Flash,
       "7c9ebd4a",
       {Boards{"7C9EBD4A"}, false, true}},
  };
  // `from` need not match the project's own table. In the first row the bound board already covers
  // "58cf0123", so the list stays absent. In the second an explicit list becomes necessary and has
  // to keep "58CF0123". In the third `from` has an empty list, which already replaces the bound
  // board, so only "7C9EBD4A" is added.
  for (const auto& c : cases) {
    EXPECT_EQ(c.from.allowing(project, Names{}, c.action, c.board), c.want) << c.what;
  }
}

TEST(AgentPolicy, ActionsAndPolicyInJson) {
  for (Action a : {Action::Flash, Action::Erase, Action::Reset}) {
    // The conversion goes through to_json, so the loop checks that writing and reading agree for
    // each action.
    nlohmann::ordered_json j = a;
    auto back = action_from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
    EXPECT_EQ(action_from_name(j.get<std::string>()), a);
  }
  EXPECT_EQ(nlohmann::ordered_json(Action::Erase).dump(), "\"erase\"");
  // Wrong case, a longer word that starts with an action, and an empty name: a match has to be
  // exact and whole.
  for (const char* bad : {"Flash", "flashes", ""}) {
    EXPECT_EQ(action_from_name(bad), std::nullopt) << bad;
    EXPECT_FALSE(action_from_json(nlohmann::ordered_json(bad))) << bad;
  }
  // A number has to come back as an error rather than throw from the string conversion.
  EXPECT_FALSE(action_from_json(nlohmann::ordered_json(1)));

  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(nlohmann::ordered_json(AgentPolicy(ProjectConfig{}, Names{})).dump(),
            R"({"boards":[],"flash":true,"erase":false})");
}

TEST(AgentValue, GivesEachKeysTomlText) {
  AgentConfig agent{Boards{"58CF0123", "a\"b\\c"}, true, false};
  // Quotes and backslashes in an id are escaped, so the array can be read back as TOML.
  EXPECT_EQ(agent_value(agent, "boards"), R"(["58CF0123", "a\"b\\c"])");
  EXPECT_EQ(agent_value(agent, "flash"), "false");
  EXPECT_EQ(agent_value(agent, "erase"), "true");
  EXPECT_EQ(agent_value(agent, "other"), std::nullopt);
  // An absent list has no text, while the empty list in the next check is written as "[]". The
  // editor removes the line for the first and writes it for the second.
  EXPECT_EQ(agent_value(AgentConfig{}, "boards"), std::nullopt);
  EXPECT_EQ(agent_value(AgentConfig{Boards{}, false, true}, "boards"), "[]");
}

// Before-and-after files for the line editor.
struct EditCase {
  // `what` names the row in a failure message; `after` is the entire expected text, not just the
  // table.
  const char* what;
  std::string before;
  AgentConfig agent;
  std::string after;
};

TEST(AgentEditor, KeepsCommentsAndLayout) {
  const std::vector<EditCase> cases = {
      {"no file", "", agent(Boards{"58CF0123"}, false, true),
       "[agent]\nboards = [\"58CF0123\"]\nflash = true\nerase = false\n"},
      {"appended after trailing blank lines", "[board]\nid = \"58CF0123\"\n\n\n\n",
       agent(std::nullopt, true, true),
       "[board]\nid = \"58CF0123\"\n\n[agent]\nflash = true\nerase = true\n"},
      {"commented table edited in place",
       R"(# Policy for the lab rig.
[agent] # who may touch the boards
  flash = false  # keep off
boards = [
  "58CF0123", # main board
  "7C9EBD4A",
]

[board]
id = "58CF0123"
baud = 115200 # fast
)",
       agent(Boards{"58CF0123"}, true, true),
       R"(# Policy for the lab rig.
[agent] # who may touch the boards
  flash = true # keep off
boards = ["58CF0123"]
erase = true

[board]
id = "58CF0123"
baud = 115200 # fast
)"},
      {"comment with quotes and brackets kept verbatim",
       "[agent]\nerase=false # not \"yet\" [ever]\n", agent(std::nullopt, true, true),
       "[agent]\nerase = true # not \"yet\" [ever]\nflash = true\n"},
      {"dropping boards leaves the other lines",
       "[agent]\n# keep me\nboards = [\"x\"]\n\n  [board]\nid = \"x\"\n",
       agent(std::nullopt, false, true),
       "[agent]\n# keep me\nflash = true\nerase = false\n\n  [board]\nid = \"x\"\n"},
      {"brackets inside strings do not spread the value",
       "[agent]\nboards = [\"a]\", 'b[']\nflash = true\n", agent(Boards{"c"}, false, false),
       "[agent]\nboards = [\"c\"]\nflash = false\nerase = false\n"},
      {"similar keys and sub-tables are not the table", "[agent.extra]\n[[agent]]\nflashy = 1\n",
       agent(std::nullopt, false, true),
       "[agent.extra]\n[[agent]]\nflashy = 1\n\n[agent]\nflash = true\nerase = false\n"},
  };
  // In the commented row `flash` keeps its two-space indent, but the gap before its comment
  // shrinks to one space. The four lines of the array become one and its inner comment goes. The
  // missing `erase` lands right after `boards`, above the blank line, so the gap before [board]
  // survives.
  for (const auto& c : cases) {
    EXPECT_EQ(with_agent(c.before, c.agent), c.after) << c.what;
  }
}

TEST(AgentEditor, LineEndsOfCrlfFiles) {
  // Editing a table rewrites every line with plain line feeds.
  EXPECT_EQ(with_agent(crlf("[board]\nid = \"X\"\n\n[agent]\nflash = false # off\n"),
                       agent(std::nullopt, true, true)),
            "[board]\nid = \"X\"\n\n[agent]\nflash = true # off\nerase = true\n");
  // Appending a table leaves the existing lines byte for byte.
  EXPECT_EQ(with_agent(crlf("[board]\nid = \"X\"\n"), AgentConfig{}),
            "[board]\r\nid = \"X\"\n\n[agent]\nflash = true\nerase = false\n");
}

TEST(AgentEditor, SetAgentWritesTheFileAndReadsItBack) {
  TempHome home;
  TempDir project;
  // korl.toml does not exist yet, so this call also covers creating the file.
  auto first = set_agent(project.path(), agent(Boards{"58CF0123"}, false, true));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(read_file(project / "korl.toml"),
            "[agent]\nboards = [\"58CF0123\"]\nflash = true\nerase = false\n");
  // The returned configuration is the one parsed from the edited text, so it must match what was
  // asked for.
  EXPECT_EQ(first->agent, (agent(Boards{"58CF0123"}, false, true)));

  // Replaces the file with one that has no table, so that the grant starts from the bound board
  // and the default flags.
  project.write("korl.toml", "[board]\nid = \"58CF0123\" # desk\n");
  auto granted = allow_agent(project.path(), Action::Erase, "58cf0123");
  ASSERT_TRUE(granted) << granted.error().debug();
  // The bound board is already allowed, in another letter case, so the grant writes no `boards`
  // line and only turns erase on.
  EXPECT_EQ(read_file(project / "korl.toml"),
            "[board]\nid = \"58CF0123\" # desk\n\n[agent]\nflash = true\nerase = true\n");
  EXPECT_EQ(*granted, bound("58CF0123", agent(std::nullopt, true, true)));
  // The sibling used for the write must be gone once it has been renamed over korl.toml.
  EXPECT_FALSE(std::filesystem::exists(project / "korl.toml.new"));
}

TEST(AgentEditor, AllowAgentResolvesBoardNames) {
  TempHome home;
  TempDir project;
  // allow_agent loads the board names itself, so the file must be in the home folder before the
  // call.
  home.dir().write("home/.korl/boards.toml", "[names]\n58CF0123 = \"lab-c6\"\n");
  project.write("korl.toml", "[agent]\nboards = [\"lab-c6\"]\nflash = false\n");
  // The named board is already listed: only the flag changes.
  auto granted = allow_agent(project.path(), Action::Flash, "58cf0123");
  ASSERT_TRUE(granted) << granted.error().debug();
  // The list still says "lab-c6": the id is used for comparing and never written in place of the
  // name.
  EXPECT_EQ(read_file(project / "korl.toml"),
            "[agent]\nboards = [\"lab-c6\"]\nflash = true\nerase = false\n");
}

TEST(AgentEditor, RefusesPoliciesItCannotReachAndLeavesTheFile) {
  TempHome home;
  struct Case {
    const char* what;
    std::string text;
    ErrorCode code;
  } cases[] = {
      {"inline table", "agent = { flash = false }\n", ErrorCode::PolicyNotEditable},
      {"dotted key", "agent.flash = false\n", ErrorCode::PolicyNotEditable},
      {"quoted key inside the table", "[agent]\n\"flash\" = false\n", ErrorCode::PolicyNotEditable},
      {"file that does not read", "[agent]\n[agent]\n", ErrorCode::Config},
  };
  // A fresh folder for each row, so no file carries over.
  for (const auto& c : cases) {
    TempDir project;
    auto file = project.write("korl.toml", c.text);
    // In the first three rows the editor adds its own keys next to a policy it did not recognise,
    // and the result does not read back as wanted. The quoted "flash", for example, is copied as
    // an ordinary line and then a bare `flash` is added, a duplicate key in TOML. The last row
    // fails earlier, when the original text is parsed, hence the Config code.
    auto set = set_agent(project.path(), agent(std::nullopt, true, true));
    ASSERT_FALSE(set) << c.what;
    EXPECT_EQ(set.error().code(), c.code) << c.what << ": " << set.error().debug();
    // The code was compared above, so these branches only look at the path of whichever error came
    // back.
    if (const auto* e = set.error().get<error::PolicyNotEditable>()) {
      EXPECT_EQ(e->path, file.string());
    }
    if (const auto* e = set.error().get<error::Config>()) {
      EXPECT_EQ(e->path, file.string());
    }
    // The refusal comes before the write, so the file must still hold the exact text.
    EXPECT_EQ(read_file(file), c.text) << c.what;
    EXPECT_FALSE(std::filesystem::exists(project / "korl.toml.new")) << c.what;
  }
}

TEST(AgentEditor, FailedWriteKeepsTheOldFile) {
  TempHome home;
  TempDir project;
  const std::string old = "[agent]\nflash = false\n";
  auto file = project.write("korl.toml", old);
  // A folder in the place of the sibling file makes the write fail after the edit itself has
  // succeeded.
  std::filesystem::create_directories(project / "korl.toml.new");
  auto set = set_agent(project.path(), AgentConfig{});
  ASSERT_FALSE(set);
  const auto* e = set.error().get<error::WriteFailed>();
  ASSERT_NE(e, nullptr) << set.error().debug();
  // The error names korl.toml, the file the caller knows, not the sibling.
  EXPECT_EQ(e->path, file.string());
  EXPECT_EQ(read_file(file), old);
}

// A terminal and an agent server saving one korl.toml at the same moment: each process's every
// write succeeds and a reader always finds a whole file.
TEST(AgentEditor, TwoProcessesEditingAtOnceNeverMixTheirWrites) {
  TempHome home;
  TempDir project;
  // Neither writer changes the [board] table, so it must still be there after all the edits.
  project.write("korl.toml", "[board]\nid = \"58CF0123\"\n");
  constexpr int kEdits = 1000;
  // One pair of tables for each writer. They differ in length and in whether `boards` is present,
  // so lines are added, removed and resized as the writers take turns.
  const AgentConfig edits[2][2] = {
      {agent(Boards{"58CF0123", "lab-c6", "A0B1C2D3E4F5", "desk"}, true, false),
       agent(std::nullopt, false, true)},
      {agent(Boards{"X"}, false, false), agent(Boards{}, true, true)},
  };
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    // The child leaves through _exit on both paths, so it runs no destructors or exit handlers and
    // never goes on into the parent's part of the test.
    if (writers[w] == 0) {
      for (int i = 0; i < kEdits; ++i) {
        // Switching between two values makes each of a writer's edits ask for something other than
        // its previous one.
        auto set = set_agent(project.path(), edits[w][i % 2]);
        if (!set) {
          std::fprintf(stderr, "writer %d, edit %d: %s\n", w, i, set.error().message().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
  }
  int reads = 0;
  std::optional<std::string> unreadable;
  // Counts the writers that have ended without reaping them: WNOWAIT leaves each one waitable, so
  // it is counted again on the next call and waitpid below can still collect its status.
  auto running = [&] {
    int done = 0;
    for (pid_t pid : writers) {
      // Zeroed for each query, because with WNOHANG waitid also returns 0 when the child is still
      // running. Only a matching si_pid shows that it has ended.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        ++done;
      }
    }
    return done < 2;
  };
  while (running()) {
    // The reader takes no lock of its own here; it relies on the rename to show it either the old
    // file or the new one, whole.
    auto read = ProjectConfig::load(project.path());
    ++reads;
    // Keeps only the first failure, and the loop goes on until both writers have ended.
    if (!read && !unreadable) unreadable = read.error().message();
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Covers a writer killed by a signal as well as one that exited with 1 after a failed edit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  EXPECT_EQ(unreadable, std::nullopt) << "after " << reads << " reads";
  auto last = ProjectConfig::load(project.path());
  ASSERT_TRUE(last) << last.error().debug();
  // Only the board is compared, as either writer may have come last. The extra parentheses keep
  // the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(last->board, (BoardBinding{"58CF0123", std::nullopt}));
}

}  // namespace
}  // namespace korl_core::config
