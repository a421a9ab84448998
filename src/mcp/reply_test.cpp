/*
 * Checks how a Reply forms its data, text and protocol result from the value, detail or error it
 * is given. Several tests compare dump() output, which pins the order of the keys as well as their
 * values.
 */
#include "mcp/reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace {

using korl_mcp::reply::Json;
using korl_mcp::reply::Reply;

struct ReplyCase {
  Json value;
  Json data;
  std::string text;
};

TEST(Reply, DataTextAndStructuredFromEachKindOfValue) {
  // Null leaves no data, so the text is the summary alone; 5 and the array are wrapped under
  // `data`; the object keeps its own order, b before a.
  const ReplyCase cases[] = {
      {nullptr, Json::object(), "S"},
      {5, {{"data", 5}}, "S\n\n{\"data\":5}"},
      {Json::array({1, "x"}), {{"data", {1, "x"}}}, "S\n\n{\"data\":[1,\"x\"]}"},
      {{{"b", 1}, {"a", true}}, {{"b", 1}, {"a", true}}, "S\n\n{\"b\":1,\"a\":true}"},
  };
  for (const auto& c : cases) {
    Reply r("S", c.value);
    EXPECT_EQ(r.data(), c.data) << c.value;
    EXPECT_EQ(r.text(), c.text) << c.value;
    Json structured = {{"summary", "S"}};
    for (auto it = c.data.begin(); it != c.data.end(); ++it) structured[it.key()] = it.value();
    EXPECT_EQ(r.structured().dump(), structured.dump());
  }
}

TEST(Reply, DetailDecidesTheTextWhenPresent) {
  Reply r("S", Json{{"k", 1}});
  // An empty detail still counts as set, so the data {"k":1} stays out of the text.
  r.set_detail("");
  EXPECT_EQ(r.text(), "S");
  r.set_detail("# Context");
  EXPECT_EQ(r.text(), "S\n\n# Context");
}

TEST(Reply, SummaryInTheDataWinsAndStaysFirst) {
  Reply r("S", Json{{"a", 1}, {"summary", "mine"}});
  EXPECT_EQ(r.structured().dump(), R"({"summary":"mine","a":1})");
}

TEST(Reply, WithReplacesInPlaceAndAppendsNewKeys) {
  Reply r = Reply("S", Json{{"a", 1}, {"b", 2}}).with("a", 3).with("c", 4);
  EXPECT_EQ(r.data().dump(), R"({"a":3,"b":2,"c":4})");
}

TEST(Reply, ErrorReplyAndItsProtocolResult) {
  korl_core::Error e{korl_core::error::SessionClosed{7}};
  Json result = Reply::from(e).into_result();
  // The agent reads the sentence worded for it: a tool to call rather than a step at a terminal.
  const std::string sentence = "monitor session 7 is closed. Open one again with monitor_start.";
  EXPECT_EQ(
      result.dump(),
      Json({{"content",
             {{{"type", "text"},
               {"text", sentence + "\n\n{\"error\":{\"code\":\"session_closed\",\"message\":\"" +
                            sentence + "\"}}"}}}},
            {"structuredContent",
             {{"summary", sentence},
              {"error", {{"code", "session_closed"}, {"message", sentence}}}}},
            {"isError", true}})
          .dump());
  // The flag must be present and false on success: a missing key would read as null and fail here.
  EXPECT_EQ(Reply("ok", nullptr).into_result()["isError"], false);
}

}  // namespace
