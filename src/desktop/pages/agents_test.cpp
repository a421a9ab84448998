/*
 * Draws the AI agents page in a test window over a scratch home folder and a made-up machine, then
 * checks the texts it shows and what its clicks lead to. The page tests lay out files, put state
 * into the store, read the page by element id and compare the recorded actions and clipboard
 * writes. Client scans, connects and policy writes finish later, so a test has to wait for them
 * with until() before it reads their result. The functions in the agents namespace are also tested
 * on their own, without a window, from tables of cases.
 */
#include "desktop/pages/agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/release/bundle.hpp"
#include "desktop/pages/page_test.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "support/client_machine.hpp"

namespace korl_desktop::views {
namespace {

namespace fs = std::filesystem;
using korl_core::clients::Client;
using testing::PageTest;
using Json = nlohmann::ordered_json;

// The stream is a temporary, so the file is written out and closed when the statement ends, and a
// scan started next reads it whole. An existing file is replaced, not appended to.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each board gets the same port, so a board without a name is labelled by it, as "Board on
// ttyACM0". The id is kept in the case given, which the tests of case-blind matching rely on.
live::Board named_board(std::string id, std::optional<std::string> name) {
  live::Board b;
  b.id = std::move(id);
  b.port.path = "/dev/ttyACM0";
  b.name = std::move(name);
  return b;
}

// The machine's folders lie in machine_dir, which has to be declared first because members are
// initialised in order of declaration. Tests change the machine's fields or files and then call
// scan() to make the page see them.
struct AgentsPageTest : PageTest<AgentsPage> {
  korl_test::TempDir machine_dir;
  korl_core::clients::Machine machine = korl_test::machine_in(machine_dir);

  // Writes a shell script that succeeds at once, so a connect that runs the made-up claude ends
  // without an error. The chmod is needed because a stream creates files without the execute
  // permission.
  void executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
  }
  // The store's client scan replaced by one of `machine`, scanned once.
  void scan() {
    // Hands over a copy of the machine, so a field changed later, such as exe_dir, reaches the
    // page only through another scan().
    auto c = app.make<connections::Connections>(
        std::make_shared<const korl_core::clients::Machine>(machine));
    // The store gets the new scan before it is started, so the page follows it from the beginning.
    // Results kept in the previous one, such as the command a connect ran, leave the page with it.
    act([&](store::Store& s, auto&) { s.connections = c; });
    // refresh() only starts the scan. program() gets a value once the scan is done, even when no
    // korl was found, so this wait also ends in the tests of a missing korl.
    app.update(c, [](connections::Connections& self, auto& cx) { self.refresh(cx); });
    ASSERT_TRUE(until([&] { return c.read().program().has_value(); }));
  }
};

// A korl-desktop run from its build folder (build/desktop) whose build of korl is there too
// (build/korl) needs only the install; without that build of korl, it is built first, as an
// install of korl-desktop alone would otherwise leave agents without it.
TEST_F(AgentsPageTest, TheBannerSaysToBuildKorlFirstWhenItWasNotBuilt) {
  const fs::path build = machine_dir.path() / "build";
  // The folder of the running app is set by hand, because the advice depends on whether korl was
  // built next to it: the app is in build/desktop and korl would be in build/korl.
  machine.exe_dir = build / "desktop";
  executable(build / "desktop" / "korl-desktop");
  // The order matters: the second pass adds build/korl and nothing removes it, so the pass without
  // it has to run first.
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built ? "built" : "not built");
    if (built) executable(build / "korl");
    scan();
    EXPECT_EQ(shows("cmake --build build --target korl && cmake --install build --prefix ~/.local"),
              !built);
    // This command is also the tail of the longer one above. Expecting it to be absent in the
    // first pass works because shows() compares whole texts, not parts of them.
    EXPECT_EQ(shows("cmake --install build --prefix ~/.local"), built);
    EXPECT_EQ(shows("Agents start korl through its command-line tool, and none was found beside "
                    "this app or on the PATH. Install the korl you built beside korl-desktop, "
                    "then check again."),
              built);
  }
}

// No scan() is called here, so the page does not yet know whether korl is there. It must neither
// claim that korl is missing nor offer a remedy, hence no banner button of either kind.
TEST_F(AgentsPageTest, AnEmptyPageSaysWhatWillShowUpWhere) {
  const auto shown = texts();
  for (const char* text :
       {"AI agents", "Looking for agents on this computer…",
        "Open a project to choose what its agents may do.",
        "Nothing yet. Calls show up here as agents make them: builds, flashes, logs read.",
        "~/.korl/agent.log"})
    EXPECT_TRUE(shows(text)) << text;
  EXPECT_FALSE(has("check-korl"));
  EXPECT_FALSE(has("install-korl"));
}

// The banner by what the scan found of the korl program and what the app carries of it.
TEST_F(AgentsPageTest, TheBannerOffersWhatCanInstallTheCommandLineTool) {
  // Stands for the app's own folder with a korl inside. Whether a case's app carries it is decided
  // below by passing this path or nullopt to the updater.
  const fs::path bundle = home.root() / "app";
  executable(korl_core::bundle::bundled_cli(bundle));
  // What the app can do about the link to its own korl: there is no updater, it carries no korl,
  // nothing is at the link's path, another file is there, the linking is under way, or the link is
  // already right.
  enum class Link { NoUpdater, NotCarried, Missing, Occupied, Linking, Linked };
  struct Case {
    const char* name;
    // Whether the scan finds korl in machine.bin. This outranks the link: the "found" case has a
    // carried korl and no link, and still shows no banner.
    bool found;
    Link link;
    bool install;  // the install button, else the copy field and Check again
  };
  // Missing and occupied both offer the install. With the link already in place there is nothing
  // left to install, so "linked" falls back to the build command although the app carries a korl.
  const Case cases[] = {
      // The updater global, once set, stays: the case without one comes first.
      {"no updater", false, Link::NoUpdater, false},
      {"found", true, Link::Missing, false},
      {"nothing carried", false, Link::NotCarried, false},
      {"missing", false, Link::Missing, true},
      {"occupied", false, Link::Occupied, true},
      {"linking", false, Link::Linking, true},
      {"linked", false, Link::Linked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one machine and one home, so the korl and the link of the previous case have
    // to go first.
    fs::remove_all(machine.bin);
    if (c.found) executable(machine.bin / "korl");
    // Removes the link itself, not what it points to, so the bundled korl survives. A path that
    // does not exist is no error.
    fs::remove(korl_core::bundle::cli_link());
    // An ordinary file at the link's path, as opposed to a symlink to the bundled korl.
    if (c.link == Link::Occupied) executable(korl_core::bundle::cli_link());
    if (c.link == Link::Linked) {
      fs::create_directories(korl_core::bundle::cli_link().parent_path());
      // Fails when something is already at the path, which the removal above prevents.
      fs::create_symlink(korl_core::bundle::bundled_cli(bundle), korl_core::bundle::cli_link());
    }
    scan();
    if (c.link != Link::NoUpdater) {
      // Each case gets a new updater, made once the files are in place, so no linking state
      // carries over from the case before.
      auto updater = updater::Updater::create(
          app, c.link == Link::NotCarried ? std::nullopt : std::optional<fs::path>(bundle), false,
          [] { return uint64_t{0}; });
      if (c.link == Link::Linking) {
        // Starts the linking without waiting for it, so the page below is read while the work is
        // still going on.
        app.update(updater, [](updater::Updater& u, auto& cx) { u.link_cli(cx); });
      }
      app.set_global(updater::GlobalUpdater{updater, {}});
    }
    if (c.found) {
      // Neither the title nor the button may show, whatever the state of the link.
      EXPECT_FALSE(shows("The korl command-line tool is not installed"));
      EXPECT_FALSE(has("install-korl"));
    } else if (c.install) {
      EXPECT_TRUE(shows("Agents start korl through its command-line tool. This app carries one; "
                        "install it and agents can use it."));
      EXPECT_TRUE(shows("Install command line tool"));
      EXPECT_FALSE(has("check-korl"));
    } else {
      EXPECT_TRUE(shows("The korl command-line tool is not installed"));
      // korl is built with CMake: building it and installing puts korl beside korl-desktop.
      EXPECT_TRUE(shows("Agents start korl through its command-line tool, and none was found "
                        "beside this app or on the PATH. Build korl, install it beside "
                        "korl-desktop, then check again."));
      EXPECT_TRUE(shows("cmake --build build --target korl && cmake --install build --prefix "
                        "~/.local"));
      EXPECT_FALSE(shows("cargo install"));
      EXPECT_TRUE(has("check-korl"));
    }
    if (c.install && c.link != Link::Linking) {
      // The page only sends the action. Nothing is linked by this click, so the case's files stay
      // as they were.
      ASSERT_TRUE(click("install-korl"));
      EXPECT_EQ(dispatched.back(), "InstallCommandLineTool");
    }
    if (c.link == Link::Linking) {
      // Busy: its click goes nowhere.
      const auto before = dispatched.size();
      // click() succeeds even when the button ignores it, so only the unchanged number of actions
      // proves that nothing happened.
      ASSERT_TRUE(click("install-korl"));
      EXPECT_EQ(dispatched.size(), before);
    }
  }
}

// Rows are numbered in a fixed order: Claude Code 0, Codex 1, Cursor 2, VS Code 3, Claude Desktop
// 4. The set-up gives Claude Code a program, Cursor a settings file that already starts korl, VS
// Code only its folder, and the other two nothing.
TEST_F(AgentsPageTest, EachClientRowSaysWhereItStandsAndOffersWhatFits) {
  executable(machine.bin / "korl");
  executable(machine.path.front() / "claude");
  // The JSON library reads a list of pairs that start with a string as an object, and {"mcp"} as
  // an array of one. The result is an object with the path under "command" and ["mcp"] under
  // "args".
  const Json server = {{"command", (machine.home / ".korl/bin/korl").string()}, {"args", {"mcp"}}};
  write_file(machine.home / ".cursor/mcp.json",
                               Json{{"mcpServers", {{"korl", server}}}}.dump());
  // Only the folder exists, without an mcp.json, so the detail of row 3 describes a file that
  // Connect would have to create.
  fs::create_directories(machine.config / "Code");
  scan();

  EXPECT_EQ(texts_in("client-0"),
            std::vector<std::string>({"Claude Code", "not connected",
                                      "Installed. Connect adds korl to its settings.",
                                      "What Connect changes", "Connect"}));
  EXPECT_EQ(texts_in("client-1"),
            std::vector<std::string>({"Codex", "not installed", "Not found on this computer.",
                                      "Add it yourself", "Copy command"}));
  EXPECT_EQ(texts_in("client-2"),
            std::vector<std::string>({"Cursor", "connected",
                                      "Starts korl's MCP server in every project.",
                                      "What it starts", "Disconnect"}));

  // The details are folded at first, so each has to be clicked open before its text can be found.
  ASSERT_TRUE(click("client-detail-2"));
  EXPECT_TRUE(shows("~/.korl/bin/korl mcp"));
  ASSERT_TRUE(click("client-detail-3"));
  EXPECT_TRUE(shows("Adds korl to ~/.config/Code/User/mcp.json, keeping everything else in the file"));
  // A client not found is connected by hand: with the command Connect would run, else with
  // korl's own.
  const std::string codex = "codex mcp add korl -- " + (machine.bin / "korl").string() + " mcp";
  ASSERT_TRUE(click("client-detail-1"));
  EXPECT_EQ(texts_in("copy-client-1").front(), codex);
  ASSERT_TRUE(click("client-detail-4"));
  EXPECT_EQ(texts_in("copy-client-4").front(), "korl mcp install --client claude-desktop");

  // Rows 0 and 2 send actions, while rows 1 and 4 copy their command. Row 3 is left out, since the
  // comparison below expects exactly two actions.
  for (const char* id : {"client-action-0", "client-action-1", "client-action-2",
                         "client-action-4"})
    ASSERT_TRUE(click(id)) << id;
  EXPECT_EQ(dispatched, std::vector<std::string>(
                            {"ConnectClient Claude Code", "DisconnectClient Cursor"}));
  EXPECT_EQ(platform.calls,
            std::vector<std::string>({"clipboard " + codex,
                                      "clipboard korl mcp install --client claude-desktop"}));

  // While a connect runs its row is busy and takes no clicks; afterwards it says what ran.
  auto c = *now().connections;
  // The connect is started directly, because the click above was only recorded as an action and
  // ran nothing.
  app.update(c, [](connections::Connections& self, auto& cx) {
    self.connect(Client::ClaudeCode, cx);
  });
  // Read before any wait, while the connect is still running.
  auto busy = texts_in("client-0");
  ASSERT_GE(busy.size(), 2u);
  EXPECT_EQ(busy[1], "connecting…");
  EXPECT_EQ(busy.back(), "Connecting…");
  // The busy button takes the click without sending a third action.
  ASSERT_TRUE(click("client-action-0"));
  EXPECT_EQ(dispatched.size(), 2u);
  // busy() is empty again once the command has ended, and only then can the row say what ran.
  ASSERT_TRUE(until([&] { return c.read().busy().empty(); }));
  const auto ran = texts_in("client-0");
  EXPECT_TRUE(std::ranges::any_of(ran, [](const std::string& t) {
    return t.starts_with("Ran ") && t.find("claude mcp add") != std::string::npos;
  })) << ::testing::PrintToString(ran);

  // Without a korl to start, nothing can be connected.
  fs::remove_all(machine.bin);
  // The new scan no longer holds the "Ran" line, and the made-up claude changed no settings, so
  // the row is back to "not connected". Without korl there is no planned change, hence no detail
  // to unfold.
  scan();
  EXPECT_EQ(texts_in("client-0"),
            std::vector<std::string>({"Claude Code", "not connected",
                                      "Connecting needs the korl command-line tool, see above.",
                                      "Connect"}));
  ASSERT_TRUE(click("client-action-0"));
  EXPECT_EQ(dispatched.size(), 2u);
}

// These names end up in commands people paste, such as "korl mcp install --client claude-desktop",
// so they must match what korl accepts. A new client needs a row here.
TEST(AgentCommands, EachClientHasItsCommandLineName) {
  const std::pair<Client, const char*> names[] = {{Client::ClaudeCode, "claude-code"},
                                                  {Client::Codex, "codex"},
                                                  {Client::Cursor, "cursor"},
                                                  {Client::VsCode, "vscode"},
                                                  {Client::ClaudeDesktop, "claude-desktop"}};
  for (const auto& [client, name] : names) EXPECT_EQ(agents::command_name(client), name);
}

// ---- permissions

TEST(AgentPermissions, ChoosingABoardAddsItOrTakesOutEveryEntryThatStandsForIt) {
  const std::vector<live::Board> boards = {named_board("C3DESK", "Desk"),
                                           named_board("S3LAB", std::nullopt)};
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string id;
    std::optional<List> explicit_list;
    // The list as the policy understands it. With an explicit list the two run in parallel:
    // "Shelf" at index 0 there is "OLD2" at index 0 here, which is how a saved name is traced to
    // its board. Without one it holds the bound board, if there is one.
    List effective;
    List expected;
  };
  // Without an explicit list the change starts from the effective one. Adding S3LAB to {"c3desk"}
  // gives {"c3desk", "S3LAB"}, so the bound board is not lost, and taking C3DESK out leaves an
  // empty list, which means no boards rather than the bound one. Kept entries retain their
  // spelling and order, and a new one goes last.
  const Case cases[] = {
      {"bound board, no list", "C3DESK", std::nullopt, {"c3desk"}, {}},
      {"another board, no list", "S3LAB", std::nullopt, {"c3desk"}, {"c3desk", "S3LAB"}},
      {"no bound board, no list", "S3LAB", std::nullopt, {}, {"S3LAB"}},
      {"listed in another case", "C3DESK", List{"c3desk", "S3LAB"}, {"c3desk", "S3LAB"},
       {"S3LAB"}},
      {"listed twice", "S3LAB", List{"S3LAB", "s3lab"}, {"S3LAB", "s3lab"}, {}},
      {"listed by the present board's name", "C3DESK", List{"Desk", "S3LAB"},
       {"C3DESK", "S3LAB"}, {"S3LAB"}},
      {"unplugged, by id", "OLD1", List{"OLD1", "S3LAB"}, {"OLD1", "S3LAB"}, {"S3LAB"}},
      // boards.toml names OLD2 "Shelf"; the board is unplugged, so only the policy's mapping of
      // the entry tells that "Shelf" stands for it.
      {"unplugged, by its saved name", "OLD2", List{"Shelf", "S3LAB"}, {"OLD2", "S3LAB"},
       {"S3LAB"}},
      {"not listed", "S3LAB", List{"C3DESK"}, {"C3DESK"}, {"C3DESK", "S3LAB"}},
      {"empty list", "C3DESK", List{}, {}, {"C3DESK"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agents::toggled(c.id, c.explicit_list, c.effective, boards), c.expected) << c.name;
  }
}

TEST(AgentPermissions, TheSelectOffersPresentBoardsThenTheUnpluggedOnesListed) {
  const std::vector<live::Board> boards = {named_board("C3DESK", "Desk"),
                                           named_board("S3LAB", std::nullopt)};
  // "c3desk" is the present C3DESK in another case and adds nothing. "OLD2" is not present and is
  // appended, and "old2" is the same board again, so it is dropped.
  EXPECT_EQ(
      agents::candidates({"c3desk", "OLD2", "old2"}, boards),
      (std::vector<agents::Candidate>{
          {"C3DESK", "Desk"}, {"S3LAB", "Board on ttyACM0"}, {"OLD2", "OLD2 (not plugged in)"}}));
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> list;
    std::optional<std::string> bound;
    const char* summary;
  };
  // An explicit list outranks the bound board even when empty: the first case has C3DESK bound and
  // still reads "No boards". An entry that matches no present board, such as "Shelf" or "OLD1", is
  // shown as written.
  const Case cases[] = {
      {"empty list", std::vector<std::string>{}, "C3DESK", "No boards"},
      {"list", std::vector<std::string>{"c3desk", "Shelf"}, std::nullopt, "Desk, Shelf"},
      {"bound", std::nullopt, "c3desk", "Bound board: Desk"},
      {"bound, unplugged", std::nullopt, "OLD1", "Bound board: OLD1"},
      {"nothing", std::nullopt, std::nullopt, "Bound board: none yet"},
  };
  for (const auto& c : cases) {
    korl_core::config::AgentConfig agent;
    agent.boards = c.list;
    EXPECT_EQ(agents::boards_summary(agent, c.bound, boards), c.summary) << c.name;
  }
}

// The select says one thing of the bound board, closed and open: its trigger reads as the choice
// that is checked, with a board bound or none yet.
TEST_F(AgentsPageTest, TheBoundBoardChoiceReadsAsTheTriggerDoes) {
  // Projects are numbered in the order they are opened: blink, with no board bound, is 0 and desk
  // is 1.
  open("blink");
  open("desk", "[board]\nid = \"C3DESK\"\n");
  act([](store::Store& s, auto&) { s.live.boards = {named_board("C3DESK", "Desk")}; });
  for (const auto& [p, words] : {std::pair{0, "Bound board: none yet"},
                                 std::pair{1, "Bound board: Desk"}}) {
    const std::string select = "agent-boards-" + std::to_string(p);
    EXPECT_EQ(texts_in(select), std::vector<std::string>{words}) << p;
    ASSERT_TRUE(click(select + "/trigger")) << p;
    std::optional<std::string> first;
    // The menu's elements exist only while it is open, so they are searched for after the click.
    // The slash after the select's id keeps "agent-boards-1" from matching a longer number, and
    // "/menu/0" is the choice that follows the bound board.
    for (const auto& n : window->nodes())
      if (n.has_id && n.element_id.find(select + "/") != std::string::npos &&
          n.element_id.ends_with("/menu/0"))
        first = n.element_id;
    ASSERT_TRUE(first) << p;
    const auto option = texts_in(*first);
    // The option may hold other texts besides its label, so the words only need to be among them.
    EXPECT_NE(std::find(option.begin(), option.end(), words), option.end()) << p;
    // Closes the menu again before the next project's select is opened.
    ASSERT_TRUE(click(select + "/trigger")) << p;
  }
  EXPECT_FALSE(shows("None: no board is bound"));
}

// Follows two edits through to the file. The project starts without an [agent] table, so every
// flag found there afterwards was written by the page's change.
TEST_F(AgentsPageTest, APermissionChangeWritesTheWholeAgentTable) {
  const auto folder = home.home() / "blink";
  // The comment line is there to show that a change keeps the rest of the file.
  open("blink", "# the desk board\n[board]\nid = \"C3DESK\"\n");
  act([](store::Store& s, auto&) { s.live.boards = {named_board("C3DESK", "Desk")}; });
  EXPECT_EQ(texts_in("agent-boards-row-0"),
            std::vector<std::string>({"Boards",
                                      "The boards agents may touch. Reset is always allowed on "
                                      "them.",
                                      "Bound board: Desk"}));
  EXPECT_TRUE(shows("~/blink/korl.toml"));

  ASSERT_TRUE(click("agent-flash-0"));
  // Saving: the tag shows and nothing more can be changed until the write ends.
  EXPECT_TRUE(shows("saving…"));
  // Falls within the running write and must be ignored. Otherwise two edits of the same file would
  // overlap.
  ASSERT_TRUE(click("agent-erase-0"));
  ASSERT_TRUE(until([&] { return now().policy_edits.empty(); }));
  auto written = korl_test::read_file(folder / "korl.toml");
  EXPECT_NE(written.find("# the desk board"), std::string::npos);
  EXPECT_NE(written.find("flash = false"), std::string::npos);
  // Erase was off from the start and is written out with the rest of the table. Had the click
  // during the write counted, this would be true.
  EXPECT_NE(written.find("erase = false"), std::string::npos);
  EXPECT_FALSE(shows("saving…"));

  // "No boards" writes an empty list, keeping the flags as they now are.
  ASSERT_TRUE(choose("agent-boards-0", 1));
  // Waits for the file's content as well as for the end of the edit, so the checks below read the
  // second write and not the first.
  ASSERT_TRUE(until([&] {
    return now().policy_edits.empty() &&
           korl_test::read_file(folder / "korl.toml").find("boards = []") != std::string::npos;
  }));
  EXPECT_NE(korl_test::read_file(folder / "korl.toml").find("flash = false"), std::string::npos);
  ASSERT_TRUE(until([&] { return texts_in("agent-boards-row-0").size() == 3; }));
  EXPECT_EQ(texts_in("agent-boards-row-0"),
            std::vector<std::string>(
                {"Boards", "None chosen: agents can build and read logs, but not flash, erase or "
                           "reset.",
                 "No boards"}));
}

TEST_F(AgentsPageTest, AnUnreadableFileOrAFailedWriteIsShownInTheGroup) {
  // The table header is never closed, so the file does not parse.
  open("blink", "[agent\n");
  open("radio");
  const auto radio = home.home() / "radio";
  // The failure is put into the store directly, under the project's folder as key, so no write has
  // to be made to fail.
  act([&](store::Store& s, auto&) {
    s.policy_edits[radio] = store::PolicyEdit{store::PolicyEdit::Failed{"korl.toml was not changed."}};
  });
  auto error = texts_in("policy-error-0");
  ASSERT_EQ(error.size(), 2u);
  EXPECT_EQ(error[0], "korl.toml cannot be read");
  // The text starts with the parser's own message, so only the sentence added by the page is
  // compared.
  EXPECT_TRUE(error[1].ends_with(" Agents may touch no board until it parses.")) << error[1];
  // A project whose policy cannot be read offers no controls, while one whose last write failed
  // keeps them, as the next line checks.
  EXPECT_FALSE(has("agent-boards-0"));
  EXPECT_TRUE(has("agent-flash-1"));
  EXPECT_TRUE(shows("Could not change the agent policy"));
  // Dismissing removes the project's entry from policy_edits, and the message goes with it.
  ASSERT_TRUE(click("policy-dismiss-1"));
  EXPECT_TRUE(now().policy_edits.empty());
  EXPECT_FALSE(shows("Could not change the agent policy"));
}

// ---- activity

live::Activity call(std::string tool, korl_core::audit::Outcome outcome = {}) {
  // A call without a given outcome counts as successful and shows as "ok". Fields left unset, such
  // as board or arguments, add no text to the row.
  live::Activity a;
  a.outcome = std::move(outcome);
  a.tool = live::SharedText(std::move(tool));
  a.when = live::SharedText("14:03:22 · just now · 12 ms");
  return a;
}

live::ClientActivity group(std::string client, std::vector<live::Activity> calls) {
  return {live::SharedText(std::move(client)), std::move(calls), live::SharedText("just now")};
}

// With kCollapsed at 5, seven calls show rows 0 to 4 and offer "Show 2 more" (7 - 5). Exactly five
// calls are the edge case: all of them show and there is no toggle.
TEST_F(AgentsPageTest, AGroupShowsFiveCallsUntilAskedForAll) {
  std::vector<live::Activity> seven, five;
  for (int i = 0; i < 7; ++i) seven.push_back(call("tool" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) five.push_back(call("five" + std::to_string(i)));
  act([&](store::Store& s, auto&) {
    s.live.clients = {group("claude-code", seven), group("cursor", five),
                      group("codex", {call("build")})};
  });
  EXPECT_TRUE(shows("7 calls · last just now"));
  EXPECT_TRUE(shows("1 call · last just now"));
  EXPECT_TRUE(has("claude-code-4"));
  EXPECT_FALSE(has("claude-code-5"));
  EXPECT_FALSE(has("activity-toggle-cursor"));
  EXPECT_TRUE(shows("Show 2 more"));
  ASSERT_TRUE(click("activity-toggle-claude-code"));
  EXPECT_TRUE(has("claude-code-6"));
  EXPECT_TRUE(shows("Show fewer"));
  ASSERT_TRUE(click("activity-toggle-claude-code"));
  EXPECT_FALSE(has("claude-code-5"));
}

TEST_F(AgentsPageTest, ACallRowShowsItsOutcomeAndOffersToAllowOnlyForAnOpenProject) {
  // Flash is not mentioned in the table and is therefore allowed, while erase is refused. The
  // difference decides between the button and "allowed now" below.
  open("blink", "[board]\nid = \"C3DESK\"\n[agent]\nboards = [\"C3DESK\"]\nerase = false\n");
  const auto blink = home.home() / "blink";
  korl_core::ErrorReport report;
  // The tool and sentence stay the same for each denied call, so rows differ only by the action
  // and project in allow, the fields that decide whether a button appears.
  auto denied = [&](korl_core::config::Action action, fs::path project) {
    auto a = call("erase_flash", korl_core::audit::Outcome::denied(report));
    a.board = live::SharedText("Desk");
    a.sentence = live::SharedText("The project does not let agents erase Desk.");
    a.allow = live::Allow{std::move(project), "C3DESK", action};
    return a;
  };
  auto failed = call("flash", korl_core::audit::Outcome::failed(report));
  failed.sentence = live::SharedText("espflash failed.");
  failed.arguments = live::SharedText("port /dev/ttyACM0 · 115200");
  auto ok = call("monitor");
  ok.arguments = live::SharedText("lines 200");
  // Six calls, one more than a folded group shows, so the last has to be unfolded before it can be
  // read.
  act([&](store::Store& s, auto&) {
    s.live.clients = {group("claude-code", {denied(korl_core::config::Action::Erase, blink),
                                            denied(korl_core::config::Action::Flash, blink),
                                            denied(korl_core::config::Action::Erase,
                                                   home.home() / "elsewhere"),
                                            failed, ok, call("devices")})};
  });
  EXPECT_EQ(texts_in("claude-code-0"),
            std::vector<std::string>({"erase_flash", "on Desk",
                                      "The project does not let agents erase Desk.",
                                      "Allow erase on Desk…", "denied",
                                      "14:03:22 · just now · 12 ms"}));
  // Flashing the desk board is allowed by now.
  EXPECT_EQ(texts_in("claude-code-1")[3], "allowed now");
  // A folder agent.log names that is not open here is not offered.
  EXPECT_EQ(texts_in("claude-code-2"),
            std::vector<std::string>({"erase_flash", "on Desk",
                                      "The project does not let agents erase Desk.", "denied",
                                      "14:03:22 · just now · 12 ms"}));
  EXPECT_EQ(texts_in("claude-code-3"),
            std::vector<std::string>({"flash", "espflash failed.", "port /dev/ttyACM0 · 115200",
                                      "failed", "14:03:22 · just now · 12 ms"}));
  EXPECT_EQ(texts_in("claude-code-4"),
            std::vector<std::string>({"monitor", "lines 200", "ok", "14:03:22 · just now · 12 ms"}));
  ASSERT_TRUE(click("activity-toggle-claude-code"));
  EXPECT_EQ(texts_in("claude-code-5"),
            std::vector<std::string>({"devices", "ok", "14:03:22 · just now · 12 ms"}));

  // The action carries the project, the board's id, the permission and the board's label. The page
  // itself does not touch korl.toml.
  ASSERT_TRUE(click("allow-claude-code-0"));
  EXPECT_EQ(dispatched, std::vector<std::string>{"AllowAgent blink C3DESK erase Desk"});
  // While the project's korl.toml is being written the button takes no clicks.
  act([&](store::Store& s, auto&) {
    // Set by hand with no write behind it, so the project stays busy for the click that follows.
    s.policy_edits[blink] = store::PolicyEdit{store::PolicyEdit::Writing{}};
  });
  ASSERT_TRUE(click("allow-claude-code-0"));
  EXPECT_EQ(dispatched.size(), 1u);
}

}  // namespace
}  // namespace korl_desktop::views
