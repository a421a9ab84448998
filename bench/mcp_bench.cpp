// korl mcp over its standard input and output, as an agent's client drives it: the round trip
// of a short tool call (`chips`), median and 99th percentile over 10,000 calls; 16 calls sent
// at once, which the server answers on threads of their own rather than one after another; a
// monitor_read of 2,000 events from a busy session, per call and in bytes of reply; and the
// shaping of 1 MB of mixed board output for agents on its own; and the answer times of mixed
// short tools while long waits are pending.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "benchmark_main.hpp"
#include "core/model/event.hpp"
#include "mcp/shape.hpp"
#include "support/fake_programs.hpp"
#include "support/mcp_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerWithin = std::chrono::seconds(10);

std::string chips_call(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"chips","arguments":{{}}}}}})",
      id);
}

// A started and initialized korl mcp in a private home.
std::unique_ptr<korl_test::Running> start_server(const korl_test::TempHome& home) {
  korl_test::RunOptions options;
  options.cwd = home.root();
  auto child = korl_test::start_korl({"mcp"}, options);
  child->write_input(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  child->next_line(kAnswerWithin);
  child->write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  return child;
}

void BM_ChipsRoundTrip(benchmark::State& state) {
  korl_test::TempHome home;
  auto child = start_server(home);
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    auto started = Clock::now();
    child->write_input(chips_call(id++) + "\n");
    if (!child->next_line(kAnswerWithin)) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  child->close_input();
  child->wait(kAnswerWithin);
}
BENCHMARK(BM_ChipsRoundTrip)
    ->Iterations(korl_bench::iterations(10'000))
    ->Unit(benchmark::kMicrosecond);

// 16 calls in flight at once, then their 16 answers.
void BM_SixteenConcurrentChips(benchmark::State& state) {
  korl_test::TempHome home;
  auto child = start_server(home);
  int id = 1;
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += chips_call(id++) + "\n";
    child->write_input(batch);
    for (int i = 0; i < 16; ++i) {
      if (!child->next_line(kAnswerWithin)) state.SkipWithError("no answer");
    }
  }
  child->close_input();
  child->wait(kAnswerWithin);
}
BENCHMARK(BM_SixteenConcurrentChips)
    ->Iterations(korl_bench::iterations(500))
    ->Unit(benchmark::kMicrosecond);

// 16 chips calls sent while a job_wait of 5 s is in flight: none waits behind it. The job is a
// build whose (fake) cargo never finishes.
void BM_ChipsBesideASlowWait(benchmark::State& state) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  home.dir().write("slow/Cargo.toml", "[package]\nname = \"slow\"\n");
  fakes.script("cargo", "exec sleep 600\n");
  auto child = start_server(home);
  int id = 1;
  child->write_input(
      fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"build","arguments":{{"dir":"slow","wait_s":0}}}}}})",
          id++) +
      "\n");
  child->next_line(kAnswerWithin);
  for (auto _ : state) {
    const int wait = id++;
    child->write_input(
        fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"job_wait","arguments":{{"job":"job-1","wait_s":5}}}}}})",
            wait) +
        "\n");
    auto started = Clock::now();
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += chips_call(id++) + "\n";
    child->write_input(batch);
    for (int i = 0; i < 16; ++i) {
      auto line = child->next_line(kAnswerWithin);
      if (!line) {
        state.SkipWithError("no answer");
        return;
      }
      auto answer = nlohmann::json::parse(*line, nullptr, false);
      if (answer.is_object() && answer.contains("id") && answer["id"] == wait) {
        state.SkipWithError("the chips calls were answered after the wait");
        return;
      }
    }
    state.counters["16_chips_ms"] =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    child->next_line(kAnswerWithin);  // the wait's own answer, after 5 s
  }
  child->close_input();
  child->wait(kAnswerWithin);
}
BENCHMARK(BM_ChipsBesideASlowWait)
    ->Iterations(korl_bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

// 16 mixed short tools sent at once, round after round, while four job_waits (on a build whose
// cargo never finishes) and a monitor_read wait on a silent recording are pending: each short
// call's time from its sending to its answer, as percentiles over every call and the worst
// tool's 99th percentile. None of the short tools waits on anything the waits hold.
//
// doctor is a short tool that starts programs (rustup, cargo and the managed tools, each asked
// for its version), so its first answer takes as long as they do to start and answer
// (first_doctor_ms, asked before the rounds); later answers rest on that one while nothing it
// checked has changed on disk. The run with argument 1 has doctor among the calls, the run with
// 0 leaves it out: the other tools' worst 99th percentile (worst_other_p99_ms) in the two runs
// shows whether doctor holds them back.
void BM_MixedShortToolsBesideWaits(benchmark::State& state) {
  const bool with_doctor = state.range(0) != 0;
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  const auto& dir = home.dir();
  dir.write("slow/Cargo.toml", "[package]\nname = \"slow\"\n");
  dir.write("blinky/Cargo.toml",
            "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n\n[dependencies]\n"
            "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
  dir.write("blinky/.cargo/config.toml", "[build]\ntarget = \"riscv32imac-unknown-none-elf\"\n");
  dir.write("blinky/Cargo.lock",
            "[[package]]\nname = \"esp-hal\"\nversion = \"1.0.0\"\nsource = "
            "\"registry+https://github.com/rust-lang/crates.io-index\"\n");
  dir.write("quiet.jsonl", R"({"ts":1,"event":"bytes","hex":"68690d0a"})" "\n");
  fakes.script("cargo", "[ \"$1\" = build ] && exec sleep 600\nexit 0\n");
  auto child = start_server(home);
  int id = 1;
  auto call = [&](std::string_view tool, std::string_view arguments) {
    child->write_input(
        fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
            id, tool, arguments) +
        "\n");
    return id++;
  };
  call("build", R"({"dir":"slow","wait_s":0})");
  child->next_line(kAnswerWithin);
  call("monitor_start", R"({"replay":"quiet.jsonl","reset":false})");
  child->next_line(kAnswerWithin);
  call("monitor_read", R"({"since":"start","wait_s":0})");
  child->next_line(kAnswerWithin);

  const std::pair<std::string_view, std::string_view> shorts[] = {
      {"chips", "{}"},
      {"board_catalog", R"({"board":"xiao-esp32c6"})"},
      {"devices", "{}"},
      {"project_info", R"({"dir":"blinky"})"},
      {"deps", R"({"dir":"blinky"})"},
      {"context", R"({"dir":"blinky"})"},
      {"job_status", R"({"job":"job-1"})"},
      {"monitor_read", R"({"wait_s":0})"},
      {"doctor", "{}"},  // last, so that the run without it leaves it out
  };
  if (with_doctor) {
    const auto asked = Clock::now();
    call("doctor", "{}");
    child->next_line(kAnswerWithin);
    state.counters["first_doctor_ms"] =
        std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  }
  std::map<std::string_view, std::vector<double>> by_tool;
  std::vector<double> all;
  std::set<int> waits;
  for (auto _ : state) {
    // Keep four job waits and one read wait pending through every round.
    while (waits.size() < 5) {
      waits.insert(waits.size() < 4 ? call("job_wait", R"({"job":"job-1","wait_s":50})")
                                    : call("monitor_read", R"({"until":"never","wait_s":50})"));
    }
    std::map<int, std::pair<std::string_view, Clock::time_point>> sent;
    for (int i = 0; i < 16; ++i) {
      const std::size_t kinds = std::size(shorts) - (with_doctor ? 0 : 1);
      const auto& [tool, arguments] = shorts[i % kinds];
      sent[id] = {tool, Clock::now()};
      call(tool, arguments);
    }
    while (!sent.empty()) {
      auto line = child->next_line(kAnswerWithin);
      if (!line) {
        state.SkipWithError("no answer");
        return;
      }
      auto answer = nlohmann::json::parse(*line, nullptr, false);
      if (!answer.contains("id") || !answer["id"].is_number_integer()) continue;
      int answered = answer["id"];
      if (waits.erase(answered)) continue;
      auto it = sent.find(answered);
      if (it == sent.end()) continue;
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - it->second.second).count();
      by_tool[it->second.first].push_back(ms);
      all.push_back(ms);
      sent.erase(it);
    }
  }
  auto percentile = [](std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
  };
  state.counters["p50_ms"] = percentile(all, 50);
  state.counters["p90_ms"] = percentile(all, 90);
  state.counters["p99_ms"] = percentile(all, 99);
  double worst = 0;
  double worst_other = 0;
  for (const auto& [tool, times] : by_tool) {
    double p99 = percentile(times, 99);
    state.counters[fmt::format("p99_{}_ms", tool)] = p99;
    worst = std::max(worst, p99);
    if (tool != "doctor") worst_other = std::max(worst_other, p99);
  }
  if (with_doctor) state.counters["p50_doctor_ms"] = percentile(by_tool["doctor"], 50);
  state.counters["worst_tool_p99_ms"] = worst;
  state.counters["worst_other_p99_ms"] = worst_other;
  child->close_input();
  child->wait(kAnswerWithin);
}
BENCHMARK(BM_MixedShortToolsBesideWaits)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(korl_bench::iterations(100))
    ->Unit(benchmark::kMillisecond);

// Round trips of ping and of a short tool while 2,000 monitor_read calls that each wait 3 s for
// a line that never comes are pending: the waits have a lane of their own, so neither queues
// behind them. Each iteration is one ping and one chips call.
void BM_PingDuringWaitBurst(benchmark::State& state) {
  korl_test::TempHome home;
  home.dir().write("quiet.jsonl",
                   fmt::format(R"({{"ts":1,"event":"bytes","hex":"{}"}})",
                               korl_core::event::hex("ESP-ROM:esp32c3\r\nready\r\n")) +
                       "\n");
  auto child = start_server(home);
  child->write_input(
      R"({"jsonrpc":"2.0","id":"open","method":"tools/call","params":{"name":"monitor_start","arguments":{"replay":"quiet.jsonl"}}})"
      "\n");
  child->next_line(kAnswerWithin);
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    burst += fmt::format(
        R"({{"jsonrpc":"2.0","id":"wait-{}","method":"tools/call","params":{{"name":"monitor_read","arguments":{{"until":"never printed","wait_s":3}}}}}})"
        "\n",
        i);
  }
  child->write_input(burst);
  // The answer to `id`, passing over the waits' answers that come meanwhile.
  auto round_trip = [&](const std::string& line, const std::string& id) {
    auto started = Clock::now();
    child->write_input(line + "\n");
    while (auto answer = child->next_line(kAnswerWithin)) {
      if (answer->find(R"("id":)" + id + ",") != std::string::npos) {
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      }
    }
    return -1.0;
  };
  std::vector<double> ping_ms, chips_ms;
  int id = 1;
  for (auto _ : state) {
    int ping = id++;
    ping_ms.push_back(round_trip(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", ping), std::to_string(ping)));
    int chips = id++;
    chips_ms.push_back(round_trip(chips_call(chips), std::to_string(chips)));
    if (ping_ms.back() < 0 || chips_ms.back() < 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  std::sort(ping_ms.begin(), ping_ms.end());
  std::sort(chips_ms.begin(), chips_ms.end());
  if (!ping_ms.empty()) {
    state.counters["ping_max_ms"] = ping_ms.back();
    state.counters["ping_p50_ms"] = ping_ms[ping_ms.size() / 2];
    state.counters["chips_max_ms"] = chips_ms.back();
    state.counters["chips_p50_ms"] = chips_ms[chips_ms.size() / 2];
  }
}
BENCHMARK(BM_PingDuringWaitBurst)
    ->Iterations(korl_bench::iterations(50))
    ->Unit(benchmark::kMillisecond);

// Mixed board output: log lines at several levels (some repeating), boots and panics with frames.
std::vector<korl_core::hub::ring::Sequenced> busy_output(std::size_t bytes) {
  namespace event = korl_core::event;
  std::vector<korl_core::hub::ring::Sequenced> out;
  std::size_t total = 0;
  for (std::uint64_t seq = 0; total < bytes; ++seq) {
    event::Event e;
    if (seq % 500 == 0) {
      e = event::Boot{korl_core::boot::BootReason::power_on, 1, "rst:0x1 (POWERON),boot:0xc"};
    } else if (seq % 997 == 0) {
      e = event::Panic{"index out of bounds",
                       {event::Frame{0x42000010, "main", "src/main.rs", 12},
                        event::Frame{0x42000020, "loop", "src/main.rs", 30}}};
    } else if (seq % 7 == 0) {
      e = event::Line{"\x1b[33mWARN - temperature high\x1b[0m", std::nullopt, std::nullopt,
                      std::nullopt};
    } else {
      e = event::Line{fmt::format("INFO - sample {} value {}", seq, seq * 37 % 1000),
                      event::Level::info, std::string("app::sensor"),
                      std::string("src/sensor.rs:58")};
    }
    total += event::to_json(e).size();
    out.push_back({seq, 1'700'000'000'000 + seq, std::move(e)});
  }
  return out;
}

void BM_ShapeOneMegabyte(benchmark::State& state) {
  auto batch = busy_output(1 << 20);
  std::size_t bytes = 0;
  for (const auto& item : batch) bytes += korl_core::event::to_json(item.event).size();
  for (auto _ : state) {
    auto shaped = korl_mcp::shape::shape_events(batch, std::nullopt, batch.size(), SIZE_MAX);
    benchmark::DoNotOptimize(shaped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ShapeOneMegabyte)->Unit(benchmark::kMillisecond);

// A recording of 3,000 log lines at one instant, so that the session is full at once.
void BM_MonitorRead2000(benchmark::State& state) {
  korl_test::TempHome home;
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += fmt::format("INFO - sample {} value {}\r\n", i, i % 97);
  home.dir().write(
      "rec.jsonl",
      fmt::format(R"({{"ts":1,"event":"bytes","hex":"{}"}})", korl_core::event::hex(lines)) + "\n");
  korl_test::McpClient mcp(home.root());
  mcp.call("monitor_start", {{"replay", "rec.jsonl"}, {"reset", false}});
  // Until the whole recording is in the ring.
  mcp.call("monitor_read", {{"until", "sample 2999 "}, {"wait_s", 30}});
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    auto result =
        mcp.call("monitor_read",
                 {{"since", "start"}, {"max_events", 2000}, {"max_bytes", 1 << 30}, {"wait_s", 0}});
    reply_bytes = result.dump().size();
    if (result["structuredContent"]["events"].size() != 2000) state.SkipWithError("short read");
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  mcp.finish();
}
BENCHMARK(BM_MonitorRead2000)
    ->Iterations(korl_bench::iterations(20))
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return korl_bench::run_benchmarks(argc, argv); }
