// Throughput of the serial decoder: typical text logs (80-byte lines with levels, a boot banner
// now and then, the odd panic), defmt frames mixed with text, and the JSON writing that every
// decoded event goes through on its way into a ring or a recording.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchmark_main.hpp"
#include "core/firmware/decode.hpp"
#include "core/model/event.hpp"
#include "support/defmt_encoder.hpp"
#include "support/temp_home.hpp"

namespace {

using korl_core::decode::Decoder;
using korl_core::decode::Events;
using korl_test::DefmtFirmware;
using korl_test::DefmtPayload;

// About 1 MiB of log text as a board prints it.
const std::string& text_stream() {
  static const std::string* s = [] {
    auto* out = new std::string();
    const char* levels[] = {"INFO ", "DEBUG", "WARN ", "INFO ", "TRACE", "ERROR"};
    const std::string banner =
        "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"
        "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)\r\nSPIWP:0xee\r\n"
        "mode:DIO, clock div:1\r\nload:0x3fcd5820,len:0x1714\r\nentry 0x403cc710\r\n";
    for (size_t n = 0; out->size() < (1 << 20); ++n) {
      if (n % 2000 == 0) *out += banner;
      char line[128];
      int len = snprintf(line, sizeof line,
                         "[%s] app::sensors: sample %06zu temperature 21.5 C, fan %4zu rpm",
                         levels[n % 6], n, n % 3000);
      std::string l(line, static_cast<size_t>(len));
      l.resize(78, '.');
      *out += l + "\r\n";
    }
    return out;
  }();
  return *s;
}

void feed_all(benchmark::State& state, Decoder& d, const std::string& stream, Events& out,
              size_t chunk) {
  for (size_t at = 0; at < stream.size(); at += chunk) {
    d.feed(std::string_view(stream).substr(at, std::min(chunk, stream.size() - at)), out);
    benchmark::DoNotOptimize(out.data());
    out.clear();  // the reader publishes and clears after every read
  }
  (void)state;
}

void BM_DecodeText(benchmark::State& state) {
  const std::string& stream = text_stream();
  const size_t chunk = static_cast<size_t>(state.range(0));
  Events out;
  Decoder d(std::nullopt, false, std::nullopt, out);
  for (auto _ : state) feed_all(state, d, stream, out, chunk);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
// Serial reads arrive in small pieces; 64 and 4096 bytes bracket what the reader sees.
BENCHMARK(BM_DecodeText)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

struct DefmtSetup {
  korl_test::TempDir dir;
  DefmtFirmware firmware;
  std::string stream;  // frames with a text line now and then
};

const DefmtSetup& defmt_setup() {
  static DefmtSetup* s = [] {
    auto* s = new DefmtSetup();
    s->firmware = DefmtFirmware::build(
        s->dir.path(),
        {
            {"defmt_info", "temperature {=u8} C, fan at {=u16} rpm", "app::sensors",
             "src/sensors.rs", 31},
            {"defmt_debug", "connected to {=str} on channel {=u8}", "app::net", "src/net.rs", 88},
            {"defmt_warn", "retry {=u32} of {=u32}: status {=u32:#x}", "app", "src/main.rs", 12},
            {"defmt_info", "heartbeat", "app", "src/main.rs", 40},
        });
    auto add = [&](const DefmtPayload& p) {
      std::vector<uint8_t> wire = korl_test::defmt_wire(p.bytes());
      s->stream.append(wire.begin(), wire.end());
    };
    while (s->stream.size() < (1 << 20)) {
      add(DefmtPayload(DefmtFirmware::index(0)).u8(42).u16(1800));
      add(DefmtPayload(DefmtFirmware::index(1)).str("office-ap").u8(6));
      add(DefmtPayload(DefmtFirmware::index(2)).u32(2).u32(5).u32(0xdead));
      add(DefmtPayload(DefmtFirmware::index(3)));
      s->stream += "I (1234) wifi: station mode\r\n";
    }
    return s;
  }();
  return *s;
}

void BM_DecodeDefmt(benchmark::State& state) {
  const DefmtSetup& s = defmt_setup();
  const size_t chunk = static_cast<size_t>(state.range(0));
  Events out;
  Decoder d(s.firmware.elf, true, s.firmware.root, out);
  if (!out.empty() || !d.decoding_defmt()) {
    state.SkipWithError("the firmware did not load");
    return;
  }
  for (auto _ : state) feed_all(state, d, s.stream, out, chunk);
  if (!d.decoding_defmt()) state.SkipWithError("a frame did not decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.stream.size()));
}
BENCHMARK(BM_DecodeDefmt)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

// Decoding and then writing every event as the compact JSON line a ring or recording stores.
void BM_DecodeTextToJson(benchmark::State& state) {
  const std::string& stream = text_stream();
  Events out;
  Decoder d(std::nullopt, false, std::nullopt, out);
  std::string json;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += 4096) {
      d.feed(std::string_view(stream).substr(at, 4096), out);
      for (const auto& e : out) {
        json.clear();
        korl_core::event::write_json(json, korl_core::event::Stamped{1765630000000, e});
        benchmark::DoNotOptimize(json.data());
      }
      out.clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeTextToJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
