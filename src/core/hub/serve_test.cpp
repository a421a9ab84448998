#include "core/hub/serve.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/base/line_stream.hpp"
#include "core/hub/client.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/wire.hpp"
#include "support/fake_programs.hpp"
#include "support/hub_process.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/scripted_backend.hpp"
#include "support/socket_peer.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::hub::serve {
namespace {

namespace fs = std::filesystem;
using json::Json;
using korl_test::PtyBoard;
using korl_test::SocketPeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A connection that answers every line with "got " and the line, and counts connections that
// have finished, so that tests see the transport alone.
struct Echo {
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
  Connection connection() const {
    return [finished = finished](Wire& wire) {
      while (auto line = wire.next_line()) {
        if (!wire.send_line("got " + *line)) break;
      }
      wire.close();
      ++*finished;
    };
  }
};

class Transport : public ::testing::Test {
 protected:
  korl_test::TempDir dir_;
  fs::path socket_ = dir_ / "home/hub.sock";
  Echo echo_;
};

TEST_F(Transport, FilesArePrivateAndTheLockKeepsASecondServerOut) {
  {
    auto server = listen(socket_, echo_.connection());
    ASSERT_TRUE(server) << server.error().debug();
    EXPECT_TRUE(fs::is_socket(socket_));
    EXPECT_EQ(mode_of(socket_), 0600u);
    EXPECT_EQ(mode_of(dir_ / "home/hub.lock"), 0600u);
    EXPECT_EQ(lock_path(socket_), dir_ / "home/hub.lock");
    // Nothing of the private folder the socket was made in is left behind.
    EXPECT_FALSE(fs::exists(dir_ / ("home/hub.sock." + std::to_string(::getpid()))));

    auto before = inode_of(socket_);
    auto second = listen(socket_, echo_.connection());
    ASSERT_FALSE(second);
    ASSERT_TRUE(second.error().is<error::HubServed>()) << second.error().debug();
    EXPECT_EQ(second.error().get<error::HubServed>()->value, socket_.string());
    EXPECT_EQ(inode_of(socket_), before);

    SocketPeer peer(socket_);
    EXPECT_EQ(peer.ask("ping"), "got ping");
  }
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_TRUE(fs::exists(dir_ / "home/hub.lock"));
  auto again = listen(socket_, echo_.connection());
  ASSERT_TRUE(again) << again.error().debug();
}

// The other process is a program of its own, not a fork of this one: the server's thread, just
// started, may hold the allocator's lock at a fork, and a forked child that serves would wait on
// it for ever.
TEST_F(Transport, ASecondServerInAnotherProcessIsRefused) {
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  korl_test::RunOptions options;
  options.stdin_text = "\n";
  auto second = korl_test::run_program({KORL_HUB_PROBE, socket_.string()}, options);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("already serves the board hub on " + socket_.string()),
            std::string::npos)
      << second.err;
}

TEST_F(Transport, StaleFilesOfACrashedServerDoNotStopANewOne) {
  fs::create_directories(socket_.parent_path());
  { std::ofstream(socket_) << "left by a crash"; }
  fs::path stale = socket_.parent_path() / ("hub.sock." + std::to_string(::getpid()));
  fs::create_directories(stale / "inner");
  ::chmod(socket_.c_str(), 0644);

  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  EXPECT_TRUE(fs::is_socket(socket_));
  EXPECT_EQ(mode_of(socket_), 0600u);
  EXPECT_FALSE(fs::exists(stale));
  SocketPeer peer(socket_);
  EXPECT_EQ(peer.ask("ping"), "got ping");
}

TEST_F(Transport, AFolderThatCannotBeMadeIsAWriteFailure) {
  fs::path file = dir_.write("plain", "not a folder");
  auto server = listen(file / "hub.sock", echo_.connection());
  ASSERT_FALSE(server);
  ASSERT_TRUE(server.error().is<error::WriteFailed>()) << server.error().debug();
  EXPECT_EQ(server.error().get<error::WriteFailed>()->path, file.string());
}

TEST_F(Transport, LinesAreFramedByLineFeeds) {
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  SocketPeer peer(socket_);
  ASSERT_TRUE(peer.connected());
  // Two lines in one write, one line in two writes, an empty line, a carriage return kept for
  // the request reader, and a line longer than the read buffer.
  peer.send("one\ntwo\nthr");
  peer.send("ee\n\ncr\r\n");
  std::string long_line(3 * kLineBuffer + 17, 'x');
  peer.send_line(long_line);
  for (std::string want : {"one", "two", "three", "", "cr\r"})
    EXPECT_EQ(peer.line(), "got " + want);
  EXPECT_EQ(peer.line(), "got " + long_line);
  // A last line without its line feed is still answered once the client stops sending.
  peer.send("last");
  peer.shut_sending();
  EXPECT_EQ(peer.line(), "got last");
  EXPECT_TRUE(peer.ended());
}

TEST_F(Transport, ALineThatIsNotUtf8EndsTheConnectionWithoutAnAnswer) {
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  SocketPeer peer(socket_);
  EXPECT_EQ(peer.ask("fine"), "got fine");
  peer.send("bad \xff\xfe\n");
  EXPECT_TRUE(peer.ended());
}

TEST_F(Transport, StoppingEndsEveryConnectionAndRemovesTheSocket) {
  auto server = std::make_optional(listen(socket_, echo_.connection()));
  ASSERT_TRUE(*server) << (*server).error().debug();
  SocketPeer first(socket_);
  SocketPeer second(socket_);
  EXPECT_EQ(first.ask("a"), "got a");
  EXPECT_EQ(second.ask("b"), "got b");
  server.reset();
  EXPECT_TRUE(first.ended());
  EXPECT_TRUE(second.ended());
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(Transport, ConnectionsFromAnotherUserAreClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = listen(socket_, echo_.connection());
  ASSERT_TRUE(server) << server.error().debug();
  // Loosen everything on the way so that only the server's own check stands in the way.
  for (fs::path p = socket_.parent_path(); p != p.root_path(); p = p.parent_path()) {
    if (p.string().rfind(dir_.path().string(), 0) == 0) ::chmod(p.c_str(), 0755);
  }
  ::chmod(socket_.c_str(), 0666);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // What the child saw: 'c' connect failed, 'e' the server closed without answering, 'a' an
    // answer came.
    char seen = 'c';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        (void)::send(fd, "ping\n", 5, MSG_NOSIGNAL);
        char buf[64];
        seen = ::recv(fd, buf, sizeof(buf), 0) > 0 ? 'a' : 'e';
      }
    }
    (void)::write(pipe_fds[1], &seen, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char seen = 0;
  EXPECT_EQ(::read(pipe_fds[0], &seen, 1), 1);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen, 'e');
  // The same user is still served.
  SocketPeer peer(socket_);
  EXPECT_EQ(peer.ask("ping"), "got ping");
}

// ---- The hub served over the socket ----

constexpr std::string_view kBoard = "PTY0001";
constexpr std::string_view kSuffix =
    "); this korl speaks hub protocol 5, so update the other korl to the same version";

// A real hub with one pseudo-terminal board, served at a socket in a private home. Clients are
// second processes that speak raw JSON lines.
class HubServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = serve(hub_, socket_, "korl test");
    ASSERT_TRUE(server) << server.error().debug();
    server_.emplace(std::move(*server));
  }

  void TearDown() override {
    server_.reset();
    // Connection threads are detached; wait for every one of them to have let go of the hub.
    EXPECT_TRUE(hub_refs_become(1)) << "a connection still holds the hub";
  }

  // Every connection thread holds the hub while it runs, so once the count is back where it was
  // before a connection came, that connection has given back all it took.
  bool hub_refs_become(long count) {
    return korl_test::eventually([&] { return hub_.use_count() == count; });
  }

  // The next answer line, as JSON; null when none came.
  static Json next(SocketPeer& peer, std::chrono::milliseconds within = korl_test::kPatience) {
    auto line = peer.line(within);
    if (!line) return Json();
    auto parsed = json::parse_strict(*line);
    EXPECT_TRUE(parsed) << *line;
    return parsed ? *parsed : Json();
  }
  static Json ask(SocketPeer& peer, const Json& request) {
    peer.send_line(json::compact(request));
    return next(peer);
  }

  static Json attach_request() {
    return {{"request", "attach"},
            {"board", kBoard},
            {"options", {{"baud", 115200}, {"decoding", {{"defmt", false}}}, {"reset", false}}}};
  }
  static Json read_request(std::uint64_t session, std::uint64_t cursor, std::uint64_t wait_ms,
                           Json filter = Json::object()) {
    return {{"request", "read"}, {"session", session}, {"cursor", cursor},
            {"max", 100},        {"wait_ms", wait_ms}, {"filter", std::move(filter)}};
  }

  // Reads the session through `peer` until an event passes `done`; gives every event read.
  static std::vector<Json> read_until(SocketPeer& peer, std::uint64_t session,
                                      std::uint64_t& cursor,
                                      const std::function<bool(const Json&)>& done) {
    std::vector<Json> events;
    bool found = false;
    korl_test::eventually([&] {
      Json answer = ask(peer, read_request(session, cursor, 200));
      if (answer.value("response", "") != "batch") {
        ADD_FAILURE() << answer.dump();
        return true;
      }
      cursor = answer["batch"]["next"].get<std::uint64_t>();
      for (auto& event : answer["batch"]["events"]) {
        events.push_back(event);
        if ((found = done(event))) break;
      }
      return found;
    });
    if (!found) ADD_FAILURE() << "the awaited event did not come";
    return events;
  }
  static std::function<bool(const Json&)> line_saying(std::string text) {
    return [text = std::move(text)](const Json& e) {
      return e.value("event", "") == "line" && e.value("text", "") == text;
    };
  }

  std::optional<SessionId> session_on_board() {
    for (const auto& row : hub_->boards()) {
      if (row.id.text() == kBoard) return row.session;
    }
    return std::nullopt;
  }

  static std::string error_line(std::string_view code, std::string_view message) {
    Json j = {{"response", "error"}, {"error", {{"code", code}, {"message", message}}}};
    return json::compact(j);
  }

  korl_test::TempHome home_;
  PtyBoard board_;
  std::shared_ptr<korl_test::ScriptedBackend> backend_ =
      std::make_shared<korl_test::ScriptedBackend>(board_);
  std::shared_ptr<Hub> hub_ = Hub::with_backend(backend_);
  fs::path socket_ = home_.korl_home() / "hub.sock";
  std::optional<Server> server_;
};

TEST_F(HubServer, HelloBoardsAndQuestionsAboutAnIdleBoard) {
  SocketPeer peer(socket_);
  // The client's version is not compared with anything; the server names itself.
  EXPECT_EQ(peer.ask(R"({"request":"hello","client":"korl run","version":4})"),
            R"({"response":"hello","server":"korl test","version":5})");

  Json boards = ask(peer, {{"request", "boards"}});
  ASSERT_EQ(boards["response"], "boards") << boards.dump();
  ASSERT_EQ(boards["boards"].size(), 1u) << boards.dump();
  const Json& row = boards["boards"][0];
  EXPECT_EQ(row["id"], kBoard);
  EXPECT_EQ(row["port"]["path"], board_.port().string());
  EXPECT_EQ(row["connected"], true);
  EXPECT_TRUE(row["lease"].is_null());
  EXPECT_TRUE(row["session"].is_null());

  EXPECT_EQ(peer.ask(R"({"request":"holder","board":"PTY0001"})"),
            R"({"response":"holder","holder":null})");
  EXPECT_EQ(peer.ask(R"({"request":"last_boot","board":"PTY0001"})"),
            R"({"response":"boot","boot":null})");
  // A hub operation's error keeps its own code.
  Json reset = ask(peer, {{"request", "reset"}, {"board", kBoard}, {"holder", "korl test"}});
  EXPECT_EQ(reset["error"]["code"], "board_unreachable") << reset.dump();
  EXPECT_FALSE(hub_->holder(kBoard));

  // Only one server per socket path.
  auto second = serve(hub_, socket_, "korl other");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<error::HubServed>()) << second.error().debug();
  EXPECT_EQ(peer.ask(R"({"request":"hello","client":"x","version":5})"),
            R"({"response":"hello","server":"korl test","version":5})");
}

TEST_F(HubServer, ALineThatIsNoRequestIsAnsweredAndTheConnectionGoesOn) {
  SocketPeer peer(socket_);
  const std::string bad[] = {
      "hello",
      "",
      R"({"request":"nope"})",
      R"({"client":"korl run","version":5})",
      R"({"request":"read","session":1,"cursor":0,"max":10,"filter":{}})",
      R"({"request":"boards"} {"request":"boards"})",
      R"({"request":"detach","session":-1})",
  };
  for (const auto& line : bad) {
    auto reader_error = wire::read_request(line);
    ASSERT_FALSE(reader_error) << line;
    EXPECT_EQ(peer.ask(line), error_line("command_failed",
                                         "the board hub could not read a request (" +
                                             reader_error.error().message() + std::string(kSuffix)))
        << line;
  }
  EXPECT_EQ(peer.ask(R"({"version":5,"client":"korl run","request":"hello"})"),
            R"({"response":"hello","server":"korl test","version":5})");

  // A last request without its line feed is still answered once the client stops sending.
  peer.send(R"({"request":"holder","board":"PTY0001"})");
  peer.shut_sending();
  EXPECT_EQ(peer.line(), R"({"response":"holder","holder":null})");
  EXPECT_TRUE(peer.ended());
}

TEST_F(HubServer, ABoardSessionThroughTheSocket) {
  SocketPeer peer(socket_);
  Json first = ask(peer, attach_request());
  ASSERT_EQ(first["response"], "attached") << first.dump();
  const auto session = first["attached"]["session"].get<SessionId>();
  EXPECT_EQ(first["attached"]["joined"], false);
  // Attaching again joins the same session and replaces this connection's attachment.
  Json again = ask(peer, attach_request());
  EXPECT_EQ(again["attached"]["session"], session);
  EXPECT_EQ(again["attached"]["joined"], true);

  board_.play_lines({"hello from the board", "rst:0x15 (USB_UART_CHIP_RESET),boot:0x8"});
  std::uint64_t cursor = first["attached"]["start"].get<std::uint64_t>();
  read_until(peer, session, cursor, [](const Json& e) { return e.value("event", "") == "boot"; });
  Json boot = ask(peer, {{"request", "last_boot"}, {"board", kBoard}});
  EXPECT_EQ(boot["boot"]["event"], "boot") << boot.dump();
  Json end = ask(peer, {{"request", "end"}, {"session", session}});
  EXPECT_EQ(end, Json({{"response", "cursor"}, {"cursor", cursor}}));

  // Writes: bytes as hex text, checked before anything reaches the board.
  struct WriteCase {
    std::string hex;
    std::string answer;
  };
  const std::string done = R"({"response":"done"})";
  const std::string not_hex =
      error_line("command_failed", "the board hub got bytes that are not hex");
  for (const auto& c : {WriteCase{"abc", not_hex}, WriteCase{"zz", not_hex}, WriteCase{"", done},
                        WriteCase{"6869210d", done}}) {
    EXPECT_EQ(peer.ask(json::compact({{"request", "write"}, {"board", kBoard}, {"hex", c.hex}})),
              c.answer)
        << c.hex;
  }
  EXPECT_TRUE(board_.wait_for_received("hi!\r", PtyBoard::Deadline(5s)));
  EXPECT_EQ(board_.received(), "hi!\r") << "nothing of the refused writes";

  fs::path recording = home_.root() / "session.jsonl";
  EXPECT_EQ(peer.ask(json::compact(
                {{"request", "record"}, {"board", kBoard}, {"path", recording.string()}})),
            done);
  EXPECT_EQ(hub_->recording(kBoard), recording);
  EXPECT_EQ(peer.ask(R"({"request":"record","board":"PTY0001"})"), done);
  EXPECT_FALSE(hub_->recording(kBoard));

  // A session this connection never attached is left alone; detaching its own closes it, since
  // the second attach left one attachment only.
  EXPECT_EQ(peer.ask(json::compact({{"request", "detach"}, {"session", session + 100}})), done);
  EXPECT_EQ(session_on_board(), session);
  EXPECT_EQ(peer.ask(json::compact({{"request", "detach"}, {"session", session}})), done);
  EXPECT_EQ(session_on_board(), std::nullopt);
  Json closed = ask(peer, {{"request", "end"}, {"session", session}});
  EXPECT_EQ(closed["response"], "error") << closed.dump();
}

TEST_F(HubServer, AReadOfManyEventsIsOneAnswerOfThemAllInOrder) {
  SocketPeer peer(socket_);
  Json attached = ask(peer, attach_request());
  ASSERT_EQ(attached["response"], "attached") << attached.dump();
  const auto session = attached["attached"]["session"].get<SessionId>();
  const auto start = attached["attached"]["start"].get<std::uint64_t>();
  std::vector<std::string> lines;
  for (int i = 0; i < 1500; ++i) lines.push_back(fmt::format("line {}", i));
  board_.play_lines(lines);
  std::uint64_t end = start;
  read_until(peer, session, end, line_saying("line 1499"));

  struct ReadCase {
    std::uint64_t max;
    Json filter;
    std::vector<int> numbers;  // the lines the answer holds, in order
  };
  std::vector<int> all(1500);
  std::iota(all.begin(), all.end(), 0);
  std::vector<int> odd_600;
  for (int i = 1; odd_600.size() < 600; i += 2) odd_600.push_back(i);
  for (const auto& c : {ReadCase{1000000, Json::object(), all},
                        ReadCase{600, {{"pattern", "[13579]$"}}, odd_600}}) {
    Json request = read_request(session, start, 0, c.filter);
    request["max"] = c.max;
    Json answer = ask(peer, request);
    ASSERT_EQ(answer["response"], "batch") << answer.dump().substr(0, 300);
    std::vector<int> numbers;
    for (const auto& e : answer["batch"]["events"]) {
      numbers.push_back(std::stoi(e["text"].get<std::string>().substr(5)));
    }
    EXPECT_EQ(numbers, c.numbers) << c.max;
    // The next read goes on right after the last event this one took.
    const auto last = answer["batch"]["events"].back()["seq"].get<std::uint64_t>();
    EXPECT_EQ(answer["batch"]["next"], last + 1) << c.max;
    EXPECT_EQ(answer["batch"]["dropped"], 0) << c.max;
  }
}

TEST_F(HubServer, AReadWaitsAtMostFiveSecondsAndRefusesABadPatternAtOnce) {
  SocketPeer peer(socket_);
  SocketPeer poller(socket_);
  Json attached = ask(peer, attach_request());
  const auto session = attached["attached"]["session"].get<SessionId>();
  const auto cursor = ask(peer, {{"request", "end"}, {"session", session}})["cursor"];

  // A long poll on a quiet board holds its own connection only.
  auto polled = Clock::now();
  poller.send_line(json::compact(read_request(session, cursor, 60000)));

  auto asked = Clock::now();
  Json bad = ask(peer, read_request(session, cursor, 60000, {{"pattern", "("}}));
  EXPECT_LT(Clock::now() - asked, 4s) << "answered before any wait";
  EXPECT_EQ(bad["error"]["code"], "bad_pattern") << bad.dump();

  asked = Clock::now();
  Json short_wait = ask(peer, read_request(session, cursor, 300));
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_EQ(short_wait["batch"]["events"], Json::array()) << short_wait.dump();

  Json long_wait = next(poller, 15s);
  auto waited = Clock::now() - polled;
  EXPECT_EQ(long_wait["batch"]["events"], Json::array()) << long_wait.dump();
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 10s) << "a wait of 60 s is cut to 5 s";
}

TEST_F(HubServer, LeasesTakenThroughAConnectionEndWithIt) {
  const std::string done = R"({"response":"done"})";
  const std::string lease = R"({"request":"lease","board":"PTY0001","holder":"korl mcp"})";
  // The serving process reads the board itself, so the hub knows the board by its port path too.
  auto local = Hub::share(hub_, kBoard, MonitorOptions{});
  ASSERT_TRUE(local) << local.error().debug();
  const long base = hub_.use_count();
  SocketPeer owner(socket_);
  EXPECT_EQ(owner.ask(lease), done);
  EXPECT_EQ(owner.ask(lease), done);
  EXPECT_EQ(hub_->holder(kBoard), "korl mcp");
  // What one connection that holds no attachment adds to the hub's count.
  const long idle = hub_.use_count();
  const long per_connection = idle - base;

  {
    // The same holder through another connection: that connection took nothing, so its end
    // leaves the lease where it is.
    SocketPeer same(socket_);
    EXPECT_EQ(same.ask(lease), done);
    Json refused = ask(same, {{"request", "lease"}, {"board", kBoard}, {"holder", "korl desktop"}});
    EXPECT_EQ(refused["error"]["code"], "board_leased") << refused.dump();
  }
  ASSERT_TRUE(hub_refs_become(idle));
  EXPECT_EQ(hub_->holder(kBoard), "korl mcp");

  // Released under another name for the board: free in the hub, still on the owner's list, and
  // that late release fails quietly against the next holder.
  EXPECT_EQ(
      owner.ask(json::compact(
          {{"request", "release"}, {"board", board_.port().string()}, {"holder", "korl mcp"}})),
      done);
  EXPECT_FALSE(hub_->holder(kBoard));
  SocketPeer next_holder(socket_);
  EXPECT_EQ(next_holder.ask(R"({"request":"lease","board":"PTY0001","holder":"korl desktop"})"),
            done);
  owner.disconnect();
  ASSERT_TRUE(hub_refs_become(base + per_connection));
  EXPECT_EQ(hub_->holder(kBoard), "korl desktop");

  // Stopping the server ends every connection and so frees what they hold.
  server_.reset();
  EXPECT_TRUE(next_holder.ended());
  EXPECT_TRUE(korl_test::eventually([&] { return !hub_->holder(kBoard); }));
}

TEST_F(HubServer, BorrowLendsThePortUntilTheClientsNextLine) {
  SocketPeer reader(socket_);
  Json attached = ask(reader, attach_request());
  const auto session = attached["attached"]["session"].get<SessionId>();
  std::uint64_t cursor = attached["attached"]["start"].get<std::uint64_t>();

  SocketPeer client(socket_);
  EXPECT_EQ(client.ask(R"({"request":"return"})"),
            error_line("command_failed", "the board hub got a return without a borrow"));

  const std::string borrow = R"({"request":"borrow","board":"PTY0001","holder":"korl flasher"})";
  const std::string done = R"({"response":"done"})";
  Json borrowed = ask(client, Json::parse(borrow));
  ASSERT_EQ(borrowed["response"], "borrowed") << borrowed.dump();
  EXPECT_EQ(borrowed["port"]["path"], board_.port().string());
  EXPECT_EQ(hub_->holder(kBoard), "korl flasher");
  EXPECT_EQ(client.ask(R"({"request":"return"})"), done);
  EXPECT_FALSE(hub_->holder(kBoard));

  // Any line ends the loan and gets no answer of its own: the next answer is the borrow's.
  ASSERT_EQ(ask(client, Json::parse(borrow))["response"], "borrowed");
  EXPECT_EQ(client.ask(R"({"request":"boards"})"), done);
  EXPECT_EQ(client.ask(R"({"request":"hello","client":"x","version":5})"),
            R"({"response":"hello","server":"korl test","version":5})");

  // A client that goes away during a loan gives the port back to the reader.
  ASSERT_EQ(ask(client, Json::parse(borrow))["response"], "borrowed");
  client.disconnect();
  ASSERT_TRUE(korl_test::eventually([&] { return !hub_->holder(kBoard); }));
  board_.play_lines({"back with the reader"});
  read_until(reader, session, cursor, line_saying("back with the reader"));
}

// A loan that waits behind another of the same holder is told whose turn it waits for, as a line
// before its answer, only when it says it reads such lines: a client of the previous release
// takes the first line after its borrow for the answer, so it waits silently and is lent the port.
TEST_F(HubServer, AWaitingLoanIsToldWhoseTurnOnlyWhenItSaysItReadsLines) {
  const Json old_form = {{"request", "borrow"}, {"board", kBoard}, {"holder", "korl erase"}};
  Json new_form = old_form;
  new_form["reads_lines"] = true;
  struct Case {
    const char* what;
    const Json& request;
    bool told;
  } cases[] = {
      {"a client of the previous release", old_form, false},
      {"a client that reads lines", new_form, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPeer first(socket_);
    ASSERT_EQ(ask(first, old_form)["response"], "borrowed");
    SocketPeer second(socket_);
    second.send_line(json::compact(c.request));
    // Both loans are under way once the server counts the second: any line it had for the
    // second went out before.
    ASSERT_TRUE(korl_test::eventually([&] { return server_->works()->now().size() == 2; }));
    if (c.told) {
      Json line = next(second);
      EXPECT_EQ(line["response"], "line") << line.dump();
      EXPECT_NE(line.value("text", "").find("korl erase (process "), std::string::npos)
          << line.dump();
      EXPECT_NE(line.value("text", "").find(" is using PTY0001; waiting for it to finish"),
                std::string::npos)
          << line.dump();
    }
    EXPECT_EQ(first.ask(R"({"request":"return"})"), R"({"response":"done"})");
    Json lent = next(second);
    EXPECT_EQ(lent["response"], "borrowed") << lent.dump();
    EXPECT_EQ(second.ask(R"({"request":"return"})"), R"({"response":"done"})");
    ASSERT_TRUE(korl_test::eventually([&] { return !hub_->holder(kBoard); }));
  }
}

TEST_F(HubServer, AFlashStreamsTheToolsLinesAndProgressBeforeItsAnswer) {
  home_.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  backend_->script({
      "[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/pty'",
      "[2025-01-01T10:00:02Z DEBUG] Writing command: FlashDeflBegin { size: 1000, blocks: 2, "
      "block_size: 4000, offset: 10000 }",
      "[2025-01-01T10:00:02Z DEBUG] Writing command: FlashDeflData { sequence: 0 }",
      "[2025-01-01T10:00:02Z DEBUG] Writing command: FlashDeflData { sequence: 1 }",
      "[2025-01-01T10:00:02Z DEBUG] Writing command: FlashMd5 { offset: 10000, size: 1000 }",
      "Flashing has completed!",
  });
  SocketPeer client(socket_);
  Json request = {
      {"request", "flash"},
      {"board", kBoard},
      {"project", (home_.root() / "blinky").string()},
      {"options", {{"baud", nullptr}, {"extra", {"--no-verify"}}, {"holder", nullptr}}}};
  client.send_line(json::compact(request));
  std::vector<std::string> answers;
  for (;;) {
    auto line = client.line();
    ASSERT_TRUE(line) << "the flash was not answered";
    answers.push_back(*line);
    if (line->find(R"("response":"done")") != std::string::npos ||
        line->find(R"("response":"error")") != std::string::npos)
      break;
  }
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"response":"line","text":"[2025-01-01T10:00:00Z INFO ] Serial port: '/dev/pty'"})",
          R"({"response":"written","written":{"offset":65536,"done":0,"total":2}})",
          R"({"response":"written","written":{"offset":65536,"done":1,"total":2}})",
          R"({"response":"written","written":{"offset":65536,"done":2,"total":2}})",
          R"({"response":"line","text":"Flashing has completed!"})",
          R"({"response":"done"})",
      }));
  auto flashes = backend_->flashes();
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_EQ(flashes[0].first, board_.port().string());
  EXPECT_EQ(flashes[0].second.extra, std::vector<std::string>{"--no-verify"});

  // A folder that is no project is refused before anything is flashed.
  fs::create_directories(home_.root() / "empty");
  request["project"] = (home_.root() / "empty").string();
  Json refused = ask(client, request);
  EXPECT_EQ(refused["error"]["code"], "not_project") << refused.dump();
  EXPECT_EQ(backend_->flashes().size(), 1u);
}

TEST_F(HubServer, AClientThatStopsReadingDuringAFlashHoldsUpNeitherTheFlashNorTheBoard) {
  home_.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  // Far more output than a socket holds for a client that reads nothing.
  backend_->script(std::vector<std::string>(20000, std::string(200, 'o')));
  auto fd = connect_unix(socket_, LineStream::within(5s));
  ASSERT_TRUE(fd);
  LineStream deaf(std::move(*fd), 1 << 20);
  Json request = {
      {"request", "flash"},
      {"board", kBoard},
      {"project", (home_.root() / "blinky").string()},
      {"options", {{"baud", nullptr}, {"extra", Json::array()}, {"holder", "korl deaf"}}}};
  ASSERT_TRUE(deaf.write_line(json::compact(request)));
  ASSERT_TRUE(backend_->wait_for_flashes(1));
  // The flash runs to its end, and the board is free for others while the client stays.
  EXPECT_TRUE(korl_test::eventually([&] { return backend_->running() == 0; }))
      << "the flash is stuck";
  EXPECT_TRUE(korl_test::eventually([&] { return !hub_->holder(kBoard); }))
      << "the board stays leased";
  SocketPeer other(socket_);
  EXPECT_EQ(other.ask(R"({"request":"lease","board":"PTY0001","holder":"korl next"})"),
            R"({"response":"done"})");
}

TEST_F(HubServer, AClientThatHangsUpDuringAFlashStopsIt) {
  // Its program ended or was stopped: nobody is left to see the flash through, and the tool must
  // not go on with the board.
  home_.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  backend_->hold();
  {
    SocketPeer client(socket_);
    Json request = {
        {"request", "flash"},
        {"board", kBoard},
        {"project", (home_.root() / "blinky").string()},
        {"options", {{"baud", nullptr}, {"extra", Json::array()}, {"holder", "korl gone"}}}};
    client.send_line(json::compact(request));
    ASSERT_TRUE(backend_->wait_for_flashes(1));
    EXPECT_EQ(backend_->running(), 1u);
    client.disconnect();
  }
  bool stopped = korl_test::eventually([&] { return backend_->running() == 0; });
  backend_->release();
  EXPECT_TRUE(stopped) << "the flash of a client that hung up runs on";
  EXPECT_TRUE(korl_test::eventually([&] { return !hub_->holder(kBoard); }))
      << "the board stays leased";
}

// A home whose hub lists a pseudo-terminal board, with the managed flashing tools installed, for
// hubs served by processes of their own.
struct ListedBoard {
  korl_test::TempHome home;
  PtyBoard board;
  korl_test::ScopedEnv listed{"KORL_EXTRA_PORTS", ports_file()};

  ListedBoard() {
    korl_test::FakePrograms::install_into(home.korl_home() / "bin",
                                          {"cargo-espflash", "espflash"});
  }
  std::string ports_file() {
    Json ports = Json::array();
    ports.push_back({{"path", board.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", kBoard}}},
                     {"description", "pseudo-terminal board"}});
    return home.dir().write("ports.json", ports.dump()).string();
  }
};

TEST(HubServerProcess, AFlashAskedForOverTheSocketBuildsWithTheAskingProcesssTools) {
  ListedBoard listed;
  korl_test::TempHome& home = listed.home;
  PtyBoard& board = listed.board;
  // Terminal A serves the hub; terminal B, which has cargo and a variable of its own, flashes.
  const fs::path socket = home.korl_home() / "hub.sock";
  korl_test::HubProcess terminal_a(socket);
  ASSERT_TRUE(terminal_a.ready());
  korl_test::FakePrograms fakes;
  korl_test::ScopedEnv only_in_b("TERMINAL_B", "yes");
  home.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  auto terminal_b =
      client::HubHandle::open_at(socket, "korl flash", std::make_shared<System>()).value();
  ASSERT_TRUE(terminal_b.is_remote());

  auto flashed = terminal_b.flash(kBoard, home.root() / "blinky", FlashOptions{},
                                  [](const espflash::FlashOutput&) {});
  ASSERT_TRUE(flashed) << flashed.error().debug();
  auto calls = fakes.calls("cargo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env["TERMINAL_B"], "yes");
  EXPECT_TRUE(fs::equivalent(calls[0].cwd, home.root() / "blinky"));
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"espflash", "flash", "--release", "--port",
                                                     board.port().string(),
                                                     "--non-interactive"}));
}

// The process serving the hub is killed outright in the middle of a flash: the flashing tool
// and what it started end with it, rather than write the board with nobody to answer to, and
// until they have ended (one that ignores SIGTERM lasts the guard's grace) the port is not
// opened: an orphaned flasher may still write it. A process the tool started in a session of
// its own gets away, but it is no flasher and keeps no port from anyone.
TEST(HubServerProcess, AHubKilledMidFlashLeavesNoFlasherAndThePortWaitsOnlyForTheFlasher) {
  ListedBoard listed;
  korl_test::TempHome& home = listed.home;
  PtyBoard& board = listed.board;
  const fs::path socket = home.korl_home() / "hub.sock";
  std::optional<korl_test::HubProcess> serving(std::in_place, socket);
  ASSERT_TRUE(serving->ready());
  korl_test::FakePrograms fakes;
  const fs::path pids = home.root() / "flash.pids";
  fakes.script("cargo", "if [ \"$1\" = espflash ]; then\n"
                        "  trap '' TERM\n"
                        "  sleep 600 & a=$!\n"
                        "  setsid sleep 600 & b=$!\n"
                        "  echo $$ $a $b > '" + pids.string() + ".new'\n"
                        "  mv '" + pids.string() + ".new' '" + pids.string() + "'\n"
                        "  wait\n"
                        "fi\n");
  home.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  std::thread flashing([&] {
    auto asking =
        client::HubHandle::open_at(socket, "korl flash", std::make_shared<System>()).value();
    (void)asking.flash(kBoard, home.root() / "blinky", FlashOptions{},
                       [](const espflash::FlashOutput&) {});
  });
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(pids); }, 30s));
  pid_t tool = 0, child = 0, away = 0;
  std::ifstream(pids) >> tool >> child >> away;
  ASSERT_GT(away, 0);
  ::kill(serving->pid(), SIGKILL);
  serving.reset();
  flashing.join();

  // Only while the flasher's child still runs (a busy machine may take longer than the grace).
  auto refused = flash_lock::wait_free(board.port().string(), 0ms);
  if (korl_test::process_runs(child)) {
    ASSERT_FALSE(refused) << "the port was free while a flasher still ran";
    EXPECT_NE(refused.error().message().find("a flashing tool that an earlier korl started "
                                             "still writes it"),
              std::string::npos)
        << refused.error().message();
  }
  EXPECT_TRUE(korl_test::eventually(
      [&] { return !korl_test::process_runs(tool) && !korl_test::process_runs(child); }, 10s))
      << "the flashing tool or its child outlived the hub";

  ASSERT_TRUE(korl_test::process_runs(away));
  System system;
  auto opened = system.open(board.port().string(), 115200);
  EXPECT_TRUE(opened) << opened.error().message();
  ::kill(away, SIGKILL);
  ::kill(tool, SIGKILL);
  ::kill(child, SIGKILL);
}

// An agent opens the board that the hub it shares is flashing (its own flash, or another
// holder's): the flash is a lease, and the answer names its holder at once, not a cable.
TEST(HubServerProcess, OpeningABoardThatTheHubFlashesNamesTheFlashsHolder) {
  ListedBoard listed;
  korl_test::TempHome& home = listed.home;
  korl_test::FakePrograms fakes;
  const fs::path started = home.root() / "started";
  const fs::path go = home.root() / "go";
  fakes.script("cargo", "touch '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                            "' ]; do sleep 0.05; done\n");
  home.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  auto opened_hub = client::HubHandle::open_at(home.korl_home() / "hub.sock", "korl mcp",
                                               std::make_shared<System>());
  ASSERT_TRUE(opened_hub) << opened_hub.error().debug();
  auto& handle = *opened_hub;
  ASSERT_FALSE(handle.is_remote());
  Result<void> flashed;
  std::thread flashing([&] {
    flashed = handle.flash(kBoard, home.root() / "blinky", FlashOptions{},
                           [](const espflash::FlashOutput&) {});
  });
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(started); }, 30s));
  auto opened = handle.attach(kBoard, MonitorOptions{});
  home.dir().write("go", "");
  flashing.join();
  EXPECT_TRUE(flashed) << flashed.error().debug();
  ASSERT_FALSE(opened);
  const auto* leased = opened.error().get<error::BoardLeased>();
  ASSERT_NE(leased, nullptr) << opened.error().debug();
  EXPECT_EQ(leased->board, kBoard);
  EXPECT_EQ(leased->holder, "korl mcp");
  auto after = handle.attach(kBoard, MonitorOptions{});
  EXPECT_TRUE(after) << after.error().debug();
}

TEST_F(HubServer, AnOverlongOrTooDeepRequestIsAnsweredAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string line;
    std::string answer_starts;
    bool closes;
  };
  const std::string too_deep = R"({"response":"error","error":{"code":"command_failed",)"
                               R"("message":"the board hub could not read a request (nested )"
                               R"(deeper than 512 levels); this korl speaks hub protocol 5)";
  const Case cases[] = {
      {"overlong", std::string(Wire::kLongestLine + 1, ' ') + R"({"request":"boards"})",
       R"({"response":"error","error":{"code":"command_failed","message":"the board hub takes )"
       R"(a request of at most 1048576 bytes and got a longer one, so it took none of it; a )"
       R"(flash request carries the whole environment of the process that asks, so a very )"
       R"(large environment is the likely cause"}})",
       true},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), too_deep, false},
      {"deep object",
       [] {
         std::string line;
         for (int i = 0; i < 100000; ++i) line += R"({"a":)";
         return line + "1" + std::string(100000, '}');
       }(),
       too_deep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPeer peer(socket_);
    auto answer = peer.ask(c.line);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(c.answer_starts)) << answer->substr(0, 300);
    if (c.closes) {
      EXPECT_TRUE(peer.ended());
    } else {
      EXPECT_EQ(peer.ask(R"({"request":"holder","board":"PTY0001"})"),
                R"({"response":"holder","holder":null})");
    }
    SocketPeer next(socket_);
    EXPECT_EQ(next.ask(R"({"request":"holder","board":"PTY0001"})"),
              R"({"response":"holder","holder":null})");
  }
}

// The descriptors this process has open.
long open_descriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// Connects and says hello, so that the server is known to serve the connection.
std::optional<LineStream> greeted(const fs::path& socket) {
  auto fd = connect_unix(socket, LineStream::within(5s));
  if (!fd) return std::nullopt;
  LineStream stream(std::move(*fd), 1 << 20);
  if (!stream.write_line(R"({"request":"hello","client":"korl idle","version":5})",
                         LineStream::within(5s))) {
    return std::nullopt;
  }
  auto answer = stream.read_line(LineStream::within(korl_test::kPatience));
  if (!answer || !*answer || !(*answer)->starts_with(R"({"response":"hello")")) return std::nullopt;
  return stream;
}

TEST_F(HubServer, AnIdleConnectionCostsTheServerOneDescriptor) {
  constexpr int kClients = 100;
  const long before = open_descriptors();
  std::vector<LineStream> idle;
  for (int i = 0; i < kClients; ++i) {
    auto client = greeted(socket_);
    ASSERT_TRUE(client) << "client " << i;
    idle.push_back(std::move(*client));
  }
  // Each client's own end, and one on the server's side.
  EXPECT_LE(open_descriptors() - before, 2 * kClients + 4);
}

TEST(HubServerLimits, IdleClientsDoNotLockOutANewOne) {
  // A serving process that starts with a soft limit of 256 open files.
  constexpr unsigned kLimit = 256;
  constexpr int kClients = 400;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2 * kClients || limit.rlim_cur < kClients + 64) {
    GTEST_SKIP() << "needs room for " << kClients << " clients";
  }
  korl_test::TempDir dir;
  const fs::path socket = dir / "hub.sock";
  korl_test::HubProcess served(socket, kLimit);
  ASSERT_TRUE(served.ready());
  std::vector<LineStream> idle;
  for (int i = 0; i < kClients; ++i) {
    auto client = greeted(socket);
    ASSERT_TRUE(client) << "client " << i << " was not served";
    idle.push_back(std::move(*client));
  }
  EXPECT_TRUE(greeted(socket)) << "a new client was locked out";
}

TEST_F(HubServer, AConnectionsEndClosesTheSessionsOnlyItHeld) {
  const long base = hub_.use_count();
  SocketPeer first(socket_);
  const auto session = ask(first, attach_request())["attached"]["session"].get<SessionId>();
  const long per_connection = hub_.use_count() - base;
  SocketPeer second(socket_);
  ASSERT_EQ(ask(second, attach_request())["attached"]["joined"], true);

  first.disconnect();
  ASSERT_TRUE(hub_refs_become(base + per_connection));
  EXPECT_EQ(session_on_board(), session) << "the second client still reads it";
  second.disconnect();
  EXPECT_TRUE(korl_test::eventually([&] { return session_on_board() == std::nullopt; }));
}

}  // namespace
}  // namespace korl_core::hub::serve
