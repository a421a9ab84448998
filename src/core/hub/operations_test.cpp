#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/hub/espflash.hpp"
#include "core/hub/hub.hpp"
#include "core/project/cargo.hpp"
#include "support/fake_programs.hpp"
#include "support/pty_board.hpp"
#include "support/scripted_backend.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::hub {
namespace {

using korl_test::PtyBoard;
using korl_test::ScriptedBackend;
using namespace std::chrono_literals;

constexpr std::string_view kBoard = "PTY0001";

class HubOperationsTest : public ::testing::Test {
 protected:
  HubOperationsTest()
      : backend_(std::make_shared<ScriptedBackend>(board_)), hub_(Hub::with_backend(backend_)) {
    project_.dir = home_.root() / "blinky";
    project_.name = "blinky";
    project_.defmt = true;
  }

  share::Attachment attach() {
    MonitorOptions options;
    options.baud = 115200;
    auto attachment = Hub::share(hub_, kBoard, options);
    EXPECT_TRUE(attachment) << attachment.error().debug();
    return std::move(*attachment);
  }

  // Every event of the session from `cursor` on, until `done` says enough or 10 s pass.
  std::vector<event::Event> read_until(SessionId session, uint64_t& cursor,
                                       const std::function<bool(const event::Event&)>& done) {
    std::vector<event::Event> events;
    bool found = false;
    korl_test::eventually([&] {
      auto batch = hub_->read(session, cursor, 100, 200ms, ring::Filter{});
      if (!batch) return true;
      cursor = batch->next;
      for (auto& item : batch->events) {
        events.push_back(item.event);
        if ((found = done(item.event))) break;
      }
      return found;
    });
    if (!found) ADD_FAILURE() << "the awaited event did not come";
    return events;
  }

  korl_test::TempHome home_;
  PtyBoard board_;
  std::shared_ptr<ScriptedBackend> backend_;
  std::shared_ptr<Hub> hub_;
  cargo::Project project_;
};

template <typename E>
bool is(const event::Event& e) {
  return std::holds_alternative<E>(e);
}

std::string debug_line(std::string_view message) {
  return "[2025-01-01T10:00:02Z DEBUG] Writing command: " + std::string(message);
}

TEST_F(HubOperationsTest, LeasesBetweenHolders) {
  const std::string path = board_.port().string();
  EXPECT_EQ(hub_->lease(kBoard, "korl desktop"), true);
  EXPECT_EQ(hub_->lease(path, "korl desktop"), false);
  EXPECT_EQ(hub_->holder(kBoard), "korl desktop");

  auto refused = hub_->lease(kBoard, "korl mcp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get<error::BoardLeased>()->holder, "korl desktop");
  EXPECT_FALSE(hub_->release(kBoard, "korl mcp"));
  EXPECT_FALSE(hub_->reset(kBoard, "korl mcp"));
  EXPECT_FALSE(hub_->flash(kBoard, project_,
                           FlashOptions{.baud = {}, .extra = {}, .holder = "korl mcp"},
                           [](const espflash::FlashOutput&) {}));
  EXPECT_TRUE(backend_->flashes().empty());

  // A flash by the holder keeps the lease it had before.
  ASSERT_TRUE(hub_->flash(kBoard, project_,
                          FlashOptions{.baud = {}, .extra = {}, .holder = "korl desktop"},
                          [](const espflash::FlashOutput&) {}));
  EXPECT_EQ(hub_->holder(kBoard), "korl desktop");
  EXPECT_TRUE(hub_->release(path, "korl desktop"));
  EXPECT_FALSE(hub_->holder(kBoard));

  // Without a holder a flash runs as "korl", leases the board for its run only, and keeps
  // others out meanwhile.
  backend_->hold();
  std::thread flashing([&] {
    EXPECT_TRUE(hub_->flash(kBoard, project_, FlashOptions{}, [](const espflash::FlashOutput&) {}));
  });
  ASSERT_TRUE(backend_->wait_for_flashes(2));
  EXPECT_EQ(hub_->holder(kBoard), "korl");
  auto during = hub_->lease(kBoard, "korl mcp");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().get<error::BoardLeased>()->holder, "korl");
  backend_->release();
  flashing.join();
  EXPECT_FALSE(hub_->holder(kBoard));

  // Unknown boards: leasing needs the board, asking about one does not.
  EXPECT_TRUE(hub_->lease("/dev/nothing", "x").error().is<error::BoardNotAttached>());
  EXPECT_FALSE(hub_->holder("/dev/nothing"));
  EXPECT_TRUE(hub_->release("/dev/nothing", "x"));
}

TEST_F(HubOperationsTest, AFlashShowsItsProgressToEveryAttachment) {
  auto first = attach();
  auto second = attach();
  ASSERT_TRUE(second.attached().joined);
  board_.play_lines({"before the flash"});
  uint64_t cursor = second.attached().start;
  read_until(second.session(), cursor, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "before the flash";
  });

  backend_->script({
      "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/pty'",
      "App/part. size:    200,000/4,128,768 bytes, 4.84%",
      debug_line("FlashDeflBegin { size: 1000, blocks: 4, block_size: 4000, offset: 10000 }"),
      debug_line("FlashDeflData { sequence: 0 }"),
      debug_line("FlashDeflData { sequence: 1 }"),
      debug_line("FlashDeflData { sequence: 3 }"),
      debug_line("FlashMd5 { offset: 10000, size: 1000 }"),
      "Flashing has completed!",
  });
  std::vector<std::string> lines;
  std::vector<espflash::Written> written;
  auto flashed = hub_->flash(kBoard, project_, FlashOptions{}, [&](const espflash::FlashOutput& o) {
    if (const auto* line = std::get_if<espflash::OutputLine>(&o)) {
      lines.emplace_back(line->text);
    } else {
      written.push_back(std::get<espflash::Written>(o));
    }
  });
  ASSERT_TRUE(flashed) << flashed.error().debug();
  EXPECT_EQ(lines, (std::vector<std::string>{"[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/pty'",
                                             "App/part. size:    200,000/4,128,768 bytes, 4.84%",
                                             "Flashing has completed!"}));
  EXPECT_EQ(written, (std::vector<espflash::Written>{
                         {0x10000, 0, 4}, {0x10000, 1, 4}, {0x10000, 3, 4}, {0x10000, 4, 4}}));

  // The other attachment sees the flash in its session, then the board again.
  auto events = read_until(second.session(), cursor,
                           [](const event::Event& e) { return is<event::Flashed>(e); });
  std::vector<event::Flashing> progress;
  for (const auto& e : events) {
    if (is<event::Flashing>(e)) progress.push_back(std::get<event::Flashing>(e));
    EXPECT_FALSE(is<event::Line>(e)) << "no board output while the port is lent";
  }
  EXPECT_EQ(progress, (std::vector<event::Flashing>{{0, std::nullopt},
                                                    {0, 0x10000},
                                                    {25, 0x10000},
                                                    {75, 0x10000},
                                                    {100, 0x10000},
                                                    {100, std::nullopt}}));
  EXPECT_EQ(std::get<event::Flashed>(events.back()).bytes, 200000u);

  board_.play_lines({"after the flash"});
  read_until(first.session(), cursor = first.attached().start, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "after the flash";
  });
}

TEST_F(HubOperationsTest, AFailedFlashTakesTheBoardBackAndReportsTheToolsError) {
  auto attachment = attach();
  backend_->script({"Error: espflash::connection_failed"},
                   fail(Error{error::CommandFailed{"cargo espflash flash failed"}}));
  auto flashed = hub_->flash(kBoard, project_, FlashOptions{}, [](const espflash::FlashOutput&) {});
  ASSERT_FALSE(flashed);
  EXPECT_TRUE(flashed.error().is<error::CommandFailed>());
  EXPECT_FALSE(hub_->holder(kBoard));

  uint64_t cursor = attachment.attached().start;
  // The failure is answered before the reader has the port back; what the board prints counts
  // from then.
  auto events = read_until(attachment.session(), cursor, is<event::Reconnected>);
  board_.play_lines({"still here"});
  auto after = read_until(attachment.session(), cursor, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "still here";
  });
  events.insert(events.end(), after.begin(), after.end());
  for (const auto& e : events) {
    EXPECT_FALSE(is<event::Flashed>(e));
    if (is<event::Flashing>(e)) {
      EXPECT_NE(std::get<event::Flashing>(e).percent, 100);
    }
  }
}

// The port is closed from the moment the flash takes the board: a flash that ends before its
// tool shows any progress (the build fails, the tool cannot start or finds no chip) leaves its
// watchers a gap in the board's output with no flash in between to explain it, unless they are
// told, naming who had the board. A flash that shows progress tells of itself.
TEST_F(HubOperationsTest, AFlashThatEndsBeforeItsProgressTellsTheWatchersOfTheGap) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Result<void> result;
    bool told;
  };
  const std::vector<Case> cases = {
      {"no output at all", {}, fail(Error{error::CommandFailed{"cargo build failed"}}), true},
      {"only the tool's error",
       {"Error: espflash::connection_failed"},
       fail(Error{error::CommandFailed{"cargo espflash flash failed"}}),
       true},
      {"progress, then a failure",
       {"App/part. size:    200,000/4,128,768 bytes, 4.84%",
        debug_line("FlashDeflBegin { size: 1000, blocks: 4, block_size: 4000, offset: 10000 }")},
       fail(Error{error::CommandFailed{"cargo espflash flash failed"}}),
       false},
  };
  auto attachment = attach();
  uint64_t cursor = attachment.attached().start;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = fmt::format("before flash {}", round);
    const std::string after = fmt::format("after flash {}", round++);
    board_.play_lines({before});
    read_until(attachment.session(), cursor, [&](const event::Event& e) {
      return is<event::Line>(e) && std::get<event::Line>(e).text == before;
    });
    backend_->script(c.lines, c.result);
    auto flashed = hub_->flash(kBoard, project_,
                               FlashOptions{.baud = {}, .extra = {}, .holder = "korl flash"},
                               [](const espflash::FlashOutput&) {});
    ASSERT_FALSE(flashed);
    auto events = read_until(attachment.session(), cursor, is<event::Reconnected>);
    board_.play_lines({after});
    auto rest = read_until(attachment.session(), cursor, [&](const event::Event& e) {
      return is<event::Line>(e) && std::get<event::Line>(e).text == after;
    });
    events.insert(events.end(), rest.begin(), rest.end());
    // A pseudo-terminal's failed reset is a warning too, of another matter.
    std::vector<std::string> notices;
    for (const auto& e : events) {
      if (is<event::Warning>(e) &&
          std::get<event::Warning>(e).message.find("may be missing") != std::string::npos) {
        notices.push_back(std::get<event::Warning>(e).message);
      }
    }
    if (c.told) {
      EXPECT_EQ(notices, (std::vector<std::string>{
                             "korl flash had the board's port for a flash that ended early, so "
                             "what the board printed meanwhile may be missing"}));
    } else {
      EXPECT_TRUE(notices.empty()) << notices.front();
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), is<event::Flashing>));
    }
  }
}

TEST_F(HubOperationsTest, AStoppedFlashEndsInterruptedAndGivesTheBoardBack) {
  // The caller stops its own flash, or the hub stops every flash before its process exits; then
  // no flash starts any more.
  struct Case {
    const char* name;
    bool hub_stops;
  };
  for (const Case& c : {Case{"the caller's flag", false}, Case{"the hub stopping", true}}) {
    SCOPED_TRACE(c.name);
    auto attachment = attach();
    uint64_t cursor = attachment.attached().start;
    backend_->hold();
    FlashOptions options;
    options.stop = std::make_shared<std::atomic<bool>>(false);
    Result<void> flashed;
    std::thread flashing([&] {
      flashed = hub_->flash(kBoard, project_, options, [](const espflash::FlashOutput&) {});
    });
    ASSERT_TRUE(korl_test::eventually([&] { return backend_->running() == 1; }));
    if (c.hub_stops) {
      hub_->stop_flashes();
      // Waited for: the tool has ended when the hub is done stopping.
      EXPECT_EQ(backend_->running(), 0u);
    } else {
      options.stop->store(true);
    }
    flashing.join();
    backend_->release();
    ASSERT_FALSE(flashed);
    EXPECT_TRUE(flashed.error().is<error::Interrupted>()) << flashed.error().debug();
    EXPECT_FALSE(hub_->holder(kBoard));
    // The stop is answered before the reader has the port back; what the board prints counts
    // from then.
    read_until(attachment.session(), cursor, is<event::Reconnected>);
    board_.play_lines({"back after the stop"});
    auto events = read_until(attachment.session(), cursor, [](const event::Event& e) {
      return is<event::Line>(e) && std::get<event::Line>(e).text == "back after the stop";
    });
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), is<event::Flashed>));
  }
  const auto tried = backend_->flashes().size();
  auto refused = hub_->flash(kBoard, project_, FlashOptions{}, [](const espflash::FlashOutput&) {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::Interrupted>());
  EXPECT_EQ(backend_->flashes().size(), tried);
}

// A flash cut while its reader cannot have the port back (the board is away): its requester is
// told at once that it ended, not once the reader has found the board again and it has settled,
// or given up on it; a second stop meanwhile would end the requester before it could say that
// the board may be half-written. The reader takes the board back when it returns.
TEST_F(HubOperationsTest, ACutFlashIsAnsweredAtOnceWhateverTheReaderWaitsFor) {
  auto attachment = attach();
  uint64_t cursor = attachment.attached().start;
  backend_->hold();
  FlashOptions options;
  options.stop = std::make_shared<std::atomic<bool>>(false);
  Result<void> flashed;
  std::atomic<bool> answered{false};
  std::thread flashing([&] {
    flashed = hub_->flash(kBoard, project_, options, [](const espflash::FlashOutput&) {});
    answered.store(true);
  });
  ASSERT_TRUE(korl_test::eventually([&] { return backend_->running() == 1; }));
  board_.unplug();
  options.stop->store(true);
  // Well within the reader's wait for a board that went away (10 s).
  EXPECT_TRUE(korl_test::eventually([&] { return answered.load(); }, 5s))
      << "the cut flash was answered only once its reader was done waiting for the board";
  flashing.join();
  backend_->release();
  ASSERT_FALSE(flashed);
  EXPECT_TRUE(flashed.error().is<error::Interrupted>()) << flashed.error().debug();
  board_.replug();
  read_until(attachment.session(), cursor, is<event::Reconnected>);
  board_.play_lines({"back after the cut"});
  read_until(attachment.session(), cursor, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "back after the cut";
  });
}

TEST_F(HubOperationsTest, AFlashThatOutlivesItsSessionStillSucceeds) {
  std::optional<share::Attachment> attachment = attach();
  backend_->hold();
  Result<void> flashed;
  std::thread flashing([&] {
    flashed = hub_->flash(kBoard, project_, FlashOptions{}, [](const espflash::FlashOutput&) {});
  });
  ASSERT_TRUE(backend_->wait_for_flashes(1));
  attachment.reset();  // the last attachment leaves while the tool runs
  backend_->release();
  flashing.join();
  EXPECT_TRUE(flashed) << flashed.error().debug();
}

TEST_F(HubOperationsTest, OneHolderNeverRunsTwoToolsOnOnePort) {
  auto attachment = attach();
  backend_->hold();
  std::atomic<int> borrowed_while_flashing{0};
  std::thread first([&] {
    EXPECT_TRUE(hub_->flash(kBoard, project_,
                            FlashOptions{.baud = {}, .extra = {}, .holder = "korl desktop"},
                            [](const espflash::FlashOutput&) {}));
  });
  ASSERT_TRUE(backend_->wait_for_flashes(1));
  std::thread second([&] {
    EXPECT_TRUE(hub_->flash(kBoard, project_,
                            FlashOptions{.baud = {}, .extra = {}, .holder = "korl desktop"},
                            [](const espflash::FlashOutput&) {}));
  });
  std::thread third([&] {
    auto info = hub_->borrow(kBoard, "korl desktop", [&](const espflash::Port&) -> Result<int> {
      if (backend_->running() != 0) ++borrowed_while_flashing;
      return 1;
    });
    EXPECT_TRUE(info);
  });
  backend_->release();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(backend_->flashes().size(), 2u);
  EXPECT_EQ(backend_->most_running(), 1u);
  EXPECT_EQ(borrowed_while_flashing, 0);
  EXPECT_FALSE(hub_->holder(kBoard));
}

TEST_F(HubOperationsTest, BorrowLendsThePortToEspflashAndTheReaderTakesItBack) {
  korl_test::FakePrograms fakes;
  korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"espflash"});
  // espflash talks to the board itself: only possible while the reader has let go of the port.
  fakes.script("espflash",
               "printf 'sync\\r' > \"$4\"\n"
               "printf 'Chip type:         esp32c3 (revision v0.4)\\nMAC address: aa:bb\\n'");
  auto attachment = attach();
  auto info = hub_->borrow(kBoard, "korl desktop", [&](const espflash::Port& port) {
    EXPECT_EQ(hub_->holder(kBoard), "korl desktop");
    return espflash::board_info(port.path);
  });
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->chip, "esp32c3");
  EXPECT_TRUE(board_.wait_for_received("sync\r", PtyBoard::Deadline(5s)));
  EXPECT_EQ(fakes.calls("espflash").at(0).args,
            (std::vector<std::string>{"board-info", "--non-interactive", "--port",
                                      board_.port().string()}));
  EXPECT_FALSE(hub_->holder(kBoard));

  board_.play_lines({"back to the reader"});
  uint64_t cursor = attachment.attached().start;
  auto events = read_until(attachment.session(), cursor, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "back to the reader";
  });
  // Nobody read the board while espflash had its port: its watchers are told, naming who had it.
  auto gap = std::find_if(events.begin(), events.end(), [](const event::Event& e) {
    return is<event::Warning>(e) &&
           std::get<event::Warning>(e).message ==
               "korl desktop has the board's port, so what the board prints until it is given "
               "back may be missing";
  });
  EXPECT_NE(gap, events.end());

  // The closure's error is the result.
  auto failed = hub_->borrow(kBoard, std::nullopt, [](const espflash::Port&) -> Result<int> {
    return fail(Error{error::CommandFailed{"no"}});
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error::CommandFailed>());
}

TEST_F(HubOperationsTest, TheNoticeOfALentPortComesAfterEverythingReadBeforeIt) {
  auto attachment = attach();
  // A line the board is still in the middle of when the port is lent: a byte every few
  // milliseconds, each read before the port's read would time out, so that the reader still holds
  // the line unfinished when it lets go, and ends it there.
  board_.play_lines({"before the loan"});
  for (int i = 0; i < 600; ++i) board_.play("x", 5ms);
  uint64_t cursor = attachment.attached().start;
  auto events = read_until(attachment.session(), cursor, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "before the loan";
  });
  auto lent = hub_->borrow(kBoard, "korl desktop", [](const espflash::Port&) -> Result<void> {
    return {};
  });
  ASSERT_TRUE(lent) << lent.error().debug();
  board_.play_lines({"", "after the loan"});
  auto rest = read_until(attachment.session(), cursor, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "after the loan";
  });
  events.insert(events.end(), rest.begin(), rest.end());
  // Nothing is read from the board while its port is lent: a line between the notice and the
  // port's reopening was read before, and a follower would take it for the first line after the
  // gap, and the gap after it for one nobody announced.
  auto notice = std::find_if(events.begin(), events.end(), [](const event::Event& e) {
    return is<event::Warning>(e) &&
           std::get<event::Warning>(e).message.find("may be missing") != std::string::npos;
  });
  ASSERT_NE(notice, events.end());
  auto reopened = std::find_if(notice, events.end(), is<event::Reconnected>);
  ASSERT_NE(reopened, events.end());
  EXPECT_EQ(std::count_if(notice, reopened, is<event::Line>), 0);
}

TEST_F(HubOperationsTest, OperationsThatNeedASession) {
  const std::vector<uint8_t> bytes = {'h', 'i'};
  EXPECT_TRUE(hub_->write(kBoard, bytes).error().is<error::NotAttached>());
  EXPECT_TRUE(hub_->record(kBoard, home_.root() / "r.jsonl").error().is<error::NotAttached>());
  EXPECT_FALSE(hub_->recording(kBoard));
  EXPECT_TRUE(hub_->write("/dev/nothing", bytes).error().is<error::BoardNotAttached>());

  auto attachment = attach();
  ASSERT_TRUE(hub_->write(kBoard, bytes));
  EXPECT_TRUE(board_.wait_for_received("hi", PtyBoard::Deadline(5s)));
  ASSERT_TRUE(hub_->record_since(kBoard, home_.root() / "r.jsonl", Since::now));
  EXPECT_EQ(hub_->recording(kBoard), home_.root() / "r.jsonl");
  ASSERT_TRUE(hub_->record(kBoard, std::nullopt));
  EXPECT_FALSE(hub_->recording(kBoard));
}

// A write while a flash has the port is refused naming the flash's holder, not as a board that is
// not connected ("Check the cable"); once the reader has the port back, writes reach the board.
TEST_F(HubOperationsTest, AWriteWhileAFlashHasThePortNamesItsHolder) {
  auto attachment = attach();
  backend_->hold();
  std::thread flashing([&] {
    EXPECT_TRUE(hub_->flash(kBoard, project_,
                            FlashOptions{.baud = {}, .extra = {}, .holder = "korl flash"},
                            [](const espflash::FlashOutput&) {}));
  });
  ASSERT_TRUE(backend_->wait_for_flashes(1));
  const std::vector<uint8_t> bytes = {'h', 'i'};
  auto refused = hub_->write(kBoard, bytes);
  ASSERT_FALSE(refused);
  const auto* leased = refused.error().get<error::BoardLeased>();
  ASSERT_NE(leased, nullptr) << refused.error().debug();
  EXPECT_EQ(leased->board, kBoard);
  EXPECT_EQ(leased->holder, "korl flash");
  backend_->release();
  flashing.join();
  EXPECT_TRUE(korl_test::eventually([&] { return bool(hub_->write(kBoard, bytes)); }));
  EXPECT_TRUE(board_.wait_for_received("hi", PtyBoard::Deadline(5s)));
}

// A flash runs with no session open (its requester serves the hub itself) and a watcher
// attaches meanwhile: the flash's tool may open the port at any moment, so the attach opens no
// reader beside it and is told who writes the board; once the flash ends the board is read.
TEST_F(HubOperationsTest, AnAttachDuringAFlashOpensNoReaderBesideItsTool) {
  backend_->hold();
  std::thread flashing([&] {
    EXPECT_TRUE(hub_->flash(kBoard, project_,
                            FlashOptions{.baud = {}, .extra = {}, .holder = "korl flash"},
                            [](const espflash::FlashOutput&) {}));
  });
  ASSERT_TRUE(backend_->wait_for_flashes(1));
  MonitorOptions options;
  options.baud = 115200;
  {
    auto refused = Hub::share(hub_, kBoard, options);
    backend_->release();
    flashing.join();
    ASSERT_FALSE(refused) << "a reader opened the port while the flash had it";
    const auto* leased = refused.error().get<error::BoardLeased>();
    ASSERT_NE(leased, nullptr) << refused.error().debug();
    EXPECT_EQ(leased->board, kBoard);
    EXPECT_EQ(leased->holder, "korl flash");
  }
  auto attachment = attach();
  board_.play_lines({"after the flash"});
  uint64_t cursor = attachment.attached().start;
  read_until(attachment.session(), cursor, [](const event::Event& e) {
    return is<event::Line>(e) && std::get<event::Line>(e).text == "after the flash";
  });
}

TEST_F(HubOperationsTest, ResetWithoutASessionPulsesThePortItself) {
  // Pseudo-terminals have no modem lines, so the pulse fails the way a broken reset does.
  auto reset = hub_->reset(kBoard, "korl monitor");
  ASSERT_FALSE(reset);
  const auto* unreachable = reset.error().get<error::BoardUnreachable>();
  ASSERT_TRUE(unreachable) << reset.error().debug();
  EXPECT_EQ(unreachable->port, board_.port().string());
  EXPECT_FALSE(hub_->holder(kBoard));
}

}  // namespace
}  // namespace korl_core::hub
