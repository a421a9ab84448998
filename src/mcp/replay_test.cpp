/*
 * Tests playback with real files in temporary folders and the real steady clock. bytes_line()
 * writes one event, play() drives read() and notes what came when, and the tests check order,
 * spacing, refusals, a cut last line and the pseudo-port listing. The bounds on time leave slack
 * for a busy machine.
 */
#include "mcp/replay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/project/cargo.hpp"
#include "core/sys/link.hpp"
#include "support/temp_home.hpp"

namespace {

namespace replay = korl_mcp::replay;
using Clock = std::chrono::steady_clock;

// Doubled braces are fmt escapes: a stamp of 1 and the hex 6869 give
// {"ts":1,"event":"bytes","hex":"6869"} and a newline.
std::string bytes_line(std::uint64_t ts, std::string_view hex) {
  return fmt::format(R"({{"ts":{},"event":"bytes","hex":"{}"}})", ts, hex) + "\n";
}

// Reads until `count` bytes arrived, noting when each read that gave bytes returned, counted from
// `from` (by default the first read).
std::vector<std::pair<std::string, Clock::duration>> play(
    replay::Replay& r, std::size_t count, std::size_t buffer = 64,
    std::optional<Clock::time_point> from = std::nullopt) {
  std::vector<std::pair<std::string, Clock::duration>> got;
  std::size_t total = 0;
  const auto start = from.value_or(Clock::now());
  std::vector<std::uint8_t> buf(buffer);
  // The ten seconds end the loop when a replay stops delivering, so a broken one fails on missing
  // pieces and does not hang.
  while (total < count && Clock::now() - start < std::chrono::seconds(10)) {
    auto n = r.read(buf);
    if (!n) {
      // Idle reads are expected between chunks; an error of another kind fails the test, though
      // the loop goes on.
      EXPECT_TRUE(korl_core::monitor::timed_out(n.error()));
      continue;
    }
    got.emplace_back(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
                     Clock::now() - start);
    // `count` is a threshold that the last read may pass: asking for 1 byte returns the whole of
    // `hi`.
    total += *n;
  }
  return got;
}

TEST(Replay, PlaysBytesWithTheirRecordedSpacing) {
  korl_test::TempDir dir;
  // Out-of-order stamps count as no gap; an undecodable event keeps its gap; lines are skipped.
  auto path = dir.write(
      "rec.jsonl",
      bytes_line(1000, "6869") +
          R"({"ts":1100,"event":"line","text":"hi","module":null,"level":null,"location":null})"
          "\n" +
          bytes_line(1300, "616") + bytes_line(1500, "0a") + bytes_line(1200, "21"));
  // The replay's clock starts when it is loaded: the spacing is counted from before that, so
  // that a busy machine's delay between the load and the first read cannot shorten it.
  const auto loading = Clock::now();
  auto r = replay::load(path);
  ASSERT_TRUE(r) << r.error().debug();
  // The offsets are 0 for `hi`, 300 for the dropped `616`, 500 for the newline and 500 again for
  // `!`, whose stamp steps back. So three reads give bytes.
  auto got = play(*r, 4, 64, loading);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "hi");
  EXPECT_EQ(got[1].first, "\n");
  EXPECT_EQ(got[2].first, "!");
  // The newline is due 500 ms after the load; 20 ms are left as slack.
  EXPECT_GE(got[1].second, std::chrono::milliseconds(480));
  // Both are due at 500 ms. Had the step from 1500 back to 1200 counted as a gap, they would be
  // 300 ms apart and fail this bound.
  EXPECT_LT(got[2].second - got[1].second, std::chrono::milliseconds(150));

  // After the end every read is idle; a reset plays from the start again.
  std::vector<std::uint8_t> buf(8);
  auto idle = r->read(buf);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().text, "replay idle");
  ASSERT_TRUE(r->reset());
  EXPECT_EQ(play(*r, 1)[0].first, "hi");
}

TEST(Replay, SmallBufferTakesAChunkOverSeveralReads) {
  korl_test::TempDir dir;
  auto r = replay::load(dir.write("rec.jsonl", bytes_line(5, "68656c6c6f")));
  ASSERT_TRUE(r);
  // Five bytes through a two-byte buffer arrive as 2, 2 and 1.
  auto got = play(*r, 5, 2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first + got[1].first + got[2].first, "hello");
  EXPECT_TRUE(r->write(std::vector<std::uint8_t>{1, 2}));
}

TEST(Replay, RefusesWhatCannotBePlayed) {
  korl_test::TempDir dir;
  auto lines_only =
      dir.write("lines.jsonl",
                R"({"ts":1,"event":"line","text":"hi","module":null,"level":null,"location":null})"
                "\n");
  auto fifo = dir / "fifo";
  // Nobody writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto big = dir / "big.jsonl";
  {
    // The inner block ends the stream's life, so the data is flushed before load() sees the file.
    std::ofstream out(big);
    std::string line = bytes_line(1, std::string(1 << 20, 'a'));
    // Each line is a little over 1 MiB, so 64 of them pass the 64 MiB cap.
    for (std::uint64_t written = 0; written <= replay::kMaxBytes; written += line.size())
      out << line;
  }
  struct Case {
    std::filesystem::path path;
    std::string detail;
  };
  const Case cases[] = {
      {lines_only, "it holds no bytes to replay; record it with `korl monitor --record`"},
      {fifo, "it is not a regular file"},
      {"/dev/zero", "it is not a regular file"},
      {dir.path(), "it is not a regular file"},
      {big, "it is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    auto started = Clock::now();
    auto r = replay::load(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code(), korl_core::ErrorCode::Recording);
    EXPECT_EQ(r.error().message(),
              "could not read the recording " + c.path.string() + ": " + c.detail);
    // The right error is not enough: it must also come without reading for long.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << c.path;
  }
  EXPECT_EQ(replay::load("").error().code(), korl_core::ErrorCode::Recording);
}

// A recording whose writer stopped mid-line (a full disk, a crash) plays every whole event, and
// says where it was cut.
TEST(Replay, ACutLastLineIsLeftOutOfThePlayback) {
  korl_test::TempDir dir;
  // Two whole lines; the file adds a third that stops inside its hex string.
  const std::string whole = bytes_line(1, "6869") + bytes_line(2, "0d0a");
  const auto path = dir.write("cut.jsonl", whole + R"({"ts":3,"event":"bytes","hex":"4)");
  auto loaded = replay::load(path);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  ASSERT_TRUE(loaded->cut());
  // Line numbers count from 1, and the offset is where the cut line begins, right after the two
  // whole ones.
  EXPECT_EQ(loaded->cut()->number, 3u);
  EXPECT_EQ(loaded->cut()->offset, whole.size());
  auto got = play(*loaded, 4);
  std::string bytes;
  for (const auto& [piece, when] : got) bytes += piece;
  EXPECT_EQ(bytes, "hi\r\n");

  replay::Recordings recordings(std::make_shared<korl_core::hub::System>());
  auto opened = replay::open(recordings, path);
  ASSERT_TRUE(opened) << opened.error().debug();
  // open() loads the file itself, so this compares the cuts found by two separate loads.
  EXPECT_EQ(opened->cut, loaded->cut());
}

TEST(Recordings, ListsRecordingsOnceAfterTheMachinePortsAndNeverFlashesThem) {
  korl_test::TempHome home;
  auto path = home.dir().write("rec.jsonl", bytes_line(1, "6869"));
  replay::Recordings recordings(std::make_shared<korl_core::hub::System>());
  // A second backend gives the baseline: the list below must be exactly one entry longer.
  auto machine = korl_core::hub::System().ports();
  ASSERT_TRUE(machine);
  auto opened = replay::open(recordings, path);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->cut);
  const auto* port = &opened->port;
  // Opened a second time on purpose: the size check below fails if the path is listed twice.
  ASSERT_TRUE(replay::open(recordings, path));
  EXPECT_EQ(port->path, "replay:" + path.string());
  EXPECT_EQ(port->description, "recording");
  auto ports = recordings.ports();
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), machine->size() + 1);
  EXPECT_EQ(ports->back(), *port);

  // The prefix in the path sends this call to load(); the baud rate plays no part for a recording.
  auto link = recordings.open(port->path, 115200);
  ASSERT_TRUE(link);
  korl_core::cargo::Project project{};
  // The refusal rests on the prefix alone, before the project or options are looked at, so empty
  // ones will do.
  auto flashed = recordings.flash(port->path, project, {}, [](std::string) {});
  ASSERT_FALSE(flashed);
  EXPECT_EQ(flashed.error().message(),
            port->path + " is a recording; it can be read, written and reset, not flashed");
  EXPECT_FALSE(replay::open(recordings, home.root() / "missing.jsonl"));
}

}  // namespace
