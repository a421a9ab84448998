// korl mcp as a client of another process's hub, and that process going away.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_programs.hpp"
#include "support/hub_process.hpp"
#include "support/mcp_client.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The board listed as the only extra port, with a USB identity, for as long as this lives.
struct ListedPorts {
  explicit ListedPorts(const korl_test::PtyBoard& board)
      : extra("KORL_EXTRA_PORTS", (dir / "ports.json").string()) {
    dir.write("ports.json",
              Json::array({{{"path", board.port().string()},
                            {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "SER1"}}},
                            {"description", "test board"}}})
                  .dump());
  }
  korl_test::TempDir dir;
  korl_test::ScopedEnv extra;
};

// Whether the process is stopped (state T in its stat line).
bool stopped(pid_t pid) {
  std::string stat = korl_test::read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

TEST(HubReconnection, AGoneHubIsReplacedAndItsSessionsForgotten) {
  korl_test::TempHome home;
  korl_test::PtyBoard board("ttyUSB0");
  board.on_reset("rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)\r\nhello\r\n");
  ListedPorts ports(board);
  auto desktop = std::make_unique<korl_test::HubProcess>(home.korl_home() / "hub.sock");
  ASSERT_TRUE(desktop->ready());

  korl_test::McpClient mcp(home.root());
  Json first = mcp.call("monitor_start", {{"port", board.port().string()}, {"reset", false}});
  ASSERT_EQ(first["isError"], false) << first;
  std::uint64_t session = first["structuredContent"]["session"];
  Json read = mcp.call("monitor_read", {{"since", "start"}, {"wait_s", 1}});
  ASSERT_EQ(read["isError"], false) << read;

  desktop.reset();  // the serving process is gone

  // The next use reconnects to a hub of korl mcp's own, which numbers its sessions afresh: the
  // same number must be a new session, not the gone hub's with its cursor.
  Json again = mcp.call("monitor_start", {{"port", board.port().string()}});
  ASSERT_EQ(again["isError"], false) << again;
  EXPECT_EQ(again["structuredContent"]["session"], session);
  EXPECT_EQ(again["structuredContent"]["joined"], false);
  EXPECT_TRUE(std::string(again["structuredContent"]["summary"])
                  .starts_with(fmt::format("Monitor session {} is open on ", session)))
      << again;
  Json fresh = mcp.call("monitor_read", {{"until", "hello"}, {"wait_s", 10}});
  EXPECT_EQ(fresh["structuredContent"]["matched"], "hello") << fresh;
  EXPECT_TRUE(std::filesystem::exists(home.korl_home() / "hub.sock"));
  Json boards = mcp.call("devices");
  EXPECT_EQ(boards["structuredContent"]["boards"][0]["session"], session);
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.korl_home() / "hub.sock"));
}

TEST(HubReconnection, AStoppedServingProcessIsNamedAndServesOnOnceContinued) {
  korl_test::TempHome home;
  korl_test::PtyBoard board("ttyUSB0");
  ListedPorts ports(board);
  korl_test::HubProcess terminal(home.korl_home() / "hub.sock");
  ASSERT_TRUE(terminal.ready());

  korl_test::McpClient mcp(home.root());
  Json first = mcp.call("monitor_start", {{"port", board.port().string()}, {"reset", false}});
  ASSERT_EQ(first["isError"], false) << first;

  // The serving process is stopped in its terminal (Ctrl+Z): it holds the board and answers
  // nothing. The agent is told who holds it, and no hub of korl mcp's own takes its place.
  terminal.pause();
  const std::string named = fmt::format(
      "a stopped korl probe (process {}) serves the boards: `fg` it or end it", terminal.pid());
  Json stalled = mcp.call("monitor_start", {{"port", board.port().string()}, {"reset", false}});
  EXPECT_EQ(stalled["isError"], true) << stalled;
  EXPECT_NE(stalled.dump().find(named), std::string::npos) << stalled;
  EXPECT_EQ(stalled.dump().find("Check the cable"), std::string::npos) << stalled;

  // Continued, it serves the agent again.
  terminal.resume();
  Json again = mcp.call("monitor_start", {{"port", board.port().string()}, {"reset", false}});
  ASSERT_EQ(again["isError"], false) << again;
  board.play_lines({"after the stop"});
  Json read = mcp.call("monitor_read", {{"until", "after the stop"}, {"wait_s", 20}});
  EXPECT_EQ(read["structuredContent"]["matched"], "after the stop") << read;
  EXPECT_EQ(mcp.finish(), 0);
}

// The korl that serves the boards, a terminal's `korl monitor`, is stopped there with Ctrl+Z:
// the listings name it, as the other tools do, rather than say that no board is attached. Once
// it goes on they list its board again.
TEST(HubReconnection, AStoppedServingMonitorIsNamedByTheListings) {
  korl_test::TempHome home;
  korl_test::PtyBoard board("ttyUSB0");
  board.on_reset("rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)\r\nhello\r\n");
  ListedPorts ports(board);
  home.dir().write("work/Cargo.toml", "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n");
  korl_test::RunOptions options;
  options.cwd = home.root() / "work";
  auto serving = korl_test::start_korl({"monitor", "--port", board.port().string()}, options);
  ASSERT_TRUE(serving->wait_for_out("hello", std::chrono::seconds(20))) << serving->err();

  korl_test::McpClient mcp(home.root() / "work");
  const std::pair<std::string, std::function<Json()>> listings[] = {
      {"devices", [&] { return mcp.call("devices"); }},
      {"context", [&] { return mcp.call("context"); }},
      {"korl://boards", [&] { return mcp.request("resources/read", {{"uri", "korl://boards"}}); }},
  };
  for (const auto& [what, list] : listings) {
    EXPECT_NE(list().dump().find("SER1"), std::string::npos) << what;
  }

  serving->signal(SIGSTOP);
  ASSERT_TRUE(korl_test::eventually([&] { return stopped(serving->pid()); }));
  const std::string named = fmt::format(
      "a stopped korl monitor (process {}) serves the boards: `fg` it or end it.", serving->pid());
  for (const auto& [what, list] : listings) {
    SCOPED_TRACE(what);
    std::string answer = list().dump();
    EXPECT_NE(answer.find(named), std::string::npos) << answer;
    EXPECT_EQ(answer.find("No dev board is attached"), std::string::npos) << answer;
  }

  serving->signal(SIGCONT);
  for (const auto& [what, list] : listings) {
    EXPECT_NE(list().dump().find("SER1"), std::string::npos) << what;
  }
  EXPECT_EQ(mcp.finish(), 0);
  serving->signal(SIGINT);
  EXPECT_EQ(serving->wait(std::chrono::seconds(20)), 130) << serving->err();
}

// A process that holds the hub and takes connections but answers none (a korl that hangs) keeps
// no agent waiting. The handshake is answered while korl mcp's greeting of that process is still
// unanswered, so it never waited for it; every tool that needs the boards names the process and
// the way out, rather than send the agent to call again; and once it ends korl serves the boards.
TEST(HubReconnection, AHolderThatDoesNotAnswerKeepsNoAgentWaiting) {
  korl_test::TempHome home;
  korl_test::PtyBoard board("ttyUSB0");
  ListedPorts ports(board);
  auto deaf = std::make_unique<korl_test::HubProcess>(home.korl_home() / "hub.sock",
                                                      korl_test::HubProcess::Deaf{"korl monitor"});
  ASSERT_TRUE(deaf->ready());
  const pid_t pid = deaf->pid();
  auto greeting_waits = [&] { return deaf->held_connections().value_or(0) > 0; };
  // A project, and espflash installed, so that each tool gets as far as the boards.
  home.dir().write("work/Cargo.toml", "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n");
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash"});

  korl_test::McpClient mcp(home.root() / "work");
  EXPECT_TRUE(korl_test::eventually(greeting_waits))
      << "korl mcp gave up on the holder before it answered the handshake";

  const std::string named = fmt::format(
      "korl monitor (process {}) holds the boards but does not answer; ending it (Ctrl+C in its "
      "terminal, or `kill {}`) lets korl serve them.",
      pid, pid);
  const std::string port = board.port().string();
  const std::pair<std::string, std::function<Json()>> needing_boards[] = {
      {"devices", [&] { return mcp.call("devices"); }},
      {"board_info", [&] { return mcp.call("board_info", {{"port", port}}); }},
      {"monitor_start",
       [&] { return mcp.call("monitor_start", {{"port", port}, {"reset", false}}); }},
      {"context", [&] { return mcp.call("context"); }},
      {"korl://boards", [&] { return mcp.request("resources/read", {{"uri", "korl://boards"}}); }},
  };
  for (const auto& [what, call] : needing_boards) {
    SCOPED_TRACE(what);
    std::string answer = call().dump();
    EXPECT_NE(answer.find(named), std::string::npos) << answer;
    EXPECT_EQ(answer.find("may have quit"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("hub_unreachable"), std::string::npos) << answer;
  }
  Json devices = mcp.call("devices");
  EXPECT_EQ(devices["structuredContent"]["error"]["code"], "hub_served") << devices;
  // Still waited for: it would serve the agent as soon as it answered.
  EXPECT_TRUE(greeting_waits());

  deaf.reset();  // ended, as the sentence says
  EXPECT_TRUE(korl_test::eventually([&] {
    return mcp.call("devices").dump().find("SER1") != std::string::npos;
  }));
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
