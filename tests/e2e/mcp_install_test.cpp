// `korl mcp install` as a user runs it from a project folder: a private home holding the agent
// clients' configurations as people leave them (other servers, secrets in a private file, a file
// linked in from elsewhere, a broken file), and fake claude and codex programs that log any call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::read_file;
using korl_test::run_korl;
using korl_test::RunOptions;

// This folder holds both the `.before.json` files a test starts from and the files korl must turn
// them into.
const fs::path kMcpGolden = fs::path(KORL_TEST_DATA_DIR) / "mcp";

// The text of a golden file with the running korl's path put in.
std::string golden(const std::string& name) {
  std::string text = read_file(kMcpGolden / name);
  // The canonical path is put in because the tests expect korl to name itself by its resolved
  // path, not by a link to it.
  const std::string korl = fs::canonical(KORL_PROGRAM).string();
  // Each pass searches again from the start, so every marker is replaced; the 6 is the length of
  // `@KORL@`. The loop ends only if korl's own path does not contain that marker.
  for (size_t at; (at = text.find("@KORL@")) != std::string::npos;) text.replace(at, 6, korl);
  return text;
}

// The program's path as a shell takes it, for the command lines korl prints.
std::string shell_word(const std::string& word) {
  // One character outside the list is enough to quote the whole word: `/opt/korl` stays as it is,
  // `/my dir/korl` becomes `'/my dir/korl'`. The cast matters because isalnum is undefined for a
  // negative char.
  const bool plain = std::ranges::all_of(word, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+:@").find(c) != std::string_view::npos;
  });
  return plain ? word : "'" + word + "'";  // test paths hold no single quote
}

// Follows links, so a link gives its target's mode. The mask drops the file type bits: 0100600
// becomes 0600. If stat fails, the test is marked failed and the result is 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class McpInstall : public testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that paths built from project_ equal those korl prints even when the
    // temporary folder is reached through a link.
    project_ = fs::canonical(home_.root()) / "work/blinky";
    fs::create_directories(project_);
  }

  korl_test::RunResult korl(std::vector<std::string> args,
                            std::optional<std::string> xdg = std::nullopt) const {
    args.insert(args.begin(), {"mcp", "install"});
    RunOptions o;
    // The variables that could move a client's configuration folder are all named here, so that
    // the settings of whoever runs the tests do not decide where korl looks; only `xdg` can give
    // one a value.
    o.env = {{"NO_COLOR", "1"},
             {"CLICOLOR_FORCE", std::nullopt},
             {"XDG_CONFIG_HOME", std::move(xdg)},
             {"CLAUDE_CONFIG_DIR", std::nullopt},
             {"CODEX_HOME", std::nullopt}};
    // The working folder decides where the VS Code file goes: `.vscode/mcp.json` under project_.
    o.cwd = project_;
    auto r = run_korl(args, o);
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  fs::path home() const { return home_.home(); }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  fs::path project_;
};

TEST_F(McpInstall, FileClientsGetTheEntryAndASecondRunChangesNothing) {
  const fs::path cursor =
      home_.dir().write("home/.cursor/mcp.json", read_file(kMcpGolden / "cursor.before.json"));
  ::chmod(cursor.c_str(), 0600);  // it holds a token
  // Claude Desktop's file lives in a dotfiles folder and is linked in.
  const fs::path dotfiles = home_.dir().write(
      "home/dotfiles/claude.json", read_file(kMcpGolden / "claude_desktop_config.before.json"));
  const fs::path desktop = home() / ".config/Claude/claude_desktop_config.json";
  fs::create_directories(desktop.parent_path());
  fs::create_symlink(dotfiles, desktop);

  struct Case {
    std::string client, name;
    fs::path file;  // as korl names it
    // Differs from `file` only for Claude Desktop, where korl names the link but the content and
    // mode are checked on the linked file.
    fs::path written;
    std::string golden;
    mode_t mode;  // of a file that was there before; a new one is the owner's alone
  };
  // mode_of(dotfiles) is read here, before korl runs, so it is the mode korl has to keep. VS Code
  // has no file yet, so its 0600 is that of a new one.
  const Case cases[] = {
      {"cursor", "Cursor", cursor, cursor, "cursor.json", mode_t{0600}},
      {"vscode", "VS Code", project_ / ".vscode/mcp.json", project_ / ".vscode/mcp.json",
       "vscode.json", mode_t{0600}},
      {"claude-desktop", "Claude Desktop", desktop, dotfiles, "claude_desktop_config.json",
       mode_of(dotfiles)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    // Both runs face the same checks: the second must report the same success and leave the same
    // bytes, with no second korl entry.
    for (int run = 0; run < 2; ++run) {
      auto r = korl({"--client", c.client});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "ok added korl to " + c.name + " in " + c.file.string() + "\n  restart " +
                           c.name + " to load it\n");
      EXPECT_EQ(read_file(c.written), golden(c.golden));
      EXPECT_EQ(mode_of(c.written), c.mode);
      EXPECT_FALSE(fs::exists(c.file.string() + ".new"));
    }
  }
  // is_symlink looks at the link itself; a file renamed over it would still read correctly but
  // fail here.
  EXPECT_TRUE(fs::is_symlink(desktop)) << "the link stays a link";
  EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(McpInstall, TheConfigurationFolderFollowsXdgConfigHome) {
  const fs::path config = home_.root() / "xdg";
  auto r = korl({"--client", "claude-desktop"}, config.string());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path file = config / "Claude/claude_desktop_config.json";
  EXPECT_EQ(r.out, "ok added korl to Claude Desktop in " + file.string() +
                       "\n  restart Claude Desktop to load it\n");
  EXPECT_TRUE(fs::is_regular_file(file));
  // The default folder must not appear either, or korl would have written to both places.
  EXPECT_FALSE(fs::exists(home() / ".config/Claude"));
}

TEST_F(McpInstall, PrintShowsTheFileWithoutWritingIt) {
  const fs::path cursor =
      home_.dir().write("home/.cursor/mcp.json", read_file(kMcpGolden / "cursor.before.json"));
  auto r = korl({"--client", "cursor", "--print"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The hint goes to standard error, so standard output holds nothing but the file's text and can
  // be redirected.
  EXPECT_EQ(r.err, "=> add this to " + cursor.string() + ":\n");
  // The same golden file as after a real install: the whole merged file is printed, not just
  // korl's entry.
  EXPECT_EQ(r.out, golden("cursor.json"));
  EXPECT_EQ(read_file(cursor), read_file(kMcpGolden / "cursor.before.json"));

  auto fresh = korl({"--client", "vscode", "--print"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, golden("vscode.json"));
  // Checks the folder, not just the file, as creating the parent would already be a write.
  EXPECT_FALSE(fs::exists(project_ / ".vscode"));
}

TEST_F(McpInstall, CommandLineClientsGetTheLineToRun) {
  const std::string korl_path = shell_word(fs::canonical(KORL_PROGRAM).string());
  struct Case {
    std::string client, name, line;
  };
  const Case cases[] = {
      {"claude-code", "Claude Code", "claude mcp add korl -- " + korl_path + " mcp"},
      {"codex", "Codex", "codex mcp add korl -- " + korl_path + " mcp"},
  };
  for (const Case& c : cases) {
    // For these clients `--print` changes nothing: both forms print the same line and write no
    // file.
    for (bool print : {false, true}) {
      SCOPED_TRACE(c.client + (print ? " --print" : ""));
      std::vector<std::string> args = {"--client", c.client};
      if (print) args.push_back("--print");
      auto r = korl(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "=> run this to add korl to " + c.name + ":\n");
      EXPECT_EQ(r.out, c.line + "\n");
    }
  }
  EXPECT_TRUE(fakes_.calls().empty()) << "the person runs the line, not korl";
  EXPECT_FALSE(fs::exists(home() / ".claude.json"));
  EXPECT_FALSE(fs::exists(home() / ".codex"));
}

TEST_F(McpInstall, ABrokenFileIsNeverOverwritten) {
  // Ends after a comma with two objects still open, as a half-finished edit would.
  const std::string broken = "{\n  \"servers\": {\n    \"other\": {\"command\": \"x\"},\n";
  const fs::path file = project_ / ".vscode/mcp.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << broken;
  for (bool print : {false, true}) {
    std::vector<std::string> args = {"--client", "vscode"};
    if (print) args.push_back("--print");
    auto r = korl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the two ends of the message are compared; the parser's own wording between the
    // parentheses is left free.
    EXPECT_TRUE(r.err.starts_with("error: " + file.string() + " is not valid JSON (")) << r.err;
    EXPECT_TRUE(r.err.ends_with("). Fix or move it, then try again.\n")) << r.err;
    // Checked after each run, so the plain run is known to have left the file alone before
    // `--print` reads it.
    EXPECT_EQ(read_file(file), broken);
  }
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
}

}  // namespace
