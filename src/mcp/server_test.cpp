// korl mcp driven the way client applications drive it: the built program, its standard input
// and output as pipes, one JSON-RPC message per line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "support/fake_programs.hpp"
#include "support/mcp_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using Json = nlohmann::ordered_json;
using korl_test::Running;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Json request(int id, std::string_view method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json initialize_params(std::string_view version,
                       Json client = {{"name", "interop"}, {"version", "1"}}) {
  return Json{{"protocolVersion", version},
              {"capabilities", Json::object()},
              {"clientInfo", std::move(client)}};
}

class McpServer : public testing::Test {
 protected:
  McpServer() { fs::create_directories(home_.root() / "work"); }

  std::unique_ptr<Running> start() {
    korl_test::RunOptions options;
    options.cwd = home_.root() / "work";
    return korl_test::start_korl({"mcp"}, options);
  }
  // Sends a request and gives its answer.
  static Json ask(Running& child, const Json& message) {
    child.write_input(korl_core::json::compact(message) + "\n");
    auto line = child.next_line(10s);
    EXPECT_TRUE(line) << "no answer to " << message;
    return line ? Json::parse(*line) : Json();
  }
  static Json initialized(Running& child, Json client = {{"name", "interop"}, {"version", "1"}}) {
    Json answer =
        ask(child, request(0, "initialize", initialize_params("2025-06-18", std::move(client))));
    child.write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n");
    return answer;
  }
  std::vector<Json> audit() const { return korl_test::audit_lines(home_.korl_home()); }
  fs::path socket() const { return home_.korl_home() / "hub.sock"; }

  korl_test::TempHome home_;
};

TEST_F(McpServer, InitializeAnswersIdentityCapabilitiesAndInstructions) {
  auto owned = start();
  auto& child = *owned;
  Json answer = initialized(child);
  std::string expected =
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"prompts":{},"resources":{},"tools":{}},"serverInfo":{"name":"korl","version":"0.1.1"},"instructions":"korl builds, flashes and watches bare-metal Rust (esp-hal) firmware on ESP32 boards attached to this machine. Work in a loop: build, flash (or run, which also watches the boot log), monitor_read, fix, repeat. Read context (or the project's AGENTS.md) before writing code, and take pins from board_catalog and API usage from the esp-hal examples context links to, at the project's exact esp-hal release. Long tools return {job, state: \"running\"} after wait_s; continue with job_wait. Panics come back symbolized, with the source lines around each frame in the project. Only ask a person for help when a result carries needs_human."}})";
  EXPECT_EQ(korl_core::json::compact(answer), expected);
  EXPECT_EQ(korl_mcp::server::kInstructions.size(), 629u);
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(child.err(), "");
}

TEST_F(McpServer, NegotiatesTheClientsVersionWhenServed) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1.0", "2025-11-25"}};
  for (const auto& [asked, settled] : cases) {
    EXPECT_EQ(korl_mcp::server::Korl::initialize(initialize_params(asked))["protocolVersion"],
              settled);
  }
  auto owned = start();
  auto& child = *owned;
  Json answer = ask(child, request(0, "initialize", initialize_params("2024-11-05")));
  EXPECT_EQ(answer["result"]["protocolVersion"], "2024-11-05");
}

TEST_F(McpServer, DefaultAnswersAndTheToolNameCheck) {
  auto owned = start();
  auto& child = *owned;
  initialized(child);
  EXPECT_EQ(korl_core::json::compact(ask(child, request(1, "ping"))),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  for (const char* method : {"logging/setLevel", "resources/subscribe", "tasks/list", "no/such"}) {
    Json answer = ask(child, request(2, method));
    EXPECT_EQ(answer["error"]["code"], -32601) << method;
    EXPECT_NE(answer["error"]["message"].get<std::string>().find(method), std::string::npos);
  }
  for (const char* name : {"Build", ""}) {
    Json answer =
        ask(child, request(3, "tools/call", {{"name", name}, {"arguments", Json::object()}}));
    EXPECT_EQ(
        korl_core::json::compact(answer["error"]),
        fmt::format(
            R"({{"code":-32602,"message":"unknown tool `{}`; tools/list has the korl tools"}})",
            name));
  }
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(ask(child, request(5, "tools/list", {{"cursor", nullptr}}))["result"],
            ask(child, request(5, "tools/list"))["result"]);
  child.write_input("{nope\n");
  Json parse = Json::parse(child.next_line(10s).value_or("null"));
  EXPECT_EQ(parse["error"]["code"], -32700);
  EXPECT_TRUE(parse["id"].is_null());
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
}

// Every listing is one page, so a cursor is one korl never gave, and a read names its resource
// with a string: either way the request's parameters are wrong, not the resource unknown.
TEST_F(McpServer, ACursorKorlNeverGaveAndAReadWithoutAUriAreInvalidParams) {
  auto owned = start();
  auto& child = *owned;
  initialized(child);
  const std::pair<Json, std::string> cases[] = {
      {request(1, "tools/list", {{"cursor", "x"}}),
       "unknown cursor `x`: korl answers tools/list in one page, so start without a cursor"},
      {request(2, "tools/list", {{"cursor", 3}}),
       "unknown cursor `3`: korl answers tools/list in one page, so start without a cursor"},
      {request(3, "resources/list", {{"cursor", "eyJwYWdlIjoyfQ"}}),
       "unknown cursor `eyJwYWdlIjoyfQ`: korl answers resources/list in one page, so start "
       "without a cursor"},
      {request(4, "resources/templates/list", {{"cursor", "x"}}),
       "unknown cursor `x`: korl answers resources/templates/list in one page, so start without "
       "a cursor"},
      {request(5, "prompts/list", {{"cursor", std::string(1'000, 'c')}}),
       "unknown cursor `" + std::string(200, 'c') +
           "…`: korl answers prompts/list in one page, so start without a cursor"},
      {request(6, "resources/read"), "resources/read needs `uri`, the resource's URI as a string"},
      {request(7, "resources/read", {{"uri", 5}}),
       "resources/read needs `uri`, the resource's URI as a string"},
      {request(8, "resources/read", {{"uri", nullptr}}),
       "resources/read needs `uri`, the resource's URI as a string"},
  };
  for (const auto& [asked, message] : cases) {
    Json answer = ask(child, asked);
    EXPECT_EQ(answer["id"], asked["id"]);
    EXPECT_EQ(korl_core::json::compact(answer["error"]),
              korl_core::json::compact(Json{{"code", -32602}, {"message", message}}))
        << asked;
  }
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
}

TEST_F(McpServer, ToolCallsAnswerAsResultsAndLeaveAuditLines) {
  auto owned = start();
  auto& child = *owned;
  initialized(child, {{"name", "  "}, {"version", "1"}});
  Json chips = ask(child, request(1, "tools/call", {{"name", "chips"}}));
  EXPECT_EQ(chips["result"]["isError"], false);
  EXPECT_EQ(chips["result"]["structuredContent"]["chips"].size(), 9u);
  EXPECT_EQ(chips["result"]["content"][0]["type"], "text");

  Json bad = ask(
      child, request(2, "tools/call", {{"name", "build"}, {"arguments", {{"wait_s", "soon"}}}}));
  EXPECT_EQ(
      bad["result"]["structuredContent"].dump(),
      R"({"summary":"invalid arguments for build: `wait_s` must be a whole number of seconds, not the string \"soon\"","error":{"code":"invalid_arguments","message":"`wait_s` must be a whole number of seconds, not the string \"soon\""}})");
  Json missing = ask(
      child, request(3, "tools/call", {{"name", "job_status"}, {"arguments", {{"job", "job-4"}}}}));
  EXPECT_EQ(missing["result"]["isError"], true);

  auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);  // the refused build started nothing and wrote nothing
  EXPECT_EQ(lines[0]["client"], "mcp");
  EXPECT_EQ(lines[0]["tool"], "chips");
  EXPECT_EQ(lines[0]["args"], Json::object());
  EXPECT_EQ(lines[0]["outcome"], "ok");
  EXPECT_EQ(lines[1]["tool"], "job_status");
  EXPECT_EQ(lines[1]["outcome"], "failed");
  EXPECT_EQ(lines[1]["detail"]["code"], "command_failed");
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
}

TEST_F(McpServer, EndsCleanlyAndTakesTheHubSocketAlong) {
  {
    // Input closed before initialize: the handshake error.
    auto owned = start();
    auto& child = *owned;
    child.close_input();
    EXPECT_EQ(child.wait(10s), 1);
    EXPECT_TRUE(child.err().starts_with("error: MCP handshake failed: ")) << child.err();
    EXPECT_FALSE(fs::exists(socket()));
  }
  for (int sig : {0, SIGTERM, SIGHUP, SIGINT}) {
    auto owned = start();
    auto& child = *owned;
    initialized(child);
    // The handshake does not wait for the hub, which korl mcp serves soon after it starts.
    EXPECT_TRUE(korl_test::eventually([&] { return fs::exists(socket()); }));
    if (sig == 0) {
      child.close_input();
    } else {
      child.signal(sig);
    }
    EXPECT_EQ(child.wait(5s), 0) << sig;
    EXPECT_EQ(child.err(), "");
    EXPECT_FALSE(fs::exists(socket())) << sig;
  }
}

// A request full of megabytes gets a short answer: each value the answer repeats (an id, a name,
// a URI, a value that did not fit) is cut to a few hundred characters and an ellipsis.
TEST_F(McpServer, AnswersRepeatOnlyTheStartOfALongValue) {
  korl_test::FakePrograms fakes;
  korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"esp-generate"});
  auto owned = start();
  auto& child = *owned;
  initialized(child);
  const std::string big(100'000, 'x');
  // A value with spaces in it is one value all the same.
  std::string spaced;
  for (int i = 0; i < 150'000; ++i) spaced += "( ";
  struct Case {
    const char* what;
    Json message;
    std::string_view cut = "x…";  // where the value is cut
  };
  const Case cases[] = {
      {"an unknown job", request(1, "tools/call",
                                 {{"name", "job_status"}, {"arguments", {{"job", big}}}})},
      {"an unknown tool", request(2, "tools/call", {{"name", big}})},
      {"an unknown method", request(3, big)},
      {"a value of the wrong type",
       request(4, "tools/call", {{"name", "build"}, {"arguments", {{"wait_s", big}}}})},
      {"an unknown argument",
       request(5, "tools/call", {{"name", "chips"}, {"arguments", {{big, 1}}}})},
      {"an unknown variant",
       request(6, "tools/call", {{"name", "monitor_read"}, {"arguments", {{"since", big}}}})},
      {"an unknown resource", request(7, "resources/read", {{"uri", "korl://" + big}})},
      {"an unknown catalog board", request(8, "resources/read", {{"uri", "korl://catalog/" + big}})},
      {"an unknown prompt", request(9, "prompts/get", {{"name", big}})},
      {"a folder that is no project",
       request(10, "tools/call", {{"name", "project_info"}, {"arguments", {{"dir", big}}}})},
      {"a broken pattern with spaces",
       request(11, "tools/call", {{"name", "run"}, {"arguments", {{"until", spaced}}}}),
       "( …"},
      {"a project name with spaces",
       request(12, "tools/call", {{"name", "project_new"}, {"arguments", {{"name", spaced}}}}),
       "( …"},
      {"a recording path with spaces",
       request(13, "tools/call", {{"name", "monitor_start"}, {"arguments", {{"replay", spaced}}}}),
       "…"},
      {"a project folder with spaces",
       request(15, "tools/call",
               {{"name", "project_new"}, {"arguments", {{"name", "x"}, {"dir", spaced}}}}),
       "…"},
      {"a board with spaces",
       request(16, "tools/call", {{"name", "reset"}, {"arguments", {{"port", spaced}}}}), "…"},
  };
  for (const auto& [what, message, cut] : cases) {
    std::string answer = korl_core::json::compact(ask(child, message));
    EXPECT_LT(answer.size(), 3000u) << what << ": " << answer.substr(0, 500);
    EXPECT_NE(answer.find(cut), std::string::npos) << what << ": " << answer.substr(0, 500);
  }
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
}

// An argument of the wrong type is refused naming it and what it takes, in every tool: an agent
// that sent five numbers learns which one to mend. Each property of each tool's schema is sent
// a value of another type.
TEST_F(McpServer, AnArgumentOfTheWrongTypeIsRefusedByItsName) {
  auto owned = start();
  auto& child = *owned;
  initialized(child);
  Json tools = ask(child, request(1, "tools/list"))["result"]["tools"];
  ASSERT_FALSE(tools.empty());
  int id = 2;
  std::size_t integers = 0;
  for (const auto& tool : tools) {
    if (!tool["inputSchema"].contains("properties")) continue;
    for (const auto& [name, property] : tool["inputSchema"]["properties"].items()) {
      std::string type = property.contains("type") ? property["type"].dump() : "enumeration";
      const bool integer = type.find("integer") != std::string::npos;
      Json wrong = integer                                       ? Json("x")
                   : type.find("string") != std::string::npos  ? Json(5)
                   : type.find("boolean") != std::string::npos ? Json("x")
                                                                : Json(1);
      Json answer = ask(child, request(id++, "tools/call",
                                       {{"name", tool["name"]}, {"arguments", {{name, wrong}}}}));
      const Json& r = answer["result"]["structuredContent"];
      SCOPED_TRACE(tool["name"].get<std::string>() + " " + name);
      EXPECT_EQ(r["error"]["code"], "invalid_arguments") << answer;
      std::string message = r["error"]["message"];
      EXPECT_TRUE(message.starts_with("`" + name + "` must be ")) << message;
      if (integer) {
        ++integers;
        EXPECT_NE(message.find("whole number"), std::string::npos) << message;
        if (name == "baud") {
          EXPECT_NE(message.find("serial speed"), std::string::npos) << message;
        }
      }
      if (name.ends_with("_s")) {
        EXPECT_TRUE(message.starts_with("`" + name + "` must be a whole number of seconds"))
            << message;
      }
    }
  }
  EXPECT_GE(integers, 5u);
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
}

// Errors tell an agent its next step in tools and their arguments, never in command-line flags
// or commands.
TEST_F(McpServer, ErrorsNameToolsAndArgumentsRatherThanFlags) {
  home_.dir().write("work/blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  korl_test::FakePrograms fakes;
  korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"espflash"});
  home_.dir().write("work/quiet.jsonl",
                    R"({"ts":1,"event":"bytes","hex":"72656164790d0a"})"
                    "\n");
  home_.dir().write("ports.json",
                    Json::array({{{"path", (home_.root() / "simulated-port").string()},
                                  {"usb", {{"vid", 0x303A}, {"pid", 0x1001},
                                           {"serial_number", "C3SIM0001"}}},
                                  {"description", "simulated board"}}})
                        .dump());
  korl_test::ScopedEnv ports("KORL_EXTRA_PORTS", (home_.root() / "ports.json").string());
  auto owned = start();
  auto& child = *owned;
  initialized(child);
  auto tool_error = [&](int id, const char* tool, Json arguments) {
    Json answer =
        ask(child, request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}}));
    EXPECT_EQ(answer["result"]["isError"], true) << answer;
    return answer["result"]["structuredContent"]["error"]["message"].get<std::string>();
  };
  fs::path nowhere = home_.root() / "work" / "nowhere";
  const fs::path not_a_port = home_.root() / "work" / "blinky" / "Cargo.toml";
  const std::string not_a_project =
      nowhere.string() +
      " has no Cargo.toml. Create a project with project_new, or pass `dir` naming the project's "
      "folder.";
  const std::string not_connected =
      "board `/dev/ttyKORL9` is not connected. Plug it in, or pick another with `port` from "
      "devices; a project's default board is `[board] id` in korl.toml.";
  Json opened = ask(child, request(1, "tools/call",
                                   {{"name", "monitor_start"},
                                    {"arguments", {{"replay", "quiet.jsonl"}}}}));
  ASSERT_EQ(opened["result"]["isError"], false) << opened;
  Json unknown_log = ask(child, request(2, "resources/read", {{"uri", "korl://boards/ttyUSB9/log"}}));
  const std::pair<std::string, std::string> cases[] = {
      {tool_error(3, "project_info", {{"dir", "nowhere"}}), not_a_project},
      // The board is looked for before the folder's policy: a port that is not there is named
      // first, before anything that would need the board.
      {tool_error(8, "reset", {{"dir", "nowhere"}, {"port", "/dev/ttyKORL9"}}), not_connected},
      {tool_error(9, "erase", {{"dir", "nowhere"}, {"port", "/dev/ttyKORL9"}}), not_connected},
      // A path that is there but is no port is refused before anything opens it.
      {tool_error(12, "monitor_start", {{"dir", "blinky"}, {"port", not_a_port.string()}}),
       not_a_port.string() +
           " is no serial port: it is not a device. Pick a board's port or id from the devices "
           "tool."},
      // A name of megabytes is answered as soon as a short one, cut once.
      {tool_error(11, "board_catalog", {{"board", std::string(1'000'000, 'x')}}),
       "unknown board '" + std::string(200, 'x') + "…'. board_catalog lists them."},
      {tool_error(10, "deps", {{"dir", "blinky"}}),
       "cannot resolve dependencies: no Cargo.lock; build it with the build tool first"},
      // A number this server never gave is no session that closed.
      {tool_error(4, "monitor_read", {{"session", 99}}),
       "there is no monitor session 99: this server never opened one with that number. Open one "
       "with monitor_start, and pass the session its answer gives."},
      // A board id one letter off is answered with the board that is there.
      {tool_error(13, "reset", {{"dir", "blinky"}, {"port", "C3SIM0002"}}),
       "board `C3SIM0002` is not connected. Did you mean C3SIM0001? Plug it in, or pick another "
       "with `port` from devices; a project's default board is `[board] id` in korl.toml."},
      // A speed of 0 is the arguments' fault, refused before any port is opened.
      {tool_error(14, "monitor_start", {{"replay", "quiet.jsonl"}, {"baud", 0}}),
       "`baud` must be a serial speed in baud, a whole number such as 115200, not `0`"},
      {tool_error(5, "monitor_read", {{"until", "("}}),
       "invalid pattern `(` (until, expect, reject or pattern): missing ): ("},
      {tool_error(6, "board_catalog", {{"board", "nope"}}),
       "unknown board 'nope'. board_catalog lists them."},
      // A near miss is answered with what it was probably meant for.
      {tool_error(7, "board_catalog", {{"board", "ESP32-C3-DevKitM-2"}}),
       "unknown board 'ESP32-C3-DevKitM-2'. Did you mean esp32-c3-devkitm-1? board_catalog lists "
       "them."},
      {unknown_log["error"]["message"],
       "nothing is monitoring ttyUSB9. Open a monitor session on it with monitor_start first."},
  };
  for (const auto& [got, expected] : cases) {
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.find("--"), std::string::npos) << got;
    EXPECT_EQ(got.find("`korl "), std::string::npos) << got;
  }
  // A session that was there and closed is said to be closed.
  const std::uint64_t session = opened["result"]["structuredContent"]["session"];
  Json stopped = ask(child, request(20, "tools/call",
                                    {{"name", "monitor_stop"}, {"arguments", {{"session", session}}}}));
  ASSERT_EQ(stopped["result"]["isError"], false) << stopped;
  EXPECT_EQ(tool_error(21, "monitor_read", {{"session", session}}),
            fmt::format("monitor session {} is closed. Open one again with monitor_start.", session));
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
}

// A client ends the server with SIGTERM, or a person presses Ctrl+C in a terminal client
// (SIGINT), while a build is still running: the job is cancelled and its cargo ended, the server
// ends on time, and hub.sock goes with it. Killed outright (the out-of-memory killer, a client
// that kills its servers), the server cannot end its jobs, yet their cargo ends with it.
TEST(McpShutdown, ASignalWithAJobRunningEndsItsChildren) {
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    korl_test::TempHome home;
    korl_test::FakePrograms fakes;
    home.dir().write("work/blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
    fs::path pid_file = home.root() / "cargo.pid";
    fakes.script("cargo", fmt::format("echo '   Compiling blinky' >&2; echo $$ > '{}.new'; "
                                      "mv '{}.new' '{}'; exec sleep 60\n",
                                      pid_file.string(), pid_file.string(), pid_file.string()));
    korl_test::McpClient mcp(home.root() / "work");
    Json running = mcp.call("build", {{"dir", "blinky"}, {"wait_s", 0}});
    EXPECT_EQ(running["structuredContent"]["state"], "running") << running;
    // A build needs no board: the hub korl mcp serves beside the conversation may come after it.
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(home.korl_home() / "hub.sock"); }));
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(pid_file); }, 30s));
    pid_t cargo = 0;
    std::ifstream(pid_file) >> cargo;
    ASSERT_GT(cargo, 0);
    auto started = std::chrono::steady_clock::now();
    mcp.process().signal(sig);
    const bool killed = sig == SIGKILL;
    EXPECT_EQ(mcp.process().wait(10s), killed ? 128 + SIGKILL : 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(mcp.process().err(), "");
    // A killed process takes nothing away; the next server replaces a socket nobody serves.
    if (!killed) {
      EXPECT_FALSE(fs::exists(home.korl_home() / "hub.sock"));
    }
    // Ended by the server before it exits; killed with it, a moment later.
    EXPECT_TRUE(korl_test::eventually([&] { return !korl_test::process_runs(cargo); },
                                      killed ? 10s : 0s))
        << "cargo outlived korl mcp";
    if (korl_test::process_runs(cargo)) ::kill(cargo, SIGKILL);
  }
}

}  // namespace
