/*
 * Checks the client side of the board hub at three depths: the HubHandle that commands hold, the
 * socket Client under it, and the single Connection under that. The handle tests run against a
 * real Hub whose board is a pseudo-terminal and whose flash tool is a scripted backend, so a line
 * played on the board travels through a session of the hub to a read cursor or a follower. The
 * later Client tests put a scripted listener in the hub's place, which lets them pin wire text,
 * connection counts and pool size. Teardown order matters throughout: clients and server go first,
 * then the test waits for the detached serving threads to let go of what they share.
 */
#include "core/hub/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/device/recover.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"
#include "core/monitor/watch.hpp"
#include "core/project/cargo.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/env.hpp"
#include "support/hub_process.hpp"
#include "support/pty_board.hpp"
#include "support/scripted_backend.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::hub::client {
namespace {

namespace fs = std::filesystem;
using json::Json;
using korl_test::PtyBoard;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id under which the hub lists the pseudo-terminal board. Hub calls accept it as well as a
// port path, and the first test checks that the listed id is this text.
constexpr std::string_view kBoard = "PTY0001";
// The fixed tail of the lost-hub message. Most checks compare whole sentences, so a change of
// wording in the client has to be made here too.
constexpr std::string_view kSentenceEnd =
    ". The korl process serving it (the desktop app, `korl mcp` or `korl monitor`) may have quit; "
    "run the command again.";

// Builds the complete sentence expected for an unreachable hub. Only the detail varies from test
// to test, for example the system's text for ENOENT or "another process serves it now".
std::string lost_hub(const fs::path& socket, std::string_view detail) {
  return "lost the board hub on " + socket.string() + ": " + std::string(detail) +
         std::string(kSentenceEnd);
}

// Gives null when the event holds another kind, so a caller can test and use it in one step. The
// pointer leads into the event passed in and is valid only as long as that event lives.
template <typename E>
const E* as(const event::Event& e) {
  return std::get_if<E>(&e);
}

bool line_saying(const event::Event& e, std::string_view text) {
  const auto* line = as<event::Line>(e);
  return line && line->text == text;
}

// Recognises a failed reset by the start of its message. The cause that may follow is left open.
bool reset_warning(const event::Event& e) {
  const auto* warning = as<event::Warning>(e);
  return warning && warning->message.starts_with("could not reset the board");
}

// Sets the speed and leaves the other options at their defaults. A test that wants a reset on
// attach sets that itself.
MonitorOptions at_115200() {
  MonitorOptions options;
  options.baud = 115200;
  return options;
}

// An empty baud leaves the speed to the tool. The holder is left empty on purpose, so that a test
// can see which name the handle fills in.
FlashOptions flash_at(std::optional<std::uint32_t> baud, std::vector<std::string> extra = {}) {
  return FlashOptions{.baud = baud, .extra = std::move(extra), .holder = std::nullopt};
}

// Receives the session's events until one passes `done`; gives all it received.
std::vector<event::Event> receive_until(monitor::Session& session,
                                        const std::function<bool(const event::Event&)>& done) {
  std::vector<event::Event> events;
  // Becomes true at the first match, which also stops the inner loop: events queued behind the
  // match stay in the session for the next call.
  bool found = false;
  korl_test::eventually([&] {
    event::Event e;
    RecvStatus status = RecvStatus::Timeout;
    // Drains what is there without leaving the loop. A timeout goes back to the outer wait, which
    // may try again; Closed ends that wait early, since a closed session gives no more events.
    while (!found && (status = session.recv_timeout(e, 100ms)) == RecvStatus::Value) {
      events.push_back(e);
      found = done(e);
    }
    return found || status == RecvStatus::Closed;
  });
  // A fatal assertion needs a function that returns void, so the failure is recorded and the
  // events gathered so far are still returned.
  if (!found) ADD_FAILURE() << "the awaited event did not come";
  return events;
}

// Waits until the session's follower has ended by itself.
bool follower_ends(monitor::Session& session) {
  // Each try takes at most one event and drops it. Only Closed counts as the end, so events still
  // queued delay the answer but do not spoil it.
  return korl_test::eventually([&] {
    event::Event e;
    return session.recv_timeout(e, 100ms) == RecvStatus::Closed;
  });
}

// ---- Both forms of the handle, on a real hub with a pseudo-terminal board ----

enum class Form { Local, Remote };

// Gives the suffix that GoogleTest appends to each test name. It has to be unique within the suite
// and made of letters, digits or underscores.
std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::Local ? "Local" : "Remote";
}

// One hub, served on the home folder's socket. A Local handle owns it directly; a Remote handle
// reaches it through the socket, as another korl process would.
class HubFixture {
 protected:
  // Serves hub_ and lays out a minimal Cargo project for the flash tests. It returns void because
  // of the fatal assertion, and it can be called again on the same socket once server_ has been
  // reset.
  void start_serving() {
    // The last argument is the name under which the server presents itself, and what a Remote
    // handle later reports from server().
    auto server = serve::serve(hub_, socket_, "korl test");
    ASSERT_TRUE(server) << server.error().debug();
    server_.emplace(std::move(*server));
    home_.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  }

  // Lets go in the order of use: the handle, then the server. Both were made from hub_, and the
  // wait below passes only when the fixture's own pointer is the last one left. A handle or server
  // that was never made is no problem, since both resets then do nothing.
  void stop() {
    handle_.reset();
    server_.reset();
    // Served connections run on detached threads; the board must outlive every one of them.
    EXPECT_TRUE(korl_test::eventually([&] { return hub_.use_count() == 1; }))
        << "something still holds the hub";
  }

  // A Remote handle needs start_serving to have run. With nobody on the socket, open_at would give
  // a hub of this process instead, which the check on is_remote catches. The result is shared
  // because followers keep the handle too.
  std::shared_ptr<HubHandle> handle(Form form) {
    auto made = form == Form::Local ? HubHandle::local(hub_, "korl test")
                                    : HubHandle::open_at(socket_, "korl test", backend_).value();
    EXPECT_EQ(made.is_remote(), form == Form::Remote);
    return std::make_shared<HubHandle>(std::move(made));
  }

  // Every event of the session from `cursor` on, read through the handle, until one passes `done`.
  std::vector<event::Event> read_until(SessionId session, std::uint64_t& cursor,
                                       const std::function<bool(const event::Event&)>& done) {
    std::vector<event::Event> events;
    bool found = false;
    korl_test::eventually([&] {
      // Asks for at most 100 events and waits up to 200 ms for them, so a quiet board costs one
      // short call per try and not a busy loop.
      auto batch = handle_->read(session, wire::Filtering{}, cursor, 100, 200ms);
      if (!batch) {
        ADD_FAILURE() << batch.error().debug();
        // True only stops the retries here. The match flag stays false, so the test reports both
        // the read error and the missing event.
        return true;
      }
      // The cursor moves past the whole batch before it is searched. If a batch holds "a" and "b"
      // and the search ends at "a", then "b" is neither returned now nor seen by the next call.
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

  // The folder in which start_serving writes its Cargo.toml. A test that does not call
  // start_serving has to write the manifest itself before it flashes.
  fs::path project() const { return home_.root() / "blinky"; }

  // The order of these members matters, because they are built from top to bottom: the backend
  // needs the board, the hub needs the backend and the socket path needs the home. Destruction
  // runs the other way, so the handle and server go before the hub, and the hub before its board.
  korl_test::TempHome home_;
  PtyBoard board_;
  std::shared_ptr<korl_test::ScriptedBackend> backend_ =
      std::make_shared<korl_test::ScriptedBackend>(board_);
  std::shared_ptr<Hub> hub_ = Hub::with_backend(backend_);
  fs::path socket_ = home_.korl_home() / "hub.sock";
  std::optional<serve::Server> server_;
  std::shared_ptr<HubHandle> handle_;
};

// Runs each of its tests twice, once per form. The hub is served in both, so the Local form works
// on a hub that also has a socket open.
class HubHandleTest : public HubFixture, public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    start_serving();
    handle_ = handle(GetParam());
  }
  void TearDown() override { stop(); }
  // For the few expectations that differ by form, such as the server's name or the type of a
  // relayed error.
  bool remote() const { return GetParam() == Form::Remote; }
};

// Makes one test per form out of every TEST_P of the fixture, with names that end in /Local and
// /Remote.
INSTANTIATE_TEST_SUITE_P(Forms, HubHandleTest, ::testing::Values(Form::Local, Form::Remote),
                         form_name);

// Takes one session through listing, attaching, reading, writing, leasing and detaching. Several
// steps are checked on hub_ itself as well, so an answer that the handle made up without the hub
// would not pass.
TEST_P(HubHandleTest, ASessionFromAttachToDetach) {
  auto boards = handle_->boards();
  ASSERT_TRUE(boards) << boards.error().debug();
  ASSERT_EQ(boards->size(), 1u);
  EXPECT_EQ((*boards)[0].id.text(), kBoard);
  EXPECT_TRUE((*boards)[0].connected);
  EXPECT_FALSE((*boards)[0].session);
  EXPECT_TRUE(handle_->alive());

  MonitorOptions options;
  options.baud = 115200;
  auto attached = handle_->attach(kBoard, options);
  ASSERT_TRUE(attached) << attached.error().debug();
  EXPECT_FALSE(attached->joined);
  EXPECT_EQ(hub_->boards()[0].session, attached->session);

  board_.play_lines({"hello from the board"});
  // Reading begins where the attachment did, so the line played just before cannot be missed even
  // if it reached the session first.
  std::uint64_t cursor = attached->start;
  read_until(attached->session, cursor,
             [](const event::Event& e) { return line_saying(e, "hello from the board"); });
  auto end = handle_->end(attached->session);
  ASSERT_TRUE(end) << end.error().debug();
  // More events may have come after the last batch was read, so the end may lie past the cursor,
  // but it cannot lie before it.
  EXPECT_GE(*end, cursor);

  // A zero byte and 0xff show that the bytes arrive unchanged and are not treated as text. The
  // expected string below is given its length of 4, since otherwise it would end at the zero byte
  // and hold just "hi".
  const std::vector<std::uint8_t> bytes = {'h', 'i', 0x00, 0xff};
  ASSERT_TRUE(handle_->write(kBoard, bytes));
  EXPECT_TRUE(board_.wait_for_received(std::string("hi\0\xff", 4), PtyBoard::Deadline(5s)));
  // An open session is not a lease: the board has no holder until someone leases it, and then the
  // holder is named by the text given to the lease.
  EXPECT_FALSE(handle_->holder(kBoard));
  ASSERT_TRUE(hub_->lease(kBoard, "korl desktop"));
  EXPECT_EQ(handle_->holder(kBoard), "korl desktop");
  ASSERT_TRUE(hub_->release(kBoard, "korl desktop"));

  // Detaching the only attachment closes the session; the handle then reads nothing more, and
  // detaching again, or a session never seen, does nothing.
  handle_->detach(attached->session);
  // The session may close a moment after detach has returned, so the hub is asked until it shows
  // none.
  EXPECT_TRUE(korl_test::eventually([&] { return !hub_->boards()[0].session; }));
  auto closed = handle_->read(attached->session, wire::Filtering{}, cursor, 10, 0ms);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<error::SessionClosed>()) << closed.error().debug();
  EXPECT_EQ(closed.error().message(), "monitor session " + std::to_string(attached->session) +
                                          " is closed. Attach to the board again.");
  handle_->detach(attached->session);
  handle_->detach(987654);
  // Errors that the hub itself answers do not count as a lost hub, so the handle stays usable
  // after them.
  EXPECT_TRUE(handle_->alive());
}

// The handle gives every failure of the hub with the hub's own code and sentence; in the Remote
// form only the errors that name what the caller asked for are rebuilt locally.
TEST_P(HubHandleTest, FailuresKeepTheHubsCodeAndSentence) {
  const std::vector<std::uint8_t> bytes = {'x'};
  auto opened = cargo::Project::open(project());
  ASSERT_TRUE(opened) << opened.error().debug();
  // The handle takes a project folder, while the hub takes a project that is already open. Both
  // calls in the table must be about the same project.
  auto project_on_hub = *opened;
  struct Case {
    std::string name;
    std::function<Result<void>()> through_handle;
    std::function<Result<void>()> on_hub;  // the same operation straight on the hub
    ErrorCode code;
  };
  // Fits results of any type into the table's Result<void>: the value is thrown away and the error
  // is kept whole, so code and sentence can still be compared.
  auto drop = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  // A path beside the real port, in a folder that exists, which belongs to no board.
  const std::string missing = board_.port().parent_path() / "ttyNothing";
  const auto no_progress = [](const espflash::FlashOutput&) {};
  // Each row pairs a call through the handle with the source of the expected error. For the folder
  // and the pattern that source is not the hub but the function that opens a project or compiles a
  // pattern, so those sentences have to pass through unchanged too.
  const std::vector<Case> cases = {
      {"write to an unknown port", [&] { return handle_->write(missing, bytes); },
       [&] { return hub_->write(missing, bytes); }, ErrorCode::BoardNotAttached},
      {"write without a session", [&] { return handle_->write(kBoard, bytes); },
       [&] { return hub_->write(kBoard, bytes); }, ErrorCode::NotAttached},
      {"reset on a port without modem lines", [&] { return handle_->reset(kBoard, "korl test"); },
       [&] { return hub_->reset(kBoard, "korl test"); }, ErrorCode::BoardUnreachable},
      {"end of an unknown session", [&] { return drop(handle_->end(4242)); },
       [&] { return drop(hub_->end(4242)); }, ErrorCode::SessionClosed},
      {"flash of a folder that is no project",
       [&] { return handle_->flash(kBoard, home_.root() / "none", FlashOptions{}, no_progress); },
       [&] { return drop(cargo::Project::open(home_.root() / "none")); }, ErrorCode::NotProject},
      {"flash to an unknown port",
       [&] { return handle_->flash(missing, project(), FlashOptions{}, no_progress); },
       [&] { return hub_->flash(missing, project_on_hub, FlashOptions{}, no_progress); },
       ErrorCode::BoardNotAttached},
      {"read with a pattern that does not compile",
       [&] {
         // Nothing is attached in this test, so session 1 does not exist, and still BadPattern is
         // expected and not SessionClosed: the pattern has to be judged before the session is
         // looked up.
         wire::Filtering filter;
         filter.pattern = "(unclosed";
         return drop(handle_->read(1, filter, 0, 10, 0ms));
       },
       [&] { return drop(ring::Pattern::compile("(unclosed")); }, ErrorCode::BadPattern},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.through_handle();
    auto want = c.on_hub();
    ASSERT_FALSE(got);
    ASSERT_FALSE(want);
    EXPECT_EQ(got.error().code(), c.code) << got.error().debug();
    EXPECT_EQ(want.error().code(), c.code) << want.error().debug();
    EXPECT_EQ(got.error().message(), want.error().message());
    // Worked through for the Remote form: end(4242) fails with SessionClosed and is rebuilt as a
    // local error, while writing without a session fails with NotAttached and stays an
    // error::Remote. In the Local form no row gives an error::Remote.
    bool rebuilt = c.code == ErrorCode::BoardNotAttached || c.code == ErrorCode::SessionClosed;
    EXPECT_EQ(got.error().is<error::Remote>(), remote() && !rebuilt) << got.error().debug();
  }
  // A leasing holder is named whichever way the request came.
  ASSERT_TRUE(hub_->lease(kBoard, "korl desktop"));
  // Without a holder the request goes out under the client's own name, which is not "korl
  // desktop". The refusal is BoardLeased and not BoardUnreachable, although this port cannot be
  // reset either, so the lease comes before any touch of the port.
  auto refused = handle_->reset(kBoard, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::BoardLeased);
  EXPECT_EQ(refused.error().message(),
            "PTY0001 is leased by korl desktop. Wait for it to be released, or pick another board "
            "from `korl devices`.");
  ASSERT_TRUE(hub_->release(kBoard, "korl desktop"));
}

// An interruption crosses the socket as its code and sentence. A program that a signal killed
// under the serving process must stay a failure that names it, not come back as a plain stop.
TEST(HubReplies, AProgramKilledUnderTheServingProcessKeepsItsSignal) {
  struct Case {
    error::Interrupted sent;
    // The signal expected after the trip, empty when the interruption was a plain stop.
    std::optional<int> signal;
  };
  // The row with signal 11 has no program name, so the signal must survive a sentence that cannot
  // say what was killed.
  const std::vector<Case> cases = {
      {error::Interrupted{}, std::nullopt},
      {error::Interrupted{9, "espflash board-info"}, 9},
      {error::Interrupted{11, ""}, 11},
      {error::Interrupted{15, "cargo build"}, 15},
  };
  for (const auto& c : cases) {
    const Error sent{c.sent};
    SCOPED_TRACE(sent.message());
    // The report is given a code and a sentence and nothing else, so the signal number has to be
    // recovered from the words. Rewording the message of Interrupted without changing from_reply
    // would turn a killed program into a plain stop.
    const Error got = from_reply(ErrorReport{ErrorCode::Interrupted, sent.message()});
    const auto* interrupted = got.get<error::Interrupted>();
    ASSERT_NE(interrupted, nullptr) << got.debug();
    EXPECT_EQ(interrupted->signal, c.signal);
    EXPECT_EQ(got.message(), sent.message());
  }
}

// Imitates a debug line of espflash, from which flash progress is read. The time is fixed, since
// the tests compare text.
std::string debug_line(std::string_view message) {
  return "[2025-01-01T10:00:02Z DEBUG] Writing command: " + std::string(message);
}

TEST_P(HubHandleTest, AFlashHandsOnItsOutputWhileItRuns) {
  // Five lines go in and four items come out: the first and last pass as text, the two data lines
  // become progress, and the begin line gives nothing by itself but supplies the block total and
  // the offset. That offset is printed without a prefix and read as hexadecimal, so 10000 becomes
  // 0x10000, and the progress is {0x10000, 0, 2} and then {0x10000, 1, 2}.
  backend_->script({
      "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/pty'",
      debug_line("FlashDeflBegin { size: 1000, blocks: 2, block_size: 4000, offset: 10000 }"),
      debug_line("FlashDeflData { sequence: 0 }"),
      debug_line("FlashDeflData { sequence: 1 }"),
      "Flashing has completed!",
  });
  // Keeps the flash from returning until release. Without it, a handle that delivered all the
  // output in one go at the end would pass as well.
  backend_->hold();
  std::mutex mutex;  // guards lines and written
  std::vector<std::string> lines;
  std::vector<espflash::Written> written;
  // Written by the flashing thread and read only after the join, so it needs no lock.
  Result<void> flashed;
  // The call blocks for as long as the tool is held, hence a thread of its own. Until the join the
  // checks are EXPECT and not ASSERT: leaving the test early would destroy a joinable thread,
  // which ends the whole program.
  std::thread flashing([&] {
    flashed = handle_->flash(kBoard, project(), flash_at(460800, {"-v"}),
                             [&](const espflash::FlashOutput& o) {
                               std::lock_guard lock(mutex);
                               if (const auto* line = std::get_if<espflash::OutputLine>(&o)) {
                                 lines.emplace_back(line->text);
                               } else {
                                 written.push_back(std::get<espflash::Written>(o));
                               }
                             });
  });
  // Everything the tool printed so far has arrived while it still runs.
  EXPECT_TRUE(korl_test::eventually([&] {
    std::lock_guard lock(mutex);
    return lines.size() == 2 && written.size() == 2;
  }));
  EXPECT_EQ(backend_->running(), 1u);
  backend_->release();
  flashing.join();
  ASSERT_TRUE(flashed) << flashed.error().debug();
  EXPECT_EQ(lines, (std::vector<std::string>{"[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/pty'",
                                             "Flashing has completed!"}));
  EXPECT_EQ(written, (std::vector<espflash::Written>{{0x10000, 0, 2}, {0x10000, 1, 2}}));
  // What the backend received shows that port, speed and extra arguments came through whole, also
  // when they crossed the socket.
  auto flashes = backend_->flashes();
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_EQ(flashes[0].first, board_.port().string());
  EXPECT_EQ(flashes[0].second.baud, 460800u);
  EXPECT_EQ(flashes[0].second.extra, std::vector<std::string>{"-v"});
  // A flash always names its holder, in both forms: the client's name when the caller names
  // nobody.
  EXPECT_EQ(flashes[0].second.holder, std::optional<std::string>("korl test"));
}

TEST_P(HubHandleTest, ABorrowedPortGoesBackToTheReaderWhateverTheBorrowerDid) {
  // A handle that owns its hub has no server to name. The Remote one gives the name under which
  // start_serving served.
  EXPECT_EQ(handle_->server(), remote() ? std::optional<std::string>("korl test") : std::nullopt);
  // The attachment gives the port a reader, which has to step aside for each loan and come back
  // after it.
  auto attached = handle_->attach(kBoard, at_115200());
  ASSERT_TRUE(attached) << attached.error().debug();
  std::uint64_t cursor = attached->start;
  // Makes a borrower that notes who holds the board during the loan and then ends as told. The
  // outcome is captured by copy because the parameter is gone by the time the borrower runs; the
  // holder is a reference to the caller's variable, which is still there.
  const auto lent_port = [&](std::optional<std::string>& holder, Result<void> outcome) {
    return [&holder, outcome, this](const espflash::Port& port) -> Result<void> {
      EXPECT_EQ(port.path, board_.port().string());
      holder = hub_->holder(kBoard);
      return outcome;
    };
  };
  struct Case {
    std::string name;
    std::optional<std::string> holder;  // asked for
    Result<void> outcome;               // of the borrower
    std::string holder_seen;
  };
  // An empty holder falls back to the client's name and a given one replaces it. The last row ends
  // the loan with an error, which must not keep the port from going back.
  const std::vector<Case> cases = {
      {"named by the client", std::nullopt, {}, "korl test"},
      {"named by the caller", "korl erase", {}, "korl erase"},
      {"the borrower fails", std::nullopt, fail(Error{error::CommandFailed{"espflash broke"}}),
       "korl test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> seen;
    auto borrowed = handle_->borrow(kBoard, c.holder, lent_port(seen, c.outcome));
    ASSERT_EQ(bool(borrowed), bool(c.outcome));
    if (!borrowed) {
      EXPECT_EQ(borrowed.error().message(), "espflash broke");
    }
    EXPECT_EQ(seen, c.holder_seen);
    EXPECT_EQ(hub_->holder(kBoard), std::nullopt) << "the lease ends with the loan";
    // The reader has the port again: what the board prints now reaches the session.
    board_.play_lines({"back after " + c.name});
    // The cursor is carried from row to row, and each line names its row, so output from an
    // earlier loan cannot pass for the present one.
    read_until(attached->session, cursor,
               [&](const auto& e) { return line_saying(e, "back after " + c.name); });
  }

  const std::string missing = board_.port().parent_path() / "ttyNothing";
  // The error has to come before the callback runs: a borrower that is called believes that the
  // port is its own.
  auto unknown = handle_->borrow(missing, std::nullopt, [](const espflash::Port&) {
    ADD_FAILURE() << "nothing is lent for an unknown board";
    return Result<void>{};
  });
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<error::BoardNotAttached>()) << unknown.error().debug();
  EXPECT_EQ(unknown.error().message(), Error{error::BoardNotAttached{missing}}.message());

  // A lease held by somebody else refuses the loan outright. The borrower is not run, and the
  // attached session stays open until the detach below.
  ASSERT_TRUE(hub_->lease(kBoard, "korl desktop"));
  auto leased = handle_->borrow(kBoard, std::nullopt, [](const espflash::Port&) {
    ADD_FAILURE() << "a leased board is not lent";
    return Result<void>{};
  });
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().code(), ErrorCode::BoardLeased);
  ASSERT_TRUE(hub_->release(kBoard, "korl desktop"));
  handle_->detach(attached->session);
}

// Walks flash_with_retry through its decisions: when to try again, at which speed, how often to
// tell the user and which action to advise at the end.
TEST_P(HubHandleTest, FlashWithRetryTriesOnceMoreAt115200WhenTheBootloaderIsSilent) {
  const std::vector<std::string> silent = {"Error: espflash::connection_failed",
                                           "Failed to connect to the device"};
  const std::vector<std::string> no_port = {"Error: espflash::serial_not_found",
                                            "Serial port not found"};
  // The silent rows and the missing-port row fail with this very same error, so the choice to
  // retry and the diagnosis can only come from the lines that the tool printed.
  const Error failed = Error{error::CommandFailed{"cargo espflash flash failed (exit code 1)"}};
  struct Case {
    std::string name;
    std::optional<std::uint32_t> baud;
    std::vector<std::string> lines;
    bool fails;
    // The expected speed of every attempt in order. An empty entry is an attempt that left the
    // speed to the tool.
    std::vector<std::optional<std::uint32_t>> bauds;  // of each attempt
    int notices;
    std::optional<recover::HumanAction> diagnosis;
  };
  // A silent bootloader at 921600 gives the attempts 921600 and 115200 with one notice. At 115200
  // there is nothing slower to fall back to, so one attempt has to do. A missing port is not tried
  // again, since another speed would not bring it back.
  const std::vector<Case> cases = {
      {"silent at a fast speed",
       921600,
       silent,
       true,
       {921600, 115200},
       1,
       recover::HumanAction::DownloadMode},
      {"silent at the tool's own speed",
       std::nullopt,
       silent,
       true,
       {std::nullopt, 115200},
       1,
       recover::HumanAction::DownloadMode},
      {"silent at 115200 already",
       115200,
       silent,
       true,
       {115200},
       0,
       recover::HumanAction::DownloadMode},
      {"no such port", 921600, no_port, true, {921600}, 0, recover::HumanAction::Replug},
      {"success", 921600, {"Flashing has completed!"}, false, {921600}, 0, std::nullopt},
  };
  // The backend keeps its record of flashes over all rows, so each row looks only at the entries
  // behind this index.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->script(c.lines, c.fails ? Result<void>(fail(failed)) : Result<void>());
    int notices = 0;
    std::size_t progress = 0;
    // A diagnosis left from an earlier flash never survives this one.
    std::optional<recover::NeedsHuman> diagnosis =
        recover::NeedsHuman{recover::HumanAction::Replug, "stale"};
    auto result = flash_with_retry(
        *handle_, kBoard, project(), flash_at(c.baud),
        [&](const espflash::FlashOutput&) { ++progress; }, [&] { ++notices; }, diagnosis);
    EXPECT_EQ(bool(result), !c.fails);
    if (!result) {
      EXPECT_EQ(result.error().message(), failed.message());
    }
    EXPECT_EQ(notices, c.notices);
    // Output of both attempts reaches the callback: two silent lines over two attempts make 4
    // calls, a missing port makes 2 and the success makes 1.
    EXPECT_EQ(progress, c.lines.size() * c.bauds.size());
    // Compared before the value is read, and fatal, so that a missing diagnosis on either side
    // ends the test here.
    ASSERT_EQ(diagnosis.has_value(), c.diagnosis.has_value());
    if (diagnosis) {
      EXPECT_EQ(diagnosis->action, *c.diagnosis);
    }
    auto flashes = backend_->flashes();
    ASSERT_EQ(flashes.size(), before + c.bauds.size());
    for (std::size_t i = 0; i < c.bauds.size(); ++i) {
      EXPECT_EQ(flashes[before + i].second.baud, c.bauds[i]) << "attempt " << i;
    }
    before = flashes.size();
  }
  // An interrupted flash needs nobody.
  backend_->script(silent, fail(Error{error::Interrupted{}}));
  std::optional<recover::NeedsHuman> diagnosis =
      recover::NeedsHuman{recover::HumanAction::Replug, "stale"};
  auto interrupted = flash_with_retry(
      *handle_, kBoard, project(), flash_at(921600), [](const espflash::FlashOutput&) {},
      [] { ADD_FAILURE() << "no retry after an interrupt"; }, diagnosis);
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(interrupted.error().is<error::Interrupted>()) << interrupted.error().debug();
  // The stale value set before the call has to be cleared on this path too.
  EXPECT_FALSE(diagnosis);
}

TEST_P(HubHandleTest, AttachFromBootResetsTheBoardOnce) {
  // The second pass matters because attaching to a board that already has a session joins that
  // session, and the reset has to happen there as well, once.
  for (bool already_read : {false, true}) {
    SCOPED_TRACE(already_read ? "a session already reads the board" : "the board is idle");
    std::optional<SessionId> other;
    if (already_read) {
      auto attached = handle_->attach(kBoard, at_115200());
      ASSERT_TRUE(attached) << attached.error().debug();
      other = attached->session;
    }
    MonitorOptions options;
    options.baud = 115200;
    // Asks for the reset as part of attaching. The returned session has to include what the board
    // says from that moment on.
    options.reset = true;
    auto session = HubHandle::attach_from_boot(handle_, kBoard, options);
    ASSERT_TRUE(session) << session.error().debug();
    // A pseudo-terminal cannot be reset, so each reset shows as one warning in the session.
    auto events = receive_until(*session, reset_warning);
    board_.play_lines({"after the reset"});
    // The marker line bounds the search: a second reset that was reported before it would be among
    // the collected events and raise the count to two.
    auto more =
        receive_until(*session, [](const auto& e) { return line_saying(e, "after the reset"); });
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(std::count_if(events.begin(), events.end(), reset_warning), 1);
    ASSERT_TRUE(session->finish());
    // Closes whatever session is still open, such as the one attached at the top of this pass, so
    // that the next pass begins with an idle board.
    for (const auto& row : hub_->boards()) {
      if (row.session) handle_->detach(*row.session);
    }
    EXPECT_TRUE(korl_test::eventually([&] { return !hub_->boards()[0].session; }));
  }
}

// Joins two parts that other tests use apart: a session followed through the handle and the
// watcher that looks for expected output in it.
TEST_P(HubHandleTest, AFollowedSessionFeedsTheOutputWatcher) {
  auto session = HubHandle::attach_from_boot(handle_, kBoard, at_115200());
  ASSERT_TRUE(session) << session.error().debug();
  const std::vector<std::string> expect = {"ready"};
  auto watch = watch::Watch::create(expect, {}, "20s");
  ASSERT_TRUE(watch) << watch.error().debug();
  // All three lines are played at once, so the one after the match may already be queued when the
  // match is found. It still must not be reported.
  board_.play_lines({"booting", "ready", "too late"});
  std::vector<std::string> seen;
  // The session is moved into the watcher, which reads it from here on. The callback sees events
  // as they are read, including the line that matches.
  auto outcome = watch->run(std::move(*session), [&](const event::Event& e) -> Result<void> {
    if (const auto* line = as<event::Line>(e)) seen.push_back(line->text);
    return {};
  });
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_TRUE(as<event::Matched>(*outcome));
  EXPECT_EQ(seen, (std::vector<std::string>{"booting", "ready"}));
}

TEST_P(HubHandleTest, FlashFollowingDeliversWhatComesAfterTheFlashAndNotTheFlashItself) {
  // An attachment from before the flash keeps a session with older output open, which the session
  // that follows the flash must not replay.
  auto watching = handle_->attach(kBoard, at_115200());
  ASSERT_TRUE(watching) << watching.error().debug();
  board_.play_lines({"the old firmware"});
  std::uint64_t cursor = watching->start;
  // Waits until the old line is surely in the session. If it were still on its way, its absence
  // further down would prove nothing.
  read_until(watching->session, cursor,
             [](const event::Event& e) { return line_saying(e, "the old firmware"); });

  backend_->script({"Flashing has completed!"});
  std::vector<std::string> lines;
  std::optional<recover::NeedsHuman> diagnosis;
  // Flashes, and gives back a session that is already being followed. The tool's output goes to
  // the callback during the call, and the board's output comes from the session afterwards.
  auto session = HubHandle::flash_following(
      handle_, kBoard, project(), FlashOptions{},
      [&](const espflash::FlashOutput& o) {
        if (const auto* line = std::get_if<espflash::OutputLine>(&o))
          lines.emplace_back(line->text);
      },
      [] { ADD_FAILURE() << "no retry after a good flash"; }, diagnosis);
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_EQ(lines, std::vector<std::string>{"Flashing has completed!"});
  EXPECT_FALSE(diagnosis);
  // Played once the flash has returned, so this is output that the returned session is bound to
  // deliver.
  board_.play_lines({"the new firmware"});
  auto events =
      receive_until(*session, [](const auto& e) { return line_saying(e, "the new firmware"); });
  // The flash's progress was the progress callback's to show, as it happened.
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return as<event::Flashing>(e) != nullptr || as<event::Flashed>(e) != nullptr;
  }));
  EXPECT_FALSE(std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return line_saying(e, "the old firmware"); }));
  EXPECT_TRUE(session->finish());
}

TEST_P(HubHandleTest, TheFollowerEndsWellWhenTheSessionCloses) {
  auto attached = handle_->attach(kBoard, at_115200());
  ASSERT_TRUE(attached) << attached.error().debug();
  // Follows an attachment that already exists, from its first position. The attachment is still
  // the test's own, which is why the test detaches it below.
  auto session = stream(handle_, attached->session, attached->start);
  board_.play_lines({"one"});
  receive_until(session, [](const auto& e) { return line_saying(e, "one"); });
  handle_->detach(attached->session);
  ASSERT_TRUE(follower_ends(session));
  // A session that was closed in the ordinary way ends the follower with success. A lost hub ends
  // it with an error instead, as a later test shows.
  EXPECT_TRUE(session.wait());
}

// A follower of a quiet board waits for it without a limit, and its stop wakes it: finishing the
// session ends it at once, and so does the command's interrupt with the session's waker, with
// Interrupted. Another process's hub is asked again every 100 ms, which bounds the wait there.
TEST_P(HubHandleTest, AFollowerOfAQuietBoardEndsAsSoonAsItIsStopped) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "finished");
    auto attached = handle_->attach(kBoard, at_115200());
    ASSERT_TRUE(attached) << attached.error().debug();
    // Shared, because the follower looks at it from its own thread.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    client::Following following;
    following.interrupt = flag;
    auto session = stream(handle_, attached->session, attached->start, following);
    board_.play_lines({"one"});
    receive_until(session, [](const auto& e) { return line_saying(e, "one"); });
    if (interrupt) {
      // The flag is set before the wake. The other way round, a follower that woke in between
      // would find no interrupt and go back to its unlimited wait.
      flag->store(true);
      session.waker()();
      EXPECT_TRUE(follower_ends(session));
      auto ended = session.wait();
      ASSERT_FALSE(ended);
      EXPECT_TRUE(ended.error().is<error::Interrupted>());
    } else {
      // Finishing runs on a thread of its own, so a follower that does not see its stop shows up
      // as a failed check and not as a test that hangs.
      auto finishing = std::async(std::launch::async, [&] { return session.finish(); });
      const bool ended = finishing.wait_for(korl_test::kPatience) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the follower did not see its stop";
      // Closing the session ends the follower all the same.
      if (!ended) handle_->detach(attached->session);
      EXPECT_TRUE(finishing.get());
    }
    // Ends the attachment, so that the next pass starts a new session. After the failure path
    // above this is a second detach, which does nothing.
    handle_->detach(attached->session);
  }
}

// ---- Opening, serving and losing the hub ----

class HubHandleLifeTest : public HubFixture, public ::testing::Test {
 protected:
  // There is no SetUp in this fixture: a test starts with nobody serving and decides itself
  // whether, when and under which name a hub is served.
  void TearDown() override { stop(); }
};

TEST_F(HubHandleLifeTest, TheFirstHandleServesItsHubAndTheNextOneUsesIt) {
  // Nobody serves yet: the handle is a hub of this process, which it can serve.
  auto first = HubHandle::open_at(socket_, "korl monitor", backend_).value();
  EXPECT_FALSE(first.is_remote());
  EXPECT_TRUE(first.alive());
  auto served = first.serve(socket_, "korl monitor");
  ASSERT_TRUE(served) << served.error().debug();

  auto second = HubHandle::open_at(socket_, "korl run", backend_).value();
  ASSERT_TRUE(second.is_remote());
  EXPECT_TRUE(second.alive());
  // A handle that reaches its hub through a socket has no hub of its own to serve, and the refusal
  // names the socket already in use.
  auto refused = second.serve(socket_, "korl run");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "another korl process already serves the board hub on " +
                                           socket_.string() + ". Use that one, or quit it first.");

  // Both reach the same board and the same session.
  auto attached = first.attach(kBoard, at_115200());
  ASSERT_TRUE(attached) << attached.error().debug();
  auto boards = second.boards();
  ASSERT_TRUE(boards) << boards.error().debug();
  ASSERT_EQ(boards->size(), 1u);
  EXPECT_EQ((*boards)[0].session, attached->session);
  // No speed is given: the session that the first handle opened is joined as it runs, which the
  // flag and the equal session number confirm.
  auto joined = second.attach(kBoard, MonitorOptions{});
  ASSERT_TRUE(joined) << joined.error().debug();
  EXPECT_TRUE(joined->joined);
  EXPECT_EQ(joined->session, attached->session);
}

TEST_F(HubHandleLifeTest, BothFormsNameTheClientAsTheHolderAndTellWhoServes) {
  // This test does not call start_serving, so the project that the flashes need is written here.
  home_.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  auto local = HubHandle::open_at(socket_, "korl run", backend_).value();
  ASSERT_FALSE(local.is_remote());
  EXPECT_EQ(local.server(), std::nullopt);
  // Flashed before anything is served, so this holder name comes from the handle's own client name
  // and from no server.
  ASSERT_TRUE(local.flash(kBoard, project(), flash_at(460800, {}), [](const auto&) {}));
  // The serving name differs from both client names. That way the checks below can tell whether a
  // name belongs to the server or to the client that asked.
  auto served = local.serve(socket_, "korl monitor");
  ASSERT_TRUE(served) << served.error().debug();

  auto remote = HubHandle::open_at(socket_, "korl flash", backend_).value();
  ASSERT_TRUE(remote.is_remote());
  EXPECT_EQ(remote.server(), "korl monitor");
  ASSERT_TRUE(remote.flash(kBoard, project(), flash_at(460800, {}), [](const auto&) {}));
  // Both flashes land in the same backend, because the second handle's request runs in the hub of
  // the first. Their holders still differ, as each is named after the client that asked.
  auto flashes = backend_->flashes();
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(flashes[0].second.holder, "korl run");
  EXPECT_EQ(flashes[1].second.holder, "korl flash");
}

// Uses the calls without a socket argument and checks that serving and opening settle on the same
// default path. No board is touched, since these handles do not use the scripted backend.
TEST_F(HubHandleLifeTest, OpenUsesTheHomeFoldersSocket) {
  auto local = HubHandle::open("korl monitor").value();
  EXPECT_FALSE(local.is_remote());
  auto served = local.serve_default("korl monitor");
  ASSERT_TRUE(served) << served.error().debug();
  EXPECT_EQ(served->path(), paths::hub_socket());
  auto remote = HubHandle::open("korl devices").value();
  EXPECT_TRUE(remote.is_remote());
  auto refused = remote.serve_default("korl devices");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::HubServed);
}

TEST_F(HubHandleLifeTest, ConnectingWhereNobodyServesFailsWithTheSystemsText) {
  // The socket file does not exist yet, so the system answers ENOENT, and its text is passed on as
  // the detail.
  auto missing = Client::connect(socket_, "korl test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), lost_hub(socket_, std::strerror(ENOENT)));

  // A socket file nobody listens on any more.
  fs::create_directories(socket_.parent_path());
  // Binding creates the socket file, and closing the descriptor leaves it behind. As nothing
  // listens there, a connect is refused with ECONNREFUSED, which is what a server that died
  // without tidying up leaves to its successors.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and the last byte is left out of the copy, so the path ends with a
  // zero byte.
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto refused = Client::connect(socket_, "korl test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), lost_hub(socket_, std::strerror(ECONNREFUSED)));
  // For a plain client a leftover socket is an error. For open_at it means that nobody serves, so
  // the caller gets a hub of its own.
  EXPECT_FALSE(HubHandle::open_at(socket_, "korl test", backend_).value().is_remote());
}

TEST_F(HubHandleLifeTest, AHubThatGoesAwayIsLostForGood) {
  start_serving();
  handle_ = handle(Form::Remote);
  auto attached = handle_->attach(kBoard, at_115200());
  ASSERT_TRUE(attached) << attached.error().debug();
  auto session = stream(handle_, attached->session, attached->start);
  board_.play_lines({"still here"});
  receive_until(session, [](const auto& e) { return line_saying(e, "still here"); });

  // Ends the serving side and its connections while a follower is reading. The hub itself lives on
  // in hub_, which makes the second start below possible.
  server_.reset();
  ASSERT_TRUE(follower_ends(session));
  auto ended = session.wait();
  ASSERT_FALSE(ended);
  // In contrast to a session that was closed, the follower must end with an error, so that a
  // command does not take the loss of its hub for the normal end of the output.
  const auto* lost = ended.error().get<error::HubUnreachable>();
  ASSERT_TRUE(lost) << ended.error().debug();
  EXPECT_EQ(lost->path, socket_.string());

  // Nothing reconnects, also once a new server runs on the same socket.
  EXPECT_FALSE(handle_->alive());
  // The same hub is back on the same path, so a client that dialled again would find it and appear
  // to work. The handle has to stay dead all the same.
  start_serving();
  EXPECT_FALSE(handle_->alive());
  auto attach = handle_->attach(kBoard, MonitorOptions{});
  ASSERT_FALSE(attach);
  EXPECT_TRUE(attach.error().is<error::HubUnreachable>()) << attach.error().debug();
  // Only the tail is compared, because the detail depends on the moment at which the loss was
  // noticed.
  EXPECT_TRUE(attach.error().message().ends_with(kSentenceEnd));
  // A holder cannot be asked for any more, and the handle answers with none instead of an error.
  // The detach below must also return without harm.
  EXPECT_FALSE(handle_->holder(kBoard));
  handle_->detach(attached->session);
}

TEST_F(HubHandleLifeTest, ASessionAttachedJustBeforeTheHandOverIsReadToItsEndAllTheSame) {
  // A client that attached and has yet to read, as a monitor is right after it went on through a
  // process that took over serving: that process now ends too and hands the boards over again.
  start_serving();
  auto client = Client::connect(socket_, "korl monitor");
  ASSERT_TRUE(client) << client.error().debug();
  auto attached = client->attach(kBoard, at_115200());
  ASSERT_TRUE(attached) << attached.error().debug();
  board_.play_lines({"the last line", "END-OF-RUN"});
  // The serving hub has read the board's last lines: they are in the session alone now.
  ASSERT_TRUE(korl_test::eventually([&] {
    // Looks on the hub directly, with a read position of its own, so the client has still read
    // nothing when the hand-over starts.
    auto batch = hub_->read(attached->session, attached->start, 10, 0ms, ring::Filter{});
    return batch && std::any_of(batch->events.begin(), batch->events.end(), [](const auto& item) {
             return line_saying(item.event, "END-OF-RUN");
           });
  }));

  // Stopping waits for the client to finish reading, so it needs its own thread: on this one it
  // would keep the reads below from happening. Until the join the checks are EXPECT, since an
  // early return would destroy a running thread.
  std::thread stopping([&] { server_.reset(); });
  // From here the stopping process takes no new connection.
  EXPECT_TRUE(korl_test::eventually([&] { return !fs::exists(socket_); }));
  std::vector<std::string> lines;
  bool handed_over = false;
  // Reading starts at the attachment, so both lines have to come out of the session after the
  // server has begun to stop.
  std::uint64_t cursor = attached->start;
  korl_test::eventually([&] {
    auto batch = client->read(attached->session, wire::Filtering{}, cursor, 100, 200ms);
    if (!batch) {
      ADD_FAILURE() << batch.error().debug();
      return true;
    }
    for (const auto& item : batch->events) {
      if (const auto* line = as<event::Line>(item.event)) lines.push_back(line->text);
    }
    cursor = batch->next;
    // This mark on a batch tells the client that the session ended by hand-over and that it has
    // everything. The loop ends on it and not on an empty batch.
    handed_over = batch->handed_over;
    return handed_over;
  });
  EXPECT_TRUE(handed_over);
  EXPECT_EQ(lines, (std::vector<std::string>{"the last line", "END-OF-RUN"}));
  // Letting go ends the stopping process's wait for this client.
  EXPECT_TRUE(client->detach(attached->session));
  stopping.join();
}

TEST_F(HubHandleLifeTest, ANewConnectionNeverGoesToAnotherServingProcess) {
  // Once the process a client greeted is gone, one that serves on the same socket since holds
  // none of the client's sessions, and sessions of its own under the same numbers.
  std::optional<korl_test::HubProcess> served(std::in_place, socket_);
  ASSERT_TRUE(served->ready());
  auto client = Client::connect(socket_, "korl test");
  ASSERT_TRUE(client) << client.error().debug();
  served.reset();
  start_serving();
  // Opens a session in the new hub. Its number is valid there, so the read below cannot be turned
  // down for naming an unknown session.
  auto theirs = Hub::share(hub_, kBoard, at_115200());
  ASSERT_TRUE(theirs) << theirs.error().debug();
  board_.play_lines({"not for this client"});

  // The client has to notice that another process now answers on the socket. Going by the session
  // number alone, it would read output that belongs to somebody else.
  auto read = client->read(theirs->session(), wire::Filtering{}, theirs->attached().start, 10, 1s);
  ASSERT_FALSE(read) << "the client read another process's session";
  EXPECT_TRUE(read.error().is<error::HubUnreachable>()) << read.error().debug();
  auto boards = client->boards();
  ASSERT_FALSE(boards) << "the client asked another process";
  // The first refusal is checked by type and this one by its full sentence, which gives the true
  // reason: the socket answers, but under another process.
  EXPECT_EQ(boards.error().message(), lost_hub(socket_, "another process serves it now"));
}

TEST_F(HubHandleLifeTest, AStoppedServingProcessIsNamedAndItsClientsGoOnWithIt) {
  // A process stopped in its terminal (Ctrl+Z) still holds the boards and takes connections
  // into its queue, but answers none until it is continued: it is slow, not gone.
  korl_test::HubProcess served(socket_);
  ASSERT_TRUE(served.ready());
  // Connected while the process still ran, so that a request on a connection that was already
  // greeted can be compared with new connections.
  auto before = Client::connect(socket_, "korl test");
  ASSERT_TRUE(before) << before.error().debug();
  served.pause();
  const std::string named = fmt::format(
      "a stopped korl probe (process {}) serves the boards: `fg` it or end it.", served.pid());

  // Three ways to meet the stopped process run side by side: a new connection, the opening of a
  // handle and a request from the old client. Each has to end with the same sentence, and together
  // they cost about one wait instead of three.
  auto connecting =
      std::async(std::launch::async, [&] { return Client::connect(socket_, "korl test"); });
  auto opening = std::async(std::launch::async,
                            [&] { return HubHandle::open_at(socket_, "korl test", backend_); });
  auto asking = std::async(std::launch::async, [&] { return before->holder(kBoard); });
  bool in_time = connecting.wait_for(60s) == std::future_status::ready &&
                 opening.wait_for(60s) == std::future_status::ready &&
                 asking.wait_for(60s) == std::future_status::ready;
  // Whatever happened, the process goes on, so that nothing waits for it for ever.
  if (!in_time) served.resume();
  ASSERT_TRUE(in_time) << "a client waited for the stopped process without a word";
  auto connected = connecting.get();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code(), ErrorCode::HubServed);
  EXPECT_EQ(connected.error().message(), named);
  auto opened = opening.get();
  // Opening a second hub here would put two processes on one board's port, so a failure to open is
  // the right result.
  ASSERT_FALSE(opened) << "a hub of this process was opened beside the stopped one's";
  EXPECT_EQ(opened.error().message(), named);
  auto asked = asking.get();
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(), named);
  EXPECT_TRUE(before->alive()) << "a stopped process is not gone";
  // A process that would serve in its place (the desktop, say) is told the same.
  auto serving = serve::serve(Hub::with_backend(backend_), socket_, "korl desktop");
  ASSERT_FALSE(serving);
  EXPECT_EQ(serving.error().code(), ErrorCode::HubServed);
  EXPECT_EQ(serving.error().message(), named);

  // Continued, it serves on, and the client it had keeps its first connection.
  served.resume();
  auto boards = before->boards();
  EXPECT_TRUE(boards) << boards.error().debug();
  // Detaching goes over the client's first connection. Session 1 need not exist, since detaching
  // an unknown session does nothing; what counts is that the connection still works.
  EXPECT_TRUE(before->detach(1)) << "the first connection was given up";
  auto again = HubHandle::open_at(socket_, "korl test", backend_);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(again->is_remote());
}

TEST_F(HubHandleLifeTest, AHolderThatTakesConnectionsButDoesNotAnswerIsToldOfUntilGivenUp) {
  // It holds the lock and runs, so it serves however slowly: the caller is told of it after each
  // quiet spell, and decides how long to wait.
  korl_test::HubProcess deaf(socket_, korl_test::HubProcess::Deaf{"korl monitor"});
  ASSERT_TRUE(deaf.ready());
  // Filled on the opening thread and read after its future has been collected, so it needs no
  // lock.
  std::vector<serve::Holder> told;
  auto opening = std::async(std::launch::async, [&] {
    return HubHandle::open_at(socket_, "korl test", backend_, [&](const serve::Holder& holder) {
      told.push_back(holder);
      // The return value decides whether to go on waiting: with one and with two entries it is
      // true, with three it is false. The caller is therefore told exactly three times before the
      // opening fails.
      return told.size() < 3;
    });
  });
  ASSERT_EQ(opening.wait_for(60s), std::future_status::ready);
  auto opened = opening.get();
  ASSERT_FALSE(opened) << "a hub of this process was opened beside the silent one's";
  EXPECT_EQ(opened.error().code(), ErrorCode::HubUnreachable);
  // Looks for the part that names the process. The rest of the sentence is left open.
  EXPECT_NE(opened.error().message().find(fmt::format(
                "korl monitor (process {}), which holds its lock, did not answer", deaf.pid())),
            std::string::npos)
      << opened.error().message();
  ASSERT_EQ(told.size(), 3u) << "given up on, it was dialled again";
  for (const auto& holder : told) {
    EXPECT_EQ(holder.pid, deaf.pid());
    EXPECT_EQ(holder.name, "korl monitor");
    EXPECT_FALSE(holder.stopped);
  }
}

TEST_F(HubHandleLifeTest, AServingProcessWhoseSocketIsGoneIsNamedWithWhatToDo) {
  // Asking again would fail the same way for as long as it lives: the person is told to end it.
  korl_test::HubProcess served(socket_);
  ASSERT_TRUE(served.ready());
  // Takes away the file and nothing else: the process lives and holds its lock, but a new client
  // has no way to reach it.
  ASSERT_TRUE(fs::remove(socket_));
  auto opened = HubHandle::open_at(socket_, "korl test", backend_);
  ASSERT_FALSE(opened) << "a hub of this process was opened beside the live one's";
  EXPECT_EQ(opened.error().code(), ErrorCode::HubServed);
  // The process id appears twice, once to name the holder and once inside the command that ends
  // it, so the advice can be used as it stands.
  EXPECT_EQ(opened.error().message(),
            fmt::format("korl probe (process {}) holds the boards, but its socket {} is gone, so "
                        "no other korl can reach them: end that process (Ctrl+C in its terminal, "
                        "or `kill {}`), then run the command again.",
                        served.pid(), socket_.string(), served.pid()));
}

TEST_F(HubHandleLifeTest, AServingProcessThatWentIsFoundAtOnce) {
  // Its lock is free and its connections closed: nothing waits for a clock to run out.
  std::optional<korl_test::HubProcess> served(std::in_place, socket_);
  ASSERT_TRUE(served->ready());
  auto before = Client::connect(socket_, "korl test");
  ASSERT_TRUE(before) << before.error().debug();
  // Ends the process, so its lock is freed and its connections close. This sets it apart from the
  // paused and the silent process, which keep both.
  served.reset();
  EXPECT_FALSE(before->alive());
  auto boards = before->boards();
  ASSERT_FALSE(boards);
  // The old client stays bound to the process that went, while the new handle below may take the
  // boards over.
  EXPECT_EQ(boards.error().code(), ErrorCode::HubUnreachable);
  auto opened = HubHandle::open_at(socket_, "korl test", backend_);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_FALSE(opened->is_remote()) << "nobody serves: the boards are this process's";
}

TEST_F(HubHandleLifeTest, AFollowerThatFellBehindSaysHowManyEventsItLost) {
  // A ring of eight events: most of what the board says is gone before the follower reads.
  auto small = std::make_shared<HubHandle>(HubHandle::local(Hub::with_backend(backend_, 8)));
  auto attached = small->attach(kBoard, at_115200());
  ASSERT_TRUE(attached) << attached.error().debug();
  std::vector<std::string> said;
  for (int i = 0; i < 30; ++i) said.push_back("line " + std::to_string(i));
  board_.play_lines(said);
  // Waits on the session's position until thirty more events have gone in. If the follower started
  // earlier it could keep up and lose nothing. More than thirty are allowed, since a session may
  // hold events that are not lines.
  ASSERT_TRUE(korl_test::eventually([&] {
    auto end = small->end(attached->session);
    return end && *end >= attached->start + 30;
  }));
  auto session = stream(small, attached->session, attached->start);
  auto events = receive_until(session, [](const auto& e) { return line_saying(e, "line 29"); });
  ASSERT_FALSE(events.empty());
  const auto* warning = as<event::Warning>(events.front());
  ASSERT_TRUE(warning) << "the loss is told before the events that follow it";
  // The number lost depends on how many events there were, so it is taken from the start of the
  // message, and then the whole sentence is rebuilt around it.
  auto count = warning->message.substr(0, warning->message.find(' '));
  EXPECT_EQ(warning->message, count + " events were dropped because this reader fell behind");
  auto end = small->end(attached->session);
  ASSERT_TRUE(end);
  // The warning itself is not one of the ring's events, hence the minus one. If the session holds
  // exactly 30 events, 22 are lost and 8 are left; with the warning 9 are received, and 22 + (9 -
  // 1) = 30.
  EXPECT_EQ(std::stoull(count) + (events.size() - 1), *end - attached->start)
      << "every event is either delivered or counted as lost";
  EXPECT_TRUE(session.finish());
}

// ---- The socket client against a scripted serving side ----

// A serving side that answers each request line with the lines its script gives, and counts and
// records what it got. An empty answer leaves the request unanswered.
struct Script {
  using Answer = std::function<std::vector<std::string>(const Json& request)>;
  std::mutex mutex;  // guards requests and answer
  std::vector<Json> requests;
  Answer answer;
  // Counted up when the handler takes a connection, with `closed` counted up when it is done with
  // it. The two are equal once no handler is still at work.
  std::atomic<int> connections{0};
  std::atomic<int> closed{0};
  // Connections from now on are dropped unanswered, as a serving process that is stopping drops
  // one it has just taken.
  std::atomic<bool> dropping{false};

  // Replaces the script while connections may be open. A request that has already taken its answer
  // keeps the old one, and the next request gets the new one.
  void on(Answer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
  // Records the request and gives the answer for it.
  Answer take(Json request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    // Returned as a copy, so the handler runs it after the lock is gone. Some answers block for
    // many seconds, and with the lock held they would stop the other connections as well as
    // seen().
    return answer;
  }

  // Gives copies in the order of arrival, so a test can look at them while the serving threads add
  // more.
  std::vector<Json> seen(std::string_view kind) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& r : requests) {
      if (r.value("request", "") == kind) out.push_back(r);
    }
    return out;
  }
};

// Uses the real writer of the protocol, so scripted answers follow its format by themselves. Text
// that breaks the protocol is written out by hand in the tests that need it.
std::string reply(const wire::Response& response) {
  return *wire::write_response(response);
}

// A greeting with the server's name and protocol version 5. The name comes back later, in the
// warning about a hub that went away during a loan.
const std::string kHello = reply({wire::Response::Hello{"korl script", 5}});
const std::string kDone = reply({wire::Response::Done{}});

std::string error_reply(ErrorCode code, std::string message) {
  return reply({wire::Response::Error{ErrorReport{code, std::move(message)}}});
}

// Puts a script behind a real listening socket. No board and no hub take part, so each request,
// answer and connection can be counted exactly.
class ClientTest : public ::testing::Test {
 protected:
  // Sets answers that suit most requests but does not start serving, so a test can change the
  // script before the first connection is made.
  void SetUp() override {
    script_->on([](const Json& request) -> std::vector<std::string> {
      if (request["request"] == "hello") return {kHello};
      if (request["request"] == "boards") return {reply({wire::Response::Boards{}})};
      return {kDone};
    });
  }
  void TearDown() override {
    // The server goes first, which ends its connections. The wait then makes sure that every
    // handler has finished before the next test begins.
    server_.reset();
    EXPECT_TRUE(korl_test::eventually([&] { return script_->closed == script_->connections; }));
  }

  void serve() {
    // Runs once for each connection. It holds the script by shared pointer and not through the
    // fixture, because a handler may still be running when the fixture is gone.
    auto server = serve::listen(socket_, [script = script_](serve::Wire& wire) {
      ++script->connections;
      // Closes without reading, so the request that was on its way is not recorded. To the client
      // this looks like a connection that was taken and then dropped.
      if (script->dropping) {
        wire.close();
        ++script->closed;
        return;
      }
      // Ends when the client closes its side or the server stops. A request that cannot be parsed
      // ends it too, as there is nothing to look up in the script.
      while (auto line = wire.next_line()) {
        auto request = json::parse_strict(*line);
        if (!request) break;
        auto answer = script->take(*request);
        bool sent = true;
        // After the first failed send the remaining lines are skipped and the connection ends. An
        // empty answer sends nothing and goes on to wait for the next line, which leaves the
        // request open.
        for (auto& line : answer(*request)) sent = sent && wire.send_line(line);
        if (!sent) break;
      }
      wire.close();
      ++script->closed;
    });
    ASSERT_TRUE(server) << server.error().debug();
    server_.emplace(std::move(*server));
  }

  Client connect() {
    auto client = Client::connect(socket_, "korl test");
    EXPECT_TRUE(client) << client.error().debug();
    return std::move(*client);
  }

  korl_test::TempDir dir_;
  fs::path socket_ = dir_ / "hub.sock";
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::optional<serve::Server> server_;
};

TEST_F(ClientTest, HelloAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> message;  // none: connected
    ErrorCode code = ErrorCode::HubUnreachable;
  };
  // A valid greeting followed by more text. The reader has to refuse the whole line and not accept
  // the part that it understands.
  const std::string trailing = kHello + " x";
  // A server with protocol version 4 is accepted, so a different number alone does not end the
  // connection. For malformed answers the parser's own text is taken from the same reader, which
  // leaves just the sentence around it pinned here.
  const std::vector<Case> cases = {
      {"another version", reply({wire::Response::Hello{"korl old", 4}}), std::nullopt},
      {"a refusal", error_reply(ErrorCode::PolicyDenied, "not you"), "not you",
       ErrorCode::PolicyDenied},
      {"an interrupt", error_reply(ErrorCode::Interrupted, "stopped"), "interrupted",
       ErrorCode::Interrupted},
      {"out of turn", kDone, lost_hub(socket_, "it answered `done` out of turn")},
      {"something after the object", trailing,
       lost_hub(socket_, "its answer was not hub protocol 5 (" +
                             wire::read_response(trailing).error().message() + ")")},
      {"no hub protocol", R"({"response":"hello"})",
       lost_hub(socket_, "its answer was not hub protocol 5 (" +
                             wire::read_response(R"({"response":"hello"})").error().message() +
                             ")")},
  };
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The serving threads get copies: they may still run when this test's values are gone.
    script_->on([answer = c.answer](const Json&) -> std::vector<std::string> { return {answer}; });
    auto client = Client::connect(socket_, "korl test");
    if (!c.message) {
      EXPECT_TRUE(client) << client.error().debug();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code(), c.code);
    // An interruption is checked by its type, since callers tell it apart from failures that way.
    // The other rows compare the full sentence.
    if (c.code == ErrorCode::Interrupted) {
      EXPECT_TRUE(client.error().is<error::Interrupted>());
    } else {
      EXPECT_EQ(client.error().message(), *c.message);
    }
  }
  auto hellos = script_->seen("hello");
  ASSERT_FALSE(hellos.empty());
  // Fixes the first line of the protocol as text, including the order of its keys: the client
  // gives its name and version 5.
  EXPECT_EQ(json::compact(hellos[0]), R"({"request":"hello","client":"korl test","version":5})");
}

TEST_F(ClientTest, AnAnswerIsWaitedForWhileTheServingProcessHoldsItsLock) {
  // The hub takes long over an answer, as on a busy machine or under a sanitizer: it holds its
  // lock and runs, so the exchange goes on past its wait and gets the answer.
  serve();
  // Shared with the serving thread, which waits on it before it answers anything but a greeting.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  script_->on([answer](const Json& request) -> std::vector<std::string> {
    if (request["request"] == "hello") return {kHello};
    korl_test::eventually([&] { return answer->load(); }, 60s);
    return {kDone};
  });
  auto client = connect();
  // Takes a connection out of the pool to work on it directly, so the short wait of 200 ms can be
  // given and the lost state can be asked for.
  auto connection = client.take();
  ASSERT_TRUE(connection) << connection.error().debug();
  auto late = std::async(std::launch::async, [&] {
    return connection->call(wire::Request{wire::Request::Detach{1}}, 200ms);
  });
  // Twice the quiet spell is far more than the 200 ms passed to the call, so still waiting at this
  // point means that the holder's lock has prolonged the exchange.
  EXPECT_EQ(late.wait_for(2 * kQuietWait), std::future_status::timeout)
      << "the exchange gave up on a process that serves";
  answer->store(true);
  auto answered = late.get();
  EXPECT_TRUE(answered) << answered.error().debug();
  EXPECT_FALSE(connection->lost());
  // A second exchange on the same connection shows that request and answer are still in step after
  // the long wait.
  EXPECT_TRUE(connection->call(wire::Request{wire::Request::Detach{2}}, 5s));
}

TEST(HubConnection, APeerThatHoldsNoLockAndDoesNotAnswerIsGivenUp) {
  // Something listens on the socket without holding the hub's lock: it is no hub, and the wait
  // is all it gets.
  korl_test::TempDir dir;
  const fs::path socket = dir / "hub.sock";
  // Listening is enough for a connect to succeed, because the system queues the connection. Nobody
  // accepts it, so no answer can come.
  auto listener = listen_unix(socket);
  ASSERT_TRUE(listener);
  auto fd = connect_unix(socket, LineStream::within(5s));
  ASSERT_TRUE(fd);
  Connection connection(std::move(*fd), socket);
  // The given wait of 200 ms appears in the message as 1 second.
  auto silent = connection.call(wire::Request{wire::Request::Boards{}}, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(),
            lost_hub(socket, "the serving process did not answer within 1 second"));
  // A late answer could be taken for the next: the connection stays lost.
  EXPECT_TRUE(connection.lost());
  // The new call allows 5 s, yet it must repeat the first error. If it sent the request, the late
  // answer to `boards` might be read as the answer to `detach`.
  auto next = connection.call(wire::Request{wire::Request::Detach{1}}, 5s);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), silent.error().message());
}

TEST_F(ClientTest, AtMostFourConnectionsStayIdle) {
  serve();
  Client client = connect();
  // One call after another needs a single pooled connection, which goes back after each call. With
  // the one made by connect() that gives two connections for ten calls.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.boards());
  EXPECT_EQ(client.idle(), 1u);
  EXPECT_EQ(script_->connections, 2) << "one first connection and one reused pooled one";

  std::vector<Connection> taken;
  // Takes more than the pool may keep. The first of the five comes from the pool, which leaves it
  // empty, and the others have to be new.
  for (int i = 0; i < 5; ++i) {
    auto connection = client.take();
    ASSERT_TRUE(connection) << connection.error().debug();
    taken.push_back(std::move(*connection));
  }
  EXPECT_EQ(client.idle(), 0u);
  // Four of the five find room in the pool and the last one is closed, which the script then sees
  // as its first closed connection.
  for (auto& connection : taken) client.give_back(std::move(connection));
  taken.clear();
  EXPECT_EQ(client.idle(), kIdleConnections);
  EXPECT_TRUE(korl_test::eventually([&] { return script_->closed == 1; }))
      << "the fifth was closed";

  // Many threads at once never leave more than four idle, and the pool serves them all.
  std::vector<std::thread> threads;
  // Counted by eight threads at once, hence atomic. The checks on the test's own thread wait until
  // all have been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!client.boards()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(client.idle(), kIdleConnections);
  EXPECT_LE(script_->connections, 1 + 5 + 8);
}

TEST_F(ClientTest, AConfusedConnectionIsClosedAndAnErrorOneReused) {
  serve();
  Client client = connect();
  // Installed after connect(), which needs a proper greeting. From here on each answer is either
  // of the wrong kind or an error.
  script_->on([](const Json& request) -> std::vector<std::string> {
    if (request["request"] == "holder") return {kDone};  // the wrong kind
    if (request["request"] == "end") return {error_reply(ErrorCode::SessionClosed, "gone")};
    return {error_reply(ErrorCode::BoardNotAttached, "the hub's own words")};
  });
  auto holder = client.holder("PTY0001");
  ASSERT_FALSE(holder);
  EXPECT_EQ(holder.error().message(), lost_hub(socket_, "it answered `done` out of turn"));
  // An answer of the wrong kind means that requests and answers may be out of step, so the
  // connection is dropped. An error answer below is in step, and its connection goes back to the
  // pool.
  EXPECT_EQ(client.idle(), 0u);
  EXPECT_TRUE(korl_test::eventually([&] { return script_->closed == 1; }));

  // Errors that name what the caller asked about name it as the caller wrote it.
  auto end = client.end(77);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is<error::SessionClosed>());
  // The number 77 comes from the call and not from the hub, whose own text was just "gone".
  EXPECT_EQ(end.error().message(), "monitor session 77 is closed. Attach to the board again.");
  EXPECT_EQ(client.idle(), 1u);
  auto flash = client.flash("/dev/ttyUSB7", "/p", FlashOptions{}, [](const auto&) {});
  ASSERT_FALSE(flash);
  EXPECT_EQ(flash.error().message(),
            "board `/dev/ttyUSB7` is not connected. Plug it in, or pick another with --port from "
            "`korl devices`; a project's default board is `[board] id` in korl.toml.");
  // Any other operation keeps the hub's words.
  auto boards = client.boards();
  ASSERT_FALSE(boards);
  EXPECT_TRUE(boards.error().is<error::Remote>());
  EXPECT_EQ(boards.error().message(), "the hub's own words");
  EXPECT_EQ(client.idle(), 1u);
  // One from connect(), one closed after the wrong answer, and one that served the three calls
  // after it.
  EXPECT_EQ(script_->connections, 3);
}

TEST_F(ClientTest, ALoanReportsItsFailuresInTheCallersOrder) {
  const Error broke = Error{error::CommandFailed{"espflash broke"}};
  const std::string refused = error_reply(ErrorCode::BoardGone, "the board went away");
  const std::string wrong = reply({wire::Response::Boards{}});
  const std::string out_of_turn = lost_hub(socket_, "it answered `boards` out of turn");
  struct Case {
    std::string name;
    bool run_fails;
    std::string returned;  // the hub's answer to the return
    std::string run_first;
    std::string return_first;
    bool kept;  // the connection goes back to the pool
  };
  // When both the run and the return fail, the chosen order decides: "espflash broke" for
  // run_first and "the board went away" for return_first. With a confused return the columns are
  // the other way round: run_first reports the answer out of turn and return_first the failed run.
  // In that case the connection is dropped under either order.
  const std::vector<Case> cases = {
      {"the run fails", true, kDone, "espflash broke", "espflash broke", true},
      {"the return is refused", false, refused, "the board went away", "the board went away", true},
      {"both fail", true, refused, "espflash broke", "the board went away", true},
      {"a return out of turn", false, wrong, out_of_turn, out_of_turn, false},
      // The agent hears about espflash, but the confused connection is not used again.
      {"a failed run and a return out of turn", true, wrong, out_of_turn, "espflash broke", false},
  };
  serve();
  Client client = connect();
  for (const auto& c : cases) {
    for (auto order : {LoanFailure::run_first, LoanFailure::return_first}) {
      SCOPED_TRACE(c.name + (order == LoanFailure::run_first ? ", run first" : ", return first"));
      // Borrowing succeeds in every row, and any other request gets the row's answer, which here
      // is the return of the port.
      script_->on([returned = c.returned](const Json& request) -> std::vector<std::string> {
        if (request["request"] == "borrow") {
          return {reply({wire::Response::Borrowed{espflash::Port{.path = "/dev/ttyUSB3"}}})};
        }
        return {returned};
      });
      // Set by the borrower, so the check below shows both that it ran and that it got the port
      // from the hub's answer.
      std::optional<std::string> lent;
      auto borrowed = client.borrow(
          "PTY0001", std::nullopt,
          [&](const espflash::Port& port) -> Result<void> {
            lent = port.path;
            if (c.run_fails) return fail(broke);
            return {};
          },
          order);
      EXPECT_EQ(lent, "/dev/ttyUSB3");
      ASSERT_FALSE(borrowed);
      EXPECT_EQ(borrowed.error().message(),
                order == LoanFailure::run_first ? c.run_first : c.return_first);
      EXPECT_EQ(client.idle(), c.kept ? 1u : 0u);
    }
  }
  // Five rows in two orders make ten loans and ten returns, so a failed run gives its port back
  // just like a good one.
  EXPECT_EQ(script_->seen("return").size(), 2 * cases.size()) << "the port always goes back";
}

// The serving process goes away while the caller runs espflash on the lent port (a desktop that
// quits, a logout). The run is the caller's own, and its outcome is the command's, with a word
// on whose hub went.
TEST_F(ClientTest, ALoanWhoseHubWentAwayReportsTheRunsOwnOutcome) {
  struct Case {
    std::string name;
    bool run_fails;
    LoanFailure order;
  };
  const std::vector<Case> cases = {
      {"the run finished, run first", false, LoanFailure::run_first},
      {"the run finished, return first", false, LoanFailure::return_first},
      {"the run failed, run first", true, LoanFailure::run_first},
      {"the run failed, return first", true, LoanFailure::return_first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each pass before serving. The greeting is included because every pass connects anew
    // to a new server.
    script_->on([](const Json& request) -> std::vector<std::string> {
      if (request["request"] == "hello") return {kHello};
      if (request["request"] == "borrow") {
        return {reply({wire::Response::Borrowed{espflash::Port{.path = "/dev/ttyUSB3"}}})};
      }
      return {kDone};
    });
    // The previous pass ended the server from inside its loan, so each pass starts another on the
    // same socket.
    serve();
    Client client = connect();
    std::vector<std::string> warned;
    auto borrowed = client.borrow(
        "PTY0001", std::nullopt,
        [&](const espflash::Port&) -> Result<void> {
          // Stops the server between the lending and the return, so the client finds out when it
          // tries to give the port back.
          server_.reset();  // the serving process ends, its connections with it
          if (c.run_fails) return fail(Error{error::CommandFailed{"espflash broke"}});
          return {};
        },
        c.order, {}, [&](const std::string& line) { warned.push_back(line); });
    // The order makes no difference here: a lost hub does not replace the run's own result,
    // neither its error nor its success. The loss is told through the separate warning.
    if (c.run_fails) {
      ASSERT_FALSE(borrowed);
      EXPECT_EQ(borrowed.error().message(), "espflash broke");
    } else {
      EXPECT_TRUE(borrowed) << borrowed.error().debug();
    }
    ASSERT_EQ(warned.size(), 1u);
    // The process id is the test's own, because the scripted server runs on threads of this
    // process.
    EXPECT_EQ(warned[0],
              fmt::format("korl script (process {}), which served the board hub, went away while "
                          "this command had the board's port; the command's own work on the "
                          "board finished all the same",
                          ::getpid()));
    EXPECT_EQ(client.idle(), 0u) << "the lost connection is not used again";
  }
}

TEST_F(ClientTest, ALoanWaitsForTheBoardsTurnForAsLongAsTheHubHoldsItsLock) {
  // The board's turn comes late: another loan holds it, and the hub says nothing meanwhile, as a
  // busy one does. The client waits through several quiet spells, and the loan runs.
  auto released = std::make_shared<std::atomic<bool>>(false);
  script_->on([released](const Json& request) -> std::vector<std::string> {
    if (request["request"] == "hello") return {kHello};
    if (request["request"] == "borrow") {
      // Holds back the answer to the borrow request, which is how a board that is busy with
      // another loan looks to the client.
      korl_test::eventually([&] { return released->load(); }, 60s);
      return {reply({wire::Response::Borrowed{espflash::Port{.path = "/dev/ttyUSB3"}}})};
    }
    return {kDone};
  });
  serve();
  Client client = connect();
  // Set on the borrowing thread and read on this one.
  std::atomic<bool> ran{false};
  auto borrowing = std::async(std::launch::async, [&] {
    return client.borrow(
        "PTY0001", std::nullopt,
        [&](const espflash::Port&) -> Result<void> {
          ran = true;
          return {};
        },
        LoanFailure::run_first);
  });
  // Longer than two quiet spells and a greeting together, so a client that gave up after either of
  // them would be caught. It is an EXPECT because the release below has to happen in any case: the
  // future's destructor waits for the loan to end.
  EXPECT_EQ(borrowing.wait_for(2 * kQuietWait + kGreetWait), std::future_status::timeout)
      << "the loan gave up on a hub that serves";
  released->store(true);
  auto borrowed = borrowing.get();
  EXPECT_TRUE(borrowed) << borrowed.error().debug();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(script_->seen("hello").size() <= 1u) << "no hello is needed to tell it serves";
}

TEST_F(ClientTest, RequestsAsWritten) {
  serve();
  Client client = connect();
  // The bytes travel as hexadecimal text in lower case with two digits each: 0x00, 0xab and 'A',
  // which is 0x41, become 00ab41.
  ASSERT_TRUE(client.write("PTY0001", std::vector<std::uint8_t>{0x00, 0xab, 'A'}));
  // Without a holder the request carries the client's name, and with one it carries that name
  // unchanged. The two resets show both cases.
  ASSERT_TRUE(client.reset("PTY0001", std::nullopt));
  ASSERT_TRUE(client.reset("PTY0001", "korl desktop"));
  ASSERT_TRUE(client.flash("PTY0001", "/p", flash_at(std::nullopt, {"-v"}), [](const auto&) {}));
  ASSERT_TRUE(client.detach(3));
  EXPECT_EQ(json::compact(script_->seen("write").at(0)),
            R"({"request":"write","board":"PTY0001","hex":"00ab41"})");
  EXPECT_EQ(json::compact(script_->seen("reset").at(0)),
            R"({"request":"reset","board":"PTY0001","holder":"korl test"})");
  EXPECT_EQ(script_->seen("reset").at(1)["holder"], "korl desktop");
  // A flash brings this process's toolchain environment: the tool builds with this process's
  // tools, wherever the hub is served.
  Json flash = script_->seen("flash").at(0);
  Json env = flash["options"]["env"];
  // The environment differs from machine to machine, so it is taken out before the text is
  // compared and checked on its own below. An empty speed is still written, as null.
  flash["options"].erase("env");
  EXPECT_EQ(json::compact(flash),
            R"({"request":"flash","board":"PTY0001","project":"/p","options":)"
            R"({"baud":null,"extra":["-v"],"holder":"korl test"}})");
  auto composed = korl_core::env::get();
  ASSERT_TRUE(composed) << composed.error().debug();
  ASSERT_TRUE(env.is_array());
  // The size shows that nothing was left out or added, and the PATH entry shows the NAME=value
  // form of the list.
  EXPECT_EQ(env.size(), (*composed)->size());
  EXPECT_NE(std::find(env.begin(), env.end(), Json("PATH=" + (*composed)->at("PATH"))), env.end());
  EXPECT_EQ(json::compact(script_->seen("detach").at(0)), R"({"request":"detach","session":3})");
}

TEST_F(ClientTest, AReadAsksAgainWithTheSameCursorUntilSomethingComes) {
  // An answer without events, whose next position is the cursor that was asked with. The second
  // answer holds event 40 and therefore moves the position to 41.
  const std::string empty = reply({wire::Response::Batch{ring::Batch{{}, 40, 0}}});
  const std::string one = reply({wire::Response::Batch{ring::Batch{
      {ring::Sequenced{40, 1, event::Line{.text = "x", .level = {}, .module = {}, .location = {}}}},
      41,
      0}}});
  serve();
  Client client = connect();
  auto reads = std::make_shared<std::atomic<int>>(0);
  script_->on(
      [=](const Json&) -> std::vector<std::string> { return {++*reads < 3 ? empty : one}; });
  // Without a deadline each request asks the hub to wait as long as it will.
  auto batch = client.read(5, wire::Filtering{}, 40, 10, std::chrono::milliseconds::max());
  ASSERT_TRUE(batch) << batch.error().debug();
  EXPECT_EQ(batch->events.size(), 1u);
  auto requests = script_->seen("read");
  ASSERT_EQ(requests.size(), 3u);
  // Session 5, cursor 40, at most 10 events and a wait of 5000 ms. Each repeat has to be this same
  // text, since an empty batch has not moved the cursor.
  const auto same_request =
      *wire::write_request({wire::Request::Read{5, 40, 10, 5000, wire::Filtering{}}});
  for (const auto& r : requests) EXPECT_EQ(json::compact(r), same_request);

  // A long wait goes out in pieces of at most 5 s; max 0 takes the first answer.
  *reads = -100;
  auto until = client.read(5, wire::Filtering{}, 40, 10, 12s);
  (void)until;
  auto timed = script_->seen("read");
  // Entries 0 to 2 belong to the first read, so this is the first request of the second one: 12 s
  // are left and 5 s are asked for.
  EXPECT_EQ(timed.at(3)["wait_ms"], 5000);
  *reads = -100;
  auto at_once = client.read(
      5, wire::Filtering{.min_level = {}, .module = "app", .pattern = {}, .since_boot = false}, 40,
      0, 12s);
  ASSERT_TRUE(at_once);
  EXPECT_TRUE(at_once->events.empty());
  auto filter = script_->seen("read").back()["filter"];
  EXPECT_EQ(filter["module"], "app");
  EXPECT_EQ(filter["since_boot"], false);

  // A short wait ends with the empty batch once it has passed.
  *reads = -1'000'000'000;
  auto started = Clock::now();
  auto short_wait = client.read(5, wire::Filtering{}, 40, 10, 150ms);
  ASSERT_TRUE(short_wait);
  EXPECT_TRUE(short_wait->events.empty());
  EXPECT_GE(Clock::now() - started, 150ms);
  // The last request may not ask the hub to wait longer than the read has left, or the caller
  // would get its answer late.
  EXPECT_LE(script_->seen("read").back()["wait_ms"].get<int>(), 150);
}

TEST_F(ClientTest, AReadWhoseNewConnectionIsDroppedGoesOverTheFirstOne) {
  // A serving process that hands its boards over takes no new connection, yet answers on the
  // first one, which holds the client's sessions, until the client has read them to their end.
  const std::string last = reply({wire::Response::Batch{ring::Batch{
      {ring::Sequenced{40, 1, event::Line{.text = "x", .level = {}, .module = {}, .location = {}}}},
      41,
      0,
      true}}});
  serve();
  Client client = connect();
  script_->on([=](const Json& request) -> std::vector<std::string> {
    return {request["request"] == "read" ? last : kDone};
  });
  // Set once the first connection is up, so that one goes on working and just the connections made
  // from now on are dropped.
  script_->dropping = true;
  auto batch = client.read(5, wire::Filtering{}, 40, 10, 1s);
  ASSERT_TRUE(batch) << batch.error().debug();
  EXPECT_EQ(batch->events.size(), 1u);
  EXPECT_TRUE(batch->handed_over);
  // The dropped connection was closed before its request was read, so the script has seen the read
  // once, on the first connection.
  EXPECT_EQ(script_->seen("read").size(), 1u);
  EXPECT_EQ(script_->connections, 2);
}

TEST_F(ClientTest, ServerThatStopsDuringAReadClosesTheConnection) {
  serve();
  Client client = connect();
  // Lets the test wait until the server has the request in hand. It is shared because the serving
  // thread may still use it when the test's own variables are gone.
  struct Reading {
    std::mutex mutex;  // guards started
    std::condition_variable arrived;
    bool started = false;
  };
  auto reading = std::make_shared<Reading>();
  script_->on([reading](const Json& request) -> std::vector<std::string> {
    if (request["request"] != "read") return {kDone};
    std::lock_guard lock(reading->mutex);
    reading->started = true;
    reading->arrived.notify_all();
    // The handler stays on the connection and waits for another line, so the client's read is
    // still open when the server stops.
    return {};  // never answered
  });
  Result<ring::Batch> batch;
  std::thread reader([&] { batch = client.read(1, wire::Filtering{}, 0, 10, 60s); });
  {
    std::unique_lock lock(reading->mutex);
    // The server must not stop before the request has arrived, or the read would fail while
    // connecting and with another message. A failure here is not fatal, because the reader thread
    // still has to be joined.
    EXPECT_TRUE(
        reading->arrived.wait_for(lock, korl_test::kPatience, [&] { return reading->started; }));
  }
  server_.reset();
  // After the join the result belongs to this thread again and can be read without a lock.
  reader.join();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            lost_hub(socket_, "the serving process closed the connection"));
  EXPECT_EQ(client.idle(), 0u);
  // Stopping the server also closed the first connection, and the client has to report that
  // although it was the pooled one that failed in the read.
  EXPECT_FALSE(client.alive());
}

}  // namespace
}  // namespace korl_core::hub::client
