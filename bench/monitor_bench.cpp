// Following a board at full speed, and playing a long recording back flat out, as whole korl
// processes.
//
// monitor: a pseudo-terminal board sends tens of megabytes of 80-byte log lines as fast as the
// terminal takes them, starting when korl resets it; `korl monitor --json` reads them through its
// hub until the last line. In the same run `head -c` reads the same amount from a second board of
// the same kind, which is what the terminal itself can carry. Counters: both rates in MB/s, their
// ratio, the rate at which nothing was lost, the lines korl printed against the lines sent with
// what it reported dropped, and the processor time each program took for the whole stream. The
// long stream (400,000 lines, 32 MB) shows the rate korl keeps up; the short one (2,000 lines)
// shows what korl's own start of following and its way out cost on top of the stream. A line
// neither printed nor counted in a reported drop fails the benchmark.
//
// monitor_paced_under_load: the case users meet. A board sends 2 MB/s of the same lines for a
// while (20 s; `--paced_seconds=600` for ten minutes) while every core of the machine is kept
// busy by as many threads sorting large arrays, as a build would; `korl monitor --json` follows it
// with its output counted as it comes. Counters: the lines sent, seen and reported dropped, the
// seconds the stream took, and korl's processor time per MB sent. A line lost or reported dropped
// fails it.
//
// replay: `korl replay --fast` of recordings of two sizes, standard output to /dev/null. Counters:
// the rate in MB/s of recording read, and korl's peak resident memory for each size.
// replay_long_line: the same for a recording whose one line takes nearly all of it, at two sizes.
//
// `--korl=PATH` measures another build of korl in place of this one's. With `--compare_korl=PATH`
// the throughput's rounds take turns between this korl and that one, each against a head -c of
// its own, so that a change is measured against the korl before it in one run on the same
// machine load; the other korl's figures carry the prefix `before_`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "board_lines.hpp"
#include "support/counted_output.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using korl_bench::kLineBytes;
using korl_bench::log_lines;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The board listed to korl as a development board through KORL_EXTRA_PORTS.
fs::path list_port(const korl_test::TempDir& dir, const fs::path& port) {
  return dir.write("ports.json",
                   fmt::format(R"([{{"path":"{}","usb":{{"vid":12346,"pid":4097,)"
                               R"("serial_number":"BENCH1"}},"description":"bench board"}}])",
                               port.string()));
}

// One round of korl against head -c over the same bytes. False, with the reason in `state`,
// when either failed.
struct Round {
  double korl_mbps = 0;
  double head_mbps = 0;
  double korl_cpu_ms = 0;  // processor time, user and system, that each took for the stream
  double head_cpu_ms = 0;
  std::size_t seen = 0;     // line events korl printed
  std::uint64_t dropped = 0;  // events korl said it dropped because its reader fell behind
};

// Processor time of the children reaped so far, in milliseconds: taken before and after one
// child is reaped, it gives that child's own, which unlike its wall time hardly depends on what
// else the machine runs.
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The korl measured (`--korl=`), and the one its throughput is compared with (`--compare_korl=`).
std::string g_korl = KORL_PROGRAM;
std::string g_compare_korl;

bool monitor_round(benchmark::State& state, const std::string& program, const std::string& text,
                   korl_test::TempDir& work, Round& round) {
  // korl: the board starts sending when korl's reset clears the port.
  korl_test::PtyBoard board("ttyACM0");
  board.on_reset(text);
  korl_test::CountedOutput korl(
      {program, "monitor", "--json", "--until", "END OF STREAM"},
      {"KORL_EXTRA_PORTS=" + list_port(work, board.port()).string(), "NO_COLOR=1"});
  if (!korl.started() || !board.wait_for_resets(1, korl_test::PtyBoard::Deadline(60s))) {
    state.SkipWithError("korl never reset the board");
    return false;
  }
  const auto started = Clock::now();
  const double cpu_before = children_cpu_ms();
  const bool ok = korl.wait();
  round.korl_cpu_ms = children_cpu_ms() - cpu_before;
  const double korl_s = std::chrono::duration<double>(Clock::now() - started).count();
  if (!ok) {
    state.SkipWithError("korl monitor failed");
    return false;
  }
  round.seen = korl.lines();
  round.dropped = korl.dropped();

  // head -c on a board of the same kind, sending the same bytes.
  korl_test::PtyBoard plain("ttyACM1");
  korl_test::CountedOutput head(
      {"/usr/bin/head", "-c", std::to_string(text.size()), plain.port().string()}, {});
  const auto head_started = Clock::now();
  plain.play(text);
  const double head_cpu_before = children_cpu_ms();
  const bool head_ok = head.wait();
  round.head_cpu_ms = children_cpu_ms() - head_cpu_before;
  const double head_s = std::chrono::duration<double>(Clock::now() - head_started).count();
  if (!head_ok) {
    state.SkipWithError("head failed");
    return false;
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  round.korl_mbps = mb / korl_s;
  round.head_mbps = mb / head_s;
  return true;
}

// Rounds of korl and head -c taken in turns, so that a machine shared with other work weighs on
// both alike; each figure is the median over the rounds. lossless_MBps is korl's median rate over
// the rounds in which every line arrived and nothing was reported dropped (0 when none did): the
// rate korl sustains over a stream many times longer than its board's event ring.
void monitor_throughput(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const int rounds = static_cast<int>(korl_bench::iterations(state.range(1)));
  const std::string text = log_lines(count) + "INFO - END OF STREAM\r\n";
  korl_test::TempHome home;
  korl_test::TempDir work;
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (auto _ : state) {
    std::vector<double> korl, head, ratio, lossless, korl_cpu, head_cpu;
    std::vector<double> before_korl, before_head, before_korl_cpu, before_head_cpu;
    std::uint64_t before_dropped = 0;
    std::size_t lost_rounds = 0;
    std::size_t fewest_seen = count + 1;
    std::uint64_t dropped = 0;
    for (int i = 0; i < rounds; ++i) {
      if (!g_compare_korl.empty()) {
        Round before;
        if (!monitor_round(state, g_compare_korl, text, work, before)) return;
        before_korl.push_back(before.korl_mbps);
        before_head.push_back(before.head_mbps);
        before_korl_cpu.push_back(before.korl_cpu_ms);
        before_head_cpu.push_back(before.head_cpu_ms);
        if (before.seen + before.dropped < count + 1) {
          state.SkipWithError(fmt::format("the korl compared with printed {} of {} lines and "
                                          "reported {} dropped",
                                          before.seen, count + 1, before.dropped)
                                  .c_str());
          return;
        }
        before_dropped += before.dropped;
      }
      Round round;
      if (!monitor_round(state, g_korl, text, work, round)) return;
      korl.push_back(round.korl_mbps);
      head.push_back(round.head_mbps);
      ratio.push_back(round.korl_mbps / round.head_mbps);
      korl_cpu.push_back(round.korl_cpu_ms);
      head_cpu.push_back(round.head_cpu_ms);
      // Losing lines at a flat-out rate is allowed, losing them unsaid is not: every line sent is
      // printed or counted in a drop that korl reported.
      if (round.seen + round.dropped < count + 1) {
        state.SkipWithError(fmt::format("korl printed {} of {} lines and reported {} dropped",
                                        round.seen, count + 1, round.dropped)
                                .c_str());
        return;
      }
      fewest_seen = std::min(fewest_seen, round.seen);
      dropped += round.dropped;
      if (round.seen == count + 1 && round.dropped == 0) {
        lossless.push_back(round.korl_mbps);
      } else {
        ++lost_rounds;
      }
    }
    state.counters["korl_MBps"] = median(korl);
    state.counters["head_MBps"] = median(head);
    state.counters["ratio"] = median(ratio);
    state.counters["lossless_MBps"] = median(lossless);
    state.counters["korl_cpu_ms"] = median(korl_cpu);
    state.counters["head_cpu_ms"] = median(head_cpu);
    state.counters["lines_sent"] = static_cast<double>(count + 1);
    state.counters["fewest_lines_seen"] = static_cast<double>(fewest_seen);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["rounds_with_loss"] = static_cast<double>(lost_rounds);
    if (!g_compare_korl.empty()) {
      state.counters["before_korl_MBps"] = median(before_korl);
      state.counters["before_head_MBps"] = median(before_head);
      state.counters["before_korl_cpu_ms"] = median(before_korl_cpu);
      state.counters["before_head_cpu_ms"] = median(before_head_cpu);
      state.counters["before_dropped"] = static_cast<double>(before_dropped);
    }
    state.SetIterationTime(static_cast<double>(text.size()) / 1e6 / median(korl));
  }
}
BENCHMARK(monitor_throughput)
    ->Args({400'000, 5})
    ->Args({2'000, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// How long the paced stream runs; `--paced_seconds=N` on the command line.
int g_paced_seconds = 20;

// Threads that keep every core busy until dropped, each sorting arrays larger than a core's cache
// over and over, which weighs on the caches and the scheduler much as a compiler does.
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        std::mt19937 random(i);
        std::vector<std::uint32_t> values(1 << 20);
        while (!stop_.load(std::memory_order_relaxed)) {
          for (auto& v : values) v = random();
          std::sort(values.begin(), values.end());
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void monitor_paced_under_load(benchmark::State& state) {
  constexpr double kRate = 2e6;  // bytes a second
  constexpr auto kTick = std::chrono::milliseconds(10);
  const std::size_t per_tick = static_cast<std::size_t>(kRate / 1000 * kTick.count()) / kLineBytes;
  const std::size_t ticks = static_cast<std::size_t>(g_paced_seconds) * 1000 / kTick.count();
  korl_test::TempHome home;
  korl_test::TempDir work;
  for (auto _ : state) {
    korl_test::PtyBoard board("ttyACM0");
    const fs::path ports = list_port(work, board.port());
    BusyCores busy;
    const double cpu_before = children_cpu_ms();
    korl_test::CountedOutput korl({g_korl, "monitor", "--json", "--until", "END OF STREAM"},
                                  {"KORL_EXTRA_PORTS=" + ports.string(), "NO_COLOR=1"});
    if (!korl.started() ||
        !board.wait_for_resets(1, korl_test::PtyBoard::Deadline(std::chrono::seconds(120)))) {
      state.SkipWithError("korl never reset the board");
      return;
    }
    // Each tick's lines are queued on time; the board writes them as the terminal takes them.
    const std::string tick_lines = log_lines(per_tick);
    const auto started = Clock::now();
    for (std::size_t i = 0; i < ticks; ++i) {
      std::this_thread::sleep_until(started + kTick * (i + 1));
      board.play(tick_lines);
    }
    board.play("INFO - END OF STREAM\r\n");
    const bool ok = korl.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu_ms = children_cpu_ms() - cpu_before;
    if (!ok) {
      state.SkipWithError("korl monitor failed");
      return;
    }
    const double mb = static_cast<double>(ticks * per_tick * kLineBytes) / 1e6;
    state.SetIterationTime(seconds);
    state.counters["lines_sent"] = static_cast<double>(ticks * per_tick + 1);
    state.counters["lines_seen"] = static_cast<double>(korl.lines());
    state.counters["dropped"] = static_cast<double>(korl.dropped());
    state.counters["seconds"] = seconds;
    state.counters["korl_cpu_ms_per_MB"] = cpu_ms / mb;
    // A board at this rate is one korl keeps up with on a busy machine: it loses nothing. A line
    // whose end the terminal held back while the port fell silent is shown in two pieces, which
    // is no loss.
    if (korl.dropped() != 0 || korl.lines() < ticks * per_tick + 1) {
      state.SkipWithError(fmt::format("korl printed {} of {} lines and reported {} dropped",
                                      korl.lines(), ticks * per_tick + 1, korl.dropped())
                              .c_str());
    }
  }
}
BENCHMARK(monitor_paced_under_load)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A recording of about `bytes` bytes: line events one millisecond apart, with the raw bytes of
// every tenth line as the hub records them.
fs::path write_recording(const korl_test::TempDir& dir, std::size_t bytes) {
  const fs::path path = dir / fmt::format("rec-{}.jsonl", bytes);
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::size_t written = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    std::string line = fmt::format(
        R"({{"ts":{},"event":"line","text":"INFO - sample {} temperature 21.5C humidity 40%","level":"info","module":"app::sensor","location":"src/sensor.rs:58"}})"
        "\n",
        1'700'000'000'000 + i, i);
    if (i % 10 == 0) {
      line += fmt::format(R"({{"ts":{},"event":"bytes","hex":"494e464f202d2073616d706c650d0a"}})"
                          "\n",
                          1'700'000'000'000 + i);
    }
    std::fputs(line.c_str(), f);
    written += line.size();
  }
  std::fclose(f);
  return path;
}

// The program's own peak resident memory so far, from /proc; 0 once it has exited. (The rusage
// of a reaped child is no use here: a spawned child starts as a copy of this process, and its
// peak keeps this process's size across the exec.)
long peak_resident_kb(pid_t pid) { return korl_bench::status_kb(pid, "VmHWM"); }

// Runs korl with standard output on /dev/null; gives its wall time and peak resident memory, read
// every 5 ms while it runs (the peak only grows, so at most its last 5 ms are missed).
bool run_quiet(const std::vector<std::string>& args, double& seconds, long& peak_kb) {
  std::vector<std::string> argv{g_korl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto started = Clock::now();
  int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  peak_kb = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    peak_kb = std::max(peak_kb, peak_resident_kb(pid));
    usleep(5000);
  }
  seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `korl replay --fast` of `recording` in each iteration: the rate in MB/s of recording read and
// korl's peak resident memory.
void replay_rounds(benchmark::State& state, const fs::path& recording) {
  const double mb = static_cast<double>(fs::file_size(recording)) / 1e6;
  for (auto _ : state) {
    double seconds = 0;
    long peak_kb = 0;
    if (!run_quiet({"replay", "--fast", recording.string()}, seconds, peak_kb)) {
      state.SkipWithError("korl replay failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["MBps"] = mb / seconds;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  }
}

void replay_fast(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1'000'000;
  korl_test::TempHome home;
  korl_test::TempDir dir;
  const fs::path recording = write_recording(dir, bytes);
  replay_rounds(state, recording);
  state.counters["recording_MB"] = static_cast<double>(fs::file_size(recording)) / 1e6;
}
BENCHMARK(replay_fast)
    ->Arg(25)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A recording whose one line is far longer than any korl records, between two short ones, as a
// hand-made file or another program's may hold: the rate at which `korl replay --fast` gets
// through it, which stays the same whatever the line's length when its cost grows with the length
// alone, and korl's peak resident memory, which stays flat.
void replay_long_line(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1'000'000;
  korl_test::TempHome home;
  korl_test::TempDir dir;
  const fs::path recording = dir / fmt::format("long-{}.jsonl", bytes);
  {
    std::FILE* f = std::fopen(recording.c_str(), "w");
    std::fputs("{\"ts\":1,\"event\":\"line\",\"text\":\"first\"}\n", f);
    std::fputs("{\"ts\":2,\"event\":\"line\",\"text\":\"", f);
    const std::string piece(1 << 20, 'a');
    for (std::size_t written = 0; written < bytes; written += piece.size()) {
      std::fwrite(piece.data(), 1, std::min(piece.size(), bytes - written), f);
    }
    std::fputs("\"}\n{\"ts\":3,\"event\":\"line\",\"text\":\"last\"}\n", f);
    std::fclose(f);
  }
  replay_rounds(state, recording);
  state.counters["line_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(replay_long_line)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The programs to measure are taken out of the arguments before the library sees them.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--korl=")) {
      g_korl = arg.substr(7);
    } else if (arg.starts_with("--compare_korl=")) {
      g_compare_korl = arg.substr(15);
    } else {
      argv[kept++] = argv[i];
    }
  }
  return korl_bench::main_with_seconds(kept, argv, "--paced_seconds=", g_paced_seconds);
}
