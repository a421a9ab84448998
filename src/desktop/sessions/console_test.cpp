/*
 * Checks how ring events become console entries and how a console trims, clears, counts and
 * notifies. The Entry::of tests feed single sequenced events and compare the resulting entry. The
 * ConsoleTest fixture runs a bounded console inside an app with a manual clock and a settings
 * store, so a test can change the line limit between batches and count notifications. Note titles
 * are running numbers, which lets a test tell exactly which entries survived.
 */
#include "desktop/sessions/console.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/firmware/undecoded.hpp"
#include "desktop/shell/settings/store.hpp"

namespace korl_desktop::console {
namespace {

namespace event = korl_core::event;
using korl_core::hub::ring::Sequenced;

// The cases sit on both sides of each rounding step. 1023 * 1024 + 1 bytes round up to 1024 KB,
// which is already enough for the switch to megabytes, hence "1.0 MB".
TEST(Kilobytes, RoundsUpToWholeKilobytesThenShowsMegabytes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 KB"},          {1, "1 KB"},           {1024, "1 KB"},
      {1025, "2 KB"},       {1023 * 1024, "1023 KB"}, {1023 * 1024 + 1, "1.0 MB"},
      {1024 * 1024, "1.0 MB"}, {5 * 1024 * 1024 + 512 * 1024, "5.5 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(kilobytes(c.bytes), c.text) << c.bytes;
}

// Module and location stay empty, so the level is the one thing that can mark the line as a
// decoded frame. The time of 1000 is what the test expects back from Entry::time().
Sequenced line(std::string text, std::optional<event::Level> level = std::nullopt) {
  return Sequenced{7, 1000, event::Line{std::move(text), level, {}, {}}};
}

// Covers both tag forms, letter case, leading blanks and escape sequences. Escapes are removed
// before the tag is looked for, which is why the red "ERROR - red" is still recognized. "[ERROR]"
// shows that a tag with nothing behind it leaves an empty text and not a rejected line.
TEST(EntryOf, ALineWithoutLevelLosesItsLevelTagAndTakesItsLevel) {
  struct Case {
    std::string text;
    std::optional<event::Level> given;
    std::string shown;
    std::optional<event::Level> level;
  };
  const Case cases[] = {
      {"[INFO ] ready", {}, "ready", event::Level::info},
      {"WARN - low battery", {}, "low battery", event::Level::warn},
      {"[info] started", {}, "started", event::Level::info},
      {"  debug -  two spaces", {}, " two spaces", event::Level::debug},
      {"[ERROR]", {}, "", event::Level::error},
      {"\x1b[31mERROR - red\x1b[0m", {}, "red", event::Level::error},
      // A level word without a tag around it stays text.
      {"ERROR happened", {}, "ERROR happened", std::nullopt},
      {"booting", {}, "booting", std::nullopt},
      // A line that knows its level keeps its whole text.
      {"[INFO ] ready", event::Level::warn, "[INFO ] ready", event::Level::warn},
      {"\x1b[1m[INFO ] bold\x1b[0m", event::Level::info, "[INFO ] bold", event::Level::info},
  };
  for (const auto& c : cases) {
    auto entry = Entry::of(line(c.text, c.given));
    ASSERT_TRUE(entry) << c.text;
    EXPECT_EQ(entry->time(), 1000);
    const auto* l = std::get_if<event::Line>(entry->event());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->text, c.shown) << c.text;
    EXPECT_EQ(l->level, c.level) << c.text;
  }
}

TEST(EntryOf, FlashedBecomesANoteAndProgressBecomesNothing) {
  auto flashed = Entry::of(Sequenced{1, 5000, event::Flashed{524288, 3456}});
  ASSERT_TRUE(flashed);
  // 524288 / 1024 is 512 KB, and 3456 ms is 3.456 s, shown with one decimal as 3.5.
  EXPECT_EQ(*flashed, (Entry{Note{"Flashed", "512 KB in 3.5 s", 5000, NoteKind::Flash}}));
  EXPECT_FALSE(Entry::of(Sequenced{2, 5000, event::Bytes{"0a"}}));
  EXPECT_FALSE(Entry::of(Sequenced{3, 5000, event::Flashing{40, {}}}));
  auto panic = Entry::of(Sequenced{4, 6000, event::Panic{"boom", {}}});
  ASSERT_TRUE(panic);
  // The expected Event leaves decoded_frame at its default of false: a panic is not a Line, so
  // Entry::of does not set the flag.
  EXPECT_EQ(*panic, (Entry{Event{event::Panic{"boom", {}}, 6000}}));
}

// Member order matters here: console is made from app, and seen observes console, so each must be
// declared after what it uses. Destruction runs the other way round and ends the subscription
// before the app goes.
struct ConsoleTest : ::testing::Test {
  korl_ui::App app{std::make_shared<korl_ui::ManualClock>()};
  korl_ui::Entity<Console> console = app.make<Console>(true);
  int notified = 0;
  korl_ui::Subscription seen = app.observe(console, [this](korl_ui::App&) { ++notified; });

  // The store has to be installed before a test calls max_lines() below, which updates that global
  // in place.
  ConsoleTest() {
    settings::LoadResult loaded;
    loaded.saving = false;
    app.set_global(settings::SettingsStore("unused.toml", std::move(loaded)));
  }
  // Changes the setting and leaves the console alone; a console reads the limit at its next
  // extend. Inside the fixture this name hides the free function max_lines(app).
  void max_lines(uint64_t lines) {
    app.update_global<settings::SettingsStore>([&](settings::SettingsStore& store, korl_ui::App&) {
      auto next = store.settings();
      next.output.max_lines = lines;
      store.set(next);
    });
  }
  // Makes the notes numbered from up to from + count - 1, with the number as both title and time.
  // Note 0 therefore has time 0, which extend ignores when it looks for the earliest time.
  static std::vector<Entry> notes(int from, int count) {
    std::vector<Entry> out;
    for (int i = from; i < from + count; ++i) {
      out.push_back(Entry{Note{std::to_string(i), {}, i, NoteKind::Sent}});
    }
    return out;
  }
  void extend(std::vector<Entry> batch) {
    app.update(console, [&](Console& c, auto& cx) { c.extend(std::move(batch), cx); });
  }
  std::string first_title() const { return console.read().entries().front().note()->title; }
};

// The first batch is larger than the limit and takes the path that skips entries without appending
// them: 250 - 100 = 150 are dropped, so note 150 comes first. It must still count as one
// generation and one notification.
TEST_F(ConsoleTest, ABoundedConsoleKeepsTheNewestAndCountsWhatItDropped) {
  max_lines(100);
  extend(notes(0, 250));
  // The reference is read again after later extends, so the test relies on it continuing to show
  // the entity's current state.
  const Console& c = console.read();
  EXPECT_EQ(c.entries().size(), 100u);
  EXPECT_EQ(first_title(), "150");
  EXPECT_EQ(c.dropped(), 150u);
  EXPECT_EQ(c.generation(), 1u);
  EXPECT_EQ(notified, 1);

  // An empty batch changes nothing and tells nobody.
  extend({});
  EXPECT_EQ(c.generation(), 1u);
  EXPECT_EQ(notified, 1);

  // A lower limit trims at the next extend; dropped plus kept is everything ever appended.
  max_lines(0);
  // Lowering the limit does not trim by itself; the 100 entries stay until something is appended.
  EXPECT_EQ(c.entries().size(), 100u);
  extend(notes(250, 2));
  EXPECT_EQ(c.entries().size(), 1u);
  EXPECT_EQ(first_title(), "251");
  // A limit of 0 counts as 1, so the 100 kept entries and note 250 go: 150 + 100 + 1 = 251
  // dropped, plus the one kept.
  EXPECT_EQ(c.dropped() + c.entries().size(), 252u);
  EXPECT_EQ(c.generation(), 2u);
}

// The limit of 100 is set on purpose: the unbounded console must ignore it and keep all 300.
// Clearing then moves those 300 into dropped().
TEST_F(ConsoleTest, AnUnboundedConsoleKeepsEverythingUntilCleared) {
  max_lines(100);
  auto replay = app.make<Console>(false);
  app.update(replay, [&](Console& c, auto& cx) { c.extend(notes(0, 300), cx); });
  EXPECT_EQ(replay.read().entries().size(), 300u);
  EXPECT_EQ(replay.read().dropped(), 0u);
  app.update(replay, [&](Console& c, auto& cx) { c.clear_at(42, cx); });
  EXPECT_EQ(replay.read().entries().size(), 0u);
  EXPECT_EQ(replay.read().dropped(), 300u);
  EXPECT_EQ(replay.read().cleared_at(), 42);
}

// A view recognizes a clear by the counters, so both clears must raise them although there is
// nothing to remove. dropped() stays 0 for the same reason.
TEST_F(ConsoleTest, ClearingAnEmptyConsoleStillCountsAndMovesTheOrigin) {
  app.update(console, [&](Console& c, auto& cx) { c.clear_at(1, cx); });
  const Console& c = console.read();
  EXPECT_EQ(c.cleared_at(), 1);
  app.update(console, [&](Console& c, auto& cx) { c.clear(cx); });
  EXPECT_EQ(c.generation(), 2u);
  EXPECT_EQ(c.clears(), 2u);
  EXPECT_EQ(c.dropped(), 0u);
  // clear() stamps the real current time, which lies far above the origin of 1 set by clear_at
  // before.
  EXPECT_GT(c.cleared_at(), 1);
  EXPECT_EQ(notified, 2);
}

// The tally of frames the decoder could not read is about the firmware it lacked: once frames
// decode (the board's project ran and gave it the firmware), the tally is old news and goes; it
// starts again when frames stop decoding.
TEST_F(ConsoleTest, UndecodedFramesAreForgottenOnceFramesDecode) {
  namespace decode = korl_core::decode;
  // Builds the warning from the decoder's own prefix and ending constants, so that it is
  // classified the way a real one is. The ending decides which of the two counts it raises.
  const auto undecoded = [](std::string_view ending) {
    const std::string text =
        std::string(decode::kFramePrefix) + "12 bytes" + std::string(ending);
    return *Entry::of(Sequenced{1, 1000, event::Warning{text}});
  };
  const auto of = [](event::Line l) { return *Entry::of(Sequenced{2, 1000, std::move(l)}); };
  struct Case {
    std::string name;
    event::Line line;
    // Whether the line should reset the counts. A level given with the event does so even without
    // module or location; a level found in the text does not.
    bool forgets;
  };
  const std::vector<Case> cases = {
      {"a decoded frame", {"tick 4", event::Level::info, "app", "src/main.rs:9"}, true},
      {"a decoded frame without debug information", {"hot", event::Level::warn, {}, {}}, true},
      // Text that names its own level came over the wire as text, not as a frame.
      {"a text line with a level tag", {"[INFO ] booted", {}, {}, {}}, false},
      {"a plain text line", {"booted", {}, {}, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one console, so the counts left by the previous case have to go first.
    app.update(console, [](Console& k, auto& cx) { k.clear(cx); });
    extend({undecoded(decode::kWithoutFirmware), undecoded(decode::kAgainstFirmware)});
    ASSERT_TRUE(console.read().undecoded().any());
    extend({of(c.line)});
    EXPECT_EQ(console.read().undecoded().any(), !c.forgets);
    // Frames that fail again are counted afresh.
    extend({undecoded(decode::kWithoutFirmware)});
    // A case that forgets starts from 0 and reaches 1. Otherwise the warning from the first batch
    // is still counted and this one makes 2.
    EXPECT_EQ(console.read().undecoded().without_firmware, c.forgets ? 1u : 2u);
  }
}

}  // namespace
}  // namespace korl_desktop::console
