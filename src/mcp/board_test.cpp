// board_info and erase through korl mcp: fake espflash on a pseudo-terminal board that the hub
// lends, whether korl mcp serves the hub itself or another process does.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/client.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"
#include "core/model/espflash.hpp"
#include "support/fake_programs.hpp"
#include "support/mcp_client.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kBoardInfo =
    "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/ttyACM0'\n"
    "[2025-01-01T10:00:00Z INFO ] Connecting...\n"
    "Chip type:         esp32c3 (revision v0.4)\n"
    "Crystal frequency: 40 MHz\n"
    "Flash size:        4MB\n"
    "Features:          WiFi, BLE\n"
    "MAC address:       60:55:f9:c0:1a:2b\n";
const std::vector<std::string> kEraseLines = {
    "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/ttyACM0'",
    "[2025-01-01T10:00:00Z INFO ] Connecting...",
    "Chip type:         esp32c3 (revision v0.4)",
    "[2025-01-01T10:00:01Z INFO ] Erasing Flash...",
    "[2025-01-01T10:00:09Z INFO ] Flash has been erased!",
};

class BoardTools : public testing::Test {
 protected:
  BoardTools() {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"espflash"});
    Json ports = Json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = board_.port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "PTY0001"},
        .description = "USB JTAG/serial debug unit"});
    home_.dir().write("ports.json", ports.dump());
    policy("erase = true");
  }

  void policy(std::string_view agent) {
    home_.dir().write("work/sensor/korl.toml",
                      fmt::format("[board]\nid = \"PTY0001\"\n\n[agent]\n{}\n", agent));
  }
  fs::path project() const { return home_.root() / "work" / "sensor"; }
  fs::path socket() const { return home_.korl_home() / "hub.sock"; }

  // espflash waits for the test's word before it answers, so the test sees who holds the board
  // while it runs.
  void espflash_waits() {
    auto info = home_.dir().write("board-info.out", std::string(kBoardInfo));
    auto erase =
        home_.dir().write("erase-flash.out", fmt::format("{}\n", fmt::join(kEraseLines, "\n")));
    fakes_.script("espflash", fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\n"
                                          "case \"$1\" in\n"
                                          "  board-info) cat '{}' ;;\n"
                                          "  erase-flash) cat '{}' >&2 ;;\n"
                                          "esac\n",
                                          go_.string(), info.string(), erase.string()));
  }

  // The call's answer, with the board's holder seen by a client of the hub while espflash ran.
  std::pair<Json, std::optional<std::string>> call_holding(korl_test::McpClient& mcp,
                                                           std::string_view tool, Json arguments) {
    fs::remove(go_);
    Json answer;
    std::thread calling([&] { answer = mcp.call(tool, std::move(arguments)); });
    auto client = korl_core::hub::client::Client::connect(socket(), "korl test");
    std::optional<std::string> holder;
    if (client) {
      korl_test::eventually(
          [&] {
            holder = client->holder("PTY0001").value_or(std::nullopt);
            return holder.has_value();
          },
          20s);
    }
    std::ofstream(go_) << "go";
    calling.join();
    return {std::move(answer), std::move(holder)};
  }

  std::vector<Json> audit() const { return korl_test::audit_lines(home_.korl_home()); }

  std::size_t espflash_runs() const { return fakes_.calls("espflash").size(); }

  Json target() const {
    return Json{{"id", "PTY0001"}, {"port", board_.port().string()}, {"selected_by", "project"}};
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::PtyBoard board_{"ttyACM0"};
  korl_test::ScopedEnv extra_{"KORL_EXTRA_PORTS", (home_.root() / "ports.json").string()};
  fs::path go_ = home_.root() / "go";
};

// Where the board's hub runs: in korl mcp, or in another process such as the desktop app (played
// by a hub this test serves).
enum class HubForm { Own, Served };

// The agent log has the erase as failed, saying the board may be half-erased.
void expect_logged_half_erased(const std::vector<Json>& lines) {
  auto erase = std::find_if(lines.begin(), lines.end(),
                            [](const Json& line) { return line["tool"] == "erase"; });
  ASSERT_NE(erase, lines.end());
  EXPECT_EQ((*erase)["outcome"], "failed") << *erase;
  EXPECT_NE((*erase)["detail"]["message"].get<std::string>().find("half-erased"),
            std::string::npos)
      << *erase;
}

class BorrowedPort : public BoardTools, public testing::WithParamInterface<HubForm> {
 protected:
  void SetUp() override {
    if (GetParam() == HubForm::Own) return;
    auto server = korl_core::hub::serve::serve(hub_, socket(), "korl desktop");
    ASSERT_TRUE(server) << server.error().debug();
    server_.emplace(std::move(*server));
  }

  std::shared_ptr<korl_core::hub::Hub> hub_ = korl_core::hub::Hub::with_system();
  std::optional<korl_core::hub::serve::Server> server_;
};

INSTANTIATE_TEST_SUITE_P(Forms, BorrowedPort, testing::Values(HubForm::Own, HubForm::Served),
                         [](const auto& info) {
                           return info.param == HubForm::Own ? "Own" : "Served";
                         });

TEST_P(BorrowedPort, InfoAndEraseRunOnTheLentPortAndTheSessionReadsOn) {
  espflash_waits();
  korl_test::McpClient mcp(project(), "claude-code");
  Json started = mcp.call("monitor_start", {{"reset", false}});
  ASSERT_EQ(started["isError"], false) << started;
  std::uint64_t session = started["structuredContent"]["session"];

  const std::string holder =
      fmt::format("korl mcp (claude-code, process {})", mcp.process().pid());
  auto [info, info_holder] = call_holding(mcp, "board_info", Json::object());
  EXPECT_EQ(info_holder, holder);
  ASSERT_EQ(info["isError"], false) << info;
  Json expected_info = {
      {"summary", fmt::format("esp32c3 on {}, revision v0.4, flash 4MB, crystal 40 MHz, MAC "
                              "60:55:f9:c0:1a:2b. Reading it reset the board.",
                              board_.port().string())},
      {"board", target()},
      {"info",
       {{"chip", "esp32c3"},
        {"revision", "v0.4"},
        {"crystal", "40 MHz"},
        {"flash_size", "4MB"},
        {"features", "WiFi, BLE"},
        {"mac", "60:55:f9:c0:1a:2b"}}}};
  EXPECT_EQ(info["structuredContent"], expected_info);

  auto [erased, erase_holder] = call_holding(mcp, "erase", {{"wait_s", 60}});
  EXPECT_EQ(erase_holder, holder);
  ASSERT_EQ(erased["isError"], false) << erased;
  Json expected_erase = {
      {"summary", fmt::format("Erased the whole flash of the board on {}. It has no firmware "
                              "until the next flash.",
                              board_.port().string())},
      {"board", target()},
      {"job", "job-1"},
      {"state", "done"}};
  EXPECT_EQ(erased["structuredContent"], expected_erase);
  const Json status = mcp.call("job_status", {{"job", "job-1"}})["structuredContent"];
  EXPECT_EQ(status["tail"], Json(kEraseLines));
  EXPECT_EQ(status["progress"]["message"], "Chip type:         esp32c3 (revision v0.4)");

  // espflash got the lent port, never picking one itself.
  auto calls = fakes_.calls("espflash");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& [call, command] : {std::pair{0, "board-info"}, std::pair{1, "erase-flash"}}) {
    EXPECT_EQ(calls[call].args, (std::vector<std::string>{command, "--non-interactive", "--port",
                                                          board_.port().string()}));
  }

  // The port went back to the board's reader: the session opened before goes on.
  board_.play_lines({"still here"});
  Json read = mcp.call("monitor_read", {{"until", "still here"}, {"wait_s", 10}});
  EXPECT_EQ(read["structuredContent"]["matched"], "still here") << read;
  EXPECT_EQ(read["structuredContent"]["session"], session);

  auto lines = audit();
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(lines[i]["client"], "claude-code");
    EXPECT_EQ(lines[i]["outcome"], "ok");
    EXPECT_EQ(lines[i]["board"], "PTY0001");
  }
  EXPECT_EQ(lines[1]["tool"], "board_info");
  EXPECT_EQ(lines[2]["tool"], "erase");
  EXPECT_EQ(mcp.finish(), 0);
}

// An erase stopped while espflash erases leaves the board half-erased: the job ends in a state of
// its own, not "cancelled", and says so to the agent and in the agent log.
TEST_P(BorrowedPort, AnEraseCutPartWayEndsCutAndSaysTheBoardMayBeHalfErased) {
  espflash_waits();
  fs::remove(go_);
  korl_test::McpClient mcp(project(), "claude-code");
  Json running = mcp.call("erase", {{"wait_s", 0}});
  ASSERT_EQ(running["structuredContent"]["state"], "running") << running;
  const std::string job = running["structuredContent"]["job"];
  ASSERT_TRUE(korl_test::eventually([&] { return espflash_runs() == 1; }, 30s));
  mcp.call("job_cancel", {{"job", job}});
  Json ended = mcp.call("job_wait", {{"job", job}, {"wait_s", 30}});
  const Json& r = ended["structuredContent"];
  EXPECT_EQ(r["state"], "cut") << ended;
  EXPECT_EQ(ended["isError"], true) << ended;
  EXPECT_NE(r["summary"].get<std::string>().find("board PTY0001 part-way: the board may be "
                                                 "half-erased. Call erase again"),
            std::string::npos)
      << ended;
  expect_logged_half_erased(audit());
  std::ofstream(go_) << "go";
  EXPECT_EQ(mcp.finish(), 0);
}

// An erase that waits for the board's turn behind a loan of its own holder (the port lent to
// another of its connections) ends on job_cancel while that loan still holds the board: the job
// reads as cancelled, and once the loan is over espflash has never run for it.
TEST_P(BorrowedPort, ACancelEndsAnEraseWaitingItsTurnAndNothingIsErased) {
  korl_test::McpClient mcp(project(), "claude-code");
  // The hub serves from here on, in korl mcp itself or in this test.
  Json opened = mcp.call("monitor_start", {{"reset", false}});
  ASSERT_EQ(opened["isError"], false) << opened;
  const std::string holder =
      fmt::format("korl mcp (claude-code, process {})", mcp.process().pid());
  auto client = korl_core::hub::client::Client::connect(socket(), "korl test");
  ASSERT_TRUE(client) << client.error().debug();

  std::atomic<bool> lent{false};
  std::atomic<bool> give_back{false};
  korl_core::Result<void> loan;
  std::thread lending([&] {
    loan = client->borrow(
        "PTY0001", holder,
        [&](const korl_core::espflash::Port&) -> korl_core::Result<void> {
          lent = true;
          korl_test::eventually([&] { return give_back.load(); }, 120s);
          return {};
        },
        korl_core::hub::client::LoanFailure::run_first);
  });
  ASSERT_TRUE(korl_test::eventually([&] { return lent.load(); }, 30s));

  Json running = mcp.call("erase", {{"wait_s", 0}});
  EXPECT_EQ(running["structuredContent"]["state"], "running") << running;
  const std::string job = running["structuredContent"].value("job", "");
  mcp.call("job_cancel", {{"job", job}});
  Json ended = mcp.call("job_wait", {{"job", job}, {"wait_s", 30}});
  const bool still_lent = !give_back.load();
  give_back = true;
  lending.join();
  EXPECT_TRUE(still_lent);
  EXPECT_EQ(ended["structuredContent"]["state"], "cancelled") << ended;
  EXPECT_TRUE(loan) << loan.error().debug();
  EXPECT_EQ(espflash_runs(), 0u);
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(espflash_runs(), 0u);
}

// An erase whose espflash fails on its own once it was at the board (a board unplugged part-way)
// leaves it as half-erased as a cut does, and says so to the agent and in the agent log.
TEST_P(BorrowedPort, AnEraseThatFailsPartWaySaysTheBoardMayBeHalfErased) {
  fakes_.script("espflash", "echo 'Erasing flash...' >&2\n"
                            "echo 'Error: the serial port went away' >&2\nexit 1\n");
  korl_test::McpClient mcp(project(), "claude-code");
  Json ended = mcp.call("erase", {{"wait_s", 30}});
  EXPECT_EQ(ended["isError"], true) << ended;
  EXPECT_NE(ended["structuredContent"]["summary"].get<std::string>().find(
                "which ended the erase of board PTY0001 part-way: the board may be half-erased. "
                "Call erase again"),
            std::string::npos)
      << ended;
  expect_logged_half_erased(audit());
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_P(BorrowedPort, EraseThatThePolicyOrAnotherHolderRefusesRunsNothing) {
  korl_test::McpClient mcp(project(), "claude-code");
  struct Case {
    std::string name;
    std::string agent;                  // the project's [agent] table
    std::optional<std::string> holder;  // who else leases the board
    std::string code;
    std::string outcome;  // of the audit line
  };
  const Case cases[] = {
      {"erasing not allowed", "erase = false", std::nullopt, "policy_denied", "denied"},
      {"another board listed", "boards = [\"OTHER01\"]\nerase = true", std::nullopt,
       "policy_denied", "denied"},
      {"leased by another", "erase = true", "korl desktop", "board_leased", "failed"},
  };
  std::optional<korl_core::hub::client::Client> client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy(c.agent);
    if (c.holder) {
      if (!client) {
        auto connected = korl_core::hub::client::Client::connect(socket(), "korl test");
        ASSERT_TRUE(connected) << connected.error().debug();
        client.emplace(std::move(*connected));
      }
      auto connection = client->take();
      ASSERT_TRUE(connection);
      auto leased = connection->call(korl_core::hub::wire::Request{
          korl_core::hub::wire::Request::Lease{"PTY0001", *c.holder}});
      ASSERT_TRUE(leased) << leased.error().debug();
      client->give_back(std::move(*connection));
    }
    Json refused = mcp.call("erase", {{"wait_s", 60}});
    EXPECT_EQ(refused["isError"], true) << refused;
    const Json& data = refused["structuredContent"];
    EXPECT_EQ(data["state"], "failed");
    EXPECT_EQ(data["error"]["code"], c.code) << data;
    if (c.holder) {
      EXPECT_NE(std::string(data["summary"]).find(*c.holder), std::string::npos) << data;
    }
    auto lines = audit();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["tool"], "erase");
    EXPECT_EQ(lines.back()["outcome"], c.outcome);
    EXPECT_EQ(lines.back()["board"], "PTY0001");
    if (c.outcome == "denied") {
      EXPECT_EQ(lines.back()["denied"], "erase");
    }
  }
  EXPECT_EQ(audit().size(), std::size(cases)) << "one line for each call, written as its job ended";
  EXPECT_EQ(espflash_runs(), 0u);
  EXPECT_EQ(mcp.finish(), 0);
}

// While a korl flashes the board (its flash lock taken here, as a flash of a live korl holds it),
// reading the board and erasing it are refused at once naming the flasher, through whichever
// hub, and espflash never runs beside the flashing tool.
TEST_P(BorrowedPort, InfoAndEraseWhileAKorlFlashesTheBoardAreRefusedNamingIt) {
  fakes_.stdout_of("espflash", std::string(kBoardInfo));
  korl_test::McpClient mcp(project(), "claude-code");
  auto flashing = korl_core::hub::flash_lock::take(board_.port().string(), "korl flash");
  ASSERT_TRUE(flashing && *flashing);
  for (const auto& [tool, arguments] :
       {std::pair{"board_info", Json::object()}, std::pair{"erase", Json{{"wait_s", 60}}}}) {
    SCOPED_TRACE(tool);
    Json refused = mcp.call(tool, arguments);
    EXPECT_EQ(refused["isError"], true) << refused;
    const Json& data = refused["structuredContent"];
    EXPECT_EQ(data["error"]["code"], "board_leased") << data;
    EXPECT_NE(std::string(data["summary"]).find("korl flash"), std::string::npos) << data;
  }
  EXPECT_EQ(espflash_runs(), 0u);
  korl_core::hub::flash_lock::let_go(*flashing);
  flashing->reset();

  // Once the flash is over the board is lent again.
  Json info = mcp.call("board_info", Json::object());
  EXPECT_EQ(info["isError"], false) << info;
  EXPECT_EQ(espflash_runs(), 1u);
  EXPECT_EQ(mcp.finish(), 0);
}

// While a terminal's korl flashes the board outside any hub (its flash lock taken here), devices
// names that flash as the board's holder, as every refused action does; and monitor_start, which
// joins the session open on the board and cannot reset it, says how to go on in tools.
TEST_P(BorrowedPort, AFlashOutsideTheHubIsTheBoardsHolder) {
  korl_test::McpClient mcp(project(), "claude-code");
  Json started = mcp.call("monitor_start", {{"reset", false}});
  ASSERT_EQ(started["isError"], false) << started;
  Json free = mcp.call("devices");
  EXPECT_EQ(free["structuredContent"]["boards"][0]["lease"], nullptr) << free;

  const std::string flasher = "korl flash (process 4242)";
  auto flashing = korl_core::hub::flash_lock::take(board_.port().string(), flasher);
  ASSERT_TRUE(flashing && *flashing);
  Json devices = mcp.call("devices");
  const Json& entry = devices["structuredContent"]["boards"][0];
  EXPECT_EQ(entry["lease"], flasher) << devices;
  EXPECT_NE(std::string(devices["structuredContent"]["summary"]).find("in use by " + flasher),
            std::string::npos)
      << devices;

  Json joined = mcp.call("monitor_start");
  const Json& j = joined["structuredContent"];
  ASSERT_EQ(joined["isError"], false) << joined;
  EXPECT_EQ(j["reset"], false) << j;
  std::string summary = j["summary"];
  EXPECT_NE(summary.find(" It was not reset: "), std::string::npos) << summary;
  EXPECT_NE(summary.find(flasher), std::string::npos) << summary;
  EXPECT_EQ(j["reset_error"]["code"], "board_leased") << j;
  for (const std::string& said : {summary, std::string(j["reset_error"]["message"])}) {
    EXPECT_NE(said.find(flasher), std::string::npos) << said;
    EXPECT_EQ(said.find("`korl "), std::string::npos) << said;
  }
  // The reset tool is refused the same way, before it touches the port's lines.
  Json reset = mcp.call("reset");
  EXPECT_EQ(reset["structuredContent"]["error"]["code"], "board_leased") << reset;
  korl_core::hub::flash_lock::let_go(*flashing);
  flashing->reset();
  Json after = mcp.call("devices");
  EXPECT_EQ(after["structuredContent"]["boards"][0]["lease"], nullptr) << after;
  EXPECT_EQ(mcp.finish(), 0);
}

// Without espflash nothing else is looked at; without a board espflash is never asked to pick
// one.
TEST_F(BoardTools, WithoutEspflashOrWithoutABoardNothingRuns) {
  home_.dir().write("ports.json", "[]");
  korl_test::McpClient mcp(project(), "claude-code");
  const std::pair<const char*, Json> calls[] = {{"board_info", Json::object()},
                                                {"erase", {{"wait_s", 60}}}};
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    Json no_board = mcp.call(tool, arguments);
    EXPECT_EQ(no_board["isError"], true) << no_board;
    EXPECT_EQ(no_board["structuredContent"]["error"]["code"], "board_not_attached") << no_board;
  }
  fs::remove(home_.korl_home() / "bin" / "espflash");
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    Json missing = mcp.call(tool, arguments);
    // The test programs' folder on PATH holds an espflash too: the sentence then names both.
    EXPECT_TRUE(std::string(missing["structuredContent"]["summary"])
                    .starts_with("`espflash` is not installed"))
        << missing;
    EXPECT_EQ(missing["structuredContent"]["error"]["code"], "tool_missing");
  }
  EXPECT_EQ(espflash_runs(), 0u);
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
