/*
 * Checks the listings, the prompt texts, the decoding of URI parts and the resource reads. The
 * first three tests call the functions directly. The last sends requests through a client working
 * in a temporary home, so it also covers the request handling and the JSON-RPC error shapes around
 * those functions. Most comparisons are exact strings, so a change of wording or of key order has
 * to be made here too.
 */
#include "mcp/resources.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace server = korl_mcp::server;

TEST(Listings, NineResourcesTwoTemplatesThreePrompts) {
  // The checks below pick entries by index, so the order of the listing is pinned along with its
  // content: the boards come first, then the project context, then the catalog entries.
  Json resources = server::resources();
  ASSERT_EQ(resources.size(), 9u);
  // ordered_json keeps insertion order, so comparing the dump also fixes the order of the keys.
  EXPECT_EQ(resources[0].dump(),
            R"({"uri":"korl://boards","name":"boards","title":"Attached boards","description":)"
            R"("Attached dev boards with their id, port, lease holder and open monitor session.",)"
            R"("mimeType":"application/json"})");
  EXPECT_EQ(resources[1]["uri"], "korl://project/context");
  EXPECT_EQ(resources[1]["mimeType"], "text/markdown");
  EXPECT_EQ(resources[2]["uri"], "korl://catalog/xiao-esp32c6");
  EXPECT_EQ(resources[2]["name"], "catalog-xiao-esp32c6");
  EXPECT_EQ(resources[8]["uri"], "korl://catalog/esp32-s2-saola-1");
  EXPECT_EQ(resources[8]["description"],
            fmt::format("Pin facts for the {}.", resources[8]["title"].get<std::string>()));

  Json templates = server::resource_templates();
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0]["uriTemplate"], "korl://boards/{id}/log");
  EXPECT_EQ(templates[1]["uriTemplate"], "korl://catalog/{board}");

  Json prompts = server::prompts();
  ASSERT_EQ(prompts.size(), 3u);
  // An optional argument leaves `required` out instead of carrying false, as `board` and `name`
  // show.
  EXPECT_EQ(prompts[0]["arguments"].dump(),
            R"([{"name":"goal","description":"What the firmware should do.","required":true},)"
            R"({"name":"board","description":"Board id from board_catalog, if known."},)"
            R"({"name":"name","description":"Project name (default: firmware)."}])");
  EXPECT_FALSE(prompts[1]["arguments"][0].contains("required"));
  EXPECT_EQ(prompts[2]["arguments"][0]["required"], true);
}

TEST(Prompts, TextsWithTheirArguments) {
  // The goal keeps its outer spaces in the text, because the blank test does not trim what it lets
  // through. The name 7 is not a string, so it counts as not given and the default `firmware`
  // appears.
  auto firmware = server::prompt_text(
      "new-firmware", Json{{"goal", " blink the LED "}, {"board", "xiao-esp32c6"}, {"name", 7}});
  ASSERT_TRUE(firmware);
  EXPECT_TRUE(firmware->starts_with(
      "Goal:  blink the LED \n\nUse only the korl tools to get there, and verify on the real "
      "board.\n\n1. Run doctor; if anything required is missing, run setup.\n2. The board is "
      "`xiao-esp32c6`; read its pins with board_catalog.\n3. Run devices and note the attached "
      "board's id. Create the project with project_new (name `firmware`, "))
      << *firmware;
  EXPECT_TRUE(firmware->ends_with(
      "8. Finish when the board's log shows the goal working, and say which log lines prove "
      "it."));
  // A panic reboots the board: the read that shows its frames starts before the newest boot.
  EXPECT_NE(firmware->find("7. If the log shows a panic or a reset loop, read monitor_read since "
                           "\"start\""),
            std::string::npos)
      << *firmware;

  // Null arguments are accepted here because the symptom is optional.
  auto crash = server::prompt_text("debug-crash", nullptr);
  ASSERT_TRUE(crash);
  EXPECT_TRUE(crash->starts_with("Debug the firmware from what the board itself reports.\n\n1. "));
  auto with_symptom = server::prompt_text("debug-crash", Json{{"symptom", "reboots"}});
  EXPECT_TRUE(with_symptom->starts_with(
      "Reported symptom: reboots\n\nDebug the firmware from what the board itself reports."));

  auto port = server::prompt_text("port-example", Json{{"example", "gpio/blinky.rs"}});
  ASSERT_TRUE(port);
  EXPECT_TRUE(
      port->starts_with("Port the esp-hal example `gpio/blinky.rs` to this project and "
                        "board.\n\n1. Read context"));
  EXPECT_NE(port->find("2. Read `gpio/blinky.rs` from the esp-hal examples"), std::string::npos);

  // A goal of only spaces and a tab counts as missing, null arguments lack the required example,
  // and prompt names are matched with their case.
  const std::pair<const char*, Json> refused[] = {
      {"new-firmware needs a `goal` argument", Json{{"goal", "  \t"}}},
      {"port-example needs an `example` argument", nullptr},
      {"unknown prompt `Debug-crash`; korl has new-firmware, debug-crash and port-example",
       nullptr},
  };
  // Paired by index with the rows of `refused`.
  const char* names[] = {"new-firmware", "port-example", "Debug-crash"};
  for (int i = 0; i < 3; ++i) {
    auto r = server::prompt_text(names[i], refused[i].second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused[i].first);
  }
}

TEST(Resources, UriPartsDecode) {
  // Incomplete or non-hex escapes stay as written. %C3%A9 is one character made of two escapes, so
  // the bytes must be joined before they are read as UTF-8. A lone %FF is no UTF-8 and becomes the
  // three bytes of U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"%2Fdev%2Fcu.usbmodem1101", "/dev/cu.usbmodem1101"},
      {"%2fx", "/x"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(server::decode_uri_part(in), out) << in;
}

TEST(Resources, ReadsThroughTheServer) {
  korl_test::TempHome home;
  std::filesystem::create_directories(home.root() / "work");
  korl_test::McpClient mcp(home.root() / "work");

  // The list arrives as JSON inside a text string, hence the quoted "[]".
  Json boards = mcp.request("resources/read", {{"uri", "korl://boards"}});
  EXPECT_EQ(boards["result"]["contents"][0].dump(),
            R"({"uri":"korl://boards","mimeType":"application/json","text":"[]"})");

  Json devkit = mcp.request("resources/read", {{"uri", "korl://catalog/esp32-c6-devkitc-1"}});
  Json catalog = mcp.call("board_catalog", {{"board", "esp32-c6-devkitc-1"}});
  // The resource and the tool must give the same board record, so the text is parsed before the
  // two are compared.
  EXPECT_EQ(Json::parse(std::string(devkit["result"]["contents"][0]["text"])),
            catalog["structuredContent"]["board"]);

  for (const char* uri : {"https://x", "korl://board", "korl://catalog", "korl://nothing"}) {
    Json answer = mcp.request("resources/read", {{"uri", uri}});
    EXPECT_EQ(answer["error"].dump(),
              fmt::format(R"({{"code":-32002,"message":"unknown resource {0}; korl serves )"
                          R"(korl://boards, korl://boards/{{id}}/log, korl://project/context and )"
                          R"(korl://catalog/{{board}}","data":{{"uri":"{0}","error":{{"code":)"
                          R"("command_failed","message":"unknown resource {0}; korl serves )"
                          R"(korl://boards, korl://boards/{{id}}/log, korl://project/context and )"
                          R"(korl://catalog/{{board}}"}}}}}})",
                          uri));
  }
  Json unknown = mcp.request("resources/read", {{"uri", "korl://catalog/"}});
  EXPECT_EQ(unknown["error"]["data"]["error"]["code"], "unknown_board");

  // The working folder is no project.
  Json context = mcp.request("resources/read", {{"uri", "korl://project/context"}});
  EXPECT_EQ(context["error"]["data"]["error"]["code"], "not_project");

  Json prompt =
      mcp.request("prompts/get", {{"name", "new-firmware"}, {"arguments", {{"goal", " "}}}});
  // A refused prompt has no `data` member, unlike a refused read.
  EXPECT_EQ(prompt["error"].dump(),
            R"({"code":-32602,"message":"new-firmware needs a `goal` argument"})");
  Json got = mcp.request("prompts/get", {{"name", "debug-crash"}});
  EXPECT_EQ(got["result"]["messages"][0]["role"], "user");
  EXPECT_EQ(got["result"]["messages"][0]["content"]["type"], "text");
  EXPECT_FALSE(got["result"].contains("description"));
  EXPECT_EQ(mcp.request("resources/list")["result"]["resources"].size(), 9u);
  // The refused requests above must not have ended the session or spoiled its exit status.
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
