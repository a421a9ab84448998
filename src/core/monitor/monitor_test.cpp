#include "core/monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_home.hpp"

namespace korl_core::monitor {
namespace {

using namespace std::chrono_literals;

event::Stamped at(std::uint64_t ts, event::Event e) { return {ts, std::move(e)}; }
event::Event line(std::string text) { return event::Line{std::move(text), {}, {}, {}}; }

TEST(Recorder, WritesOneLinePerEventThatReadsBack) {
  korl_test::TempDir dir;
  const auto path = dir / "sessions/board/1000.jsonl";
  auto recorder = Recorder::create(path);
  ASSERT_TRUE(recorder) << recorder.error().debug();
  const std::vector<event::Stamped> events = {
      at(5, line("hello \"board\"")), at(6, event::Bytes{"0aff"}), at(7, event::Reset{})};
  for (const auto& e : events) ASSERT_TRUE(recorder->write_stamped(e));
  // Each event is in the file as soon as it is written, before the recorder closes.
  EXPECT_EQ(korl_test::read_file(path),
            "{\"ts\":5,\"event\":\"line\",\"text\":\"hello \\\"board\\\"\"}\n"
            "{\"ts\":6,\"event\":\"bytes\",\"hex\":\"0aff\"}\n"
            "{\"ts\":7,\"event\":\"reset\"}\n");
  auto back = read_recording(path);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, events);

  const auto before = event::now_ms();
  ASSERT_TRUE(recorder->write(line("now")));
  auto stamped = read_recording(path);
  ASSERT_TRUE(stamped);
  EXPECT_GE(stamped->back().ts, before);
}

TEST(Recorder, CreatingOverAnExistingRecordingEmptiesIt) {
  korl_test::TempDir dir;
  const auto path = dir.write("r.jsonl", "{\"ts\":1,\"event\":\"reset\"}\n");
  ASSERT_TRUE(Recorder::create(path));
  EXPECT_EQ(korl_test::read_file(path), "");
}

TEST(Recorder, AFolderThatCannotBeMadeNamesTheFile) {
  korl_test::TempDir dir;
  dir.write("blocker", "a file where a folder should be");
  const auto path = dir / "blocker/board/1.jsonl";
  auto recorder = Recorder::create(path);
  ASSERT_FALSE(recorder);
  auto* e = recorder.error().get<error::WriteFailed>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, path.string());
}

TEST(ReadRecording, SkipsBlankLinesAndNamesTheFirstBadOne) {
  korl_test::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::size_t events;
    std::string detail_prefix;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"windows line ends", "{\"ts\":1,\"event\":\"reset\"}\r\n\r\n{\"ts\":2,\"event\":\"done\"}\r\n",
       2, ""},
      {"blank lines count for numbering",
       "{\"ts\":1,\"event\":\"reset\"}\n{\"ts\":2,\"event\":\"done\"}\n  \n{}\n", 0, "line 4: "},
      {"no final line feed", "{\"ts\":1,\"event\":\"reset\"}", 1, ""},
      {"not utf-8", "{\"ts\":1,\"event\":\"line\",\"text\":\"\xff\"}\n", 0, ""},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.name + ".jsonl", c.content);
    auto read = read_recording(path);
    if (c.name == "not utf-8") {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().is<error::Recording>());
      continue;
    }
    if (c.detail_prefix.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().debug();
      EXPECT_EQ(read->size(), c.events) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    auto* e = read.error().get<error::Recording>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->path, path.string());
    EXPECT_TRUE(e->detail.starts_with(c.detail_prefix)) << e->detail;
  }
  auto missing = read_recording(dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::Recording>());
}

struct Played {
  std::vector<std::uint64_t> ts;
  std::vector<std::chrono::steady_clock::duration> when;
};

Played play(const std::vector<event::Stamped>& events, bool instant, std::uint32_t speed) {
  Played played;
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  play_at(events, instant, speed, stop, [&](const event::Stamped& s) {
    played.ts.push_back(s.ts);
    played.when.push_back(std::chrono::steady_clock::now() - start);
    return true;
  });
  return played;
}

TEST(PlayAt, KeepsTheRecordedSpacingDividedBySpeedAndSkipsBytes) {
  const std::vector<event::Stamped> events = {at(1000, line("a")), at(1000, line("b")),
                                              at(5000, event::Bytes{"00"}), at(1500, line("c"))};
  auto paced = play(events, false, 2);
  EXPECT_EQ(paced.ts, (std::vector<std::uint64_t>{1000, 1000, 1500}));
  EXPECT_GE(paced.when[2], 250ms);

  auto instant = play(events, true, 2);
  EXPECT_EQ(instant.ts, (std::vector<std::uint64_t>{1000, 1000, 1500}));
  EXPECT_LT(instant.when[2], 250ms);

  // An event stamped before its predecessor comes without waiting.
  auto backwards = play({at(9000, line("a")), at(1000, line("b"))}, false, 1);
  EXPECT_EQ(backwards.ts, (std::vector<std::uint64_t>{9000, 1000}));
}

TEST(PlayAt, StopEndsAWaitWithoutDeliveringAndEmitCanEndPlaying) {
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> got;
  const auto start = std::chrono::steady_clock::now();
  play_at(std::vector{at(0, line("now")), at(10'000, line("later"))}, false, 1, stop,
          [&](const event::Stamped& s) {
            got.push_back(s.ts);
            stop = true;
            return true;
          });
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::atomic<bool> never{false};
  got.clear();
  play_at(std::vector{at(0, line("a")), at(0, line("b"))}, true, 1, never,
          [&](const event::Stamped& s) {
            got.push_back(s.ts);
            return false;
          });
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace korl_core::monitor
