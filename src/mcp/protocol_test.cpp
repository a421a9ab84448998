// The JSON-RPC layer of korl mcp under what clients do besides one request at a time: batches,
// cancellations, and floods of calls that wait.
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/descriptor.hpp"
#include "core/base/json.hpp"
#include "core/model/event.hpp"
#include "mcp/pool.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "support/mcp_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string line_of(const Json& message) {
  return korl_core::json::compact(message) + "\n";
}
Json request(Json id, std::string_view method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method},
              {"params", std::move(params)}};
}
Json call(Json id, std::string_view tool, Json arguments = Json::object()) {
  return request(std::move(id), "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}
// A monitor_read that waits its whole wait_s for a line that never comes.
Json waiting_read(Json id, int wait_s) {
  return call(std::move(id), "monitor_read", {{"until", "never printed"}, {"wait_s", wait_s}});
}
Json cancelled(Json id) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", std::move(id)}, {"reason", "the user gave up"}}}};
}

// A recording of a board that boots and then says nothing more.
std::string quiet_board() {
  return fmt::format(R"({{"ts":1,"event":"bytes","hex":"{}"}})",
                     korl_core::event::hex("ESP-ROM:esp32c3-api1-20210207\r\nready\r\n")) +
         "\n";
}

class Protocol : public testing::Test {
 protected:
  Protocol() { home_.dir().write("work/quiet.jsonl", quiet_board()); }

  // korl mcp after the handshake at `version`, with a monitor session open on the quiet board.
  std::unique_ptr<korl_test::Running> start(std::string_view version) {
    korl_test::RunOptions options;
    options.cwd = home_.root() / "work";
    auto child = korl_test::start_korl({"mcp"}, options);
    Json hello = ask(*child, request(0, "initialize",
                                     {{"protocolVersion", version},
                                      {"capabilities", Json::object()},
                                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
    EXPECT_EQ(hello["result"]["protocolVersion"], version);
    child->write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    Json started = ask(*child, call("open", "monitor_start", {{"replay", "quiet.jsonl"}}));
    EXPECT_EQ(started["result"]["isError"], false) << started;
    return child;
  }
  // The next line that answers `id`; the lines read before it go to `skipped`.
  static Json answer_to(korl_test::Running& child, const Json& id,
                        std::vector<Json>* skipped = nullptr) {
    while (auto line = child.next_line(30s)) {
      Json message = Json::parse(*line);
      if (message.is_object() && message.contains("id") && message["id"] == id) return message;
      if (skipped) skipped->push_back(std::move(message));
    }
    return nullptr;
  }
  static Json ask(korl_test::Running& child, const Json& message) {
    child.write_input(line_of(message));
    return answer_to(child, message["id"]);
  }
  std::vector<Json> audit() const { return korl_test::audit_lines(home_.korl_home()); }

  korl_test::TempHome home_;
};

// A cancelled request is not answered, whether it was running or still waiting for its turn.
TEST_F(Protocol, ACancelledRequestGetsNoAnswer) {
  auto child = start("2025-06-18");
  child->write_input(line_of(waiting_read("read", 30)));
  child->write_input(line_of(cancelled("read")));
  // The read ends on its flag within a moment; by then its answer would have come.
  child->write_input(line_of(request("soon", "ping")));
  EXPECT_EQ(korl_core::json::compact(Json::parse(child->next_line(10s).value_or("null"))),
            R"({"jsonrpc":"2.0","id":"soon","result":{}})");
  ASSERT_FALSE(child->next_line(2s)) << "the cancelled read was answered";
}

// A short tool runs on its request's thread, and a cancellation stops it through its flag: the
// call is recorded as interrupted.
// A progress token is a string or any number, as the client chose it; anything else is no token.
TEST(ProtocolProgress, ATokenIsAStringOrAnyNumber) {
  const std::pair<Json, bool> cases[] = {
      {"t1", true}, {7, true}, {-2, true}, {1.5, true}, {1e300, true}, {18446744073709551615u, true},
      {true, false}, {nullptr, false}, {Json::array(), false}, {Json::object(), false},
  };
  for (const auto& [token, taken] : cases) {
    SCOPED_TRACE(token.dump());
    korl_mcp::protocol::Context context;
    context.meta = std::make_shared<const Json>(Json{{"progressToken", token}});
    auto got = context.progress_token();
    ASSERT_EQ(got.has_value(), taken);
    if (taken) {
      EXPECT_EQ(*got, token);
    }
  }
}

TEST(ProtocolCancel, ACancelledShortToolIsRecordedAsInterrupted) {
  korl_test::TempHome home;
  home.dir().write("quiet.jsonl", quiet_board());
  auto pool = std::make_shared<korl_mcp::pool::Pool>();
  auto server = korl_mcp::tools::Shared::create(home.root(), pool);
  korl_mcp::server::Korl korl(server);
  auto context = [] {
    return korl_mcp::protocol::Context{std::make_shared<const Json>(),
                                       std::make_shared<korl_mcp::protocol::CancelToken>(),
                                       std::make_shared<const Json>(), nullptr};
  };
  auto opening = context();
  ASSERT_FALSE(korl.run_tool("monitor_start", {{"replay", "quiet.jsonl"}}, "t", opening).is_error());
  auto reading = context();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);  // either order ends the same way
    reading.cancel->cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto reply = korl.run_tool("monitor_read", {{"until", "never printed"}, {"wait_s", 30}}, "t",
                             reading);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(reply.is_error());
  auto lines = korl_test::audit_lines(home.korl_home());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["tool"], "monitor_read");
  EXPECT_EQ(lines[1]["detail"]["code"], "interrupted");
  server->shutdown();
  EXPECT_TRUE(pool->drain(std::chrono::steady_clock::now() + 10s));
}

// Under the version that has them, a batch is answered with one batch: an entry per request,
// none for its notifications, and nothing at all when it held notifications only. An empty
// batch is one invalid request.
TEST_F(Protocol, BatchesAreAnsweredAsBatchesUnderTheVersionThatHasThem) {
  auto child = start("2025-03-26");
  Json batch = Json::array({request(1, "ping"),
                            Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                            call(2, "chips"), request(3, "no/such"), 5,
                            call(4, "monitor_read", {{"wait_s", 0}})});
  child->write_input(line_of(batch));
  Json answer = Json::parse(child->next_line(20s).value_or("null"));
  ASSERT_TRUE(answer.is_array()) << answer;
  ASSERT_EQ(answer.size(), 5u) << answer;
  std::map<std::string, Json> by_id;
  for (const Json& entry : answer) by_id[korl_core::json::compact(entry["id"])] = entry;
  EXPECT_EQ(korl_core::json::compact(by_id["1"]), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(by_id["2"]["result"]["structuredContent"]["chips"].size(), 9u);
  EXPECT_EQ(by_id["3"]["error"]["code"], -32601);
  EXPECT_EQ(by_id["null"]["error"]["code"], -32600);
  EXPECT_EQ(by_id["4"]["result"]["isError"], false);

  child->write_input(line_of(Json::array()));
  EXPECT_EQ(korl_core::json::compact(Json::parse(child->next_line(10s).value_or("null"))),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: an empty batch"}})");

  // Notifications only, a request cancelled inside its own batch: no line at all.
  child->write_input(line_of(Json::array(
      {Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}})));
  child->write_input(line_of(Json::array({waiting_read(6, 30), cancelled(6)})));
  child->write_input(line_of(request(7, "ping")));
  EXPECT_EQ(korl_core::json::compact(Json::parse(child->next_line(10s).value_or("null"))),
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_FALSE(child->next_line(2s)) << "a batch without answers was answered";
}

// 2,000 calls that wait, sent at once, leave the server answering: ping, cancellations and
// short tools go past them while they are still pending.
TEST_F(Protocol, ABurstOfWaitingCallsHoldsUpNothingElse) {
  auto child = start("2025-06-18");
  constexpr int kWaits = 2000;
  std::string burst;
  for (int i = 0; i < kWaits; ++i) burst += line_of(waiting_read(fmt::format("wait-{}", i), 3));
  child->write_input(burst);
  std::vector<Json> before;
  Json pong = ask(*child, request("ping", "ping"));
  EXPECT_EQ(korl_core::json::compact(pong), R"({"jsonrpc":"2.0","id":"ping","result":{}})");
  child->write_input(line_of(call("chips", "chips")));
  Json chips = answer_to(*child, "chips", &before);
  EXPECT_EQ(chips["result"]["structuredContent"]["chips"].size(), 9u);
  // A cancellation of a wait still in the queue is taken at once too.
  child->write_input(line_of(cancelled(fmt::format("wait-{}", kWaits - 1))));
  child->write_input(line_of(request("again", "ping")));
  Json again = answer_to(*child, "again", &before);
  EXPECT_EQ(again["result"], Json::object());
  std::size_t answered = std::count_if(before.begin(), before.end(), [](const Json& m) {
    return m.contains("id") && m["id"].is_string() && m["id"].get<std::string>().starts_with("wait-");
  });
  EXPECT_LT(answered, static_cast<std::size_t>(kWaits) - 1)
      << "the waits were all answered before the short calls";
}

// Calls that wait are bounded: past the bound they are refused at once with a sentence that says
// why, and the calls that answer soon still run beside them.
TEST(ProtocolBounds, WaitingCallsPastTheBoundAreRefused) {
  korl_test::TempHome home;
  home.dir().write("quiet.jsonl", quiet_board());
  auto pool = std::make_shared<korl_mcp::pool::Pool>();
  auto server = korl_mcp::tools::Shared::create(home.root(), pool);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  korl_core::Fd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  korl_mcp::protocol::Options options{in_read.get(), out_write.get()};
  options.max_waiting = 3;
  korl_mcp::protocol::Service service(std::make_shared<korl_mcp::server::Korl>(server), *pool,
                                      options);
  std::thread serving([&] { (void)service.run(); });

  // Every line written back until the one that answers `id`, whole.
  auto answers_until = [&](const std::string& input, std::string_view id) {
    EXPECT_EQ(write(in_write.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    std::string needle = fmt::format(R"("id":"{}")", id);
    std::string got = korl_test::read_until(out_read.get(), [&](const std::string& text) {
      auto at = text.find(needle);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    });
    std::vector<Json> answers;
    for (std::size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
      answers.push_back(Json::parse(got.substr(at, end - at)));
    }
    return answers;
  };
  auto opened = answers_until(
      line_of(request(0, "initialize", {{"protocolVersion", "2025-06-18"},
                                        {"capabilities", Json::object()},
                                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}})) +
          line_of(call("open", "monitor_start", {{"replay", "quiet.jsonl"}})),
      "open");
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(opened[1]["result"]["isError"], false) << opened[1];
  std::string input;
  for (int i = 0; i < 4; ++i) input += line_of(waiting_read(i, 30));
  input += line_of(call("chips", "chips"));
  auto answers = answers_until(input, "chips");
  ASSERT_EQ(answers.size(), 2u);  // the refusal, chips
  EXPECT_EQ(
      korl_core::json::compact(answers[0]),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"korl mcp is busy: 3 calls that wait are in progress, the most it takes at once. Call again when one of them has answered."}})");
  EXPECT_EQ(answers[1]["result"]["structuredContent"]["chips"].size(), 9u);

  in_write.reset();
  serving.join();
  service.cancel_all();
  server->shutdown();
  EXPECT_TRUE(pool->drain(std::chrono::steady_clock::now() + 10s));
}

// A handler whose "hold" call keeps its thread until released and whose "probe" call tells when
// it arrived.
class HoldAndProbe : public korl_mcp::protocol::Handler {
 public:
  std::optional<korl_mcp::protocol::Answer> handle(const std::string& method, const Json&,
                                                   korl_mcp::protocol::Context& context) override {
    std::unique_lock lock(mutex_);
    if (method == "initialize") return Json{{"protocolVersion", "2025-06-18"}};
    if (method == "hold") {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return Json::object();
    }
    if (method == "probe") {
      probe_arrived_ = context.arrived;
      return Json::object();
    }
    return std::nullopt;
  }
  korl_mcp::protocol::Lane lane(const std::string& method, const Json&) const override {
    return method == "ping" ? korl_mcp::protocol::Lane::at_once
                            : korl_mcp::protocol::Lane::waiting;
  }
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::optional<std::chrono::steady_clock::time_point> probe_arrived() {
    std::lock_guard lock(mutex_);
    return probe_arrived_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::optional<std::chrono::steady_clock::time_point> probe_arrived_;
};

// A call that waits counts its wait from when it was read, not from when a thread of the waiting
// lane came free for it: with the lane's one thread held, a call read meanwhile still carries
// the time it arrived, and a wait that has already run out answers without waiting again.
TEST(ProtocolWaits, AWaitCountsFromItsArrival) {
  // Made before the first pool, whose idle threads outlast the first part of the test.
  korl_test::TempHome home;
  auto pool = std::make_shared<korl_mcp::pool::Pool>(korl_mcp::pool::Pool::Sizes{4, 4, 1});
  auto handler = std::make_shared<HoldAndProbe>();
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  korl_core::Fd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  korl_mcp::protocol::Service service(handler, *pool, {in_read.get(), out_write.get()});
  std::jthread serving([&] { (void)service.run(); });
  // However the test ends, the input ends first and then the service, and the held call goes.
  struct Ending {
    korl_core::Fd& input;
    HoldAndProbe& handler;
    ~Ending() {
      handler.release();
      input.reset();
    }
  } ending{in_write, *handler};
  auto send = [&](const std::string& text) {
    ASSERT_EQ(write(in_write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  send(line_of(request(0, "initialize", {{"protocolVersion", "2025-06-18"}})) +
       line_of(request(1, "hold")));
  ASSERT_TRUE(handler->wait_until_holding());
  // The ping is answered on the reading thread once it has read the probe before it.
  send(line_of(request(2, "probe")) + line_of(request("read", "ping")));
  korl_test::read_until(out_read.get(), R"("id":"read")");
  auto read_by = std::chrono::steady_clock::now();
  handler->release();
  korl_test::read_until(out_read.get(), R"("id":2)");
  auto arrived = handler->probe_arrived();
  ASSERT_TRUE(arrived);
  EXPECT_LE(*arrived, read_by);
  in_write.reset();
  serving.join();

  // The tools count from that time: a call whose wait ran out while it queued answers at once.
  home.dir().write("quiet.jsonl", quiet_board());
  auto tools_pool = std::make_shared<korl_mcp::pool::Pool>();
  auto server = korl_mcp::tools::Shared::create(home.root(), tools_pool);
  korl_mcp::server::Korl korl(server);
  auto long_ago = [] {
    korl_mcp::protocol::Context c{std::make_shared<const Json>(),
                                  std::make_shared<korl_mcp::protocol::CancelToken>(),
                                  std::make_shared<const Json>(), nullptr};
    c.arrived -= 120s;
    return c;
  };
  auto opening = long_ago();
  ASSERT_FALSE(korl.run_tool("monitor_start", {{"replay", "quiet.jsonl"}}, "t", opening).is_error());
  auto reading = long_ago();
  auto read = std::async(std::launch::async, [&] {
    return korl.run_tool("monitor_read", {{"until", "never printed"}, {"wait_s", 50}}, "t",
                         reading);
  });
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << "the read waited its whole wait";
  EXPECT_NE(read.get().summary().find("No line matched `never printed` within 50 s."),
            std::string::npos);
  server->shutdown();
  EXPECT_TRUE(tools_pool->drain(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
