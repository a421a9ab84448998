// korl mcp given what a broken or hostile client sends: every bad line gets one error answer
// that names the request whenever its id can be read, and the server goes on serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// nested(2, "1") gives "[[1]]"; with no inside the brackets close on nothing, which is still valid
// JSON, so depth alone is what gets such a line refused.
std::string nested(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// One row of a table: the line to send, and the error code and id its answer must carry. The id is
// Json so that a number, a string and null stay distinct: 1 does not match "1", and nullptr stands
// for an answer whose id is null.
struct BadLine {
  const char* what;
  std::string line;
  int code;
  Json id;
};

class BadInput : public testing::Test {
 protected:
  // start() uses this directory as the child's cwd, so it has to exist before any test body runs.
  BadInput() { fs::create_directories(home_.root() / "work"); }

  std::unique_ptr<korl_test::Running> start() {
    korl_test::RunOptions options;
    options.cwd = home_.root() / "work";
    return korl_test::start_korl({"mcp"}, options);
  }
  // Lock-step exchange: one line out, then up to 20 seconds for one line back. Use it only for
  // input that gets an answer. Silence gives a null Json, which fails the caller's comparison.
  static Json answer_to(korl_test::Running& child, std::string_view line) {
    child.write_input(std::string(line) + "\n");
    auto answer = child.next_line(20s);
    return answer ? Json::parse(*answer) : Json();
  }
  // The ping also catches a surplus answer to the line before it, since that would be read here in
  // place of the ping's own. The text is compared whole, so key order counts.
  static void expect_alive(korl_test::Running& child, const char* after) {
    EXPECT_EQ(korl_core::json::compact(answer_to(
                  child, R"({"jsonrpc":"2.0","id":"alive","method":"ping"})")),
              R"({"jsonrpc":"2.0","id":"alive","result":{}})")
        << "after " << after;
  }
  static void expect_table(korl_test::Running& child, const std::vector<BadLine>& cases) {
    for (const auto& c : cases) {
      // Not const on purpose: [] on a missing key then yields null, so a reply without an error
      // fails the code check and the loop carries on.
      Json answer = answer_to(child, c.line);
      EXPECT_EQ(answer["error"]["code"], c.code) << c.what << ": " << answer;
      EXPECT_EQ(answer["id"], c.id) << c.what << ": " << answer;
      expect_alive(child, c.what);
    }
  }

  korl_test::TempHome home_;
};

TEST_F(BadInput, EveryBadLineIsAnsweredWithTheIdItCarriesAndServingGoesOn) {
  const std::string deep = nested(100'000);
  const std::vector<BadLine> before_handshake = {
      {"a method that is not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", -32600, 1},
      {"nesting far too deep", deep, -32700, nullptr},
      {"a request with too deep params",
       R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":)" + deep + "}", -32700, 2},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
  };
  const std::vector<BadLine> after_handshake = {
      {"nesting far too deep", deep, -32700, nullptr},
      {"nesting just too deep", nested(513), -32700, nullptr},
      {"a request with too deep params",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"chips","arguments":)" +
           deep + "}}",
       -32700, 3},
      {"a too deep request whose id comes last",
       R"({"jsonrpc":"2.0","method":"ping","params":{"x":)" + nested(600, R"("]\"[")") +
           R"(},"id":"last"})",
       -32700, "last"},
      {"broken JSON", "{nope", -32700, nullptr},
      {"a request cut short", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"na)",
       -32700, 4},
      {"a string id with escapes, cut short", R"({"id":"a\"b\u0063","jsonrpc":"2.0","method")",
       -32700, "a\"bc"},
      {"an id key written with an escape", R"({"i\u0064":5,"method":"ping",)", -32700, 5},
      {"an id nested deeper is not the request's", R"({"params":{"id":6},"method":)", -32700,
       nullptr},
      {"jsonrpc that is not a string", R"({"jsonrpc":2,"id":7,"method":"ping"})", -32600, 7},
      {"jsonrpc of another version", R"({"jsonrpc":"1.0","id":8,"method":"ping"})", -32600, 8},
      {"a method that is not a string", R"({"jsonrpc":"2.0","id":9,"method":["ping"]})", -32600,
       9},
      {"an id that is an object", R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", -32600,
       nullptr},
      {"a message that is not an object", R"("ping")", -32600, nullptr},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {"a null id on a tool call",
       R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"chips"}})", -32600,
       nullptr},
      {"a second initialize",
       R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"u","version":"2"}}})",
       -32600, 12},
      {"a batch, which this version does not take", R"([{"jsonrpc":"2.0","id":10,"method":"ping"}])",
       -32600, nullptr},
  };

  auto owned = start();
  auto& child = *owned;
  expect_table(child, before_handshake);
  Json hello = answer_to(
      child,
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_EQ(hello["result"]["protocolVersion"], "2025-06-18");
  // A notification has no id and gets no answer, so it is written directly; answer_to would wait
  // out its timeout.
  child.write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  expect_table(child, after_handshake);
  // End of input is the normal way to stop: the child must exit with 0, having written nothing to
  // stderr despite all the bad lines.
  child.close_input();
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(child.err(), "");
}

// A line over the 16 MiB cap is skipped without being kept, yet the id that the official client
// writes at its end still names the answer.
TEST_F(BadInput, AnOverlongLineIsAnsweredWithItsId) {
  auto owned = start();
  auto& child = *owned;
  // The answer is read only to take it off the stream, so that the next one read belongs to the
  // huge line.
  answer_to(
      child,
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  // Appended piece by piece: GCC 12 at -O3 takes a chain of + on this much for an oversized copy.
  std::string huge =
      R"({"method":"tools/call","params":{"name":"monitor_write","arguments":{"data":")";
  // 17u << 20 is 17,825,792 bytes, 1 MiB past the cap before the rest of the request is counted.
  huge.append(17u << 20, 'x');
  huge += R"("}},"jsonrpc":"2.0","id":11})";
  Json answer = answer_to(child, huge);
  EXPECT_EQ(korl_core::json::compact(answer),
            R"({"jsonrpc":"2.0","id":11,"error":{"code":-32700,"message":"Parse error: the line is too long"}})");
  expect_alive(child, "an overlong line");
}

}  // namespace
