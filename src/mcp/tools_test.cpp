/*
 * Checks the server's shared state, the session lookup, the catalog replies and tool calls made
 * through a client. The tests that build a server create a temporary home first, since the hub
 * socket path must belong to the test, and shut the server down while that home still exists.
 * Whether something already serves on that socket when the server is created decides if it serves
 * its own hub or connects to the other one. The lookup and catalog tests need no server and call
 * the functions directly.
 */
#include "mcp/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/hub/hub.hpp"
#include "core/sys/paths.hpp"
#include "mcp/pool.hpp"
#include "mcp/server.hpp"
#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace {

namespace tools = korl_mcp::tools;
using tools::Meta;
using Json = nlohmann::ordered_json;

// Gives each server a new pool, so no two tests share one.
std::shared_ptr<tools::Shared> make_server(const std::filesystem::path& dir) {
  return tools::Shared::create(dir, std::make_shared<korl_mcp::pool::Pool>());
}

// With nobody on the socket the server serves its own hub there and needs no separate replay hub.
// Repeated hub() calls must return the same handle, and shutdown must remove the socket file.
TEST(Shared, OwnHubIsServedOnTheSocketAndNotAfterShutdown) {
  korl_test::TempHome home;
  auto server = make_server(home.root());
  EXPECT_TRUE(server->serving());
  EXPECT_FALSE(server->replay_hub());
  EXPECT_TRUE(std::filesystem::exists(korl_core::paths::hub_socket()));
  auto first = server->hub().value();
  EXPECT_EQ(server->hub().value(), first);
  server->shutdown();
  EXPECT_FALSE(server->serving());
  EXPECT_FALSE(std::filesystem::exists(korl_core::paths::hub_socket()));
}

// Another process's hub goes away: the next use reconnects once, to a hub of this process that
// it serves, and forgets the sessions of the hub that went, which would otherwise collide with
// the new hub's numbers. Recording sessions live on the private hub and stay.
TEST(Shared, ReconnectionDropsTheSessionsOfTheGoneHub) {
  korl_test::TempHome home;
  // Plays the other process inside this one: a local hub served on the same socket path. It has to
  // be serving before make_server runs, or the server would serve a hub of its own.
  auto other = std::make_shared<tools::HubHandle>(tools::HubHandle::local(
      korl_core::hub::Hub::with_backend(std::make_shared<korl_core::hub::System>())));
  auto served = other->serve(korl_core::paths::hub_socket(), "korl-desktop");
  ASSERT_TRUE(served) << served.error().debug();
  // Held in an optional so that the test can end the serving at a chosen point while `other` lives
  // on.
  std::optional<korl_core::hub::serve::Server> desktop;
  desktop.emplace(std::move(*served));

  auto server = make_server(home.root());
  EXPECT_FALSE(server->serving());
  ASSERT_TRUE(server->replay_hub());
  {
    // The block releases the lock before the hub and session calls below, which work on the same
    // map.
    std::lock_guard lock(server->sessions_mutex);
    // Session 1 stands for one of the remote hub and must vanish; 1'000'001 stands for a recording
    // and must be the only one left.
    server->sessions[1] = Meta{"58CF0123", "/dev/ttyACM0", std::nullopt, 40};
    server->sessions[1'000'001] = Meta{"replay:/r.jsonl", "replay:/r.jsonl", std::nullopt, 0};
  }
  auto before = server->hub().value();
  EXPECT_TRUE(before->is_remote());

  desktop.reset();  // the desktop quits
  // The loss is dealt with by this call: it must return a new local handle without an error, and
  // the call after it must return that same handle.
  auto after = server->hub().value();
  EXPECT_NE(after, before);
  EXPECT_FALSE(after->is_remote());
  EXPECT_TRUE(server->serving());
  EXPECT_EQ(server->hub().value(), after);
  auto sessions = server->session_list();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session, 1'000'001u);
  EXPECT_EQ(server->hub_for("replay:/r.jsonl").value(), server->replay_hub());
  server->shutdown();
}

// No folder means the server's own, a relative one is resolved against it with `..` removed, and
// an absolute one that does not exist comes back unchanged. The expected path is made canonical
// because the temporary folder may lie behind a symbolic link.
TEST(Shared, ProjectFolderOfACall) {
  korl_test::TempHome home;
  std::filesystem::create_directories(home.root() / "work/blinky");
  auto server = make_server(home.root() / "work");
  auto canonical = std::filesystem::canonical(home.root() / "work");
  EXPECT_EQ(server->project_dir(std::nullopt), canonical);
  EXPECT_EQ(server->project_dir("blinky/../blinky"), canonical / "blinky");
  EXPECT_EQ(server->project_dir("/no/such/folder"), "/no/such/folder");
  server->shutdown();
}

// Two sessions share the board 58CF0123, so that text must find the first, 3, while session 5 is
// reached by its port. A port's file name is enough, but case counts, and an empty text finds
// nothing.
TEST(Sessions, FoundByBoardPortOrPortFileName) {
  std::vector<tools::SessionEntry> sessions = {
      {3, Meta{"58CF0123", "/dev/ttyACM0", std::nullopt, 0}},
      {5, Meta{"58CF0123", "/dev/ttyACM1", std::nullopt, 0}},
      {7, Meta{"/dev/ttyUSB0", "/dev/ttyUSB0", std::nullopt, 0}},
  };
  struct Case {
    const char* text;
    std::optional<std::uint64_t> session;
  };
  const Case cases[] = {{"58CF0123", 3},
                        {"/dev/ttyACM1", 5},
                        {"ttyUSB0", 7},
                        {"ttyacm0", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    auto found = korl_mcp::server::session_on_board(sessions, c.text);
    EXPECT_EQ(found ? std::optional(found->session) : std::nullopt, c.session) << c.text;
  }
}

// The counts and the summary are fixed here, so a change to the chip or board catalog has to be
// matched in this test. Nine chips are supported, of which the summary names seven as stable.
TEST(CatalogTools, ChipsAndBoardPins) {
  auto chips = tools::chips();
  EXPECT_EQ(chips.summary(),
            "korl supports 9 chips; stable: esp32, esp32c2, esp32c3, esp32c6, esp32h2, esp32s2, "
            "esp32s3. The default is esp32c6.");
  EXPECT_EQ(chips.data()["chips"].size(), 9u);

  auto list = tools::board_catalog({});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->data()["boards"].size(), 7u);
  EXPECT_TRUE(list->summary().starts_with("korl knows 7 boards: xiao-esp32c6, "));

  auto xiao = tools::board_catalog({"xiao-esp32c6"});
  ASSERT_TRUE(xiao);
  // Only the beginning is compared, so the documentation address can change without failing the
  // test.
  EXPECT_TRUE(xiao->summary().starts_with(
      "Seeed Studio XIAO ESP32C6 (xiao-esp32c6, chip esp32c6): LED on GPIO15 (active-low), "
      "button on GPIO9, UART TX GPIO16 / RX GPIO17. Docs: "))
      << xiao->summary();
  auto devkit = tools::board_catalog({"esp32-devkitc-v4"});
  ASSERT_TRUE(devkit);
  EXPECT_NE(devkit->summary().find("no user LED (power LED only)"), std::string::npos);
  // Boards go by the names the catalog shows too, and a near miss is answered with the board.
  auto printed = tools::board_catalog({"ESP32-C6-DevKitC-1"});
  ASSERT_TRUE(printed) << printed.error().debug();
  EXPECT_TRUE(printed->summary().starts_with("ESP32-C6-DevKitC-1 (esp32-c6-devkitc-1, chip "))
      << printed->summary();
  // The name differs from a known board only in its last character, which must give an error with
  // a suggestion and not that board's entry.
  auto unknown = tools::board_catalog({"ESP32-C6-DevKitC-9"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown board 'ESP32-C6-DevKitC-9'. Did you mean esp32-c6-devkitc-1? Run `korl "
            "boards` to list them.");
}

// A FIFO at the agent log's place, which nothing reads, used to hold every tool call in its
// blocking open: the calls answer, and the log is simply not written.
TEST(AuditedCalls, AnswerWhenTheAgentLogIsAFifo) {
  korl_test::TempHome home;
  std::filesystem::create_directories(home.korl_home());
  // The FIFO must be in place before the client makes its first call, and its folder has to exist
  // for mkfifo to succeed.
  ASSERT_EQ(::mkfifo(korl_core::paths::agent_log().c_str(), 0600), 0);
  korl_test::McpClient mcp(home.root());
  const std::pair<const char*, Json> calls[] = {{"chips", Json::object()},
                                                {"job_status", Json{{"job", "job-1"}}}};
  for (const auto& [tool, arguments] : calls) {
    auto answer = mcp.call(tool, arguments);
    ASSERT_TRUE(answer.is_object()) << tool;
    // Only the presence of the field matters, not its value: no job was started here, so
    // job_status may well answer with an error, and that is still an answer.
    EXPECT_TRUE(answer.contains("isError")) << tool;
  }
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
