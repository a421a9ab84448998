#include "core/hub/ring.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "support/wait.hpp"

namespace korl_core::hub::ring {
namespace {

using namespace std::chrono_literals;
using event::Event;
using event::Level;

Event line(std::string text, std::optional<Level> level = std::nullopt,
           std::optional<std::string> module = std::nullopt) {
  return event::Line{std::move(text), level, std::move(module), std::nullopt};
}
Event boot() {
  return event::Boot{boot::BootReason::unknown, std::nullopt, "rst:0x1"};
}

std::vector<std::uint64_t> seqs(const std::vector<Sequenced>& items) {
  std::vector<std::uint64_t> out;
  for (const auto& item : items) out.push_back(item.seq);
  return out;
}

struct OpenRing : ::testing::Test {
  Ring ring{3, 1 << 20};
  void SetUp() override { ring.open(7); }
};

TEST_F(OpenRing, EvictsTheOldestAndCountsWhatAReaderLost) {
  for (int i = 0; i < 5; ++i) ring.push(line(fmt::format("l{}", i)));
  auto batch = ring.read(7, 0, 100, 0ms, {});
  ASSERT_TRUE(batch);
  EXPECT_EQ(seqs(batch->events), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(batch->dropped, 2u);
  EXPECT_EQ(batch->next, 5u);

  // A reader that kept up loses nothing; `max` caps the batch and the cursor follows it.
  auto capped = ring.read(7, 3, 1, 0ms, {});
  ASSERT_TRUE(capped);
  EXPECT_EQ(seqs(capped->events), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(capped->next, 4u);
  EXPECT_EQ(capped->dropped, 0u);

  // `max` 0 looks at nothing but still reports the loss and the clamped start.
  auto none = ring.read(7, 1, 0, 1h, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->next, 2u);
  EXPECT_EQ(none->dropped, 1u);
}

// A follower hands each batch's vector back for the next read: reads that keep coming allocate
// nothing, also when the read first waits for an event.
TEST_F(OpenRing, AReadFillsTheStorageItIsGiven) {
  ring.push(line("a"));
  ring.push(line("b"));
  std::vector<Sequenced> room(8, Sequenced{99, 0, line("stale")});
  room.reserve(64);
  const Sequenced* storage = room.data();
  auto batch = ring.read(7, 0, 100, 0ms, {}, std::move(room));
  ASSERT_TRUE(batch);
  EXPECT_EQ(seqs(batch->events), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(batch->events.data(), storage);

  auto later = std::async(std::launch::async, [&] {
    return ring.read(7, batch->next, 100, 60s, {}, std::move(batch->events));
  });
  ASSERT_TRUE(korl_test::eventually([&] { return ring.waiting() == 1; }, 30s));
  ring.push(line("c"));
  auto waited = later.get();
  ASSERT_TRUE(waited);
  EXPECT_EQ(seqs(waited->events), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(waited->events.data(), storage);
}

TEST_F(OpenRing, ACursorPastTheEndStartsAtTheEndAndWaitsThere) {
  ring.push(line("a"));
  auto beyond = ring.read(7, 99, 10, 0ms, {});
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->events.empty());
  EXPECT_EQ(beyond->next, 1u);
  EXPECT_EQ(beyond->dropped, 0u);

  auto reader =
      std::async(std::launch::async, [&] { return ring.read(7, beyond->next, 10, 1h, {}); });
  ring.push(line("b"));
  auto batch = reader.get();
  ASSERT_TRUE(batch);
  EXPECT_EQ(seqs(batch->events), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(batch->next, 2u);
}

TEST_F(OpenRing, AFilterThatKeepsNothingStillMovesTheCursorPastWhatItSaw) {
  ring.push(line("a"));
  ring.push(line("b"));
  Filter filter;
  filter.module = "nowhere";
  auto batch = ring.read(7, 0, 10, 5ms, filter);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->events.empty());
  EXPECT_EQ(batch->next, 2u);
}

TEST_F(OpenRing, ReadersOfAnEndedSessionFailWithTheirOwnNumber) {
  auto waiting = std::async(std::launch::async, [&] { return ring.read(7, 0, 10, 1h, {}); });
  ring.close();
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<error::SessionClosed>());
  EXPECT_EQ(failed.error().get<error::SessionClosed>()->value, 7u);

  ring.open(8);
  auto stale = ring.read(7, 0, 10, 0ms, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().get<error::SessionClosed>()->value, 7u);
  EXPECT_TRUE(ring.read(8, 0, 10, 0ms, {}));
}

TEST(Ring, EveryWaitingReaderWakesOnAPush) {
  Ring ring(10, 1 << 20);
  ring.open(1);
  std::vector<std::future<Result<Batch>>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::async(std::launch::async, [&] { return ring.read(1, 0, 10, 1h, {}); }));
  }
  ring.push(line("news"));
  for (auto& r : readers) {
    auto batch = r.get();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->events.size(), 1u);
  }
}

// A follower of a quiet board waits for news without a limit and is woken to stop by its flag:
// the wait ends with what the read has, nothing here.
TEST(Ring, AWaitingReaderEndsItsWaitWhenItsStopIsRaised) {
  Ring ring(10, 1 << 20);
  ring.open(1);
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] { return ring.read(1, 0, 10, 1h, {}, {}, &stop); });
  ASSERT_TRUE(korl_test::eventually([&] { return ring.waiting() == 1; }));
  stop.store(true);
  ring.wake_readers();
  ASSERT_EQ(reader.wait_for(korl_test::kPatience), std::future_status::ready);
  auto batch = reader.get();
  ASSERT_TRUE(batch) << batch.error().debug();
  EXPECT_TRUE(batch->events.empty());
  EXPECT_EQ(batch->next, 0u);
  // Raised before the read, it waits not at all.
  EXPECT_TRUE(ring.read(1, 0, 10, 1h, {}, {}, &stop));
}

// A follower that has read everything and waits for the board keeps up, however long the board
// stays quiet: the board's reader still holds back for it once the board sends flat out, rather
// than taking the follower for one that stopped reading.
TEST(Ring, AReaderWaitingForNewsLongerThanTheGraceIsStillFollowed) {
  Ring ring(10, 1 << 20);
  ring.open(1);
  EXPECT_EQ(ring.wait_for_room(0ms), SIZE_MAX);  // nobody follows yet
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] { return ring.read(1, 0, 10, 1h, {}, {}, &stop); });
  ASSERT_TRUE(korl_test::eventually([&] { return ring.waiting() == 1; }));
  const auto waiting_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(korl_test::eventually([&] {
    return std::chrono::steady_clock::now() > waiting_since + 2 * Ring::kFollowerGrace;
  }));
  EXPECT_LT(ring.wait_for_room(0ms), SIZE_MAX);
  stop.store(true);
  ring.wake_readers();
  EXPECT_TRUE(reader.get());
}

TEST(Ring, TheByteLimitKeepsTheNewestEventHoweverLarge) {
  const std::size_t line_cost = event::to_json(line("small")).size();
  Ring ring(100, 4 * line_cost);
  ring.open(1);
  for (int i = 0; i < 4; ++i) ring.push(line("small"));
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring.bytes(), 4 * line_cost);
  ring.push(line("small"));
  EXPECT_EQ(ring.size(), 4u);

  const std::uint64_t big = ring.push(line(std::string(10 * line_cost, 'x')));
  EXPECT_EQ(ring.size(), 1u);
  auto batch = ring.read(1, 0, 100, 0ms, {});
  ASSERT_TRUE(batch);
  EXPECT_EQ(seqs(batch->events), (std::vector<std::uint64_t>{big}));
  EXPECT_EQ(batch->dropped, big);

  ring.push(line("small"));
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.bytes(), line_cost);
}

TEST(Ring, TheBootMarkCountsFromTheResetOrReconnectionBeforeIt) {
  struct Case {
    std::string name;
    std::vector<Event> pushed;
    std::vector<std::uint64_t> since_boot;
  };
  const Case cases[] = {
      {"reset then boot", {line("a"), event::Reset{}, line("b"), boot(), line("c")}, {1, 2, 3, 4}},
      {"boot alone", {line("a"), boot(), line("b")}, {1, 2}},
      {"no boot ever", {line("a"), line("b")}, {0, 1}},
      {"reconnected then boot",
       {line("a"), event::Reconnected{"/dev/x"}, boot(), line("b")},
       {1, 2, 3}},
      {"second boot without reset", {event::Reset{}, boot(), line("a"), boot()}, {3}},
  };
  for (const auto& c : cases) {
    Ring ring(100, 1 << 20);
    for (const auto& e : c.pushed) ring.push(e);
    EXPECT_EQ(seqs(ring.since_boot()), c.since_boot) << c.name;
    // Taken a piece at a time, they are the same events.
    std::vector<std::uint64_t> pieced;
    for (std::uint64_t from = 0;;) {
      const auto piece = ring.since_boot(from, 1);
      if (piece.empty()) break;
      pieced.push_back(piece.front().seq);
      from = piece.front().seq + 1;
    }
    EXPECT_EQ(pieced, c.since_boot) << c.name;
  }
}

TEST(Ring, LastBootIsTheNewestBootStillHeld) {
  Ring ring(3, 1 << 20);
  EXPECT_FALSE(ring.last_boot());
  ring.push(boot());
  ring.push(event::Boot{boot::BootReason::unknown, 5, "second"});
  auto newest = ring.last_boot();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->seq, 1u);
  for (int i = 0; i < 3; ++i) ring.push(line("x"));
  EXPECT_FALSE(ring.last_boot());
}

TEST(Ring, SinceBootMovesTheStartOfARead) {
  Ring ring(100, 1 << 20);
  ring.open(1);
  ring.push(line("old"));
  ring.push(boot());
  ring.push(line("new"));
  Filter filter;
  filter.since_boot = true;
  auto batch = ring.read(1, 0, 100, 0ms, filter);
  ASSERT_TRUE(batch);
  EXPECT_EQ(seqs(batch->events), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(batch->dropped, 0u);
}

// A read that waits from the current boot keeps the start it began with: a panic that arrives
// together with the reboot it causes is still read, and the reboot after it.
TEST(Ring, AWaitingSinceBootReadKeepsThePanicBeforeTheNextBoot) {
  Ring ring(100, 1 << 20);
  ring.open(1);
  ring.push(boot());
  ring.push(line("ready"));
  Filter filter;
  filter.since_boot = true;
  auto waiting = std::async(std::launch::async, [&] { return ring.read(1, 2, 100, 60s, filter); });
  ASSERT_TRUE(korl_test::eventually([&] { return ring.waiting() == 1; }, 30s));
  std::vector<Event> turn = {line("panicked at src/main.rs:4"), boot(), line("ready")};
  ring.push_all(turn);
  auto batch = waiting.get();
  ASSERT_TRUE(batch);
  EXPECT_EQ(seqs(batch->events), (std::vector<std::uint64_t>{2, 3, 4}));
}

// The ring's byte count is the compact JSON of what it holds, whatever the text needs.
TEST(Ring, CountsEachEventAsItsCompactJson) {
  const Event cases[] = {
      line("INFO - sample 12 temperature 21.5C"),
      line(""),
      line("a \"quoted\" word and a back\\slash"),
      line("tab\there, bell\a, escape \x1b[31mred\x1b[0m, delete \x7f"),
      line("température 21,5 °C ✓"),
      line(std::string("cut short \xe2\x82", 13)),
      line("\xff\xfe not text"),
      line("ready", Level::warn, std::string("app::net")),
      event::Line{"at", std::nullopt, std::nullopt, std::string("src/main.rs:4")},
      boot(),
      event::Warning{"stopped recording: disk full"},
      event::Reset{},
  };
  for (const auto& e : cases) {
    Ring ring(10, 1 << 20);
    ring.push(e);
    EXPECT_EQ(ring.bytes(), event::to_json(e).size()) << event::to_json(e);
  }
}

// A long run of pushes, batches and reads from all kinds of cursors gives what a plain list of
// the newest events within both limits gives: the same events, losses, sizes and boots.
TEST(Ring, AgreesWithAPlainListThroughLongRunsOfPushesAndReads) {
  struct Case {
    std::size_t max_events;
    std::size_t max_bytes;
  };
  for (const Case c : {Case{5, 1 << 20}, Case{300, 1 << 20}, Case{2000, 40000}}) {
    SCOPED_TRACE(c.max_events);
    struct Held {
      std::uint64_t seq;
      std::size_t cost;
      Event event;
    };
    std::deque<Held> model;
    std::size_t model_bytes = 0;
    std::uint64_t next = 0;
    std::optional<std::uint64_t> model_boot;
    auto model_push = [&](Event e) {
      const std::size_t cost = event::to_json(e).size();
      if (std::holds_alternative<event::Boot>(e)) model_boot = next;
      model.push_back(Held{next++, cost, std::move(e)});
      model_bytes += cost;
      while (model.size() > c.max_events || (model.size() >= 2 && model_bytes > c.max_bytes)) {
        model_bytes -= model.front().cost;
        model.pop_front();
      }
      if (model_boot && (model.empty() || *model_boot < model.front().seq)) model_boot.reset();
    };

    // Lent as often as copied: a loan held over later pushes must still show the events as they
    // were lent when it is given back, however far the ring has evicted past them.
    auto shared = std::make_shared<Ring>(c.max_events, c.max_bytes);
    Ring& ring = *shared;
    ring.open(1);
    struct Loaned {
      Batch batch;
      std::vector<Sequenced> expected;
    };
    std::deque<Loaned> loans;
    auto give_back_oldest = [&] {
      const Loaned& oldest = loans.front();
      ASSERT_EQ(oldest.batch.lent.size(), oldest.expected.size());
      for (std::size_t i = 0; i < oldest.expected.size(); ++i) {
        EXPECT_EQ(oldest.batch.lent[i]->seq, oldest.expected[i].seq);
        EXPECT_EQ(oldest.batch.lent[i]->event, oldest.expected[i].event);
      }
      loans.pop_front();
    };
    std::uint32_t random = 12345;
    auto roll = [&](std::uint32_t below) {
      random = random * 1103515245u + 12345u;
      return (random >> 8) % below;
    };
    auto make = [&] {
      if (roll(50) == 0) return boot();
      return line(std::string(roll(60), 'a' + static_cast<char>(roll(26))) + std::to_string(next));
    };
    for (int step = 0; step < 600; ++step) {
      switch (roll(4)) {
        case 0: {
          Event e = make();
          model_push(e);
          ring.push(std::move(e));
          break;
        }
        case 1: {
          std::vector<Event> batch;
          for (std::uint32_t n = roll(c.max_events / 4 + 40); n > 0; --n) {
            batch.push_back(make());
            model_push(batch.back());
          }
          ring.push_all(batch);
          EXPECT_TRUE(batch.empty());
          break;
        }
        default: {
          const std::uint64_t cursor = roll(static_cast<std::uint32_t>(next) + 3);
          const std::size_t max = roll(3) == 0 ? 0 : roll(c.max_events + 10) + 1;
          const bool lend = roll(2) == 0;
          auto batch = lend ? ring.lend(1, cursor, max, 0ms, {}) : ring.read(1, cursor, max, 0ms, {});
          ASSERT_TRUE(batch);
          if (lend) {
            // The same as a copy, and nothing copied.
            EXPECT_TRUE(batch->events.empty());
            EXPECT_EQ(static_cast<bool>(batch->loan), !batch->lent.empty());
            for (const Sequenced* item : batch->lent) batch->events.push_back(*item);
          }
          const std::uint64_t first = model.empty() ? next : model.front().seq;
          const std::uint64_t start = std::max(std::min(cursor, next), first);
          std::vector<Sequenced> expected;
          for (const auto& held : model) {
            if (held.seq >= start && expected.size() < max) {
              expected.push_back(Sequenced{held.seq, 0, held.event});
            }
          }
          ASSERT_EQ(batch->events.size(), expected.size()) << "step " << step;
          for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(batch->events[i].seq, expected[i].seq);
            EXPECT_EQ(batch->events[i].event, expected[i].event);
          }
          const std::uint64_t clamped = std::min(cursor, next);
          EXPECT_EQ(batch->dropped, clamped < first ? first - clamped : 0);
          EXPECT_EQ(batch->next,
                    expected.empty() ? (max == 0 ? start : next) : expected.back().seq + 1);
          if (lend && !batch->lent.empty()) {
            loans.push_back(Loaned{std::move(*batch), std::move(expected)});
            if (loans.size() > 3 || roll(4) == 0) give_back_oldest();
          }
        }
      }
      ASSERT_EQ(ring.size(), model.size()) << "step " << step;
      ASSERT_EQ(ring.bytes(), model_bytes) << "step " << step;
      ASSERT_EQ(ring.next(), next);
      auto last_boot = ring.last_boot();
      ASSERT_EQ(last_boot.has_value(), model_boot.has_value()) << "step " << step;
      if (last_boot) {
        ASSERT_EQ(last_boot->seq, *model_boot);
      }
    }
    while (!loans.empty()) give_back_oldest();
  }
}

// Once the board is handed over every read says where the session ends, from the first on, so
// that a reader far behind knows the rest is bounded and can take it at once; before, none does.
TEST(Ring, ReadsAfterAHandOverSayWhereTheSessionEnds) {
  auto ring = std::make_shared<Ring>(100, 1 << 20);
  ring->open(1);
  for (int i = 0; i < 5; ++i) ring->push(line(fmt::format("l{}", i)));
  auto before = ring->read(1, 0, 0, 0ms, {});
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->ends_at);
  ring->hand_over();
  auto look = ring->read(1, 1, 0, 0ms, {});
  ASSERT_TRUE(look);
  EXPECT_EQ(look->ends_at, 5u);
  EXPECT_FALSE(look->handed_over);
  auto part = ring->lend(1, 1, 2, 0ms, {});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->ends_at, 5u);
  EXPECT_EQ(part->next, 3u);
  EXPECT_FALSE(part->handed_over);
  auto rest = ring->read(1, part->next, 10, 0ms, {});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->ends_at, 5u);
  EXPECT_TRUE(rest->handed_over);
}

// A lending read is given the last batch back for its storage only: what that batch said (the
// session handed over, events lost) is not said again by a read that finds nothing, as when the
// follower reads on through whoever serves next after a hand-over.
TEST(Ring, ALendingReadSaysOnlyWhatItFoundItself) {
  auto ring = std::make_shared<Ring>(2, 1 << 20);
  ring->open(1);
  for (int i = 0; i < 3; ++i) ring->push(line(fmt::format("l{}", i)));
  ring->hand_over();
  auto last = ring->lend(1, 0, 10, 0ms, {});
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->handed_over);
  ASSERT_EQ(last->dropped, 1u);
  ring->open(2);
  auto next = ring->lend(2, last->next, 10, 0ms, {}, std::move(*last));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->lent.empty());
  EXPECT_FALSE(next->handed_over);
  EXPECT_EQ(next->dropped, 0u);
  EXPECT_EQ(next->next, 3u);
}

// A reader that stalls holding a loan (a pager that stopped reading) keeps only the storage of the
// events it was lent: the board's reader pushes many ring-lengths past them, and the ring holds
// what a ring without loans holds and the lent chunk besides, the lent events whole; once they
// are given back, the chunk set aside goes too.
TEST(Ring, AStalledLoanKeepsOnlyWhatItWasLent) {
  auto ring = std::make_shared<Ring>(1000, 1 << 24);
  ring->open(1);
  std::uint64_t n = 0;
  auto push_lines = [&](std::uint64_t count) {
    std::vector<Event> batch;
    for (std::uint64_t i = 0; i < count; ++i) batch.push_back(line(fmt::format("line {}", n++)));
    ring->push_all(batch);
  };
  push_lines(1000);
  // Across two chunks: the ring's chunks are 256 events long.
  auto lent = ring->lend(1, 200, 128, 0ms, {});
  ASSERT_TRUE(lent);
  ASSERT_EQ(lent->lent.size(), 128u);
  // 1,000 events span at most five chunks.
  const std::size_t unlent = 1000 / Ring::kChunk + 2;
  for (int round = 0; round < 40; ++round) {
    push_lines(500);
    EXPECT_LE(ring->chunks(), unlent + 2) << "round " << round;
  }
  for (const Sequenced* item : lent->lent) {
    EXPECT_EQ(std::get<event::Line>(item->event).text, fmt::format("line {}", item->seq));
  }
  *lent = Batch{};
  push_lines(1);
  EXPECT_LE(ring->chunks(), unlent);
}

// A reader lends batch after batch while the board's reader pushes flat out into a ring that
// evicts all the time: every lent event is the one pushed with its number, whole, for as long as
// the loan is held (the address sanitizer catches storage given back under a loan, the thread
// sanitizer a lent event written meanwhile).
TEST(Ring, LentEventsStayWholeWhileTheBoardsReaderPushesPastThem) {
  auto ring = std::make_shared<Ring>(300, 1 << 20);
  ring->open(1);
  constexpr std::uint64_t kLines = 60000;
  std::atomic<std::uint64_t> pushed{0};
  std::thread board([&] {
    std::vector<Event> batch;
    for (std::uint64_t n = 0; n < kLines; ++n) {
      batch.push_back(line(fmt::format("line {} {}", n, std::string(n % 50, 'x'))));
      if (batch.size() == 40) {
        ring->push_all(batch);
        pushed.store(n + 1);
      }
    }
    ring->push_all(batch);
    pushed.store(kLines);
  });
  std::uint64_t cursor = 0, seen = 0, lost = 0;
  Batch held;
  while (cursor < kLines) {
    auto batch = ring->lend(1, cursor, 100, 1s, {}, std::move(held));
    ASSERT_TRUE(batch);
    lost += batch->dropped;
    // Held while the board's reader pushes a ring's length and more past it, as the printing
    // holds what it prints.
    while (pushed.load() < std::min(batch->next + 700, kLines)) std::this_thread::yield();
    for (const Sequenced* item : batch->lent) {
      const auto* l = std::get_if<event::Line>(&item->event);
      ASSERT_NE(l, nullptr);
      ASSERT_EQ(l->text, fmt::format("line {} {}", item->seq, std::string(item->seq % 50, 'x')));
    }
    seen += batch->lent.size();
    cursor = batch->next;
    held = std::move(*batch);
  }
  board.join();
  EXPECT_EQ(seen + lost, kLines);
}

// A ring stores its events in chunks from a store that keeps what rings give back, so that a ring
// that has filled once, or that follows one that ended, takes no fresh memory.
TEST(ChunkStorage, AChunkGivenBackIsTakenAgain) {
  const std::size_t chunk = Ring::kChunk * sizeof(Sequenced);
  void* first = take_chunk_storage(chunk);
  give_chunk_storage(first, chunk);
  void* again = take_chunk_storage(chunk);
  EXPECT_EQ(again, first);
  // Whatever else is asked for comes from the heap and goes back there.
  void* other = take_chunk_storage(chunk / 2);
  EXPECT_NE(other, again);
  give_chunk_storage(other, chunk / 2);
  give_chunk_storage(again, chunk);
}

// The chunks live outside the heap; the text their events point to is not lost for all that.
TEST(ChunkStorage, TheTextOfHeldEventsIsNotTakenForALeak) {
#if defined(__SANITIZE_ADDRESS__)
  Ring ring(100, 1 << 20);
  ring.open(1);
  for (int i = 0; i < 10; ++i)
    ring.push(line("a line long enough to live on the heap " + std::to_string(i)));
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
  GTEST_SKIP() << "the leak checker runs in the sanitizer build";
#endif
}

TEST(Filter, KeepsLinesByLevelModuleAndPattern) {
  auto pattern = Pattern::compile("temp=[0-9]+");
  ASSERT_TRUE(pattern);
  struct Case {
    std::string name;
    Filter filter;
    Event event;
    bool kept;
  };
  const Case cases[] = {
      {"non-line passes anything",
       {"app", *pattern, false, Level::error},
       event::Warning{"w"},
       true},
      {"level word in text", {.min_level = Level::warn}, line("[WARN ] hot"), true},
      {"low level word in text", {.min_level = Level::warn}, line("INFO - fine"), false},
      {"no level either way", {.min_level = Level::error}, line("plain"), true},
      {"own level wins over text",
       {.min_level = Level::warn},
       line("ERROR x", Level::debug),
       false},
      {"module prefix", {.module = "app"}, line("x", std::nullopt, "app::net"), true},
      {"module not a prefix", {.module = "net"}, line("x", std::nullopt, "app::net"), false},
      {"module missing", {.module = "app"}, line("x"), false},
      {"module is case-sensitive", {.module = "App"}, line("x", std::nullopt, "app"), false},
      {"pattern anywhere", {.pattern = *pattern}, line("now temp=21 C"), true},
      {"pattern absent", {.pattern = *pattern}, line("temp=hot"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter.matches(Sequenced{0, 0, c.event}), c.kept) << c.name;
  }
}

// Plain words are searched for without the expression machine; anything with a character that
// means more than itself must still match as an expression.
TEST(Pattern, PlainTextAndExpressionsMatchAlike) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"END OF STREAM", "INFO - END OF STREAM", true},
      {"END OF STREAM", "INFO - END OF STREA", false},
      {"ready", "READY", false},
      {"h\xc3\xa9llo", "say h\xc3\xa9llo", true},
      {"", "anything", true},
      {"a.c", "abc", true},
      {"a\\.c", "abc", false},
      {"a\\.c", "a.c", true},
      {"^boot", "reboot", false},
      {"boot$", "boot done", false},
      {"x+y", "xxy", true},
      {"x+y", "x+y", false},
      {"(ab)|(cd)", "cd", true},
      {"[0-9]", "no digits", false},
      {"a{2}", "aa", true},
      {"a?b", "b", true},
      {"a*", "", true},
  };
  for (const auto& c : cases) {
    auto pattern = Pattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->found_in(c.text), c.found) << c.pattern << " in " << c.text;
  }
}

TEST(Pattern, ABadPatternNamesItself) {
  auto bad = Pattern::compile("(unclosed");
  ASSERT_FALSE(bad);
  auto* e = bad.error().get<error::BadPattern>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pattern, "(unclosed");
  EXPECT_FALSE(e->message.empty());
  auto good = Pattern::compile("a+b");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->text(), "a+b");
}

}  // namespace
}  // namespace korl_core::hub::ring
