// Throughput of defmt decoding on a stream of typical log frames: splitting the stream, decoding
// each frame against the firmware's table and formatting its message.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchmark_main.hpp"
#include "core/firmware/defmt.hpp"
#include "support/defmt_encoder.hpp"
#include "support/temp_home.hpp"

namespace {

using korl_test::DefmtFirmware;
using korl_test::DefmtPayload;

// The temporary directory the firmware is built in, the table loaded from it and the stream
// encoded against it stay together, so indices in the stream match the table that decodes them.
struct Setup {
  korl_test::TempDir dir;
  std::unique_ptr<korl_core::defmt::Frames> frames;
  std::vector<uint8_t> stream;  // frames interleaved with a little text, as a board sends them
  size_t frame_count = 0;
};

// Built on the first call and reused, since the library may call a benchmark several times while
// it settles on an iteration count. Callers fetch it before their timed loop, which keeps the
// encoding out of the figures.
const Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup();
    auto fw = DefmtFirmware::build(
        s->dir.path(),
        {
            {"defmt_timestamp", "{=u64:us}"},
            {"defmt_info", "temperature {=u8} C, fan at {=u16} rpm", "app::sensors",
             "src/sensors.rs", 31},
            {"defmt_debug", "connected to {=str} on channel {=u8}", "app::net", "src/net.rs", 88},
            {"defmt_warn", "retry {=u32} of {=u32}: status {=u32:#x}", "app", "src/main.rs", 12},
            {"defmt_trace", "sample {=[u8]:x}", "app::adc", "src/adc.rs", 5},
            {"defmt_info", "heartbeat", "app", "src/main.rs", 40},
        });
    // There is no benchmark state here to report an error through, so a table that does not load
    // ends the process.
    auto loaded = korl_core::defmt::Frames::load(fw.elf);
    if (!loaded) {
      fprintf(stderr, "%s\n", loaded.error().c_str());
      std::abort();
    }
    s->frames = std::make_unique<korl_core::defmt::Frames>(std::move(*loaded));
    uint64_t ts = 1000;
    // Counts each frame as it is appended; the decoding check relies on that count, so frames must
    // go in only through here.
    auto add = [&](DefmtPayload& p) {
      std::vector<uint8_t> wire = korl_test::defmt_wire(p.bytes());
      s->stream.insert(s->stream.end(), wire.begin(), wire.end());
      ++s->frame_count;
    };
    // The size is tested between rounds of five frames and one text line, so the stream ends on a
    // whole round, a little past 1 MiB.
    while (s->stream.size() < (1 << 20)) {
      // Index 0 is the timestamp format, so log entries start at 1. The u64 timestamp comes before
      // the arguments: 2234 in the first frame, 2333 in the second.
      DefmtPayload a(DefmtFirmware::index(1));
      a.u64(ts += 1234).u8(42).u16(1800);
      add(a);
      DefmtPayload b(DefmtFirmware::index(2));
      b.u64(ts += 99).str("office-ap").u8(6);
      add(b);
      DefmtPayload c(DefmtFirmware::index(3));
      c.u64(ts += 7).u32(2).u32(5).u32(0xdead);
      add(c);
      DefmtPayload d(DefmtFirmware::index(4));
      // A slice goes as its length, 8, and then that many bytes.
      d.u64(ts += 3).u32(8).raw("\x01\x02\x03\x04\x05\x06\x07\x08");
      add(d);
      DefmtPayload e(DefmtFirmware::index(5));
      e.u64(ts += 500000);
      add(e);
      const std::string text = "I (1234) wifi: station mode\r\n";
      s->stream.insert(s->stream.end(), text.begin(), text.end());
    }
    return s;
  }();
  return *s;
}

void BM_DefmtStream(benchmark::State& state) {
  const Setup& s = setup();
  const std::optional<std::filesystem::path> root = s.dir.path();
  const size_t chunk = static_cast<size_t>(state.range(0));
  size_t lines = 0;
  for (auto _ : state) {
    // A new delimiter for each pass, so that no state carries over from the end of the previous
    // one.
    korl_core::defmt::Delimiter delimiter;
    for (size_t at = 0; at < s.stream.size(); at += chunk) {
      std::span<const uint8_t> piece(s.stream.data() + at, std::min(chunk, s.stream.size() - at));
      delimiter.feed(piece, [&](bool frame, std::span<const uint8_t> bytes) {
        // Text between the frames arrives here too and is not counted.
        if (!frame) return;
        auto line = s.frames->decode(bytes, root);
        benchmark::DoNotOptimize(line);
        lines += line.has_value();
      });
    }
  }
  // `lines` adds up over all passes: 3 iterations must give three times `frame_count`.
  if (lines != s.frame_count * state.iterations()) state.SkipWithError("a frame did not decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.stream.size()));
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(s.frame_count * state.iterations()), benchmark::Counter::kIsRate);
}
// Serial reads arrive in small pieces; 64 and 4096 bytes bracket what the reader sees.
BENCHMARK(BM_DefmtStream)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
