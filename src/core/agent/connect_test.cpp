/*
 * Checks the planning and carrying out of changes to a client's configuration, together with the
 * shell quoting used to show commands. Most tests write a configuration under a temporary home,
 * plan with connect or disconnect, and compare either the plan or the file after apply. Expected
 * files are compared as whole texts, since order, indentation and escapes are part of the promise.
 * Commands run against FakePrograms, which records the calls and plays back chosen output, so no
 * real client is needed.
 */
#include "core/agent/connect.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/client_machine.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace korl_core::clients {
namespace {

namespace fs = std::filesystem;
using korl_test::machine_in;
using korl_test::read_file;
using korl_test::TempDir;

// Nothing has to exist at this path: planning only copies it into a command or an entry.
const fs::path kKorl = "/opt/tools/korl";

// Plans and carries out a registration, giving the file's text afterwards.
std::string connect_file(const Machine& m, Client client,
                         const std::optional<fs::path>& project = std::nullopt) {
  auto change = connect(m, client, kKorl, project);
  EXPECT_TRUE(change) << change.error().debug();
  // An ASSERT macro cannot be used in a function that returns a value, so each failed check is
  // followed by an explicit return before the result is dereferenced.
  if (!change) return {};
  const auto* write = std::get_if<Write>(&*change);
  EXPECT_NE(write, nullptr);
  if (write == nullptr) return {};
  // Qualified because Change is a std::variant: an unqualified call would also bring in std::apply
  // through argument-dependent lookup.
  auto applied = clients::apply(m, *change);
  EXPECT_TRUE(applied) << applied.error().debug();
  return read_file(write->path);
}

TEST(Quote, LeavesShellSafeWordsAndQuotesTheRest) {
  // Pairs of a word and its expected form. A space, a byte outside ASCII, a quote and a dollar
  // sign each force quoting, and the empty word must remain visible as `''`.
  const std::pair<std::string, std::string> cases[] = {
      {"mcp", "mcp"},
      {"--scope", "--scope"},
      {"/opt/tools/korl", "/opt/tools/korl"},
      {"user@host:1+2", "user@host:1+2"},
      {"/Users/ann/Library/Application Support/korl",
       "'/Users/ann/Library/Application Support/korl'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(quote(word), want) << word;
  const std::vector<std::string> args = {"mcp",  "add", "--scope",         "user",
                                         "korl", "--",  "/opt/tools/korl", "mcp"};
  // Every word here is plain, so the line reads just as a person would type it.
  EXPECT_EQ(shell_line("claude", args), "claude mcp add --scope user korl -- /opt/tools/korl mcp");
}

TEST(Connect, CommandLineClientsGetTheirOwnCommands) {
  TempDir dir;
  Machine m = machine_in(dir);
  const fs::path project = dir / "proj";
  using Args = std::vector<std::string>;
  struct Case {
    Client client;
    std::optional<fs::path> project;
    Command want;
  };
  // Without a project Claude Code gets the user scope and no folder; with one it gets the folder
  // and no scope. Codex is given a project too, and its command must not show it.
  const Case cases[] = {
      {Client::ClaudeCode,
       std::nullopt,
       {"claude", Args{"mcp", "add", "--scope", "user", "korl", "--", kKorl, "mcp"}, std::nullopt}},
      {Client::ClaudeCode,
       project,
       {"claude", Args{"mcp", "add", "korl", "--", kKorl, "mcp"}, project}},
      {Client::Codex, project, {"codex", Args{"mcp", "add", "korl", "--", kKorl, "mcp"}, {}}},
  };
  for (const Case& c : cases) {
    // This only plans, so no client program is needed on the machine.
    auto change = connect(m, c.client, kKorl, c.project);
    ASSERT_TRUE(change) << change.error().debug();
    // Wrapping the command in a Change compares the kind of change as well as its contents.
    EXPECT_EQ(*change, Change{c.want});
  }
}

TEST(Connect, ANewFileHoldsOnlyTheEntry) {
  TempDir dir;
  Machine m = machine_in(dir);
  // Neither the file nor its folder exists at the start, so apply has to create both.
  EXPECT_EQ(connect_file(m, Client::Cursor),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"korl\": {\n"
            "      \"command\": \"/opt/tools/korl\",\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n");
  // VS Code's project file, in a .vscode folder that does not exist yet.
  EXPECT_EQ(connect_file(m, Client::VsCode, dir / "proj"),
            "{\n"
            "  \"servers\": {\n"
            "    \"korl\": {\n"
            "      \"type\": \"stdio\",\n"
            "      \"command\": \"/opt/tools/korl\",\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "proj/.vscode/mcp.json"));
  // A blank file starts from nothing as well.
  dir.write("home/.config/Claude/claude_desktop_config.json", "\n  \n");
  // Claude Desktop and Cursor use the same format, so the Cursor file written at the top of this
  // test serves as the expected text. That step has to come first.
  EXPECT_EQ(connect_file(m, Client::ClaudeDesktop), read_file(dir / "home/.cursor/mcp.json"));
}

TEST(Connect, KeepsEverythingElseInItsOrderAndIsStable) {
  TempDir dir;
  Machine m = machine_in(dir);
  // The keys are out of alphabetical order and korl stands between two other servers, so sorting
  // or moving it would show. The text adds accented letters, escaped quotes, a backslash and a
  // control character.
  const std::string before =
      "{\"zeta\":1,\"mcpServers\":{\"b\":{\"command\":\"b\"},\"korl\":{\"command\":\"/old\"},"
      "\"a\":{\"args\":[],\"env\":{}}},\"alpha\":{\"text\":\"\xc3\xa9t\xc3\xa9 \\\"q\\\" \\\\ "
      "\\u0001\"}}";
  dir.write("home/.config/Claude/claude_desktop_config.json", before);
  const std::string first = connect_file(m, Client::ClaudeDesktop);
  // Only korl's entry has new contents, and it keeps its place between b and a. The accented
  // letters stay as they are, while the control character remains an escape because JSON demands
  // it.
  EXPECT_EQ(first,
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"mcpServers\": {\n"
            "    \"b\": {\n"
            "      \"command\": \"b\"\n"
            "    },\n"
            "    \"korl\": {\n"
            "      \"command\": \"/opt/tools/korl\",\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ]\n"
            "    },\n"
            "    \"a\": {\n"
            "      \"args\": [],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  },\n"
            "  \"alpha\": {\n"
            "    \"text\": \"\xc3\xa9t\xc3\xa9 \\\"q\\\" \\\\ \\u0001\"\n"
            "  }\n"
            "}\n");
  // The second run reads the file the first one wrote, so this also shows that the output parses
  // back to the same document.
  EXPECT_EQ(connect_file(m, Client::ClaudeDesktop), first) << "a second run changes nothing";

  dir.write("home/.cursor/mcp.json", R"({"other":true,"mcpServers":{"x":{}}})");
  auto added = connect_file(m, Client::Cursor);
  // An ordered parse is needed here: the default JSON type would sort the keys and hide where korl
  // was put.
  auto parsed = nlohmann::ordered_json::parse(added);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed["mcpServers"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "korl"})) << "a new server comes last";
}

TEST(Connect, RefusesFilesItCannotEditAndLeavesThemAlone) {
  TempDir dir;
  Machine m = machine_in(dir);
  const fs::path file = dir / "home/.cursor/mcp.json";
  const std::string fix = ". Fix or move it, then try again.";
  struct Case {
    std::string content;
    std::string problem;  // a prefix of the problem when it ends in "("
  };
  // Each content is either no JSON that can be read or has no object to hold the entry. The
  // comment and the repeated key must be refused, since writing back a parsed document could not
  // keep them.
  const Case cases[] = {
      {"[]", "does not hold a JSON object"},
      {R"({"mcpServers":"korl"})", "has a `mcpServers` that is not an object"},
      {"{", "is not valid JSON ("},
      {"{\"mcpServers\": {}, // a comment\n}", "is not valid JSON ("},
      {R"({"mcpServers":{"korl":{}},"mcpServers":{}})",
       "is not valid JSON (duplicate key `mcpServers`)"},
  };
  for (const Case& c : cases) {
    // Adds the content to each failure message in this pass, which tells the cases apart.
    SCOPED_TRACE(c.content);
    dir.write("home/.cursor/mcp.json", c.content);
    // Removing has to refuse the same files with the same message as adding.
    for (bool adding : {true, false}) {
      auto change = adding ? connect(m, Client::Cursor, kKorl, std::nullopt)
                           : disconnect(m, Client::Cursor, std::nullopt);
      ASSERT_FALSE(change);
      ASSERT_TRUE(change.error().is<error::ClientConfig>()) << change.error().debug();
      const std::string message = change.error().message();
      if (c.problem.ends_with("(")) {
        EXPECT_TRUE(message.starts_with(file.string() + " " + c.problem)) << message;
        EXPECT_TRUE(message.ends_with(")" + fix)) << message;
      } else {
        EXPECT_EQ(message, file.string() + " " + c.problem + fix);
      }
    }
    // Both plans have failed by now, so the bytes must be as written, with no `.new` file left
    // beside them.
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_FALSE(fs::exists(file.string() + ".new"));
  }
}

TEST(Disconnect, MovesTheLastServerIntoKorlsPlace) {
  TempDir dir;
  Machine m = machine_in(dir);
  // korl is the second of four servers. The last one, c, takes its place, so a, korl, b, c becomes
  // a, c, b, and the members around `servers` stay where they were.
  const fs::path file = dir.write(
      "home/.config/Code/User/mcp.json",
      R"({"inputs":[],"servers":{"a":{"command":"a"},"korl":{"type":"stdio"},"b":{"command":"b"},"c":{"command":"c"}},"last":null})");
  auto change = disconnect(m, Client::VsCode, std::nullopt);
  ASSERT_TRUE(change) << change.error().debug();
  ASSERT_TRUE(clients::apply(m, *change));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"inputs\": [],\n"
            "  \"servers\": {\n"
            "    \"a\": {\n"
            "      \"command\": \"a\"\n"
            "    },\n"
            "    \"c\": {\n"
            "      \"command\": \"c\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"command\": \"b\"\n"
            "    }\n"
            "  },\n"
            "  \"last\": null\n"
            "}\n");
  // Planned again from the file just written: korl is gone, so there is nothing to do.
  auto again = disconnect(m, Client::VsCode, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Change{Unchanged{}});
}

TEST(Disconnect, NothingToRemoveIsUnchanged) {
  TempDir dir;
  Machine m = machine_in(dir);
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  // The fake programs are the only ones that can be found, so a command run by mistake would be
  // recorded in `fakes`.
  m.path = {korl_test::FakePrograms::bin_dir()};
  // This file has no server object at all. The one added in memory during planning must not reach
  // the disk.
  const fs::path cursor = dir.write("home/.cursor/mcp.json", "{\"other\": 1}");
  const fs::path desktop =
      dir.write("home/.config/Claude/claude_desktop_config.json", R"({"mcpServers":{"x":{}}})");
  dir.write("home/.codex/config.toml", "[mcp_servers.other]\ncommand = \"x\"\n");
  // The clients cover different ways of having no entry: Cursor lacks the server object, Claude
  // Desktop and Codex hold another server, and VS Code and Claude Code have no file.
  for (Client c : kClients) {
    auto change = disconnect(m, c, std::nullopt);
    ASSERT_TRUE(change) << change.error().debug();
    EXPECT_EQ(*change, Change{Unchanged{}}) << display_name(c);
    EXPECT_TRUE(clients::apply(m, *change));
  }
  // Comparing the exact text shows that the file was not even reformatted.
  EXPECT_EQ(read_file(cursor), "{\"other\": 1}");
  EXPECT_EQ(read_file(desktop), R"({"mcpServers":{"x":{}}})");
  EXPECT_TRUE(fakes.calls().empty()) << "no client program ran";

  // Now the entry exists, so the same call plans the removal command. It is compared but not run.
  dir.write("home/.codex/config.toml", "[mcp_servers.korl]\ncommand = \"/x\"\n");
  auto codex = disconnect(m, Client::Codex, std::nullopt);
  ASSERT_TRUE(codex);
  // Given a name of its own because commas inside braces would split the arguments of the
  // EXPECT_EQ macro.
  const Change remove_codex = Command{"codex", {"mcp", "remove", "korl"}, std::nullopt};
  EXPECT_EQ(*codex, remove_codex);
  // An entry without a command still counts as present, so its removal is planned.
  dir.write("home/.claude.json", R"({"mcpServers":{"korl":{}}})");
  auto claude = disconnect(m, Client::ClaudeCode, std::nullopt);
  ASSERT_TRUE(claude);
  const Change remove_claude =
      Command{"claude", {"mcp", "remove", "--scope", "user", "korl"}, std::nullopt};
  EXPECT_EQ(*claude, remove_claude);
}

TEST(Apply, RunsTheClientProgramWithTheMachinesSearchFolders) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  TempDir dir;
  Machine m = machine_in(dir);
  // The first folder holds no claude, so the search has to go on to the fake one.
  m.path = {dir / "tools", korl_test::FakePrograms::bin_dir(), "/usr/bin"};
  fs::create_directories(dir / "proj");
  // The space in the path must arrive inside a single argument, and the project folder must become
  // the working folder.
  const Command add{
      "claude", {"mcp", "add", "korl", "--", "/opt/my tools/korl", "mcp"}, dir / "proj"};
  ASSERT_TRUE(clients::apply(m, add));
  auto calls = fakes.calls("claude");
  // The size is asserted first, because indexing an empty list below would be undefined.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, add.args);
  EXPECT_EQ(calls[0].cwd, (dir / "proj").string());
  // The folder of the program found comes first, followed by the machine's three folders in order.
  // The fake folder therefore appears twice.
  EXPECT_EQ(calls[0].env["PATH"], korl_test::FakePrograms::bin_dir().string() + ":" +
                                      (dir / "tools").string() + ":" +
                                      korl_test::FakePrograms::bin_dir().string() + ":/usr/bin");
  EXPECT_EQ(calls[0].env["HOME"], home.home().string()) << "the rest of the environment is kept";

  // The recorded arguments have no quotes, but the line shown in an error does, so that it can be
  // pasted.
  const std::string line = "claude mcp add korl -- '/opt/my tools/korl' mcp";
  struct Case {
    std::string out, err;
    int code;
    std::string detail;
  };
  // The detail is the last line that is not blank, trimmed. In the third case standard error holds
  // only blanks, so `added nothing` comes from standard output. In the fourth, `last` from
  // standard error wins over `out`.
  const Case cases[] = {
      {"", "Error: server exists\n\n", 1, "Error: server exists"},
      {"", "", 1, "exit code 1"},
      {"  added nothing  \r\n   \n", " \n", 3, "added nothing"},
      {"out\n", "first\n  last  \r\n\n", 2, "last"},
  };
  for (const Case& c : cases) {
    // Output, errors and exit code are set anew for each case, so nothing carries over from the
    // one before.
    fakes.stdout_of("claude", c.out);
    fakes.stderr_of("claude", c.err);
    fakes.exit_code("claude", c.code);
    auto failed = clients::apply(m, add);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<error::ClientCommandFailed>()) << failed.error().debug();
    EXPECT_EQ(failed.error().message(),
              "`" + line + "` failed: " + c.detail + ". Run it in a terminal to see why.");
  }
  // The shell sends itself SIGTERM. It then has no exit code, and the failure must be reported as
  // an interruption, not as a failed command.
  fakes.script("claude", "kill -TERM $$");
  auto killed = clients::apply(m, add);
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().is<error::Interrupted>()) << killed.error().debug();

  m.path = {dir / "tools"};
  // Earlier cases have already recorded calls, so the count is compared with this one and not with
  // zero.
  const size_t before = fakes.calls().size();
  // The remaining folder holds no codex. The error comes from the search, before a process is
  // started.
  auto missing = clients::apply(m, Command{"codex", {"mcp", "remove", "korl"}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "`codex` is not on the PATH, in ~/.local/bin or in Homebrew's bin. Install it, or run "
            "`codex mcp remove korl` in a terminal where it is.");
  EXPECT_EQ(fakes.calls().size(), before);
}

TEST(Apply, AWrittenFileKeepsItsModeAndItsLinkAndANewOneIsPrivate) {
  TempDir dir;
  Machine m = machine_in(dir);
  // A private file of tokens stays private.
  const fs::path cursor = dir.write("home/.cursor/mcp.json", R"({"token":"secret"})");
  ::chmod(cursor.c_str(), 0600);
  // Replacing the file must carry over its mode, even though the text is written anew.
  connect_file(m, Client::Cursor);
  struct stat st {};
  ASSERT_EQ(::stat(cursor.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions together with the setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(read_file(cursor).find("secret"), std::string::npos);

  // A configuration kept elsewhere and linked in stays linked, and the real file changes.
  const fs::path real = dir.write("dotfiles/claude.json", R"({"mcpServers":{}})");
  ::chmod(real.c_str(), 0640);
  // The client's path is only a link, while the data lies in another folder. Replacing the link
  // itself would cut the two apart and leave the real file out of date.
  const fs::path link = dir / "home/.config/Claude/claude_desktop_config.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  const std::string text = connect_file(m, Client::ClaudeDesktop);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), text);
  EXPECT_NE(text.find("/opt/tools/korl"), std::string::npos);
  // The mode is read from the real file. It stays 0640, which shows that the owner-only mode is
  // not forced on a file that already exists.
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A file korl creates is private, whatever the umask lets other files be.
  const mode_t mask = ::umask(0);
  // This project folder does not exist yet, so the file is certainly a new one.
  const std::string created = connect_file(m, Client::VsCode, dir / "project");
  ::umask(mask);
  ASSERT_EQ(::stat((dir / "project/.vscode/mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(created.find("/opt/tools/korl"), std::string::npos);
}

}  // namespace
}  // namespace korl_core::clients
