#include "desktop/sessions/replay.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/firmware/decode.hpp"
#include "core/firmware/undecoded.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/sessions/worker.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::replay {
namespace {

namespace fs = std::filesystem;
namespace event = korl_core::event;
using namespace std::chrono_literals;

TEST(ReplayNames, StartedOfReadsTheFileStem) {
  struct Case {
    const char* path;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"/s/b/1700000000000.jsonl", 1700000000000},
      {"+42.jsonl", 42},
      {"18446744073709551615.jsonl", UINT64_MAX},
      {"18446744073709551616.jsonl", std::nullopt},
      {"notes.jsonl", std::nullopt},
      {"12a.jsonl", std::nullopt},
      {"+.jsonl", std::nullopt},
      {"-5.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(started_of(c.path), c.want) << c.path;
}

// Lines "line 0", "line 1", ... at `gap_ms` apart, from `start`.
fs::path write_lines(const fs::path& path, int count, std::uint64_t gap_ms,
                     std::uint64_t start = 1'000'000) {
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) {
    out << fmt::format(R"({{"ts":{},"event":"line","text":"line {}"}})", start + i * gap_ms, i)
        << "\n";
  }
  return path;
}

class Replaying : public testing::Test {
 protected:
  korl_ui::Entity<Replay> open(const fs::path& path) {
    auto r = Replay::open(app_, 1, path, {}, false);
    observed_ = app_.observe(r, [this](korl_ui::App&) { ++notified_; });
    return r;
  }
  template <typename F>
  decltype(auto) with(const korl_ui::Entity<Replay>& r, F&& f) {
    return app_.update(r, [&](Replay& replay, Replay::Cx& cx) { return f(replay, cx); });
  }
  // Moves the test clock a pump period at a time until `done` holds.
  bool until(const std::function<bool()>& done) {
    return korl_test::eventually([&] {
      clock_->advance(50ms);
      app_.foreground().run_until_idle();
      return done();
    });
  }
  template <typename S>
  static bool in(const korl_ui::Entity<Replay>& r) {
    return std::holds_alternative<S>(r.read().state());
  }
  // The texts of the console's line entries, in order.
  static std::vector<std::string> texts(const korl_ui::Entity<Replay>& r) {
    std::vector<std::string> out;
    for (const auto& entry : r.read().console().read().entries()) {
      if (auto* e = entry.event()) {
        if (auto* line = std::get_if<event::Line>(e)) out.push_back(line->text);
      }
    }
    return out;
  }
  static std::vector<std::string> lines(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("line {}", i));
    return out;
  }

  korl_test::TempDir dir_;
  std::shared_ptr<korl_ui::ManualClock> clock_ = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app_{clock_};
  korl_ui::Subscription observed_;
  int notified_ = 0;
};

TEST_F(Replaying, TheDemoRecordingIsShownWholeThenPlaysToItsEndAtEachSpeed) {
  const fs::path demo = fs::path(KORL_SOURCE_DIR) / "examples" / "demo.jsonl";
  for (std::uint32_t speed : {10u, 1u}) {
    auto r = open(demo);
    EXPECT_TRUE(in<Reading>(r));
    ASSERT_TRUE(until([&] { return !in<Reading>(r); }));
    ASSERT_TRUE(in<Shown>(r));
    const auto shown = r.read().console().read().entries().size();
    EXPECT_EQ(shown, 40u);  // every event but the raw bytes
    EXPECT_EQ(r.read().playhead(), 1.0f);
    ASSERT_NE(r.read().summary(), nullptr);
    EXPECT_EQ(r.read().summary()->panics(), 1u);

    with(r, [&](Replay& p, Replay::Cx& cx) { p.set_speed(speed, cx); });
    with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
    EXPECT_TRUE(in<Playing>(r));
    EXPECT_EQ(r.read().playhead(), 0.0f);
    ASSERT_TRUE(until([&] { return in<Ended>(r); })) << speed;
    EXPECT_EQ(r.read().console().read().entries().size(), shown);
    EXPECT_EQ(r.read().position(), 40u);
    EXPECT_EQ(r.read().playhead(), 1.0f);
  }
}

TEST_F(Replaying, PauseAndResumeShowEveryEventOnce) {
  auto r = open(write_lines(dir_ / "1000000.jsonl", 8, 150));
  ASSERT_TRUE(until([&] { return in<Shown>(r); }));
  with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  ASSERT_TRUE(until([&] { return r.read().position() >= 2; }));
  with(r, [](Replay& p, Replay::Cx& cx) { p.pause(cx); });
  ASSERT_TRUE(in<Paused>(r));
  const auto paused_at = r.read().position();
  EXPECT_GT(*r.read().playhead(), 0.0f);
  // Nothing moves while paused, however long the pump runs.
  std::this_thread::sleep_for(400ms);
  for (int i = 0; i < 10; ++i) {
    clock_->advance(50ms);
    app_.foreground().run_until_idle();
  }
  EXPECT_EQ(r.read().position(), paused_at);
  with(r, [](Replay& p, Replay::Cx& cx) { p.resume(cx); });
  ASSERT_TRUE(until([&] { return in<Ended>(r); }));
  EXPECT_EQ(texts(r), lines(0, 8));
}

TEST_F(Replaying, SeekScrubAndShowAllMoveThePlayback) {
  auto r = open(write_lines(dir_ / "1000000.jsonl", 10, 100));
  ASSERT_TRUE(until([&] { return in<Shown>(r); }));

  // A seek while shown only marks where the next play starts.
  auto number = with(r, [](Replay& p, Replay::Cx& cx) { return p.seek(4, cx); });
  EXPECT_EQ(number, 4u);
  EXPECT_EQ(r.read().pending(), 4u);
  EXPECT_FLOAT_EQ(*r.read().playhead(), 400.0f / 900.0f);
  with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  EXPECT_EQ(texts(r), lines(0, 4)) << "the events before the seek appear at once";
  EXPECT_TRUE(in<Playing>(r));

  // Show all while playing: the rest at once, and the next play starts where this one was.
  with(r, [](Replay& p, Replay::Cx& cx) { p.show_all(cx); });
  EXPECT_TRUE(in<Shown>(r));
  EXPECT_EQ(texts(r), lines(0, 10));
  EXPECT_EQ(r.read().pending(), 4u);

  // Scrub back while paused: the console is rebuilt up to the point.
  with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  with(r, [](Replay& p, Replay::Cx& cx) { p.pause(cx); });
  with(r, [](Replay& p, Replay::Cx& cx) { p.scrub(0.7f, cx); });
  EXPECT_EQ(r.read().position(), 7u);
  EXPECT_EQ(texts(r), lines(0, 7));
  const auto clears = r.read().console().read().clears();
  with(r, [](Replay& p, Replay::Cx& cx) { p.scrub(0.25f, cx); });
  EXPECT_TRUE(in<Paused>(r));
  EXPECT_EQ(r.read().position(), 3u);
  EXPECT_EQ(texts(r), lines(0, 3));
  EXPECT_GT(r.read().console().read().clears(), clears);

  // A scrub while shown names the entry it lands on.
  with(r, [](Replay& p, Replay::Cx& cx) { p.show_all(cx); });
  auto scrubbed = with(r, [](Replay& p, Replay::Cx& cx) { return p.scrub(1.0f, cx); });
  EXPECT_EQ(r.read().pending(), 9u);
  EXPECT_EQ(scrubbed, r.read().entry_number(9));

  // The same speed again changes nothing and tells nobody.
  const int before = notified_;
  with(r, [](Replay& p, Replay::Cx& cx) { p.set_speed(1, cx); });
  EXPECT_EQ(notified_, before);
}

// A recording of a defmt board without its firmware: the console tallies the warnings of
// undecoded frames, and an event's entry number (a moment, a scrub) still finds its entry.
TEST_F(Replaying, TalliedFramesLeaveEachEventItsOwnEntry) {
  const fs::path path = dir_ / "1000000.jsonl";
  {
    const std::string frame =
        R"("event":"warning","message":"a defmt frame (12 bytes) could not be decoded without the firmware")";
    std::ofstream out(path);
    out << R"({"ts":1000000,"event":"line","text":"a"})" << "\n"
        << R"({"ts":1000001,)" << frame << "}\n"
        << R"({"ts":1000002,"event":"warning","message":"defmt frames are decoded with the )"
        << R"(firmware of the project whose korl.toml names this board: open or run that )"
        << R"(project, or in a terminal pass its folder with --dir"})" << "\n"
        << R"({"ts":1000003,"event":"line","text":"b"})" << "\n"
        << R"({"ts":1000004,)" << frame << "}\n"
        << R"({"ts":1000005,"event":"line","text":"c"})" << "\n";
  }
  auto r = open(path);
  ASSERT_TRUE(until([&] { return in<Shown>(r); }));
  const auto& shown = r.read().console().read();
  EXPECT_EQ(texts(r), (std::vector<std::string>{"a", "b", "c"}));
  namespace decode = korl_core::decode;
  EXPECT_EQ(shown.undecoded(),
            (console::Undecoded{2, 0, decode::hint_text({decode::Lacking::Folder, {}})}));
  const std::pair<std::uint64_t, std::string> events[] = {{0, "a"}, {3, "b"}, {5, "c"}};
  for (const auto& [event_index, text] : events) {
    const std::uint64_t number = r.read().entry_number(event_index);
    ASSERT_GE(number, shown.dropped());
    ASSERT_LT(number - shown.dropped(), shown.entries().size()) << event_index;
    const auto* line =
        std::get_if<event::Line>(shown.entries()[number - shown.dropped()].event());
    ASSERT_NE(line, nullptr) << event_index;
    EXPECT_EQ(line->text, text) << event_index;
  }
}

TEST_F(Replaying, ARecordingWithoutEventsEndsAtOnce) {
  {
    std::ofstream out(dir_ / "notes.jsonl");
    out << R"({"ts":5,"event":"bytes","hex":"00"})"
        << "\n\n";
  }
  auto r = open(dir_ / "notes.jsonl");
  ASSERT_TRUE(until([&] { return in<Shown>(r); }));
  EXPECT_TRUE(r.read().console().read().entries().empty());
  EXPECT_EQ(r.read().console().read().cleared_at(), 0);
  EXPECT_EQ(r.read().playhead(), 1.0f);
  EXPECT_EQ(with(r, [](Replay& p, Replay::Cx& cx) { return p.seek(0, cx); }), std::nullopt);
  EXPECT_EQ(with(r, [](Replay& p, Replay::Cx& cx) { return p.scrub(0.5f, cx); }), std::nullopt);
  with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  ASSERT_TRUE(until([&] { return in<Ended>(r); }));
}

TEST_F(Replaying, AFileThatDoesNotReadFails) {
  dir_.write("broken.jsonl", "{\"ts\":1,\"event\":\"line\",\"text\":\"ok\"}\nnot json\n");
  for (const fs::path& path : {dir_ / "broken.jsonl", dir_ / "missing.jsonl"}) {
    auto r = open(path);
    ASSERT_TRUE(until([&] { return !in<Reading>(r); }));
    ASSERT_TRUE(in<Failed>(r)) << path;
    EXPECT_FALSE(std::get<Failed>(r.read().state()).message.empty());
    with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
    EXPECT_TRUE(in<Failed>(r));
    EXPECT_TRUE(r.read().console().read().entries().empty());
  }
}

// The console line at an entry number, or nothing when the console no longer holds it.
std::optional<std::string> text_at(const korl_ui::Entity<Replay>& r, std::uint64_t number) {
  const auto& console = r.read().console().read();
  if (number < console.dropped() || number - console.dropped() >= console.entries().size())
    return std::nullopt;
  const auto* line = std::get_if<event::Line>(console.entries()[number - console.dropped()].event());
  if (line == nullptr) return std::nullopt;
  return line->text;
}

// A recording far longer than the output line limit that run sessions and monitors keep: a
// replay's console keeps every entry, so that "Showing everything" is so and an early moment
// is still there to scroll to.
TEST_F(Replaying, ALongRecordingIsShownWhole) {
  constexpr int kEvents = 20'000;
  auto r = open(write_lines(dir_ / "1000000.jsonl", kEvents, 1));
  ASSERT_TRUE(until([&] { return in<Shown>(r); }));
  EXPECT_EQ(r.read().console().read().entries().size(), std::size_t{kEvents});
  EXPECT_EQ(texts(r), lines(0, kEvents));
  for (int event : {0, 10, kEvents - 1})
    EXPECT_EQ(text_at(r, r.read().entry_number(event)), fmt::format("line {}", event)) << event;

  // Playing from the middle shows the whole part before it.
  with(r, [](Replay& p, Replay::Cx& cx) { p.seek(15'000, cx); });
  with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  EXPECT_EQ(texts(r), lines(0, 15'000));
  with(r, [](Replay& p, Replay::Cx& cx) { p.set_speed(1000, cx); });
  ASSERT_TRUE(until([&] { return in<Ended>(r); }));
  EXPECT_EQ(texts(r), lines(0, kEvents));
}

// Jumping to an earlier moment while the recording plays or is paused goes back there, as a
// scrub back does: the console is rebuilt up to and with that event, the playhead stands on it,
// the entry number returned is that event's row, and playing goes on after it.
TEST_F(Replaying, ASeekBackRestartsTheDeliveryUpToTheEvent) {
  constexpr int kEvents = 6'000;
  // A minute between events: nothing is due by itself while the test looks.
  auto r = open(write_lines(dir_ / "1000000.jsonl", kEvents, 60'000));
  ASSERT_TRUE(until([&] { return in<Shown>(r); }));
  with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  // Forward past the first panics of a long recording, then back to an early one, and to the
  // very first event as the wrap from the last mark to the first does.
  with(r, [](Replay& p, Replay::Cx& cx) { p.seek(5'500, cx); });
  ASSERT_EQ(r.read().position(), 5'501u);
  for (std::uint64_t back : {120u, 0u}) {
    const auto number = with(r, [&](Replay& p, Replay::Cx& cx) { return p.seek(back, cx); });
    EXPECT_TRUE(in<Playing>(r)) << back;
    EXPECT_EQ(r.read().position(), back + 1) << back;
    EXPECT_EQ(texts(r), lines(0, static_cast<int>(back) + 1)) << back;
    ASSERT_TRUE(number) << back;
    EXPECT_EQ(text_at(r, *number), fmt::format("line {}", back));
    EXPECT_FLOAT_EQ(*r.read().playhead(),
                    static_cast<float>(back) / static_cast<float>(kEvents - 1));
  }
  // Paused, it stays paused on the event.
  with(r, [](Replay& p, Replay::Cx& cx) { p.seek(300, cx); });
  with(r, [](Replay& p, Replay::Cx& cx) { p.pause(cx); });
  const auto number = with(r, [](Replay& p, Replay::Cx& cx) { return p.seek(42, cx); });
  EXPECT_TRUE(in<Paused>(r));
  EXPECT_EQ(texts(r), lines(0, 43));
  ASSERT_TRUE(number);
  EXPECT_EQ(text_at(r, *number), "line 42");
  // Playing goes on after the event, at its recorded spacing from there.
  with(r, [](Replay& p, Replay::Cx& cx) { p.set_speed(60'000, cx); });
  with(r, [](Replay& p, Replay::Cx& cx) { p.resume(cx); });
  ASSERT_TRUE(until([&] { return r.read().position() >= 45; }));
  EXPECT_EQ(texts(r).at(43), "line 43");
}

// A recording with one line of hundreds of kilobytes (a board at the wrong speed sends noise
// without line breaks): the line is cut where the live monitor cuts a board's line, shown or played, and the
// row says how much was left out; the lines around it are whole.
TEST_F(Replaying, ALineOfHundredsOfKilobytesIsCut) {
  // Longer than a board's line and shorter than the longest line the recording's reader keeps
  // (a longer one it cuts itself, with a warning of its own).
  constexpr std::size_t kLong = 512 * 1024;
  constexpr std::size_t kBound = korl_core::decode::Lines::kMaxLine;
  const fs::path path = dir_ / "1000000.jsonl";
  {
    std::ofstream out(path);
    out << R"({"ts":1000000,"event":"line","text":"before"})" << "\n"
        // A two-byte letter across the bound: the cut keeps whole letters.
        << R"({"ts":1000001,"event":"line","text":")" << std::string(kBound - 1, 'x') << "\u00e9"
        << std::string(kLong - kBound - 1, 'y') << R"("})" << "\n"
        << R"({"ts":1000002,"event":"line","text":"after"})" << "\n";
  }
  auto r = open(path);
  ASSERT_TRUE(until([&] { return in<Shown>(r); }));
  const std::string cut =
      std::string(kBound - 1, 'x') + " … (" + console::kilobytes(kLong - kBound + 1) + " more)";
  EXPECT_EQ(texts(r), (std::vector<std::string>{"before", cut, "after"}));

  with(r, [](Replay& p, Replay::Cx& cx) { p.set_speed(1000, cx); });
  with(r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  ASSERT_TRUE(until([&] { return in<Ended>(r); }));
  EXPECT_EQ(texts(r), (std::vector<std::string>{"before", cut, "after"}));
}

TEST_F(Replaying, ClosingAPlayingReplayStopsItsWorker) {
  auto r = std::optional(open(write_lines(dir_ / "1000000.jsonl", 3, 60'000)));
  ASSERT_TRUE(until([&] { return in<Shown>(*r); }));
  with(*r, [](Replay& p, Replay::Cx& cx) { p.play(cx); });
  ASSERT_TRUE(until([&] { return r->read().position() == 1; }));
  r.reset();
  EXPECT_TRUE(korl_test::eventually([] { return stream::running_workers() == 0; }));
}

}  // namespace
}  // namespace korl_desktop::replay
