// The AI agents page as a person connects an agent: the sidebar shows the page, Claude Code found
// on PATH offers Connect, which has claude register korl's server with its own `mcp add`; the row,
// the status bar and the sidebar then show the agent connected, and Disconnect has claude remove
// it again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What claude's `mcp add --scope user korl -- <program> mcp` and `mcp remove --scope user korl`
// do to the user's configuration, which the page reads back.
constexpr const char* kClaudeRegisters = R"(
if [ "$1 $2" = "mcp add" ]; then
  printf '{"mcpServers":{"korl":{"type":"stdio","command":"%s","args":["mcp"]}}}\n' "$7" \
    > "$HOME/.claude.json"
  echo "Added stdio MCP server korl with command: $7 mcp to user config"
fi
if [ "$1 $2" = "mcp remove" ]; then
  echo '{"mcpServers":{}}' > "$HOME/.claude.json"
  echo 'Removed MCP server "korl" from user config'
fi
)";

TEST(DesktopE2E, AgentsPageConnectsAndDisconnectsClaudeCodeThroughItsOwnCommand) {
  ASSERT_TRUE(fs::exists(KORL_PROGRAM)) << "the korl program is built with every target";
  Desktop app([&](Desktop& d) {
    // The command line tool where korl-desktop puts it, for agents to start.
    const fs::path korl = d.home().korl_home() / "bin" / "korl";
    fs::create_directories(korl.parent_path());
    fs::create_symlink(KORL_PROGRAM, korl);
    d.fakes().script("claude", kClaudeRegisters);
  });
  ASSERT_TRUE(app.started());
  // "AI agents" in the sidebar.
  ASSERT_TRUE(app.click_to_new_page("e2e-agents-page", 67, 129, app.area(215, 25, 300, 30)));

  // Claude Code's row, the first of the clients, with its button at the right; the agents'
  // segment at the status bar's right; the page's row in the sidebar, with its count.
  const std::vector<std::string> areas{app.area(233, 215, 742, 68), app.area(800, 653, 178, 22),
                                       app.area(10, 119, 195, 20)};
  const auto claude_calls = [&](size_t n) {
    std::vector<std::vector<std::string>> calls;
    korl_e2e::until([&] {
      calls.clear();
      for (const auto& call : app.fakes().calls("claude")) calls.push_back(call.args);
      return calls.size() >= n;
    });
    return calls;
  };
  // Away from the sidebar's row, which the pointer would draw hovered; once the row is drawn
  // without it, as a busy machine may paint the move late.
  app.point_at(app.main_window(), 600, 90);
  const auto offered = app.look_settled("e2e-agents-page", areas);
  app.click(app.main_window(), 940, 248);  // Connect
  const auto added = claude_calls(1);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], (std::vector<std::string>{"mcp", "add", "--scope", "user", "korl", "--",
                                                fs::canonical(KORL_PROGRAM).string(), "mcp"}));
  const auto connected = app.look_until("e2e-agents-connected", areas, [&](const auto& p) {
    return p[0] != offered[0] && p[1] != offered[1] && p[2] != offered[2];
  });
  EXPECT_NE(connected[0], offered[0]) << "the row shows Claude Code connected";
  EXPECT_NE(connected[1], offered[1]) << "and so does the status bar";
  EXPECT_NE(connected[2], offered[2]) << "and the sidebar counts it";

  app.click(app.main_window(), 917, 257);  // Disconnect, in the row grown by what Connect ran
  const auto removed = claude_calls(2);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[1], (std::vector<std::string>{"mcp", "remove", "--scope", "user", "korl"}));
  const auto disconnected = app.look_until("e2e-agents-disconnected", areas, [&](const auto& p) {
    return p[0] != connected[0] && p[1] == offered[1] && p[2] == offered[2];
  });
  EXPECT_NE(disconnected[0], connected[0]) << "the row no longer shows it connected";
  EXPECT_EQ(disconnected[1], offered[1]) << "the status bar says no agent is connected again";
  EXPECT_EQ(disconnected[2], offered[2]) << "and the sidebar offers Connect again";
}

}  // namespace
