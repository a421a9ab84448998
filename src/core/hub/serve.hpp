// The hub socket server: lends a process's hub to other processes over a Unix-domain stream
// socket, one JSON request per line and one answer per line. One process at a time serves a
// socket path; it holds an exclusive lock on the lock file beside the socket for its whole life.
//
// The server is one accept thread ("korl hub server") and one thread per connection ("korl hub
// client"). A connection carries out its requests one after another; what it takes (attachments,
// leases) it gives back when it closes. Only connections from this process's own user are served.
// A connection costs one descriptor, and serving raises the process's soft limit on open files
// towards its hard limit, so that idle clients do not lock new ones out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"
#include "core/base/heap.hpp"
#include "core/base/line_stream.hpp"

namespace korl_core::hub {
class Hub;
}

namespace korl_core::hub::serve {

// The writes to boards that a server runs for other processes now: a flash it runs for a
// client, and a port it lends to one (which runs espflash on it). The server owns none of them:
// a process that stops serving finishes them first, and only a person's word cuts them.
class Works {
 public:
  struct Work {
    std::string what;    // "flash", or "loan" for a lent port
    std::string holder;  // who asked, as it named itself ("korl flash")
    pid_t pid = 0;       // the asking process, 0 where the system does not tell
    std::string board;   // as the request named it
    // "korl flash (process 4242)", the name alone where the process is not known.
    std::string whose() const;
    // What a stopping server says once of a work it waits for, ending with `hint`, how to cut it.
    std::string waiting_line(std::string_view hint) const;
    // What it says of a work it cut. A lent port's writer is another process, which the server
    // cannot end: it takes the port back from it.
    std::string cut_line() const;
    bool operator==(const Work&) const = default;
  };

  // Counts the work as running until end(); `cut` ends it early. Nothing once closed: the work
  // must not begin.
  std::optional<std::uint64_t> begin(Work work, std::function<void()> cut);
  // From now on no work begins: a server asked to stop waits only for the works that ran when it
  // was asked, and a new one, refused at once, goes to whoever serves next.
  void close();
  // Whether close() was called.
  bool closed() const;
  void end(std::uint64_t id);
  // Whether the work was cut (cut_all) while it ran.
  bool was_cut(std::uint64_t id) const;
  std::vector<Work> now() const;
  // Waits until no work runs or `wait` has passed; true when none runs.
  bool wait_idle(std::chrono::milliseconds wait) const;
  // Cuts every work running now; gives what it cut.
  std::vector<Work> cut_all();

 private:
  struct Running {
    std::uint64_t id;
    Work work;
    std::function<void()> cut;
  };
  mutable std::mutex mutex_;  // guards running_, cut_, next_ and closed_
  mutable std::condition_variable ended_;  // with mutex_: a work ended
  std::vector<Running> running_;
  std::vector<std::uint64_t> cut_;  // the ids cut while they ran, until they end
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

// The open connections of one server.
struct Peers {
  std::mutex mutex;  // guards streams and attached
  // Each connection's socket by connection number, only used to shut the connections down when
  // the server stops. Not owned: a connection removes its entry before its socket is closed, so
  // a number stored here always names that connection's socket.
  std::unordered_map<std::uint64_t, int> streams;
  std::atomic<std::uint64_t> next{0};
  // How many connections hold attachments or are attaching: a server that hands its boards over
  // waits for them to take their sessions' last events and let go.
  std::size_t attached = 0;
  std::condition_variable let_go;  // with mutex: `attached` went down
  // When a client last took events from this server or let go, on the steady clock: a server
  // that hands its boards over waits for its readers while they make progress, however slow.
  std::atomic<std::int64_t> progress{0};
  // Each session's furthest cursor a read has given its client, under `mutex`: only a read past
  // it is progress, since a client that reads an old event again takes nothing new. An entry
  // goes with the last open connection that read its session: a client that opens and reads
  // session after session must not grow the server for as long as it serves.
  struct Furthest {
    std::uint64_t next = 0;
    std::size_t readers = 0;  // the open connections that have read the session
  };
  std::unordered_map<std::uint64_t, Furthest> furthest;
  // Set while a stopping server hands its boards over: requests that need a board end their
  // connection, so that the client goes to whoever serves next.
  std::atomic<bool> handing_over{false};
  // The processes at the other end of the connections counted in `attached`, once each: a
  // reader stopped in its terminal takes nothing until it is continued, and is not waited for.
  std::vector<pid_t> holders;
  // Set when a stopping server that handed its boards over lets go of the connections that still
  // hold sessions: each writes where its sessions ended (wire::Response::Ended) as its last line,
  // so that a reader continued later counts what it missed.
  std::atomic<bool> farewell{false};
  // When the server handed its boards over and stopped reading them, on the events' clock; 0
  // before.
  std::atomic<std::uint64_t> handed_over_ms{0};
  // Set before the server shuts its connections down: from then on no answer goes out. Shutting
  // one connection drops its attachments, which may close a session that another connection of
  // the same client is reading, and that client must see its connection end rather than an
  // answer saying its session closed.
  std::atomic<bool> closing{false};
  // What the connections write to boards for their clients now.
  Works works;
  // Asked as each connection ends: what it made the server allocate goes back to the system.
  // None where no server runs the connections.
  std::unique_ptr<heap::GiveBack> give_back;
};

// The line framing of one connection over its socket, which it owns.
class Wire {
 public:
  // A request line longer than this is refused and ends its connection: a line is read whole
  // into memory before it is parsed.
  static constexpr std::size_t kLongestLine = 1024 * 1024;
  // How long an answer may wait for a client that does not read. A client that stops reading
  // must not hold a flash, or the leases and sessions of its connection, for longer.
  static constexpr std::chrono::milliseconds kSendWait{5000};

  // `peers`, when given, are the server's connections, which this one is among.
  explicit Wire(Fd socket, Peers* peers = nullptr);
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  // Lets go of what the connection's reads left in `peers`.
  ~Wire();

  // The next line without its line feed (a last line may lack one). Nothing at the end of the
  // stream, when reading fails, when the line is not UTF-8 or too long: the connection is over,
  // and every later call gives nothing too.
  std::optional<std::string> next_line();
  // Whether the last next_line ended the connection on a line longer than kLongestLine.
  bool too_long() const { return too_long_; }
  // Writes the line and a line feed, waiting at most kSendWait. False when writing fails; after
  // one failure every later write fails at once.
  bool send_line(std::string_view line);
  // Writes the first parts of a line as send_line writes a line; its last part goes with
  // send_line. A client that stops reading midway is left with a cut line and given up on.
  bool send_part(std::string_view part);
  // The same with a copy of the descriptor `passed` going along (LineStream::write_line_passing).
  bool send_line_passing(std::string_view line, int passed);
  // Writes a line of progress that the client may do without, only while the socket keeps room
  // beside it for the answers that end the request: a client that does not read (stopped in its
  // terminal) must still find its outcome once it reads again. Without room it waits up to
  // kSendWait for the client to read, and once such a wait ran out it drops lines at once until
  // the client reads again. False when the line was not written.
  bool send_progress(std::string_view line);
  // Ends the connection in both directions; later reads see the end and writes fail. The socket
  // itself is closed when the wire goes.
  void close();
  int fd() const { return stream_.fd(); }
  // Whether the server hands its boards over now.
  bool handing_over() const { return peers_ && peers_->handing_over.load(); }
  // Whether the server lets go of this connection with a last word on where its sessions ended.
  bool saying_farewell() const { return peers_ && peers_->farewell.load(); }
  // When the server stopped reading the boards it handed over; nothing before it did.
  std::optional<std::uint64_t> handed_over_ms() const {
    const std::uint64_t ms = peers_ ? peers_->handed_over_ms.load() : 0;
    return ms == 0 ? std::nullopt : std::optional<std::uint64_t>(ms);
  }
  // Counts this connection among those that hold attachments, or no longer.
  void holds_attachments(bool holds);
  // Notes that the client took events: it still reads what the server hands over.
  void made_progress();
  // The same for a read of `session` that ends at `next`, only when that is past every read of
  // the session before it.
  void read_up_to(std::uint64_t session, std::uint64_t next);
  // The server's record of the writes it runs for its clients; none for a wire of no server.
  Works* works() const { return peers_ ? &peers_->works : nullptr; }

 private:
  LineStream stream_;
  Peers* peers_;
  pid_t peer_ = 0;  // the process at the other end; 0 where the system does not tell
  bool counted_ = false;  // counted in peers_->attached
  bool ended_ = false;
  bool too_long_ = false;
  bool deaf_ = false;  // a write failed: the client is not listening any more
  bool starved_ = false;  // a wait for room for progress ran out, and no room came since
  // The sessions this connection is counted among the readers of in peers_->furthest.
  std::unordered_set<std::uint64_t> read_sessions_;

  // Whether a line of `bytes` fits now and leaves room for the request's last answers.
  bool room_for(std::size_t bytes) const;
};

// Runs one accepted connection on its own thread, reading with wire.next_line() until it gives
// nothing. Must give back the leases the connection took before it closes the wire, so that a
// client that sees the end of its stream finds them free.
using Connection = std::function<void(Wire& wire)>;

// What a stopping server does before it lets its connections go: hands the boards over.
using HandOver = std::function<void()>;

// A stopping server that hands its boards over waits for the connections that hold attachments
// to take their last events and let go, for as long as its clients go on taking events: a busy
// machine or a sanitizer makes a reader slow, not gone. Only when no client has taken an event
// or let go for this long, or every one left is stopped in its terminal, does it end them.
inline constexpr std::chrono::milliseconds kHandOverStall{10000};
// The longest a stopping server hands its boards over, however its readers progress: every end
// is bounded, and a reader that takes a whole ring an event at a time must not hold it longer.
inline constexpr std::chrono::milliseconds kHandOverLongest{30000};
// How long it then gives those connections to write their last line.
inline constexpr std::chrono::milliseconds kFarewellWait{1000};

// A running server; dropping it stops the accept thread, ends every connection (each client
// reads the end of its stream), deletes the socket file and frees the lock. The lock file stays.
// A server with a hand-over runs it first, once no connection can come in, deletes the socket
// file and frees the lock so that another process may serve, and lets the connections that hold
// attachments go on until they let go, or until none of them has made progress for
// kHandOverStall, before it ends them.
class Server {
 public:
  Server(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
         std::shared_ptr<Peers> peers, Fd listener, Fd lock, HandOver hand_over = {});
  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  ~Server();

  const std::filesystem::path& path() const { return path_; }
  // The writes to boards this server runs for other processes, shared with the server.
  std::shared_ptr<Works> works() const;
  // Shortens the hand-over to at most `longest`, for a process whose own end is bounded tighter
  // than kHandOverLongest (an agent's host ends korl mcp by force 4 s after closing its input).
  void bound_hand_over(std::chrono::milliseconds longest);

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
  std::shared_ptr<Peers> peers_;
  Fd listener_;  // closed here after the accept thread has ended, never by that thread
  Fd lock_;
  HandOver hand_over_;
  std::chrono::milliseconds hand_over_longest_ = kHandOverLongest;
};

// The lock file of a socket path: the same path with the extension "lock". A server writes its
// process id and name into it once it holds the lock, so that a client can name who serves.
std::filesystem::path lock_path(const std::filesystem::path& socket);

// The process that holds a socket path's lock, and so serves it, alive for as long as it does.
struct Holder {
  pid_t pid = 0;     // 0 where the system does not tell
  std::string name;  // the name it serves under, as its lock file records it, else "korl"
  // Stopped by a signal (Ctrl+Z in its terminal): it holds the boards and answers nothing until
  // it is continued.
  bool stopped = false;
};
// Who holds the lock of `socket` now, asked without waiting and without taking the lock; nothing
// when it is free (nobody serves, or the server went).
std::optional<Holder> holder(const std::filesystem::path& socket);
// HubServed naming a stopped holder: the person who stopped it is told to go on with it or end
// it, rather than sent to a cable.
Error stopped_holder(const std::filesystem::path& socket, const Holder& holder);
// HubServed naming a holder that runs but whose socket takes no connection (someone removed the
// socket file): the person is told to end it, since asking again fails the same way.
Error unreachable_holder(const std::filesystem::path& socket, const Holder& holder);
// HubServed naming a holder that runs and takes connections but answers none, for a caller that
// gave up waiting for it: ending it lets korl serve the boards.
Error silent_holder(const std::filesystem::path& socket, const Holder& holder);
// HubServed naming a holder whose socket refuses this user: it runs as another user, or the
// socket's permissions keep this one out.
Error refused_holder(const std::filesystem::path& socket, const Holder& holder);
// Whether the socket at `socket` keeps this user out: it belongs to another user (whose server
// closes this user's connections at once), or this user may not write to it.
bool refuses_this_user(const std::filesystem::path& socket);

// Binds `path` and serves every connection of this user with `run`, recording `name` in the lock
// file. WriteFailed for the folder, the lock file or the socket; HubServed naming `path` when
// another server holds the lock (and that server, when it is stopped); Io when the accept
// thread cannot start. After a failure nothing runs and the lock is free.
Result<Server> listen(const std::filesystem::path& path, Connection run, HandOver hand_over = {},
                      std::string_view name = "korl");

// Serves `hub` at `path` under `name`, the server name every hello answer carries: each
// connection reads hub protocol requests one line at a time and answers each on the shared hub
// before it reads the next. The connection's attachments and leases end with it. Stopping hands
// the hub's boards over (Hub::hand_over): a client that reads a session to its end learns so
// and goes on through whoever serves next, without losing what the board said.
Result<Server> serve(std::shared_ptr<Hub> hub, const std::filesystem::path& path, std::string name);

}  // namespace korl_core::hub::serve
