/*
 * Checks how a Machine is filled from the environment, how it finds programs and korl itself, and
 * how the korl entry and the installed state of a client are read. Apart from the first test,
 * which works on the real process environment, the tests lay out files in a temporary folder and
 * query a Machine that machine_in points at it. Paths under `home` stand for the user's home, and
 * `first` and `second` are searched in that order. Files must be in place before the query that
 * reads them, and several tests add files step by step to show which place wins.
 */
#include "core/agent/clients.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sys/paths.hpp"
#include "support/client_machine.hpp"
#include "support/temp_home.hpp"

namespace korl_core::clients {
namespace {

namespace fs = std::filesystem;
using korl_test::machine_in;
using korl_test::ScopedEnv;
using korl_test::TempDir;

// Creates a stub script with exactly the given mode. The permissions are set after the write, so
// the umask has no part in them.
fs::path program(const TempDir& dir, const std::string& rel, fs::perms perms = fs::perms(0755)) {
  fs::path path = dir.write(rel, "#!/bin/sh\n");
  fs::permissions(path, perms);
  return path;
}

TEST(Machine, DiscoveryFollowsTheEnvironment) {
  korl_test::TempHome home;
  // The empty element between the colons must vanish, and `/usr/bin/` must count as a repeat of
  // `/usr/bin` in spite of its slash.
  ScopedEnv path("PATH", "/usr/bin::/opt/homebrew/bin:/usr/bin/");
  // An empty variable counts as unset here: the Claude folder is still the home folder.
  ScopedEnv claude("CLAUDE_CONFIG_DIR", "");
  ScopedEnv codex("CODEX_HOME", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  Machine m = Machine::current();
  const fs::path h = home.home();
  EXPECT_EQ(m.home, h);
  EXPECT_EQ(m.config, h / ".config");
  EXPECT_EQ(m.claude, h);
  EXPECT_EQ(m.codex, h / ".codex");
  EXPECT_EQ(m.bin, paths::bin_dir());
  EXPECT_EQ(m.apps, (std::vector<fs::path>{"/Applications", h / "Applications"}));
  // Folders from PATH come first in their own order, then the fallback folders. The four elements
  // above leave two entries, and `/usr/bin` appears once although it is named twice.
  EXPECT_EQ(m.path,
            (std::vector<fs::path>{"/usr/bin", "/opt/homebrew/bin", h / ".local/bin",
                                   h / ".claude/local", h / ".npm-global/bin", h / ".bun/bin",
                                   h / ".volta/bin", h / ".cargo/bin", "/usr/local/bin", "/bin"}));
  ASSERT_TRUE(m.exe_dir);
  EXPECT_EQ(*m.exe_dir, fs::canonical("/proc/self/exe").parent_path());

  // These guards overlap the earlier ones on the same variables. Locals are destroyed in reverse
  // order, so the later guards are undone before the ones they cover.
  ScopedEnv xdg_set("XDG_CONFIG_HOME", "/srv/config");
  ScopedEnv claude_set("CLAUDE_CONFIG_DIR", "/srv/claude");
  ScopedEnv codex_set("CODEX_HOME", "/srv/codex");
  ScopedEnv no_path("PATH", std::nullopt);
  // A Machine is a snapshot, so it has to be taken again after the variables change.
  m = Machine::current();
  EXPECT_EQ(m.config, "/srv/config");
  EXPECT_EQ(m.claude, "/srv/claude");
  EXPECT_EQ(m.codex, "/srv/codex");
  // Without a PATH the list begins straight away with the fallback folders.
  EXPECT_EQ(m.path.front(), h / ".local/bin");
  EXPECT_EQ(m.config_file(Client::VsCode, std::nullopt), "/srv/config/Code/User/mcp.json");
  EXPECT_EQ(m.config_file(Client::ClaudeDesktop, std::nullopt),
            "/srv/config/Claude/claude_desktop_config.json");

  ScopedEnv relative("XDG_CONFIG_HOME", "config");  // relative: not a base directory
  EXPECT_EQ(Machine::current().config, h / ".config");
}

TEST(Machine, FindsTheFirstExecutableFileAndTheKorlClientsShouldStart) {
  TempDir dir;
  Machine m = machine_in(dir);
  // Both names exist in `first` in a form that cannot be run. The search must pass over them and
  // go on to `second`, not stop at the first matching name.
  program(dir, "first/claude", fs::perms(0644));  // no execute bit
  fs::create_directories(dir / "first/codex");    // a folder
  const fs::path claude = program(dir, "second/claude");
  const fs::path codex = program(dir, "second/codex", fs::perms(0701));  // other's bit is enough
  EXPECT_EQ(m.find("claude"), claude);
  EXPECT_EQ(m.find("codex"), codex);
  EXPECT_EQ(m.find("cursor"), std::nullopt);

  // Nothing named korl exists in the three places yet, so the error has to name the bin folder and
  // say how to install the tool.
  auto none = m.korl();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "the korl command-line tool is not in " + m.bin.string() +
                ", beside this app or on the PATH, and MCP clients start korl through it. Install "
                "it beside korl-desktop (`cmake --install build --prefix ~/.local` in a checkout "
                "of korl), or link the one beside the app with Install Command Line Tool, then "
                "try again.");

  // The places are filled from the lowest rank to the highest while the earlier ones stay filled.
  // Each new result therefore proves precedence: PATH, then the program's folder, then the bin
  // folder.
  const fs::path on_path = program(dir, "second/korl");
  EXPECT_EQ(m.korl(), on_path);
  m.exe_dir = dir / "app";
  const fs::path beside = program(dir, "app/korl");
  EXPECT_EQ(m.korl(), beside);
  // The bin folder wins, and its link leads to the program it stands for.
  fs::create_directories(m.bin);
  fs::create_symlink(beside, m.bin / "korl");
  // The expected path is made canonical as well, because the temporary folder may itself lie
  // behind a link.
  EXPECT_EQ(m.korl(), fs::canonical(beside));
  fs::remove(m.bin / "korl");
  // A plain file in the bin folder is returned under its own path and still beats the copies in
  // `app` and `second`.
  const fs::path linked = program(dir, "korl-home/bin/korl");
  EXPECT_EQ(m.korl(), linked);
}

TEST(Configured, ClaudeCodeTakesTheLocalThenTheProjectThenTheUserEntry) {
  TempDir dir;
  Machine m = machine_in(dir);
  const fs::path project = dir / "proj";
  // The command text marks the place an entry came from, so comparing commands shows which one was
  // chosen.
  auto entry = [](const char* command) {
    return nlohmann::ordered_json{{"mcpServers", {{"korl", {{"command", command}}}}}};
  };
  // The flags say which entries exist; the two optionals are the commands expected with and
  // without a project, absent when no entry applies.
  struct Case {
    bool user, local, shared;
    std::optional<std::string> with_project, without;
  };
  const Case cases[] = {
      {false, false, false, std::nullopt, std::nullopt},
      {true, false, false, "user", "user"},
      {false, false, true, "shared", std::nullopt},
      {true, false, true, "shared", "user"},
      {true, true, true, "local", "user"},
      {false, true, false, "local", std::nullopt},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json user = nlohmann::ordered_json::object();
    // This assignment replaces the whole document, so it must come before the `projects` entries
    // are added.
    if (c.user) user = entry("user");
    if (c.local) user["projects"][project.string()] = entry("local");
    // An entry for another folder is present in each case. Its command is in no expected result,
    // so matching the wrong project would fail the test.
    user["projects"][(dir / "other").string()] = entry("elsewhere");
    dir.write("home/.claude.json", user.dump());
    // Clears what an earlier case left; removing a file that is not there is no error.
    fs::remove(project / ".mcp.json");
    if (c.shared) dir.write("proj/.mcp.json", entry("shared").dump());

    auto found = configured(m, Client::ClaudeCode, project);
    ASSERT_TRUE(found) << found.error().debug();
    // Transform maps the optional entry to its command and leaves an absent entry absent, so both
    // outcomes fit one comparison.
    EXPECT_EQ(found->transform([](const Server& s) { return s.command; }), c.with_project);
    auto user_only = configured(m, Client::ClaudeCode, std::nullopt);
    ASSERT_TRUE(user_only) << user_only.error().debug();
    EXPECT_EQ(user_only->transform([](const Server& s) { return s.command; }), c.without);
  }
}

TEST(Configured, EachClientReadsItsOwnFile) {
  TempDir dir;
  Machine m = machine_in(dir);
  const fs::path project = dir / "proj";
  dir.write("home/.config/Code/User/mcp.json",
            R"({"servers":{"korl":{"type":"stdio","command":"/user/korl","args":["mcp"]}}})");
  dir.write("proj/.vscode/mcp.json", R"({"servers":{"other":{}}})");
  // The number in `args` is not a string and is dropped, which leaves an empty list. The Codex
  // file below likewise keeps `mcp` and loses 3.
  dir.write("home/.cursor/mcp.json", R"({"mcpServers":{"korl":{"command":"/c/korl","args":[1]}}})");
  dir.write("home/.codex/config.toml",
            "model = \"x\"\n[mcp_servers.korl]\ncommand = \"/x/korl\"\nargs = [\"mcp\", 3]\n");
  // Valid JSON that is not an object reads as having no entry, without a problem. Planning a
  // connection is stricter and refuses such a document.
  dir.write("home/.config/Claude/claude_desktop_config.json", "[]");

  auto vscode_user = configured(m, Client::VsCode, std::nullopt);
  // Two levels are checked: the read succeeded, and it found an entry.
  ASSERT_TRUE(vscode_user && *vscode_user);
  EXPECT_EQ(**vscode_user, (Server{"/user/korl", {"mcp"}}));
  auto vscode_project = configured(m, Client::VsCode, project);
  ASSERT_TRUE(vscode_project);
  EXPECT_FALSE(*vscode_project) << "a project reads only the project's file";
  // Cursor gives the same entry from the home folder with or without a project.
  for (const auto& scope : {std::optional<fs::path>{}, std::optional<fs::path>{project}}) {
    auto cursor = configured(m, Client::Cursor, scope);
    ASSERT_TRUE(cursor && *cursor);
    EXPECT_EQ(**cursor, (Server{"/c/korl", {}}));
  }
  auto codex = configured(m, Client::Codex, std::nullopt);
  // The condition keeps error() from being called when the read succeeded but found no entry.
  ASSERT_TRUE(codex && *codex) << (codex ? "" : codex.error().debug());
  EXPECT_EQ(**codex, (Server{"/x/korl", {"mcp"}}));
  auto desktop = state(m, Client::ClaudeDesktop, std::nullopt);
  EXPECT_FALSE(desktop.server);
  EXPECT_FALSE(desktop.problem);
}

TEST(Configured, UnreadableFilesBecomeProblemsOfTheirClientOnly) {
  TempDir dir;
  Machine m = machine_in(dir);
  const fs::path desktop = dir.write("home/.config/Claude/claude_desktop_config.json", "{");
  const fs::path cursor =
      dir.write("home/.cursor/mcp.json", R"({"mcpServers":{},"mcpServers":{}})");
  const fs::path codex = dir.write("home/.codex/config.toml", "[mcp_servers\n");
  // A folder at the file's path makes the read itself fail, as opposed to the parsing.
  fs::create_directories(dir / "home/.config/Code/User/mcp.json");
  dir.write("home/.claude.json", " \n\t\n");  // blank: simply no entry

  auto all = states(m, std::nullopt);
  ASSERT_EQ(all.size(), 5u);
  std::vector<Client> order;
  for (const auto& s : all) order.push_back(s.client);
  EXPECT_EQ(order, std::vector<Client>(kClients.begin(), kClients.end()));
  const auto& claude_code = all[0];
  EXPECT_FALSE(claude_code.problem);
  EXPECT_FALSE(claude_code.server);

  const std::string fix = ". Fix or move it, then try again.";
  // Indexing by the enum value relies on the states being in enum order. A missing problem becomes
  // an empty text, so the comparison fails and nothing throws.
  auto problem = [&](Client c) { return all[static_cast<size_t>(c)].problem.value_or(""); };
  // The text between the brackets is the parser's own wording, so only the parts around it are
  // compared.
  EXPECT_TRUE(problem(Client::ClaudeDesktop).starts_with(desktop.string() + " is not valid JSON ("))
      << problem(Client::ClaudeDesktop);
  EXPECT_TRUE(problem(Client::ClaudeDesktop).ends_with(")" + fix));
  EXPECT_EQ(problem(Client::Cursor),
            cursor.string() + " is not valid JSON (duplicate key `mcpServers`)" + fix);
  EXPECT_TRUE(problem(Client::Codex).starts_with(codex.string() + " is not valid TOML ("))
      << problem(Client::Codex);
  EXPECT_EQ(problem(Client::VsCode), (dir / "home/.config/Code/User/mcp.json").string() +
                                         " cannot be read (Is a directory)" + fix);
  for (const auto& s : all) EXPECT_FALSE(s.server);
}

TEST(State, AClientIsInstalledWhereItsProgramFolderOrAppIs) {
  TempDir dir;
  Machine m = machine_in(dir);
  auto installed = [&](Client c) { return state(m, c, std::nullopt).location; };
  for (Client c : kClients) EXPECT_FALSE(installed(c)) << display_name(c);

  const fs::path claude = program(dir, "second/claude");
  // Claude.app is put in both application folders, and the shared one is expected to win.
  // Cursor.app is only in the home folder and must still be found.
  fs::create_directories(dir / "home/Applications/Cursor.app");
  fs::create_directories(dir / "Applications/Claude.app");
  fs::create_directories(dir / "home/Applications/Claude.app");
  const fs::path code = program(dir, "first/code");
  EXPECT_EQ(installed(Client::ClaudeCode), claude);
  EXPECT_EQ(installed(Client::Cursor), dir / "home/Applications/Cursor.app");
  EXPECT_EQ(installed(Client::ClaudeDesktop), dir / "Applications/Claude.app");
  EXPECT_EQ(installed(Client::VsCode), code);
  EXPECT_FALSE(installed(Client::Codex));

  // The client's own folder comes first.
  fs::create_directories(dir / "home/.cursor");
  fs::create_directories(dir / "home/.config/Code");
  fs::create_directories(dir / "home/.config/Claude");
  EXPECT_EQ(installed(Client::Cursor), dir / "home/.cursor");
  EXPECT_EQ(installed(Client::VsCode), dir / "home/.config/Code");
  EXPECT_EQ(installed(Client::ClaudeDesktop), dir / "home/.config/Claude");
  auto s = state(m, Client::VsCode, std::nullopt);
  EXPECT_TRUE(s.installed);
  // Only the Code folder exists at this point. The path is where the file belongs, whether or not
  // it is there.
  EXPECT_EQ(s.config, dir / "home/.config/Code/User/mcp.json");
}

}  // namespace
}  // namespace korl_core::clients
