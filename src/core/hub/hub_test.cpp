#include "core/hub/hub.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/monitor/monitor.hpp"
#include "support/file_limit.hpp"
#include "support/file_rights.hpp"
#include "support/listing_backend.hpp"
#include "support/pty_board.hpp"
#include "support/recorded.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::hub {
namespace {

using namespace std::chrono_literals;
using korl_test::PtyBoard;
namespace fs = std::filesystem;

constexpr std::uint16_t kEspressif = 0x303A;
constexpr std::uint16_t kOtherVendor = 0x2341;

struct Listed {
  std::string path;
  std::optional<std::string> serial;
  std::uint16_t vid = kEspressif;
};

std::vector<std::string> texts(const std::vector<ring::Sequenced>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* line = std::get_if<event::Line>(&item.event)) out.push_back(line->text);
  }
  return out;
}

template <typename Kind>
bool has(const std::vector<ring::Sequenced>& items) {
  return std::any_of(items.begin(), items.end(), [](const ring::Sequenced& item) {
    return std::holds_alternative<Kind>(item.event);
  });
}

bool has_line(const std::vector<ring::Sequenced>& items, const std::string& text) {
  auto all = texts(items);
  return std::find(all.begin(), all.end(), text) != all.end();
}

struct HubTest : ::testing::Test {
  korl_test::TempHome home;
  PtyBoard board{"ttyUSB0"};
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  std::shared_ptr<korl_test::ListingBackend> backend =
      std::make_shared<korl_test::ListingBackend>();
  std::shared_ptr<Hub> hub = Hub::with_backend(backend);

  void SetUp() override { list({{board.port().string(), "SER1"}}); }

  // What the port listing shows from now on, besides the machine's own ports.
  void list(const std::vector<Listed>& ports) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& p : ports) {
      nlohmann::ordered_json usb = {{"vid", p.vid}, {"pid", 0x1001}};
      if (p.serial) usb["serial_number"] = *p.serial;
      array.push_back({{"path", p.path}, {"usb", usb}, {"description", "test board"}});
    }
    ports_dir.write("ports.json", array.dump());
  }

  // Reads the session from `cursor` until `done` holds for everything read so far.
  std::vector<ring::Sequenced> read_until(
      SessionId session, std::uint64_t& cursor,
      const std::function<bool(const std::vector<ring::Sequenced>&)>& done) {
    std::vector<ring::Sequenced> seen;
    korl_test::eventually([&] {
      if (done(seen)) return true;
      auto batch = hub->read(session, cursor, 1000, 200ms, {});
      if (!batch) {
        ADD_FAILURE() << batch.error().debug();
        return true;
      }
      cursor = batch->next;
      seen.insert(seen.end(), batch->events.begin(), batch->events.end());
      return done(seen);
    });
    EXPECT_TRUE(done(seen)) << "the session never showed what the test waited for";
    return seen;
  }

  // SER1 shared through a new hub over `with` whose rings hold 1,000 events, and read once, which
  // makes this test a follower of the session's ring: where it reads on from.
  struct Following {
    share::Attachment attachment;
    SessionId session;
    std::uint64_t cursor;
  };
  // SER1 shared, then unplugged and gone from the listing, read up to its `detached`.
  std::optional<Following> shared_then_unplugged();
  std::optional<Following> follow_on_a_small_ring(std::shared_ptr<Backend> with) {
    hub = Hub::with_backend(std::move(with), 1000, 8 * 1024 * 1024);
    auto attachment = Hub::share(hub, "SER1", {});
    if (!attachment) {
      ADD_FAILURE() << attachment.error().debug();
      return std::nullopt;
    }
    const SessionId session = attachment->session();
    auto first = hub->read(session, attachment->attached().start, 100, 0ms, {});
    if (!first) {
      ADD_FAILURE() << first.error().debug();
      return std::nullopt;
    }
    return Following{std::move(*attachment), session, first->next};
  }

  // `count` lines numbered from 100000, as a board sends them.
  static std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(100000 + i) + "\n";
    return text;
  }

  // Reads the session from `cursor` as a follower does and expects every one of `count`
  // numbered lines, in order, none reported dropped.
  void expect_numbered_lines(SessionId session, std::uint64_t cursor, int count) {
    std::vector<std::string> seen;
    std::uint64_t dropped = 0;
    korl_test::eventually([&] {
      auto batch = hub->read(session, cursor, 100, 200ms, {});
      if (!batch) return true;
      cursor = batch->next;
      dropped += batch->dropped;
      for (const auto& line : texts(batch->events)) seen.push_back(line);
      return seen.size() + dropped >= static_cast<std::size_t>(count);
    });
    EXPECT_EQ(dropped, 0u);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      if (seen[i] != "line " + std::to_string(100000 + i)) {
        ADD_FAILURE() << "line " << i << " is " << seen[i];
        break;
      }
    }
  }

  Result<void> ask(const board::BoardId& id,
                   const std::function<reader::Command(reader::Reply)>& make) {
    auto commands = hub->commands(id);
    if (!commands) return fail(error::NotAttached{id.text()});
    auto [reply, answer] = channel<Result<void>>();
    if (!commands->send(make(reply))) return fail(error::Interrupted{});
    reply.reset();
    auto got = answer.recv();
    if (!got) return fail(error::Interrupted{});
    return *got;
  }
};

TEST_F(HubTest, AttachmentsShareOneSessionUntilTheLastOneGoes) {
  auto first = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->attached().session, 1u);
  EXPECT_FALSE(first->attached().joined);

  auto second = Hub::share(hub, board.port().string(), {});
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->attached().session, 1u);
  EXPECT_TRUE(second->attached().joined);
  EXPECT_GE(second->attached().start, first->attached().start);

  board.play_lines({"one", "two"});
  for (auto* attachment : {&*first, &*second}) {
    std::uint64_t cursor = attachment->attached().start;
    auto seen = read_until(attachment->session(), cursor,
                           [](const auto& s) { return has_line(s, "two"); });
    EXPECT_EQ(texts(seen), (std::vector<std::string>{"one", "two"}));
  }

  first.value() = std::move(*second);  // drops the first attachment: one is left
  EXPECT_TRUE(hub->end(1));
  std::uint64_t old_end = *hub->end(1);

  { auto last = std::move(*first); }
  for (auto result : {hub->end(1).error(), hub->read(1, 0, 10, 0ms, {}).error()}) {
    ASSERT_TRUE(result.is<error::SessionClosed>()) << result.debug();
    EXPECT_EQ(result.get<error::SessionClosed>()->value, 1u);
  }
  EXPECT_TRUE(hub->end(99).error().is<error::SessionClosed>());

  auto again = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attached().session, 2u);
  EXPECT_FALSE(again->attached().joined);
  EXPECT_GE(again->attached().start, old_end);
}

TEST_F(HubTest, ABoardThatLeavesAndComesBackIsDetachedThenReconnected) {
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment) << attachment.error().debug();
  const SessionId session = attachment->session();
  std::uint64_t cursor = attachment->attached().start;
  board.play_lines({"before"});
  read_until(session, cursor, [](const auto& s) { return has_line(s, "before"); });

  board.unplug();
  list({});
  auto gone = read_until(session, cursor, [](const auto& s) { return has<event::Detached>(s); });
  const auto& detached = std::get<event::Detached>(
      std::find_if(gone.begin(), gone.end(), [](const auto& item) {
        return std::holds_alternative<event::Detached>(item.event);
      })->event);
  EXPECT_EQ(detached.path, board.port().string());

  // While it is away the hub still knows it by id and by its last path, and lists it once.
  EXPECT_TRUE(hub->resolve("SER1"));
  EXPECT_TRUE(hub->resolve(board.port().string()));
  auto rows = hub->boards();
  auto mine = std::count_if(rows.begin(), rows.end(),
                            [](const BoardState& row) { return row.id.text() == "SER1"; });
  EXPECT_EQ(mine, 1);
  for (const auto& row : rows) {
    if (row.id.text() != "SER1") continue;
    EXPECT_FALSE(row.connected);
    EXPECT_EQ(row.session, session);
  }

  board.replug();
  list({{board.port().string(), "SER1"}});
  auto back = read_until(session, cursor, [](const auto& s) { return has<event::Reconnected>(s); });
  EXPECT_EQ(std::count_if(gone.begin(), gone.end(),
                          [](const auto& item) {
                            return std::holds_alternative<event::Detached>(item.event);
                          }) +
                std::count_if(back.begin(), back.end(),
                              [](const auto& item) {
                                return std::holds_alternative<event::Detached>(item.event);
                              }),
            1);
  board.play_lines({"after"});
  read_until(session, cursor, [](const auto& s) { return has_line(s, "after"); });
}

// The machine's port listing, which fails while `failing` is raised, as asking the system for its
// ports can for a moment. While `muted`, none of the system's new ports reaches the reader.
class FailingListing : public korl_test::ListingBackend {
 public:
  Result<std::vector<espflash::Port>> ports() override {
    if (failing.load()) {
      ++failed;
      return fail(Error::io(IoError::other("the ports could not be listed")));
    }
    return ListingBackend::ports();
  }
  std::optional<board::Arrivals::Watched> arrivals(std::string_view port,
                                                   std::function<void()> arrived) override {
    return ListingBackend::arrivals(port, [this, arrived] {
      if (!muted.load()) arrived();
    });
  }
  std::atomic<bool> failing{false};
  std::atomic<bool> muted{false};
  std::atomic<int> failed{0};
};

// A listing that fails while the board is away is tried again after a back-off, as a port that
// does not open is: once the board came back, no other port need arrive for it to be found.
TEST_F(HubTest, AFailedListingIsTriedAgainWithoutAnotherPortArriving) {
  auto listing = std::make_shared<FailingListing>();
  hub = Hub::with_backend(listing);
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment) << attachment.error().debug();
  const SessionId session = attachment->session();
  std::uint64_t cursor = attachment->attached().start;
  // The listing fails from before the board leaves, and no port arrival reaches the reader: the
  // reader's looks once the board left all fail.
  listing->muted.store(true);
  listing->failing.store(true);
  board.unplug();
  list({});
  read_until(session, cursor, [](const auto& s) { return has<event::Detached>(s); });
  ASSERT_TRUE(korl_test::eventually([&] { return listing->failed.load() > 0; }, 20s));

  // The board comes back and the listing mends, with no port arriving to call for a look.
  board.replug();
  list({{board.port().string(), "SER1"}});
  listing->failing.store(false);
  read_until(session, cursor, [](const auto& s) { return has<event::Reconnected>(s); });
}

// A board that left is looked for once it has left and then only as the system adds a port: one
// unplugged for good costs its reader nothing, and one plugged back is opened at once. A board
// prints as soon as it is back, and its USB bridge keeps what nobody reads for a moment only: what
// is measured is the reader's part, from the board's log, the time from the listing of the port to
// its open. The board here keeps its line until then; a reader that missed the listing would not
// look again, and the bound leaves a loaded machine's delays room.
std::optional<HubTest::Following> HubTest::shared_then_unplugged() {
  auto attachment = Hub::share(hub, "SER1", {});
  if (!attachment) {
    ADD_FAILURE() << attachment.error().debug();
    return std::nullopt;
  }
  const SessionId session = attachment->session();
  const std::uint64_t start = attachment->attached().start;
  Following f{std::move(*attachment), session, start};
  board.unplug();
  list({});
  read_until(f.session, f.cursor, [](const auto& s) { return has<event::Detached>(s); });
  return f;
}

TEST_F(HubTest, ABoardThatComesBackIsOpenedAsItsPortAppears) {
  auto away = shared_then_unplugged();
  ASSERT_TRUE(away);
  const SessionId session = away->session;
  std::uint64_t& cursor = away->cursor;
  const auto left = std::chrono::steady_clock::now();

  // The board stays away three seconds, in which no port comes: nothing is listed once the
  // look-ups its leaving called for are done.
  std::this_thread::sleep_until(left + 3s);
  const auto at = backend->listed_at();
  EXPECT_EQ(std::count_if(at.begin(), at.end(), [&](auto t) { return t >= left + 1s; }), 0);

  // A reader may open the port as soon as its path is back, before the listing names it: the
  // open is timed from the board's return.
  const auto back_at = korl_test::PtyBoard::Clock::now();
  board.replug();
  board.play_lines({"first line back"});
  list({{board.port().string(), "SER1"}});
  read_until(session, cursor, [](const auto& s) { return has_line(s, "first line back"); });
  const auto opened = board.opened_after(back_at);
  ASSERT_TRUE(opened) << "the board never saw its port opened again";
  EXPECT_LT(*opened, 10s) << "opened " << std::chrono::duration<double>(*opened).count()
                          << " s after the board came back";
}

// A board may come back on a port another program holds for a while (a modem manager probes
// each new port so): the reader tries that port again while it is there, though no new port comes
// to call for another look once it is let go.
TEST_F(HubTest, ABoardWhosePortIsHeldAsItComesBackIsOpenedOnceLetGo) {
  auto away = shared_then_unplugged();
  ASSERT_TRUE(away);
  const SessionId session = away->session;
  std::uint64_t& cursor = away->cursor;

  board.replug();
  const int holder = ::open(board.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  (void)::ioctl(holder, TIOCEXCL);
  const std::size_t opened = backend->bauds().size();
  list({{board.port().string(), "SER1"}});
  // The holder lets go only after the reader has found the port held and tried again.
  EXPECT_TRUE(korl_test::eventually([&] { return backend->bauds().size() >= opened + 2; }))
      << "the held port was tried " << backend->bauds().size() - opened << " times";
  (void)::ioctl(holder, TIOCNXCL);
  ::close(holder);

  board.play_lines({"first line back"});
  read_until(session, cursor, [](const auto& s) { return has_line(s, "first line back"); });
}

// Where the system gives no watch of the folder a board's port comes back in (its watches used
// up; here a folder this process may not read), the board is looked for every so often, and the
// user is told why once, however often it leaves.
TEST_F(HubTest, ABoardIsFoundOnATimerWhereItsPortCannotBeWatched) {
  korl_test::WithoutFileRights rights;
  korl_test::FolderMode mode(board.port().parent_path(),
                             fs::perms::owner_write | fs::perms::owner_exec);
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment) << attachment.error().debug();
  const SessionId session = attachment->session();
  std::uint64_t cursor = attachment->attached().start;
  std::vector<ring::Sequenced> seen;
  // The listing keeps the port throughout, as a rewritten list would call for a look itself.
  for (const char* line : {"back once", "back again"}) {
    SCOPED_TRACE(line);
    board.unplug();
    auto gone = read_until(session, cursor, [](const auto& s) { return has<event::Detached>(s); });
    // The board stays away past the look its leaving called for, which found its port missing.
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(korl_test::eventually([&] {
      const auto at = backend->listed_at();
      return std::count_if(at.begin(), at.end(), [&](auto t) { return t >= left; }) >= 2;
    })) << "the board was not looked for again while it was away";
    board.replug();
    board.play_lines({line});
    auto back = read_until(session, cursor, [&](const auto& s) { return has_line(s, line); });
    seen.insert(seen.end(), gone.begin(), gone.end());
    seen.insert(seen.end(), back.begin(), back.end());
  }
  const auto said = std::count_if(seen.begin(), seen.end(), [&](const ring::Sequenced& item) {
    const auto* warning = std::get_if<event::Warning>(&item.event);
    return warning != nullptr && warning->message.starts_with(reader::kUnwatched) &&
           warning->message.find(board.port().parent_path().string()) != std::string::npos;
  });
  EXPECT_EQ(said, 1);
}

// A reader without a port, its board gone or its port lent out, waits for a command rather than
// turning every so often; a stop still reaches it at once. Here the serving process hands its
// boards over while the port is lent out, which leaves the reader's command channel open.
TEST_F(HubTest, AStopReachesAReaderThatWaitsForItsPortBack) {
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment) << attachment.error().debug();
  std::future<void> handing;
  (void)hub->borrow("SER1", "test", [&](const espflash::Port&) -> Result<void> {
    handing = std::async(std::launch::async, [&] { hub->hand_over(); });
    // Had it not ended, the port's return below would end the wait.
    EXPECT_EQ(handing.wait_for(korl_test::kPatience), std::future_status::ready)
        << "the reader did not see the stop";
    return {};
  });
  handing.wait();
}

// A follower the machine keeps busy for a moment, while the board sends far more than the ring
// holds, gets every line: the board's reader stops taking the port's output while the follower
// has half the ring unread, instead of pushing unread lines out of it.
TEST_F(HubTest, AFollowerThatFallsBehindHoldsTheBoardBackRatherThanLosingLines) {
  const auto following = follow_on_a_small_ring(backend);
  ASSERT_TRUE(following);

  constexpr int kLines = 20000;
  board.play(numbered_lines(kLines));
  auto ring = hub->session_ring(following->session);
  ASSERT_TRUE(ring);
  // Busy elsewhere until the board has sent everything or its reader holds it back.
  EXPECT_TRUE(korl_test::eventually(
      [&] { return (*ring)->holding_back() || board.wait_until_played(PtyBoard::Deadline(0s)); }));

  expect_numbered_lines(following->session, following->cursor, kLines);
}

// A real board does not wait for the host: what its port is not read in time is lost. A watcher
// that reads slowly (a pipe into a slow script) must not cost the board, nor a watcher that keeps
// up, a line: the board's reader is held back only for the fastest watcher, and the slow one is
// told how many lines it lost.
TEST_F(HubTest, ASlowWatcherCostsTheBoardAndAFastWatcherNoLineAndIsToldItsGap) {
  board.never_wait();
  const auto fast = follow_on_a_small_ring(backend);
  ASSERT_TRUE(fast);

  // The slow watcher reads 100 lines a second from where the fast one starts, until told to stop.
  std::atomic<bool> stop_slow = false;
  std::uint64_t slow_cursor = fast->cursor, slow_events = 0, slow_dropped = 0;
  std::thread slow([&] {
    while (!stop_slow.load()) {
      auto batch = hub->read(fast->session, slow_cursor, 10, 100ms, {});
      if (!batch) return;
      slow_cursor = batch->next;
      slow_events += batch->events.size();
      slow_dropped += batch->dropped;
      std::this_thread::sleep_for(100ms);  // its pace, not a wait for anything
    }
  });

  // 1,000 short lines a second for 4 seconds, four times what the ring holds; the terminal holds
  // under two seconds of them for a reader that does not read.
  constexpr int kLines = 4000;
  constexpr int kPerTick = 10;
  const std::string all = numbered_lines(kLines);
  const std::size_t tick = all.size() / (kLines / kPerTick);
  for (std::size_t at = 0; at < all.size(); at += tick) board.play(all.substr(at, tick), 10ms);

  expect_numbered_lines(fast->session, fast->cursor, kLines);
  stop_slow = true;
  slow.join();
  EXPECT_EQ(board.refused(), 0u) << "bytes the port could not take";
  EXPECT_GT(slow_dropped, 0u);
  // Every event up to where the slow watcher stopped was either read or told lost.
  EXPECT_EQ(slow_events + slow_dropped, slow_cursor - fast->cursor);
}

// A board's output held in one buffer, given out once the test lets it go, as much as each read
// asks for: what a terminal that held a board back gives its reader when it reads again.
class HeldBackOutput final : public monitor::Link {
 public:
  explicit HeldBackOutput(std::string text) : text_(std::move(text)) {}
  void let_go() { let_go_ = true; }
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    if (!let_go_ || at_ == text_.size()) {
      std::this_thread::sleep_for(10ms);
      return std::unexpected(monitor::timed_out_error());
    }
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  monitor::IoResult write(std::span<const std::uint8_t>) override { return {}; }
  monitor::IoResult reset() override { return {}; }
  void clear() override {}

 private:
  const std::string text_;
  std::size_t at_ = 0;
  std::atomic<bool> let_go_ = false;
};

// Opens every listed port onto one held-back output.
struct HeldBackBackend : korl_test::ListingBackend {
  std::unique_ptr<monitor::Link> output;
  Result<std::unique_ptr<monitor::Link>> open(std::string_view, std::uint32_t) override {
    if (!output) return fail(error::CommandFailed{"the held-back output was opened already"});
    return std::move(output);
  }
};

// One read takes as much as the terminal holds, and after the board was held back that is tens of
// kilobytes: of short lines, more than the ring holds. The board's reader takes no more than the
// ring has room for, so a follower that keeps reading loses none of them.
TEST_F(HubTest, AReadOfAllTheTerminalHoldsPushesOutNoLineAFollowerHasNotRead) {
  constexpr int kLines = 5000;  // 60 KB: one read could take them all
  auto output = std::make_unique<HeldBackOutput>(numbered_lines(kLines));
  auto* held = output.get();
  auto held_back = std::make_shared<HeldBackBackend>();
  held_back->output = std::move(output);
  const auto following = follow_on_a_small_ring(held_back);
  ASSERT_TRUE(following);

  held->let_go();
  expect_numbered_lines(following->session, following->cursor, kLines);
}

TEST_F(HubTest, AJoinKeepsTheSessionsSpeedAndAdoptsTheFirstElf) {
  MonitorOptions slow;
  slow.baud = 9600;
  auto first = Hub::share(hub, "SER1", slow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attached().decoding, reader::Decoding{});

  MonitorOptions with_elf;
  with_elf.baud = 115200;
  with_elf.reset = true;
  with_elf.decoding.elf = home.root() / "fw.elf";
  auto second = Hub::share(hub, "SER1", with_elf);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attached().decoding.elf, home.root() / "fw.elf");

  MonitorOptions other_elf;
  other_elf.decoding.elf = home.root() / "other.elf";
  auto third = Hub::share(hub, "SER1", other_elf);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->attached().decoding.elf, home.root() / "fw.elf");
  auto plain = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->attached().decoding.elf, home.root() / "fw.elf");

  EXPECT_EQ(backend->bauds(), (std::vector<std::uint32_t>{9600}));
}

TEST_F(HubTest, BoardsListsBridgesAndBoardsTheHubHasDealtWith) {
  PtyBoard other("ttyACM7");
  list({{board.port().string(), "SER1"}, {other.port().string(), "OTHER", kOtherVendor}});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& row : hub->boards()) {
      if (row.id.text() == "SER1" || row.id.text() == "OTHER") out.push_back(row.id.text());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"SER1"}));

  auto attachment = Hub::share(hub, "OTHER", {});
  ASSERT_TRUE(attachment) << attachment.error().debug();
  EXPECT_EQ(ids(), (std::vector<std::string>{"OTHER", "SER1"}));
  { auto dropped = std::move(*attachment); }
  EXPECT_EQ(ids(), (std::vector<std::string>{"OTHER", "SER1"}));

  // A listing that fails leaves only the boards with open sessions, as not connected.
  auto open = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(open);
  ports_dir.write("ports.json", "not json");
  auto rows = hub->boards();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id.text(), "SER1");
  EXPECT_FALSE(rows[0].connected);
  EXPECT_EQ(rows[0].session, open->session());
}

TEST_F(HubTest, ARecordingAtAFifoIsNeverWaitedOnAndHoldsUpNoOtherAttach) {
  // A FIFO opens only once its other side does, as a hung mount never does: korl refuses it as a
  // recording at once, by name, rather than wait in the open, and another board's users go on.
  PtyBoard other("ttyACM3");
  list({{board.port().string(), "SER1"}, {other.port().string(), "OTHER"}});
  const auto fifo = home.root() / "recording.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  MonitorOptions blocked;
  blocked.record = fifo;
  auto stuck = std::async(std::launch::async, [&] { return Hub::share(hub, "SER1", blocked); });
  auto elsewhere = std::async(std::launch::async, [&] {
    auto attached = Hub::share(hub, "OTHER", {});
    if (!attached) return false;
    { auto dropped = std::move(*attached); }
    return true;
  });
  bool done = elsewhere.wait_for(korl_test::kPatience) == std::future_status::ready;
  bool refused = stuck.wait_for(korl_test::kPatience) == std::future_status::ready;
  // Let the FIFO open, so that an attach that did wait ends whatever happened.
  int side = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_TRUE(refused) << "the attach waited in the FIFO's open";
  ASSERT_TRUE(done) << "the other board's attach and detach waited for the FIFO";
  EXPECT_TRUE(elsewhere.get());
  auto ended = stuck.get();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().message().find(fifo.string() + ": not a regular file"), std::string::npos)
      << ended.error().debug();
  if (side >= 0) ::close(side);
}

TEST_F(HubTest, AJoinBringingFirmwareThatCannotBeOpenedLeavesTheBoardRunning) {
  // A FIFO named as the firmware would wait in its open until something writes to it; the
  // session's reader must never be the one waiting.
  auto first = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(first) << first.error().debug();
  std::uint64_t cursor = first->attached().start;
  const auto fifo = home.root() / "firmware.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  MonitorOptions joining;
  joining.decoding.elf = fifo;
  auto join = std::async(std::launch::async, [&] { return Hub::share(hub, "SER1", joining); });
  const std::string ping = "ping\r";
  auto write = std::async(std::launch::async, [&] {
    return hub->write("SER1", std::span(reinterpret_cast<const std::uint8_t*>(ping.data()),
                                        ping.size()));
  });

  board.play_lines({"still here"});
  auto seen =
      read_until(first->session(), cursor, [](const auto& s) { return has_line(s, "still here"); });
  bool wrote = write.wait_for(korl_test::kPatience) == std::future_status::ready;
  bool joined = join.wait_for(korl_test::kPatience) == std::future_status::ready;
  // Whatever happened, let a blocked open go on, so that every thread can end.
  int side = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (side >= 0) ::close(side);
  ASSERT_TRUE(wrote) << "a write to the board waited for the firmware file";
  EXPECT_TRUE(write.get());
  EXPECT_TRUE(board.wait_for_received(ping, PtyBoard::Deadline(5s)));
  ASSERT_TRUE(joined) << "the join waited for the firmware file";
  auto second = join.get();
  ASSERT_TRUE(second) << second.error().debug();
  // The session says why the firmware brings no symbols.
  auto warned = [](const std::vector<ring::Sequenced>& items) {
    return std::any_of(items.begin(), items.end(), [](const ring::Sequenced& item) {
      const auto* w = std::get_if<event::Warning>(&item.event);
      return w != nullptr && w->message.find("not a regular file") != std::string::npos;
    });
  };
  if (!warned(seen)) read_until(first->session(), cursor, warned);
}

TEST_F(HubTest, AFailedAttachLeavesNothingBehind) {
  const std::string missing = (ports_dir / "ttyUSB9").string();
  list({{board.port().string(), "SER1"}, {missing, "GHOST", kOtherVendor}});
  auto ghost = Hub::share(hub, "GHOST", {});
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(ghost.error().is<error::BoardUnreachable>()) << ghost.error().debug();
  for (const auto& row : hub->boards()) EXPECT_NE(row.id.text(), "GHOST");
  EXPECT_FALSE(hub->known("GHOST"));

  auto unknown = Hub::share(hub, "nothing-like-it", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<error::BoardNotAttached>());

  // The next session still gets the first number.
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment);
  EXPECT_EQ(attachment->session(), 1u);
}

// Opens ports as the listing backend does and then hands its hub's boards over, as a serving
// process that stops while a client's attach has just opened the client's board.
class HandsOverOnOpen : public korl_test::ListingBackend {
 public:
  Result<std::unique_ptr<monitor::Link>> open(std::string_view path,
                                              std::uint32_t baud) override {
    auto link = ListingBackend::open(path, baud);
    if (auto held = hub.lock()) held->hand_over();
    return link;
  }
  std::weak_ptr<Hub> hub;
};

TEST_F(HubTest, ASessionRefusedByTheHandOverLeavesThePortAndItsRecordingToWhoeverServesNext) {
  // The port is open, the recording made and the session about to start when the boards go:
  // nothing may read the board for a session that is then refused, nor reset it and drop what
  // waits in the port, and the recording that never started must not stand in the way of the
  // same one asked again of whoever serves next.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "with a reset" : "without a reset");
    const std::vector<std::string> waiting = {"waiting " + std::to_string(reset) + " one",
                                              "waiting " + std::to_string(reset) + " two"};
    board.play_lines(waiting);
    ASSERT_TRUE(board.wait_until_played(PtyBoard::Deadline(10s)));
    auto handing = std::make_shared<HandsOverOnOpen>();
    auto stopping = Hub::with_backend(handing);
    handing->hub = stopping;
    MonitorOptions options;
    options.reset = reset;
    options.record = home.korl_home() / "sessions" / "SER1" / (std::to_string(reset) + ".jsonl");
    auto refused = Hub::share(stopping, "SER1", options);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<error::BoardUnreachable>()) << refused.error().debug();
    EXPECT_FALSE(std::filesystem::exists(*options.record)) << "an empty recording was left";

    options.reset = false;
    auto next = Hub::share(hub, "SER1", options);
    ASSERT_TRUE(next) << next.error().debug();
    std::uint64_t cursor = next->attached().start;
    auto seen =
        read_until(next->session(), cursor, [&](const auto& s) { return has_line(s, waiting[1]); });
    EXPECT_EQ(texts(seen), waiting);
    EXPECT_EQ(korl_test::recorded_lines(*options.record), waiting);
  }
  EXPECT_EQ(board.resets(), 0);
}

TEST_F(HubTest, TheReaderCarriesOutCommands) {
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment);
  const board::BoardId id("SER1");
  const SessionId session = attachment->session();
  std::uint64_t cursor = attachment->attached().start;
  const std::string port = board.port().string();

  auto write = [&](std::string text) {
    return ask(id, [&](reader::Reply reply) {
      return reader::Command{reader::Command::Write{reply, {text.begin(), text.end()}}};
    });
  };
  ASSERT_TRUE(write("reboot\r"));
  EXPECT_TRUE(board.wait_for_received("reboot\r", PtyBoard::Deadline(5s)));

  // A pseudo-terminal has no modem lines: the pulse fails with a warning, and the reply still
  // comes once the board is settled.
  EXPECT_TRUE(ask(id, [](reader::Reply reply) {
    return reader::Command{reader::Command::Reset{reply}};
  }));
  auto warned = read_until(session, cursor, [](const auto& s) { return has<event::Warning>(s); });
  for (const auto& item : warned) {
    if (const auto* w = std::get_if<event::Warning>(&item.event)) {
      EXPECT_TRUE(w->message.starts_with("could not reset the board on " + port + ": "))
          << w->message;
    }
  }

  EXPECT_TRUE(ask(id, [](reader::Reply reply) {
    return reader::Command{reader::Command::Pause{reply}};
  }));
  // The port is lent: the write is refused as a board in use, whose holder the hub names.
  auto refused = write("x");
  ASSERT_FALSE(refused);
  auto* lent = refused.error().get<error::BoardLeased>();
  ASSERT_NE(lent, nullptr) << refused.error().debug();
  EXPECT_EQ(lent->holder, "");

  reader::Decoding flashed;
  flashed.root = home.root();
  EXPECT_TRUE(ask(id, [&](reader::Reply reply) {
    return reader::Command{reader::Command::Resume{reply, flashed, reader::Prepared::of(flashed)}};
  }));
  auto resumed =
      read_until(session, cursor, [](const auto& s) { return has<event::Reconnected>(s); });
  EXPECT_FALSE(has<event::Detached>(resumed));
  auto again = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attached().decoding, flashed);
  ASSERT_TRUE(write("back\r"));
  EXPECT_TRUE(board.wait_for_received("back\r", PtyBoard::Deadline(5s)));
}

TEST_F(HubTest, RecordingKeepsRawBytesOutOfTheRing) {
  const auto file = home.korl_home() / "sessions" / "SER1" / "1000.jsonl";
  MonitorOptions options;
  options.record = file;
  auto attachment = Hub::share(hub, "SER1", options);
  ASSERT_TRUE(attachment) << attachment.error().debug();
  EXPECT_EQ(*hub->recording_cell(board::BoardId("SER1"))->get(), file);

  std::uint64_t cursor = attachment->attached().start;
  board.play_lines({"recorded"});
  auto seen = read_until(attachment->session(), cursor,
                         [](const auto& s) { return has_line(s, "recorded"); });
  EXPECT_FALSE(has<event::Bytes>(seen));

  auto read = monitor::read_recording(file);
  ASSERT_TRUE(read) << read.error().debug();
  const auto* events = &read->events;
  ASSERT_FALSE(events->empty());
  EXPECT_TRUE(std::holds_alternative<event::Bytes>(events->front().event));
  EXPECT_TRUE(std::any_of(events->begin(), events->end(), [](const event::Stamped& s) {
    const auto* line = std::get_if<event::Line>(&s.event);
    return line && line->text == "recorded";
  }));
}

// A disk that fills up (here a file size limit) stops the recording, not the session: the file
// ends with its last whole event, the session's watchers read why and what was kept, and the hub
// keeps the same for whoever started the recording.
TEST_F(HubTest, ARecordingThatRunsOutOfRoomStopsWithWhyAndWhatItKept) {
  const auto file = home.korl_home() / "sessions" / "SER1" / "3000.jsonl";
  MonitorOptions options;
  options.record = file;
  auto attachment = Hub::share(hub, "SER1", options);
  ASSERT_TRUE(attachment) << attachment.error().debug();
  std::uint64_t cursor = attachment->attached().start;
  board.play_lines({"kept"});
  read_until(attachment->session(), cursor, [](const auto& s) { return has_line(s, "kept"); });
  const std::string kept = korl_test::read_file(file);
  EXPECT_FALSE(hub->recording_stopped("SER1", file));
  std::vector<ring::Sequenced> seen;
  {
    korl_test::FileSizeLimit full(kept.size() + 10);
    board.play_lines({std::string(200, 'x'), "after"});
    seen = read_until(attachment->session(), cursor,
                      [](const auto& s) { return has_line(s, "after"); });
  }
  EXPECT_FALSE(hub->recording("SER1"));
  auto stopped = hub->recording_stopped("SER1", file);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kept.bytes, kept.size());
  EXPECT_EQ(korl_test::read_file(file), kept);
  EXPECT_TRUE(stopped->error.is<error::WriteFailed>()) << stopped->error.debug();
  std::vector<std::string> warnings;
  for (const auto& s : seen) {
    if (const auto* w = std::get_if<event::Warning>(&s.event)) warnings.push_back(w->message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{stopped->message()});
  EXPECT_FALSE(hub->recording_stopped("SER1", file.parent_path() / "other.jsonl"));
}

TEST_F(HubTest, RecordingFromTheBootWritesWhatTheRingHeldSinceIt) {
  auto attachment = Hub::share(hub, "SER1", {});
  ASSERT_TRUE(attachment);
  std::uint64_t cursor = attachment->attached().start;
  board.play_lines({"old", "new"});
  read_until(attachment->session(), cursor, [](const auto& s) { return has_line(s, "new"); });

  const auto file = home.korl_home() / "sessions" / "SER1" / "2000.jsonl";
  auto recorder = monitor::Recorder::create(file);
  ASSERT_TRUE(recorder);
  EXPECT_TRUE(ask(board::BoardId("SER1"), [&](reader::Reply reply) {
    return reader::Command{reader::Command::Record{reply, std::move(*recorder), Since::boot}};
  }));
  board.play_lines({"live"});
  read_until(attachment->session(), cursor, [](const auto& s) { return has_line(s, "live"); });
  EXPECT_TRUE(ask(board::BoardId("SER1"), [](reader::Reply reply) {
    return reader::Command{reader::Command::Record{reply, std::nullopt, Since::now}};
  }));
  EXPECT_FALSE(hub->recording_cell(board::BoardId("SER1"))->get());

  // No boot was ever seen, so the whole ring counts as the current boot.
  EXPECT_EQ(korl_test::recorded_lines(file), (std::vector<std::string>{"old", "new", "live"}));
}

// A recording asked of a session that does not start it leaves no file behind: the file korl
// made for it would otherwise refuse the same recording asked again.
TEST_F(HubTest, ARecordingThatNeverStartsLeavesNothingInTheWayOfTheNextTry) {
  struct Case {
    std::string name;
    Since since;
    std::function<void(Hub&)> before;              // what happens to the session first
    std::optional<std::uint64_t> file_size_limit;  // while the recording is asked for
    std::function<bool(const Error&)> expected;
  };
  const std::vector<Case> cases = {
      {"the reader has ended in a hand-over", Since::now, [](Hub& h) { h.hand_over(); },
       std::nullopt, [](const Error& e) { return e.is<error::Interrupted>(); }},
      {"what the board said since its boot does not fit", Since::boot, [](Hub&) {}, 0,
       [](const Error& e) { return e.is<error::WriteFailed>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub = Hub::with_backend(backend);
    auto attachment = Hub::share(hub, "SER1", {});
    ASSERT_TRUE(attachment) << attachment.error().debug();
    std::uint64_t cursor = attachment->attached().start;
    board.play_lines({"said before"});
    read_until(attachment->session(), cursor,
               [](const auto& s) { return has_line(s, "said before"); });
    c.before(*hub);
    const auto file = home.korl_home() / "sessions" / "SER1" / (c.name + ".jsonl");
    Result<void> recorded;
    {
      std::optional<korl_test::FileSizeLimit> full;
      if (c.file_size_limit) full.emplace(*c.file_size_limit);
      recorded = hub->record_since("SER1", file, c.since);
    }
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(c.expected(recorded.error())) << recorded.error().debug();
    EXPECT_FALSE(std::filesystem::exists(file)) << "an empty recording was left";
    EXPECT_TRUE(monitor::Recorder::create(file)) << "the same recording asked again is refused";
  }
}

}  // namespace
}  // namespace korl_core::hub
