// Handing the boards over: a serving process that stops lets its readers take the last of what
// the boards said, however slowly they read, and they go on through whoever serves next.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/client.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/share.hpp"
#include "core/hub/wire.hpp"
#include "core/monitor/monitor.hpp"
#include "support/hub_process.hpp"
#include "support/pty_board.hpp"
#include "support/recorded.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::hub::client {
namespace {

namespace fs = std::filesystem;
using json::Json;
using korl_test::PtyBoard;
using namespace std::chrono_literals;

MonitorOptions hand_over_baud() {
  MonitorOptions options;
  options.baud = 115200;
  return options;
}

// Keeps every processor this process may run on busy for as long as it lives, two threads to a
// processor, so that the test's own threads wait for their turn as on a loaded machine.
class BusyMachine {
 public:
  BusyMachine() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    for (int i = 0; i < 2 * std::max(processors, 1); ++i) {
      threads_.emplace_back([this] {
        // Named as the test support's threads are: they never read the environment, which the
        // test sets while they spin.
        ::pthread_setname_np(::pthread_self(), "test busy");
        std::uint64_t spin = 0;
        while (!done_.load(std::memory_order_relaxed)) {
          for (int n = 0; n < 100000; ++n) spin = spin * 6364136223846793005ULL + 1;
        }
        sink_.fetch_add(spin, std::memory_order_relaxed);
      });
    }
  }
  ~BusyMachine() {
    done_.store(true);
    for (auto& t : threads_) t.join();
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sink_{0};  // keeps the spinning from being optimised away
  std::vector<std::thread> threads_;
};

// Pseudo-terminal boards listed to the hub as USB boards.
struct HandOverBoards {
  korl_test::TempDir dir;
  std::vector<std::unique_ptr<PtyBoard>> boards;
  std::optional<korl_test::ScopedEnv> listed;

  explicit HandOverBoards(const std::vector<std::string>& names) {
    Json ports = Json::array();
    for (const auto& name : names) {
      boards.push_back(std::make_unique<PtyBoard>(name));
      ports.push_back({{"path", boards.back()->port().string()},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", name}}},
                       {"description", "test board"}});
    }
    listed.emplace("KORL_EXTRA_PORTS", dir.write("ports.json", ports.dump()).string());
  }
};

// One follower of one board, as a `korl monitor` per board follows it, with what it said.
struct BoardFollower {
  std::shared_ptr<Link> link;
  std::optional<monitor::Session> session;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();  // guards said
  std::shared_ptr<std::vector<std::string>> said = std::make_shared<std::vector<std::string>>();
  // Called on the follower's thread with each thing it says, before it is noted.
  std::shared_ptr<std::function<void()>> on_say = std::make_shared<std::function<void()>>();
  std::vector<std::string> lines;  // the board's lines received so far
  // How many of them receive_lines() has received, for other threads.
  std::shared_ptr<std::atomic<std::size_t>> got = std::make_shared<std::atomic<std::size_t>>(0);

  std::vector<std::string> sayings() const {
    std::lock_guard lock(*mutex);
    return *said;
  }
  // Follows `board` through the link as a monitor does from its boot, noting what it says.
  void follow(const std::string& board, const MonitorOptions& options = hand_over_baud()) {
    Following following;
    following.link = link;
    following.board = board;
    following.options = options;
    following.say = [mutex = mutex, said = said, on_say = on_say](const std::string& text) {
      if (*on_say) (*on_say)();
      std::lock_guard lock(*mutex);
      said->push_back(text);
    };
    auto followed = HubHandle::attach_from_boot(link->handle(), board, options, std::move(following));
    ASSERT_TRUE(followed) << followed.error().debug();
    session.emplace(std::move(*followed));
  }
  // Receives until `count` of the board's lines have come in all, noting the warnings that count
  // lost events in `losses`.
  void receive_lines(std::size_t count, std::vector<std::string>& losses) {
    korl_test::eventually(
        [&] {
          event::Event e;
          while (session->recv_timeout(e, 100ms) == RecvStatus::Value) {
            if (const auto* line = std::get_if<event::Line>(&e)) {
              lines.push_back(line->text);
              got->store(lines.size());
            }
            if (const auto* warning = std::get_if<event::Warning>(&e)) {
              if (warning->lost) losses.push_back(warning->message);
            }
          }
          return lines.size() >= count;
        },
        120s);
  }
  // Receives until the board's line `text` has come; false when the follower ended first.
  bool receive_through(const std::string& text) {
    bool found = false;
    bool ended = false;
    korl_test::eventually(
        [&] {
          event::Event e;
          RecvStatus status = RecvStatus::Timeout;
          while (!found && (status = session->recv_timeout(e, 100ms)) == RecvStatus::Value) {
            if (const auto* line = std::get_if<event::Line>(&e)) {
              lines.push_back(line->text);
              found = line->text == text;
            }
          }
          ended = status == RecvStatus::Closed;
          return found || ended;
        },
        60s);
    return found;
  }
};

// One board that a hub of this process serves as a `korl monitor` serves it, and a follower of
// the board through the socket, as another terminal's monitor follows it.
struct ServedBoard {
  korl_test::TempHome home;
  HandOverBoards listed;
  std::shared_ptr<Hub> hub = Hub::with_backend(std::make_shared<System>(), kRingEvents, kRingBytes);
  std::optional<serve::Server> server;
  BoardFollower follower;

  explicit ServedBoard(const std::string& name) : listed({name}) {
    const fs::path socket = home.korl_home() / "hub.sock";
    auto served = serve::serve(hub, socket, "korl monitor");
    EXPECT_TRUE(served) << served.error().debug();
    if (!served) return;
    server.emplace(std::move(*served));
    follower.link = Link::open_at(socket, "korl monitor 1", std::make_shared<System>()).value();
    EXPECT_FALSE(follower.link->serving());
  }
  PtyBoard& board() { return *listed.boards[0]; }
};

// The serving process's hub reads `run` from the board to its end, while the followers'
// commands take nothing.
void read_ahead(const std::shared_ptr<Hub>& hub, PtyBoard& board,
                const std::vector<std::string>& run) {
  auto watching = Hub::share(hub, board.port().string(), hand_over_baud());
  ASSERT_TRUE(watching) << watching.error().debug();
  const wire::Attached watched = watching->attached();
  board.play_lines(run);
  ASSERT_TRUE(korl_test::eventually(
      [&] {
        auto end = hub->end(watched.session);
        return end && *end >= watched.start + run.size();
      },
      120s));
}

TEST(HubHandOver, EveryFollowerGoesOnThroughWhoeverServesNextWithoutLosingALine) {
  constexpr std::size_t kFollowers = 12;
  constexpr std::size_t kLines = 1500;
  // The followers take longer over the serving process's last lines than any fixed wait would
  // give them, as on a busy machine or under a sanitizer.
  BusyMachine busy;
  korl_test::TempHome home;
  korl_test::TempDir dir;
  std::vector<std::unique_ptr<PtyBoard>> boards;
  Json ports = Json::array();
  for (std::size_t i = 0; i <= kFollowers; ++i) {
    boards.push_back(std::make_unique<PtyBoard>("ttyHAND" + std::to_string(i)));
    ports.push_back(
        {{"path", boards.back()->port().string()},
         {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "HAND" + std::to_string(i)}}},
         {"description", "test board"}});
  }
  korl_test::ScopedEnv extra("KORL_EXTRA_PORTS", dir.write("ports.json", ports.dump()).string());
  const fs::path socket = home.korl_home() / "hub.sock";
  auto backend = std::make_shared<System>();

  // Board 0's follower serves; every other one goes through it.
  std::vector<BoardFollower> followers(kFollowers + 1);
  for (std::size_t i = 0; i <= kFollowers; ++i) {
    auto& f = followers[i];
    f.link = Link::open_at(socket, "korl monitor " + std::to_string(i), backend).value();
    if (i == 0) f.link->serve();
    ASSERT_EQ(f.link->serving(), i == 0);
    ASSERT_NO_FATAL_FAILURE(f.follow(boards[i]->port().string()));
  }

  // Every board talks on throughout; the serving follower ends while the others follow theirs.
  auto line = [](std::size_t board, std::size_t n) {
    return "board " + std::to_string(board) + " line " + std::to_string(n);
  };
  for (std::size_t i = 1; i <= kFollowers; ++i) {
    std::vector<std::string> lines;
    for (std::size_t n = 0; n < kLines; ++n) lines.push_back(line(i, n));
    boards[i]->play_lines(lines, 1ms);
  }
  for (std::size_t i = 1; i <= kFollowers; ++i) {
    ASSERT_TRUE(followers[i].receive_through(line(i, 10))) << "follower " << i;
  }
  followers[0].session.reset();
  followers[0].link.reset();

  for (std::size_t i = 1; i <= kFollowers; ++i) {
    auto& f = followers[i];
    EXPECT_TRUE(f.receive_through(line(i, kLines - 1)))
        << "follower " << i << " ended after " << f.lines.size() << " lines";
    std::vector<std::string> expected;
    for (std::size_t n = 0; n < f.lines.size() && n < kLines; ++n) expected.push_back(line(i, n));
    EXPECT_EQ(f.lines, expected) << "follower " << i << " lost or split a line";
    // Each tells of the hand-over once it reads to the end of the gone hub's session.
    EXPECT_TRUE(korl_test::eventually([&] {
      auto said = f.sayings();
      return std::any_of(said.begin(), said.end(), [](const std::string& text) {
        return text.starts_with("korl monitor 0 stopped serving the boards and handed them over; ");
      });
    })) << "follower "
        << i;
    for (const auto& text : f.sayings()) {
      EXPECT_EQ(text.find("may be missing"), std::string::npos) << "follower " << i << ": " << text;
    }
  }
  // One of them serves now.
  EXPECT_EQ(std::count_if(followers.begin() + 1, followers.end(),
                          [](const BoardFollower& f) { return f.link->serving(); }),
            1);
  // The clients go before the one they go through, which then has nobody to wait for.
  for (auto& f : followers) f.session.reset();
  for (auto& f : followers) {
    if (f.link && !f.link->serving()) f.link.reset();
  }
}

TEST(HubHandOver, AStoppingServerWaitsForASlowReaderAndLetsGoOfAStoppedOne) {
  korl_test::TempHome home;
  HandOverBoards listed({"ttySLOW0", "ttySTOP0"});
  PtyBoard& slow_board = *listed.boards[0];
  PtyBoard& stopped_board = *listed.boards[1];
  const fs::path socket = home.korl_home() / "hub.sock";
  auto hub = Hub::with_backend(std::make_shared<System>(), kRingEvents, kRingBytes);
  std::optional<serve::Server> server;
  {
    auto served = serve::serve(hub, socket, "korl monitor");
    ASSERT_TRUE(served) << served.error().debug();
    server.emplace(std::move(*served));
  }

  // A reader in a process of its own, which its person stops (Ctrl+Z) and leaves stopped.
  korl_test::HubProcess stopped(socket,
                                korl_test::HubProcess::Follow{stopped_board.port().string()});
  ASSERT_TRUE(stopped.ready());
  // A reader that takes one line at a time and takes its time over each.
  auto reader = Client::connect(socket, "korl slow reader");
  ASSERT_TRUE(reader) << reader.error().debug();
  auto attached = reader->attach(slow_board.port().string(), hand_over_baud());
  ASSERT_TRUE(attached) << attached.error().debug();
  constexpr std::size_t kLines = 60;
  std::vector<std::string> said;
  for (std::size_t n = 0; n < kLines; ++n) said.push_back("slow line " + std::to_string(n));
  slow_board.play_lines(said);
  stopped_board.play_lines({"nobody takes this"});
  ASSERT_TRUE(korl_test::eventually([&] {
    auto end = hub->end(attached->session);
    return end && *end >= attached->start + kLines;
  }));
  stopped.pause();

  std::atomic<bool> let_go{false};
  std::thread stopping([&] {
    server.reset();
    let_go.store(true);
  });
  std::vector<std::string> lines;
  std::uint64_t cursor = attached->start;
  bool handed_over = false;
  while (!handed_over) {
    auto batch = reader->read(attached->session, wire::Filtering{}, cursor, 1, 1s);
    if (!batch) {
      ADD_FAILURE() << "the slow reader was cut off after " << lines.size()
                    << " lines: " << batch.error().debug();
      break;
    }
    for (const auto& item : batch->events) {
      if (const auto* line = std::get_if<event::Line>(&item.event)) lines.push_back(line->text);
    }
    cursor = batch->next;
    handed_over = batch->handed_over;
    // Slower than any fixed wait for the whole ring would allow: a line every 200 ms.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(lines, said);
  EXPECT_TRUE(reader->detach(attached->session));

  // The stopped reader takes nothing: the server lets it go rather than wait for ever.
  bool ended = korl_test::eventually([&] { return let_go.load(); }, 120s);
  if (!ended) stopped.resume();
  stopping.join();
  EXPECT_TRUE(ended) << "the stopping server waited for a stopped reader";
}

// A client that has read its session to the end the hub handed over, and keeps asking for more
// without ever moving its cursor (a stuck loop in another program): the stopping server lets it
// go once it has made no progress for the hand-over's stall, rather than serve it for ever.
TEST(HubHandOver, AStoppingServerLetsGoOfAReaderThatKeepsAskingPastItsEnd) {
  ServedBoard served("ttyASK0");
  ASSERT_TRUE(served.server);
  auto& server = served.server;
  PtyBoard& board = served.board();
  auto reader = Client::connect(served.home.korl_home() / "hub.sock", "korl asking reader");
  ASSERT_TRUE(reader) << reader.error().debug();
  auto attached = reader->attach(board.port().string(), hand_over_baud());
  ASSERT_TRUE(attached) << attached.error().debug();
  board.play_lines({"the only line"});
  std::uint64_t cursor = attached->start;
  ASSERT_TRUE(korl_test::eventually([&] {
    auto batch = reader->read(attached->session, wire::Filtering{}, cursor, 10, 200ms);
    if (batch) cursor = batch->next;
    return cursor > attached->start;
  }));

  std::atomic<bool> let_go{false};
  std::thread stopping([&] {
    server.reset();
    let_go.store(true);
  });
  // Reads at its end, again and again, each answered at once once the boards are handed over.
  std::size_t answered_at_end = 0;
  const bool ended = korl_test::eventually(
      [&] {
        auto batch = reader->read(attached->session, wire::Filtering{}, cursor, 10, 50ms);
        if (batch && batch->handed_over) ++answered_at_end;
        if (batch) cursor = batch->next;
        return let_go.load();
      },
      60s);
  // Once the reader stops asking, the server lets go of it after the stall in any case.
  stopping.join();
  EXPECT_TRUE(ended) << "the stopping server waited on a reader that only asked again";
  EXPECT_GT(answered_at_end, 0u);
}

// A client that has read its session and then reads an old event again and again, one at a time:
// each read moves the cursor of that request but takes the client nowhere it has not been, so the
// stopping server lets it go after the hand-over's stall rather than serve it for ever.
TEST(HubHandOver, AStoppingServerLetsGoOfAReaderThatReadsAnOldEventAgain) {
  struct Case {
    const char* name;
    bool from_zero;  // else from the session's first event
  };
  for (const Case c : {Case{"from its first event", false}, Case{"from 0", true}}) {
    SCOPED_TRACE(c.name);
    ServedBoard served("ttyOLD0");
    ASSERT_TRUE(served.server);
    auto connected =
        Client::connect(served.home.korl_home() / "hub.sock", "korl rereading reader");
    ASSERT_TRUE(connected) << connected.error().debug();
    std::optional<Client> reader(std::move(*connected));
    auto attached = reader->attach(served.board().port().string(), hand_over_baud());
    ASSERT_TRUE(attached) << attached.error().debug();
    served.board().play_lines({"first", "second", "third"});
    std::uint64_t cursor = attached->start;
    ASSERT_TRUE(korl_test::eventually([&] {
      auto batch = reader->read(attached->session, wire::Filtering{}, cursor, 10, 200ms);
      if (batch) cursor = batch->next;
      return cursor >= attached->start + 3;
    }));

    std::atomic<bool> let_go{false};
    std::thread stopping([&] {
      served.server.reset();
      let_go.store(true);
    });
    const std::uint64_t again = c.from_zero ? 0 : attached->start;
    std::size_t reread = 0;
    const bool ended = korl_test::eventually(
        [&] {
          auto batch = reader->read(attached->session, wire::Filtering{}, again, 1, 50ms);
          if (batch && !batch->events.empty()) ++reread;
          return let_go.load();
        },
        60s);
    // A server still waiting lets go of the reader once its connections close.
    reader.reset();
    stopping.join();
    EXPECT_TRUE(ended) << "the stopping server waited on a reader that read an old event again";
    EXPECT_GT(reread, 0u);
  }
}

// A follower whose command takes nothing while the serving process stops: the follower takes the
// rest of the session into its own process at once and lets go, so the server is not held by the
// command's pace, and the command, once it reads, still gets every line and no word of a loss.
TEST(HubHandOver, AFollowerTakesTheRestOfTheSessionWhateverItsCommandsPace) {
  constexpr std::size_t kLines = 20000;
  ServedBoard served("ttyPACE0");
  ASSERT_TRUE(served.server);
  auto& [home, listed, hub, server, f] = served;
  PtyBoard& board = served.board();
  ASSERT_NO_FATAL_FAILURE(f.follow(board.port().string()));

  std::vector<std::string> said;
  for (std::size_t n = 0; n < kLines; ++n) said.push_back("paced line " + std::to_string(n));
  ASSERT_NO_FATAL_FAILURE(read_ahead(hub, board, said));
  server.reset();

  std::vector<std::string> losses;
  f.receive_lines(said.size(), losses);
  EXPECT_EQ(f.lines, said);
  EXPECT_EQ(losses, std::vector<std::string>{});
  for (const auto& text : f.sayings()) {
    EXPECT_EQ(text.find("may be missing"), std::string::npos) << text;
  }
  f.session.reset();
}

// A follower far behind when the serving process ends, while the board goes on writing: it opens
// the board's port again, serving it now, before the rest of the old session reaches its command,
// and the command still gets every line once, the old session's first.
TEST(HubHandOver, AFollowerFarBehindOpensTheBoardAgainBeforeItHandsOnTheRest) {
  constexpr std::size_t kBehind = 12000;
  constexpr std::size_t kAfter = 300;
  ServedBoard served("ttyWIN0");
  ASSERT_TRUE(served.server);
  auto& [home, listed, hub, server, f] = served;
  PtyBoard& board = served.board();
  // Whether the board was open again, and how much the follower's command had got, when the
  // follower said it went on.
  std::atomic<std::size_t> reopened_when_said{0};
  std::atomic<std::size_t> received_when_said{0};
  *f.on_say = [&] {
    // The board sees the open on a thread of its own: looked for while the follower waits here.
    korl_test::eventually([&] { return !board.closed_spells().empty(); }, 60s);
    reopened_when_said.store(board.closed_spells().size());
    received_when_said.store(f.got->load());
  };
  ASSERT_NO_FATAL_FAILURE(f.follow(board.port().string()));

  std::vector<std::string> said;
  for (std::size_t n = 0; n < kBehind; ++n) said.push_back("behind line " + std::to_string(n));
  ASSERT_NO_FATAL_FAILURE(read_ahead(hub, board, said));
  // The board writes on through the hand-over.
  std::vector<std::string> after;
  for (std::size_t n = 0; n < kAfter; ++n) after.push_back("after line " + std::to_string(n));
  board.play_lines(after, 1ms);
  said.insert(said.end(), after.begin(), after.end());
  server.reset();

  std::vector<std::string> losses;
  f.receive_lines(said.size(), losses);
  EXPECT_EQ(f.lines, said);
  EXPECT_EQ(losses, std::vector<std::string>{});
  ASSERT_EQ(f.sayings().size(), 1u);
  EXPECT_EQ(f.sayings()[0],
            "korl monitor stopped serving the boards and handed them over; serving them here now");
  EXPECT_TRUE(f.link->serving());
  // The port was open again, and the board read by the follower's own hub, before the rest reached
  // the command: by then it had only what the follower had read ahead of it before the hand-over,
  // a few thousand lines at most.
  EXPECT_EQ(reopened_when_said.load(), 1u);
  EXPECT_LT(received_when_said.load(), kBehind / 2);
  f.session.reset();
}

// Opens ports as the system does and, at the first open, hands the hub's boards over and stops
// the serving process, as a serving korl that ends while a client's attach opens the board.
class StopsServingOnOpen : public System {
 public:
  Result<std::unique_ptr<monitor::Link>> open(std::string_view path,
                                              std::uint32_t baud) override {
    auto link = System::open(path, baud);
    if (!stopping.joinable()) {
      if (auto held = hub.lock()) held->hand_over();
      // The server waits for the attach under way to be answered: stopped from elsewhere.
      stopping = std::thread(stop_serving);
    }
    return link;
  }
  std::weak_ptr<Hub> hub;
  std::function<void()> stop_serving;
  std::thread stopping;  // joined by the test
};

TEST(HubHandOver, AMonitorOpenedWhileTheServerHandsOverRecordsThroughWhoeverServesNext) {
  korl_test::TempHome home;
  HandOverBoards listed({"ttyREC0"});
  PtyBoard& board = *listed.boards[0];
  const fs::path socket = home.korl_home() / "hub.sock";
  auto backend = std::make_shared<StopsServingOnOpen>();
  auto hub = Hub::with_backend(backend, kRingEvents, kRingBytes);
  backend->hub = hub;
  std::optional<serve::Server> server;
  {
    auto served = serve::serve(hub, socket, "korl desktop");
    ASSERT_TRUE(served) << served.error().debug();
    server.emplace(std::move(*served));
  }
  backend->stop_serving = [&server] { server.reset(); };

  auto link = Link::open_at(socket, "korl monitor", std::make_shared<System>());
  ASSERT_TRUE(link) << link.error().debug();
  ASSERT_FALSE((*link)->serving());
  MonitorOptions options = hand_over_baud();
  options.record = home.root() / "session.jsonl";
  Following following;
  following.link = *link;
  following.board = board.port().string();
  following.options = options;
  BoardFollower f;
  f.link = *link;
  const std::string followed = following.board;
  auto session =
      HubHandle::attach_from_boot(f.link->handle(), followed, options, std::move(following));
  const bool stopped = backend->stopping.joinable();
  if (stopped) backend->stopping.join();
  ASSERT_TRUE(stopped) << "the serving process was never stopped in the attach: "
                       << (session ? "" : session.error().debug());
  ASSERT_TRUE(session) << session.error().debug();
  f.session.emplace(std::move(*session));
  EXPECT_TRUE(f.link->serving());

  const std::vector<std::string> said = {"recorded one", "recorded two"};
  board.play_lines(said);
  ASSERT_TRUE(f.receive_through(said.back()));
  EXPECT_EQ(korl_test::recorded_lines(*options.record), said);
  f.session.reset();
}

// A process that found nobody serving keeps a hub of its own only while nobody does: asked to
// serve once another process has begun to (the boards were handed over to it meanwhile), it goes
// through that one, whose reader alone opens the board, rather than open its port beside it.
TEST(HubHandOver, ALinkThatFindsAnotherServingWhenItAsksToServeGoesThroughIt) {
  korl_test::TempHome home;
  HandOverBoards listed({"ttyLATE0"});
  const std::string port = listed.boards[0]->port().string();
  const fs::path socket = home.korl_home() / "hub.sock";
  auto late = Link::open_at(socket, "korl run", std::make_shared<System>());
  ASSERT_TRUE(late) << late.error().debug();
  ASSERT_FALSE((*late)->handle()->is_remote());
  auto first = Link::open_at(socket, "korl monitor", std::make_shared<System>());
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_TRUE((*first)->serve());
  ASSERT_TRUE((*first)->serving());

  EXPECT_TRUE((*late)->serve());
  EXPECT_FALSE((*late)->serving());
  auto through = (*late)->handle();
  ASSERT_TRUE(through->is_remote());
  EXPECT_EQ(through->server(), std::optional<std::string>("korl monitor"));
  auto attached = through->attach(port, hand_over_baud());
  ASSERT_TRUE(attached) << attached.error().debug();
  auto boards = (*first)->handle()->boards();
  ASSERT_TRUE(boards) << boards.error().debug();
  ASSERT_EQ(boards->size(), 1u);
  EXPECT_EQ(boards->front().session, std::optional<SessionId>(attached->session));
  through->detach(attached->session);
}

// A follower that recorded through a serving process that ends goes on without the recording,
// which that process's reader kept until the hand-over: the person is told where it ended.
TEST(HubHandOver, AFollowerWhoseRecordingEndsAtTheHandOverSaysWhere) {
  korl_test::TempHome home;
  HandOverBoards listed({"ttyREC1"});
  PtyBoard& board = *listed.boards[0];
  const fs::path socket = home.korl_home() / "hub.sock";
  std::optional<serve::Server> server;
  {
    auto served = serve::serve(Hub::with_backend(std::make_shared<System>(), kRingEvents,
                                                 kRingBytes),
                               socket, "korl desktop");
    ASSERT_TRUE(served) << served.error().debug();
    server.emplace(std::move(*served));
  }
  BoardFollower f;
  f.link = Link::open_at(socket, "korl monitor", std::make_shared<System>()).value();
  MonitorOptions options = hand_over_baud();
  options.record = home.root() / "session.jsonl";
  ASSERT_NO_FATAL_FAILURE(f.follow(board.port().string(), options));
  board.play_lines({"before"});
  ASSERT_TRUE(f.receive_through("before"));

  server.reset();
  board.play_lines({"after"});
  ASSERT_TRUE(f.receive_through("after"));
  EXPECT_EQ(korl_test::recorded_lines(*options.record), std::vector<std::string>{"before"});
  auto said = f.sayings();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("korl desktop stopped serving the boards and handed them over; "))
      << said[0];
  EXPECT_TRUE(said[0].ends_with(". The recording to " + options.record->string() +
                                " ends there, with what came before; record to another name to "
                                "record on"))
      << said[0];
  f.session.reset();
}

}  // namespace
}  // namespace korl_core::hub::client
