// The monitor session tools and the session reading, on a recording played back as a board
// through korl mcp's own hub.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/event.hpp"
#include "support/hub_process.hpp"
#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The only boot text in these recordings: the `power_on` that the first test expects in `boots`
// can come only from its `rst:` line, so changing that line changes what the tests must expect.
constexpr std::string_view kBanner =
    "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"
    "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)\r\n";

// A recording of the board's raw output, one chunk every 20 ms.
std::string recording(const std::vector<std::string>& chunks) {
  // Each chunk becomes one JSON object on a line of its own. The clock starts at a fixed value, so
  // the same chunks give the same file on every run: the fixture's five chunks are stamped from
  // 1'700'000'000'000 to 1'700'000'000'080.
  std::string out;
  std::uint64_t ts = 1'700'000'000'000;
  for (const auto& chunk : chunks) {
    // Doubled braces are fmt's way to write a literal one. Hex carries the CR and LF of a chunk
    // without JSON escapes, so one chunk stays on one line.
    out +=
        fmt::format(R"({{"ts":{},"event":"bytes","hex":"{}"}})", ts, korl_core::event::hex(chunk)) +
        "\n";
    ts += 20;
  }
  return out;
}

// The prose part of a tool's answer. The answer must hold a first content item with text:
// `operator[]` on a const Json does not add what is missing.
std::string text_of(const Json& result) {
  return result["content"][0]["text"];
}
// Returns a reference into `result`, so bind it only for an answer that has a name and outlives
// it, as `d` does with `read`. Kept from a temporary `mcp.call(...)`, it would dangle.
const Json& data_of(const Json& result) {
  return result["structuredContent"];
}

// gtest builds a new fixture for each test, so no test sees another's home. The tests start their
// client in the same `work` directory that holds the recording, which is why `boot.jsonl` alone is
// enough to name it.
class MonitorTools : public testing::Test {
 protected:
  MonitorTools() {
    fs::create_directories(home_.root() / "work");
    // The three equal ticks come in a row so that a reader can fold them into one event, and
    // `ready` comes last, so that a read that matched it has seen the whole recording.
    rec_ = home_.dir().write("work/boot.jsonl", recording({std::string(kBanner), "tick\r\n",
                                                           "tick\r\n", "tick\r\n", "ready\r\n"}));
  }
  korl_test::TempHome home_;
  fs::path rec_;
};

// Follows one session through its life. The steps build on each other: the refusals need that no
// session is open yet, and the later reads depend on where the earlier ones left the cursor.
TEST_F(MonitorTools, StartReadWriteStopOnARecording) {
  korl_test::McpClient mcp(home_.root() / "work");
  // The board's name in the answers is `replay:` and the recording's full path, although the
  // session below is started with the relative name.
  std::string port = "replay:" + rec_.string();

  for (const char* tool : {"monitor_read", "monitor_write", "monitor_stop"}) {
    // `data` is a required field of monitor_write. Without it the call would be refused for its
    // arguments, and the test would not reach the refusal for want of a session.
    Json args = std::string(tool) == "monitor_write" ? Json{{"data", "x"}} : Json::object();
    Json none = mcp.call(tool, args);
    EXPECT_EQ(none["isError"], true);
    EXPECT_EQ(data_of(none)["summary"],
              "no monitor session is open. Open one with monitor_start or run.");
  }

  Json started = mcp.call("monitor_start", {{"replay", "boot.jsonl"}});
  ASSERT_EQ(started["isError"], false) << started;
  std::uint64_t session = data_of(started)["session"];
  // Only the first line of the text is compared, so whatever follows it may change without
  // breaking this check.
  EXPECT_EQ(text_of(started).substr(0, text_of(started).find("\n")),
            fmt::format("Monitor session {} is open on {} (board {}). Read it with monitor_read "
                        "(since \"boot\" for the whole boot log, until a pattern to wait for a "
                        "line).",
                        session, port, port));
  EXPECT_EQ(data_of(started)["board"], port);
  EXPECT_EQ(data_of(started)["joined"], false);
  EXPECT_EQ(data_of(started)["reset"], true);

  // Since boot, until the ready line: the three ticks are one shown event.
  Json read = mcp.call("monitor_read", {{"since", "boot"}, {"until", "ready"}, {"wait_s", 10}});
  ASSERT_EQ(read["isError"], false) << read;
  const Json& d = data_of(read);
  EXPECT_EQ(d["matched"], "ready");
  EXPECT_EQ(d["boots"], Json::array({"power_on"}));
  // Ticks are picked out by their text because the banner's lines come before them in the same
  // reply.
  std::vector<Json> ticks;
  for (const auto& e : d["events"]) {
    if (e["event"] == "line" && e["text"] == "tick") ticks.push_back(e);
  }
  // An ASSERT, since the next line indexes the first element and must not run on an empty list.
  ASSERT_EQ(ticks.size(), 1u) << d["events"];
  EXPECT_EQ(ticks[0]["repeat"], 3);
  std::string summary = d["summary"];
  // The summary counts what the reply returns: the three ticks are one event of it.
  EXPECT_TRUE(summary.starts_with(fmt::format("{} events from {} (session {}, since boot): ",
                                              d["events"].size(), port, session)))
      << summary;
  EXPECT_NE(summary.find(" Matched `ready`. The board booted once (power-on)."), std::string::npos)
      << summary;
  // The two bytes are the multiplication sign in UTF-8. The literal is split after them because a
  // hex escape takes in every hex digit that follows, so the `3` would become part of it.
  EXPECT_NE(text_of(read).find("tick \xC3\x97"
                               "3\n"),
            std::string::npos);

  // The cursor is kept: a default read afterwards shows only what came since.
  Json again = mcp.call("monitor_read", {{"wait_s", 0}});
  // Nothing can arrive any more once `ready` was read, so a read that does not wait comes back
  // empty and leaves the cursor where it was.
  EXPECT_EQ(data_of(again)["events"], Json::array());
  EXPECT_EQ(data_of(again)["cursor"], d["cursor"]);
  EXPECT_NE(text_of(again).find("(no events)"), std::string::npos);

  // Limits are clamped: 0 events reads one, and at most 256 bytes is the least budget.
  Json one = mcp.call("monitor_read",
                      {{"since", "start"}, {"max_events", 0}, {"max_bytes", 10}, {"wait_s", 1}});
  EXPECT_EQ(data_of(one)["events"].size(), 1u);
  EXPECT_EQ(data_of(one)["more"], true);
  EXPECT_NE(std::string(data_of(one)["summary"])
                .find(" More events are waiting; call monitor_read again."),
            std::string::npos);

  // An opened group that is not closed is no valid regex.
  Json bad = mcp.call("monitor_read", {{"pattern", "("}});
  EXPECT_EQ(data_of(bad)["error"]["code"], "bad_pattern");
  // A pattern of megabytes is repeated as every other value is, cut, wherever the answer holds it.
  const std::string broken(300'000, '(');
  // `reject` takes a list of patterns and the other two take a string, so the same broken pattern
  // is wrapped for it.
  for (const char* argument : {"pattern", "until", "reject"}) {
    Json value = std::string(argument) == "reject" ? Json::array({broken}) : Json(broken);
    Json huge = mcp.call("monitor_read", {{argument, value}, {"wait_s", 0}});
    EXPECT_EQ(data_of(huge)["error"]["code"], "bad_pattern") << argument;
    // Measures the whole answer, text and structured data together, so a single uncut copy of the
    // 300'000 characters anywhere in it would fail.
    EXPECT_LT(huge.dump().size(), 4'000u) << argument;
  }

  // Two characters and the newline that is appended by default make the 3 bytes. With `newline`
  // false, the next call sends just its one character, which also tests the singular "byte".
  Json sent = mcp.call("monitor_write", {{"data", "AT"}});
  EXPECT_EQ(text_of(sent).substr(0, text_of(sent).find("\n")),
            fmt::format("Sent 3 bytes to {} (session {}). Read the answer with monitor_read.", port,
                        session));
  Json one_byte = mcp.call("monitor_write", {{"data", "x"}, {"newline", false}});
  EXPECT_EQ(data_of(one_byte)["bytes"], 1);
  EXPECT_TRUE(text_of(one_byte).starts_with("Sent 1 byte to "));

  Json stopped = mcp.call("monitor_stop", {{"session", session}});
  EXPECT_EQ(data_of(stopped)["summary"],
            fmt::format("Closed monitor session {} on {}.", session, port));
  // Naming a session that was closed gives an error code of its own, unlike the calls above that
  // named none while none was open.
  Json twice = mcp.call("monitor_stop", {{"session", session}});
  EXPECT_EQ(data_of(twice)["error"]["code"], "session_closed");
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(MonitorTools, AResourceReadsTheCurrentBootsLog) {
  korl_test::McpClient mcp(home_.root() / "work");
  Json started = mcp.call("monitor_start", {{"replay", rec_.string()}});
  ASSERT_EQ(started["isError"], false) << started;
  // Wait until the whole recording has played.
  Json read = mcp.call("monitor_read", {{"until", "ready"}, {"since", "boot"}, {"wait_s", 10}});
  // `ready` is the last chunk, so from here on the log no longer grows and both resource reads
  // below must find the same text.
  ASSERT_EQ(data_of(read)["matched"], "ready");

  std::string key = "replay:" + rec_.string();
  std::string encoded;
  // Escapes only the slashes, so that the board's name fits in one segment of the URI. The loop
  // then asks with the escaped and the plain form: both must reach the board, and each answer must
  // repeat the URI in the form it was asked in.
  for (char c : key) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  for (const std::string& uri :
       {"korl://boards/" + encoded + "/log", "korl://boards/" + key + "/log"}) {
    Json answer = mcp.request("resources/read", {{"uri", uri}});
    ASSERT_TRUE(answer.contains("result")) << answer;
    const Json& content = answer["result"]["contents"][0];
    EXPECT_EQ(content["uri"], uri);
    EXPECT_EQ(content["mimeType"], "text/plain");
    EXPECT_NE(std::string(content["text"])
                  .find("tick \xC3\x97"
                        "3\nready\n"),
              std::string::npos)
        << content["text"];
  }
  // A failed resource read is a JSON-RPC error and not a result marked `isError`; korl's own error
  // code then stands under the error's `data`.
  Json missing = mcp.request("resources/read", {{"uri", "korl://boards/ttyACM9/log"}});
  EXPECT_EQ(missing["error"]["code"], -32002);
  EXPECT_EQ(missing["error"]["message"],
            "nothing is monitoring ttyACM9. Open a monitor session on it with monitor_start first.");
  EXPECT_EQ(missing["error"]["data"]["error"]["code"], "not_attached");
  EXPECT_EQ(mcp.finish(), 0);
}

// A read's summary says what stopped it (the wait, max_events, max_bytes) and counts the events
// it shows, which are those the cursor moves past.
TEST_F(MonitorTools, TheSummarySaysWhatStoppedTheReadAndCountsWhatItShows) {
  // The number makes each line differ, so that none are folded, and its two digits keep them
  // equally long: 108 characters without the line end. Two of them make 216 and a third would pass
  // 256, so the byte budget in the cases below runs out long before the recording does.
  std::vector<std::string> chunks{std::string(kBanner)};
  for (int i = 0; i < 20; ++i) {
    chunks.push_back(fmt::format("line {:02} {}\r\n", i, std::string(100, 'x')));
  }
  home_.dir().write("work/long.jsonl", recording(chunks));
  korl_test::McpClient mcp(home_.root() / "work");
  Json started = mcp.call("monitor_start", {{"replay", "long.jsonl"}});
  ASSERT_EQ(started["isError"], false) << started;
  // Plays the recording to its end first, so that the reads below find everything buffered and
  // their results do not hang on timing.
  Json played = mcp.call("monitor_read", {{"until", "line 19"}, {"wait_s", 10}});
  ASSERT_EQ(data_of(played)["matched"], "line 19") << played;

  // `says` must be in the summary and `never` must not, so that a read is not put down to a limit
  // that did not stop it.
  struct Case {
    Json arguments;
    std::string says;
    std::string never;
  };
  // Each case lets one limit stop the read. The first has 30 s to wait but is full after 3 events,
  // so the wait must not be blamed. In the last, max_bytes only trims the reply while the search
  // for the pattern goes on, so there the 1 s is what ended it.
  const Case cases[] = {
      {{{"since", "start"}, {"until", "NEVER"}, {"max_events", 3}, {"wait_s", 30}},
       " No line matched `NEVER` before max_events (3) stopped the read.",
       "within 30 s"},
      {{{"since", "start"}, {"max_events", 3}, {"wait_s", 1}},
       " max_events (3) stopped the read. More events are waiting; call monitor_read again.",
       "No line matched"},
      {{{"since", "start"}, {"max_bytes", 256}, {"wait_s", 1}},
       " events read. More events are waiting; call monitor_read again.",
       "max_events"},
      {{{"since", "start"}, {"until", "NEVER"}, {"max_bytes", 256}, {"wait_s", 1}},
       " No line matched `NEVER` within 1 s.",
       "before max_events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    Json read = mcp.call("monitor_read", c.arguments);
    const Json& d = data_of(read);
    std::string summary = d["summary"];
    EXPECT_NE(summary.find(c.says), std::string::npos) << summary;
    EXPECT_EQ(summary.find(c.never), std::string::npos) << summary;
    std::uint64_t shown = 0;
    // An event without a `repeat` stands for one.
    for (const auto& e : d["events"]) shown += e.value("repeat", std::uint64_t{1});
    EXPECT_TRUE(summary.starts_with(fmt::format("{} events from ", shown))) << summary;
    if (c.arguments.contains("max_bytes")) {
      EXPECT_NE(summary.find(fmt::format(" max_bytes (256) cut the reply after {} of the ", shown)),
                std::string::npos)
          << summary;
    }
  }
  EXPECT_EQ(mcp.finish(), 0);
}

// A recording needs none of the boards: it plays on korl mcp's private hub also while the korl
// that holds the boards does not answer.
TEST_F(MonitorTools, ARecordingPlaysWhileTheHolderOfTheBoardsDoesNotAnswer) {
  // Started before the client, and checked to be ready, so that the client meets a holder that is
  // already there.
  korl_test::HubProcess deaf(home_.korl_home() / "hub.sock",
                             korl_test::HubProcess::Deaf{"korl monitor"});
  ASSERT_TRUE(deaf.ready());
  korl_test::McpClient mcp(home_.root() / "work");
  Json started = mcp.call("monitor_start", {{"replay", "boot.jsonl"}});
  ASSERT_EQ(started["isError"], false) << started;
  EXPECT_GE(data_of(started)["session"].get<std::uint64_t>(), 1'000'001u) << started;
  Json read = mcp.call("monitor_read", {{"since", "boot"}, {"until", "ready"}, {"wait_s", 10}});
  EXPECT_EQ(data_of(read)["matched"], "ready") << read;
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
