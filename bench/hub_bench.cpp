// The hub's event path: ring throughput, the memory of a full ring, and many readers following
// one board fed at 1 MB/s through a pseudo-terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmark_main.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/ring.hpp"
#include "support/listing_backend.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using namespace korl_core;

// A typical decoded log line.
event::Event typical_line(std::size_t i) {
  return event::Line{"I (" + std::to_string(i) + ") wifi: connected to ap, rssi -52 dBm, ch 6",
                     std::nullopt, std::nullopt, std::nullopt};
}

// Runs first so that the figure is not inflated by what other benchmarks left in the heap.
void BM_FullRingProcessRss(benchmark::State& state) {
  for (auto _ : state) {
    hub::ring::Ring ring(hub::kRingEvents, hub::kRingBytes);
    // Lines of about 185 bytes of JSON: the byte limit, not the count, bounds the ring.
    const std::string pad(150, 'x');
    // 60,000 lines at about 185 bytes come to some 11 MB of JSON, enough to run into the byte
    // limit, so the figures below describe a ring that is already full.
    for (std::size_t i = 0; i < 60'000; ++i) {
      ring.push(event::Line{pad + std::to_string(i), std::nullopt, std::nullopt, std::nullopt});
    }
    state.counters["events"] = static_cast<double>(ring.size());
    state.counters["json_MiB"] = static_cast<double>(ring.bytes()) / (1 << 20);
    // This is the resident memory of the whole process, so it includes the libraries and the
    // program itself. It is read while the ring is still alive.
    state.counters["rss_MiB"] = static_cast<double>(korl_test::resident_bytes()) / (1 << 20);
  }
}
// Benchmarks run in the order they are registered, so this one has to stay above the others. A
// single iteration keeps the heap of an earlier pass out of the figure.
BENCHMARK(BM_FullRingProcessRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RingPushAndRead(benchmark::State& state) {
  hub::ring::Ring ring(hub::kRingEvents, hub::kRingBytes);
  ring.open(1);
  std::vector<event::Event> lines;
  for (std::size_t i = 0; i < 1024; ++i) lines.push_back(typical_line(i));
  std::uint64_t cursor = 0;
  std::size_t i = 0;
  const hub::ring::Filter keep_all;
  for (auto _ : state) {
    ring.push(lines[i++ & 1023]);
    // The index was already advanced by the push, so the first read comes after push 64 and finds
    // 64 new events. The cost of a read is thus spread over 64 pushes.
    if ((i & 63) == 0) {
      auto batch = ring.read(1, cursor, 64, 0ms, keep_all);
      cursor = batch->next;
      benchmark::DoNotOptimize(batch->events.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPushAndRead);

// A board fed at 1 MB/s: lines that carry the steady-clock time at which they were written.
class Feeder {
 public:
  Feeder() {
    char name[256] = {};
    openpty(&master_, &slave_, name, nullptr, nullptr);
    ::close(slave_);
    path_ = name;
  }
  // The thread has to be joined before the master closes, or it could write to a closed
  // descriptor. Destroying a std::thread that is still joinable would also end the program.
  ~Feeder() {
    stop();
    ::close(master_);
  }
  const std::string& path() const { return path_; }
  // Call this once per Feeder: assigning over a running thread terminates the program, and after
  // stop() the flag stays set, so a new thread would send nothing.
  void start(std::chrono::milliseconds length) {
    thread_ = std::thread([this, length] {
      const auto start = std::chrono::steady_clock::now();
      auto next = start;
      std::string chunk;
      while (!stop_ && std::chrono::steady_clock::now() - start < length) {
        // 1,000 bytes per millisecond, in ten lines of 100 bytes.
        chunk.clear();
        for (int i = 0; i < 10; ++i) {
          auto now = std::chrono::steady_clock::now().time_since_epoch();
          std::string line = "T " + std::to_string(std::chrono::nanoseconds(now).count()) + " ";
          // 99 characters and the line feed make 100 bytes, whatever the number of digits in the
          // time.
          line.resize(99, '.');
          chunk += line + "\n";
        }
        std::size_t done = 0;
        // A write to a terminal may take just part of the chunk, so the rest is sent from where it
        // stopped.
        while (done < chunk.size()) {
          ssize_t n = ::write(master_, chunk.data() + done, chunk.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        sent_ += 10;
        // The next tick is counted from the previous one, not from the current time. After a late
        // tick sleep_until returns at once until the feeder has caught up, which holds the average
        // rate.
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Waits until the feeding time is over.
  void finish() {
    // The check lets finish() be called again, as the destructor does through stop() after the
    // benchmark has already waited.
    if (thread_.joinable()) thread_.join();
  }
  void stop() {
    stop_ = true;
    finish();
  }
  std::uint64_t sent() const { return sent_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
};

void BM_SixteenReadersFollowOneBoard(benchmark::State& state) {
  constexpr int kReaders = 16;
  for (auto _ : state) {
    korl_test::TempHome home;
    Feeder feeder;
    korl_test::TempDir ports;
    auto listed = nlohmann::ordered_json::array(
        {{{"path", feeder.path()},
          {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "BENCH"}}},
          {"description", "bench board"}}});
    korl_test::ScopedEnv extra("KORL_EXTRA_PORTS",
                               ports.write("ports.json", listed.dump()).string());
    auto hub = hub::Hub::with_backend(std::make_shared<korl_test::ListingBackend>());
    auto first = hub::Hub::share(hub, "BENCH", {});
    if (!first) {
      state.SkipWithError(first.error().message().c_str());
      return;
    }
    std::vector<hub::share::Attachment> attachments;
    // With the first attachment, which stays open but is not read, the board has 17 attachments
    // during the run.
    for (int r = 0; r < kReaders; ++r) attachments.push_back(*hub::Hub::share(hub, "BENCH", {}));

    std::atomic<bool> done{false};
    std::vector<std::vector<std::int64_t>> delays(kReaders);
    // Atomics cannot be moved, so these vectors get their full size here. They are polled while
    // the readers run, whereas a reader's delays are touched by that reader alone until it is
    // joined.
    std::vector<std::atomic<std::uint64_t>> received(kReaders), dropped(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        std::uint64_t cursor = attachments[r].attached().start;
        while (!done) {
          auto batch = hub->read(attachments[r].session(), cursor, 4096, 50ms, {});
          if (!batch) break;
          // One time serves the whole batch, taken after the read returns, so a line's delay
          // includes its wait in the ring.
          auto now = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch());
          cursor = batch->next;
          dropped[r] += batch->dropped;
          for (const auto& item : batch->events) {
            const auto* line = std::get_if<event::Line>(&item.event);
            if (line == nullptr || !line->text.starts_with("T ")) continue;
            ++received[r];
            // The parse skips "T " and stops at the space after the digits. A line stamped
            // 5,000,000 and read at 7,000,000 gives 2,000,000 ns, or 2 ms. Both times must come
            // from the same steady clock.
            delays[r].push_back(now.count() - std::stoll(line->text.substr(2)));
          }
        }
      });
    }
    feeder.start(3s);
    // Once the feeder has finished, sent() no longer changes, and the comparisons below rely on
    // that.
    feeder.finish();
    // Let the last lines through, then stop the readers; on a busy machine that can take a while.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto all_in = [&] {
      for (int r = 0; r < kReaders; ++r) {
        if (received[r] + dropped[r] < feeder.sent()) return false;
      }
      return true;
    };
    while (!all_in() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    done = true;
    for (auto& t : readers) t.join();

    std::vector<std::int64_t> all;
    std::uint64_t short_readers = 0, lost = 0;
    for (int r = 0; r < kReaders; ++r) {
      all.insert(all.end(), delays[r].begin(), delays[r].end());
      lost += dropped[r];
      if (received[r] + dropped[r] < feeder.sent()) ++short_readers;
    }
    std::sort(all.begin(), all.end());
    // Expects the delays sorted. With 1,000 samples, 0.99 picks index 990; the clamp keeps a share
    // of 1.0 inside the vector. Nanoseconds become milliseconds.
    auto pct = [&](double p) {
      if (all.empty()) return 0.0;
      return static_cast<double>(all[std::min(all.size() - 1, std::size_t(p * all.size()))]) / 1e6;
    };
    state.counters["lines_sent"] = static_cast<double>(feeder.sent());
    state.counters["readers_missing_lines"] = static_cast<double>(short_readers);
    state.counters["dropped_total"] = static_cast<double>(lost);
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6;
    // A reader may fall behind and be told what it lost, but every line reaches it or is counted.
    if (short_readers != 0) state.SkipWithError("a reader missed lines it was not told of");
  }
}
BENCHMARK(BM_SixteenReadersFollowOneBoard)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return korl_bench::run_benchmarks(argc, argv); }
