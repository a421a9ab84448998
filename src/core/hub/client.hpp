// The command line's way to the board hub. A HubHandle either speaks to a hub that another korl
// process serves on the hub socket (through Client), or owns a hub inside this process; every
// board operation takes the same arguments and gives the same results in both forms, so callers
// never branch on the form. The composite operations (attach from boot, flash then follow, flash
// with its 115200-baud retry) and the session follower `stream` are built on those operations.
//
// The client keeps one first connection, the only one that says hello, for attach and detach: a
// serving process keeps each session with the connection that attached it, so sessions live as
// long as the client. Every other request goes over a small pool of idle connections; a read or
// a flash holds its pooled connection for its whole run. When the serving process goes away
// every later request fails with HubUnreachable: nothing reconnects and nothing falls back
// (flash_surviving and the follower's link are the callers' ways to go on).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/line_stream.hpp"
#include "core/hub/connection.hpp"
#include "core/hub/espflash.hpp"
#include "core/hub/records.hpp"

namespace korl_core::monitor {
class Session;
}
namespace korl_core::recover {
struct NeedsHuman;
}
namespace korl_core::hub {
class Backend;
class Hub;
}  // namespace korl_core::hub
namespace korl_core::hub::ring {
struct Batch;
struct Sequenced;
}
namespace korl_core::hub::serve {
class Server;
class Works;
}  // namespace korl_core::hub::serve
namespace korl_core::hub::wire {
struct Filtering;
struct Request;
struct Response;
}  // namespace korl_core::hub::wire

namespace korl_core::hub::client {

// Idle connections a client keeps open for reuse.
inline constexpr std::size_t kIdleConnections = 4;

using Progress = std::function<void(const espflash::FlashOutput&)>;
using Notice = std::function<void()>;
// A status line for the person watching.
using Say = std::function<void(const std::string&)>;
// What runs on a port the hub lends: the port's record, while the board's reader holds off it.
using OnLoan = std::function<Result<void>(const espflash::Port&)>;
// The same, also given the port's lock that this process holds for the loan (empty when it holds
// none), for the tool that writes the port to hold along (flash_lock::held_along): the lock then
// lives until the tool has gone, whatever ends this process first.
using OnLockedLoan = std::function<Result<void>(const espflash::Port&, const Fd& lock)>;
// The rest of a session whose board was handed over, as one read took it: called, it gives the
// events. Another process's answer waits in it as the line that crossed the socket and is read
// only then, which for a whole ring takes a while.
using Rest = std::function<Result<ring::Batch>()>;

// Which failure a loan from another process's hub reports when the run on the lent port failed
// and giving the port back went wrong as well. A hub of this process always reports the run's.
enum class LoanFailure {
  // A broken exchange, else the run's failure, else the hub's refusal of the return: the command
  // line's order, where the person wants to know why espflash failed.
  run_first,
  // A broken exchange or the hub's refusal of the return, else the run's failure, else an answer
  // out of turn: the agent server's order, where a board the hub could not take back (gone,
  // say) matters more to the agent than espflash's view of it.
  return_first,
};

class Client {
 public:
  // Dials, says hello and keeps the connection as the first connection, all within kGreetWait.
  // Whatever the hello answer names as server and version is accepted. A holder of the hub's
  // lock that takes the connection and does not answer is waited for as `on_silent` says.
  static Result<Client> connect(std::filesystem::path socket, std::string name,
                                const OnSilent& on_silent = {});

  Client(Client&& other) noexcept = default;
  Client& operator=(Client&& other) noexcept = default;
  ~Client() = default;

  const std::filesystem::path& socket() const { return socket_; }
  const std::string& name() const { return name_; }
  // The name the serving process gave in its hello answer.
  const std::string& server() const { return server_; }
  // The process the first connection reached, when the system said.
  std::optional<pid_t> server_pid() const { return server_pid_; }
  // The caller's holder, else this client's name: every exclusive request names someone.
  std::string holder_for(std::optional<std::string_view> holder) const;

  // A new connection, not greeted; HubUnreachable when it is not taken within kGreetWait, or
  // when it reaches another process than the first connection did.
  Result<Connection> dial() const;
  // The most recently given back idle connection, else a new one.
  Result<Connection> take();
  // Keeps the connection for reuse, or closes it when enough are idle already.
  void give_back(Connection connection);
  // How many connections are idle now.
  std::size_t idle() const;

  // One exchange on a pooled connection, answered within kAnswerWait; a connection that broke or
  // got confused (HubUnreachable) is closed instead of given back.
  Result<wire::Response> call(const wire::Request& request);
  // One exchange on the first connection, answered within `wait`.
  Result<wire::Response> call_first(const wire::Request& request,
                                    std::chrono::milliseconds wait = kAnswerWait);

  // Whether the process greeted still serves: the first connection is not lost and that process
  // holds the hub's lock, running or stopped in its terminal (a stopped one is named by the
  // exchanges that wait for it; it is not gone).
  bool alive();
  Result<std::vector<BoardState>> boards();
  Result<wire::Attached> attach(std::string_view board, const MonitorOptions& options);
  Result<void> detach(SessionId session);
  // Where the session ended, as the serving process said when it let this client go while it
  // still held the session; nothing when it said nothing (see wire::Response::Ended).
  std::optional<SessionEnd> told_end(SessionId session);
  Result<std::uint64_t> end(SessionId session);
  // How the reads from now on wait for a serving process that does not answer them (OnSilent).
  void on_silent_reads(OnSilent on_silent);
  // Where this client says, once, that a write of its (a flash) waits for a serving process
  // stopped in its terminal: the write goes on there, and giving its connection up would cut it.
  void say_waits(Say say);
  // Asks again with the same cursor until a batch holds events, reports dropped ones, `max` is
  // 0 or the wait is over; the hub answers each request within 5 seconds. Goes over the first
  // connection when no other can be had or a new one is dropped unanswered: a serving process
  // that hands its boards over takes no new connection but keeps the first one of a client
  // holding a session.
  Result<ring::Batch> read(SessionId session, const wire::Filtering& filter, std::uint64_t cursor,
                           std::size_t max, std::chrono::milliseconds wait);
  // Everything from `cursor` to `ends_at` of a session whose board was handed over, in one read,
  // then detaches the session, and leaves the answer to be read (Rest): the serving process that
  // is ending waits for this client only while the events cross the socket, and the caller may
  // go on through whoever serves next before it spends the time reading them.
  Result<Rest> take_rest(SessionId session, std::uint64_t cursor, std::uint64_t ends_at);
  Result<void> write(std::string_view board, std::span<const std::uint8_t> bytes);
  Result<void> reset(std::string_view board, std::optional<std::string_view> holder);
  Result<void> record(std::string_view board, const std::optional<std::filesystem::path>& path,
                      Since since);
  // Hands every output line and progress record to `progress` as it arrives.
  Result<void> flash(std::string_view board, const std::filesystem::path& project,
                     FlashOptions options, const Progress& progress);
  Result<std::optional<std::string>> holder(std::string_view board);
  // Has the hub lend the board's port and runs `use` on it, then gives the port back, all on one
  // pooled connection; `order` says which failure wins. A connection with an exchange that broke
  // or was answered out of turn is closed, whichever failure is reported. A run that succeeded
  // while the serving process went away is a success: `warn` is told whose hub went.
  // What the hub says while the loan waits for the board's turn goes to `say`. A raised `stop`
  // ends the wait for the turn at once (Interrupted), and the hang-up that goes with it keeps the
  // hub from ever lending the port for it.
  Result<void> borrow(std::string_view board, std::optional<std::string_view> holder,
                      const OnLoan& use, LoanFailure order, const Say& say = {},
                      const Say& warn = {}, std::shared_ptr<std::atomic<bool>> stop = nullptr);
  Result<void> borrow(std::string_view board, std::optional<std::string_view> holder,
                      const OnLockedLoan& use, LoanFailure order, const Say& say = {},
                      const Say& warn = {}, std::shared_ptr<std::atomic<bool>> stop = nullptr);

 private:
  // Where say_waits says, if anywhere.
  std::shared_ptr<const Say> said_waits() const;

  struct Connections {
    std::mutex first_mutex;  // guards first, for a whole exchange
    std::optional<Connection> first;
    mutable std::mutex pool_mutex;  // guards pool
    std::vector<Connection> pool;   // a stack: the last given back is taken first
    std::mutex silent_mutex;        // guards on_silent_reads and say_waits
    std::shared_ptr<const OnSilent> on_silent_reads;
    std::shared_ptr<const Say> say_waits;
  };

  Client(std::filesystem::path socket, std::string name, std::string server, Connection first);

  // The most recently given back idle connection, if any.
  std::optional<Connection> take_idle();
  // Runs `use` on a pooled connection and gives the connection back unless the outcome is
  // HubUnreachable.
  template <typename F>
  auto pooled(F&& use) -> std::invoke_result_t<F, Connection&>;
  Error unreachable(std::string detail) const;
  // Whether the serving process takes `request` whole: one longer than it reads would end the
  // connection, which must never be taken for that process's end.
  Result<void> fits_a_request(const wire::Request& request) const;

  std::filesystem::path socket_;
  std::string name_;
  std::string server_;
  std::optional<pid_t> server_pid_;  // the process the first connection reached
  std::unique_ptr<Connections> connections_;
};

class HubHandle;
class Link;

// How a session follower goes on besides reading.
struct Following {
  // Skips the flash that came before the follow began: every `flashing` event up to and
  // including the first `flashed` one.
  bool after_flash = false;
  // Raised when the command is asked to stop: the follower ends with Interrupted.
  std::shared_ptr<const std::atomic<bool>> interrupt;
  // With a link, a hub that goes away is not the end: the follower reconnects through the link,
  // attaches to `board` again with `options` (no reset, no recording: the lost hub kept that
  // file), goes on with the first event that came after the last read, and `say`s how long the
  // gap was, and where a recording in `options` ended.
  std::shared_ptr<Link> link;
  std::string board;
  MonitorOptions options;
  Say say;
};

class HubHandle {
 public:
  // The hub served on the home folder's hub socket, else a hub of this process on the real
  // machine; the form stays for the handle's life. A process that holds the hub's lock serves
  // the boards, however slowly it answers: it is waited for, never passed by with a hub of this
  // process that would fight it for the ports. HubServed naming it when it is stopped in its
  // terminal; HubServed naming it when it holds the lock but its socket takes no connection for
  // Link::kTakeOver (someone removed the socket file). One that takes the connection and does
  // not answer is waited for as `on_silent` says (Client::connect).
  static Result<HubHandle> open(std::string_view client, const OnSilent& on_silent = {});
  // The same with the socket path given, and `backend` for the in-process hub.
  static Result<HubHandle> open_at(const std::filesystem::path& socket, std::string_view client,
                                   std::shared_ptr<Backend> backend,
                                   const OnSilent& on_silent = {});
  // A handle on a hub the caller already has; its exclusive operations name `client` as their
  // holder when the caller names none.
  static HubHandle local(std::shared_ptr<Hub> hub, std::string client = {});

  HubHandle(HubHandle&&) noexcept;
  HubHandle& operator=(HubHandle&&) noexcept;
  ~HubHandle();

  bool is_remote() const { return std::holds_alternative<Client>(form_); }
  // Who serves the hub this handle speaks to, as it named itself; nothing for the in-process hub.
  std::optional<std::string> server() const;
  // Its process id, when the system said; nothing for the in-process hub.
  std::optional<pid_t> server_pid() const;
  // The socket this handle reaches the hub through; nothing for the in-process hub.
  std::optional<std::filesystem::path> socket() const;

  // Serves the in-process hub to other processes under `name`. HubServed on a handle that is
  // itself connected to another process's hub.
  Result<serve::Server> serve(const std::filesystem::path& socket, std::string name);
  Result<serve::Server> serve_default(std::string name);

  bool alive();
  Result<std::vector<BoardState>> boards();
  Result<wire::Attached> attach(std::string_view board, const MonitorOptions& options);
  // Failures and unknown sessions are ignored.
  void detach(SessionId session);
  // Client::take_rest of another process's hub; a plain read of this process's own.
  Result<Rest> take_rest(SessionId session, std::uint64_t cursor, std::uint64_t ends_at);
  // Client::told_end of another process's hub; nothing for this process's own.
  std::optional<SessionEnd> told_end(SessionId session);
  Result<std::uint64_t> end(SessionId session);
  // How another process's hub that does not answer a read is waited for from now on; nothing
  // for the in-process hub.
  void on_silent_reads(OnSilent on_silent);
  // Client::say_waits of another process's hub; nothing for the in-process hub.
  void say_waits(Say say);
  // `room`: storage for the batch's events, used by the in-process hub (see ring::Ring::read).
  Result<ring::Batch> read(SessionId session, const wire::Filtering& filter, std::uint64_t cursor,
                           std::size_t max, std::chrono::milliseconds wait,
                           std::vector<ring::Sequenced> room);
  // A raised `stop` ends the in-process hub's wait early once wake_readers() is called after
  // it (ring::Ring::read); another process's hub answers within `wait` regardless.
  Result<ring::Batch> read(SessionId session, const wire::Filtering& filter, std::uint64_t cursor,
                           std::size_t max, std::chrono::milliseconds wait,
                           std::vector<ring::Sequenced> room, const std::atomic<bool>* stop);
  // Every event of the session from `cursor` on: the in-process hub lends them where they lie in
  // the board's ring (ring::Ring::lend), another process's hub's are copied into the batch's
  // `events`. `room` is the caller's last batch, given back for its storage and its loan.
  Result<ring::Batch> lend(SessionId session, std::uint64_t cursor, std::size_t max,
                           std::chrono::milliseconds wait, ring::Batch room,
                           const std::atomic<bool>* stop);
  // Wakes the in-process hub's readers of the session to look at their stop flags; nothing for
  // another process's hub.
  void wake_readers(SessionId session);
  // The same with no storage of the caller's. An overload rather than a default argument: clang
  // builds a default argument where it is declared, and ring::Sequenced is incomplete here.
  Result<ring::Batch> read(SessionId session, const wire::Filtering& filter, std::uint64_t cursor,
                           std::size_t max, std::chrono::milliseconds wait);
  Result<void> write(std::string_view board, std::span<const std::uint8_t> bytes);
  Result<void> reset(std::string_view board, std::optional<std::string_view> holder);
  // Records the board's open session into `path` from `since` on (none stops the recording). A
  // session has one recording: a new one replaces the one running.
  Result<void> record(std::string_view board, const std::optional<std::filesystem::path>& path,
                      Since since);
  Result<void> flash(std::string_view board, const std::filesystem::path& project,
                     const FlashOptions& options, const Progress& progress);
  // Before this process exits: stops the flashes that a hub of this process runs, for this
  // process and for other processes alike (Hub::stop_flashes). Another process's hub stops a
  // flash whose client hangs up, as this one does when it exits.
  void stop_flashes();
  // Nobody, also when asking fails.
  std::optional<std::string> holder(std::string_view board);
  // Lends the board's port to `use` while the board's reader holds off it, under the caller's
  // holder or else this handle's client name. `order` and `warn` matter only for another
  // process's hub (Client::borrow). `say` hears whose work another process's hub waits for
  // before it lends the port, and `stop` ends that wait.
  Result<void> borrow(std::string_view board, std::optional<std::string_view> holder,
                      const OnLoan& use, LoanFailure order = LoanFailure::run_first,
                      const Say& say = {}, const Say& warn = {},
                      std::shared_ptr<std::atomic<bool>> stop = nullptr);
  Result<void> borrow(std::string_view board, std::optional<std::string_view> holder,
                      const OnLockedLoan& use, LoanFailure order = LoanFailure::run_first,
                      const Say& say = {}, const Say& warn = {},
                      std::shared_ptr<std::atomic<bool>> stop = nullptr);

  // Attaches and follows the session from its start; when a reset is asked for and the session
  // was already open (so opening it reset nothing), resets the board once. Joining an open session
  // keeps its settings, so a recording asked for is started on it from now on.
  static Result<monitor::Session> attach_from_boot(const std::shared_ptr<HubHandle>& handle,
                                                   std::string_view board,
                                                   const MonitorOptions& options,
                                                   Following following = {});
  // Attaches, notes where the session ends now, flashes with the retry and follows the session
  // from that point, past the flash's own progress, so that the new firmware's boot is seen and
  // the flash is not told twice. With `following.link`, a serving process that ends during the
  // flash leaves it to this one: it flashes again through whoever serves next (flash_surviving),
  // saying so through `following.say`, and follows the board there.
  static Result<monitor::Session> flash_following(const std::shared_ptr<HubHandle>& handle,
                                                  std::string_view board,
                                                  const std::filesystem::path& project,
                                                  const FlashOptions& options,
                                                  const Progress& progress, const Notice& notice,
                                                  std::optional<recover::NeedsHuman>& diagnosis,
                                                  Following following = {});

 private:
  // The attachments made through an in-process handle, by session id.
  struct Sessions;
  // The in-process form.
  struct Local {
    std::shared_ptr<Hub> hub;
    std::unique_ptr<Sessions> sessions;
    // The client name, the holder of exclusive requests that name none, as in the Remote form;
    // empty: the hub names itself.
    std::string name;
    std::optional<std::string_view> holder_for(std::optional<std::string_view> holder) const {
      if (holder || name.empty()) return holder;
      return name;
    }
  };

  explicit HubHandle(std::variant<Local, Client> form);

  std::variant<Local, Client> form_;
};

// The way to the board hub of a command that lasts (monitor, run, flash --monitor): the handle
// and, while this process serves its own hub, the server. When the process serving the hub goes
// away, `reconnect` finds whoever serves it now, else serves a hub of this process in its place,
// as the agent server does. A serving process that ends hands its boards over (serve::Server):
// a follower reads its session to the end first, so that going on loses nothing.
class Link {
 public:
  // How long a process that has taken the socket's lock is given to take connections on it: one
  // that starts to serve does within milliseconds, while one whose socket file someone removed
  // never does.
  static constexpr std::chrono::milliseconds kTakeOver{5000};

  // HubHandle::open_at on the home folder's socket with the real machine, and its failures.
  // `on_silent` goes with every opening, the first and each reconnection.
  static Result<std::shared_ptr<Link>> open(std::string client, OnSilent on_silent = {});
  static Result<std::shared_ptr<Link>> open_at(std::filesystem::path socket, std::string client,
                                               std::shared_ptr<Backend> backend,
                                               OnSilent on_silent = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::shared_ptr<HubHandle> handle() const;
  // Serves this process's hub under the client name, unless another process serves one: the
  // handle then goes through that one. The boards stay this process's own when it cannot serve:
  // the failure is only told, and another process serving is none.
  Result<void> serve();
  // Whether this process serves the hub now. Takes no lock.
  bool serving() const { return serving_.load(); }
  // The writes to boards that this process's server runs for other processes; none while this
  // process does not serve.
  std::shared_ptr<serve::Works> works() const;
  // After `lost` found its hub gone: the handle now current. Another thread may have reconnected
  // already; else the hub served on the socket, else a new hub of this process, served.
  // Fails as HubHandle::open_at does.
  Result<std::shared_ptr<HubHandle>> reconnect(const std::shared_ptr<HubHandle>& lost);

 private:
  Link(std::filesystem::path socket, std::string client, std::shared_ptr<Backend> backend,
       OnSilent on_silent);

  const std::filesystem::path socket_;
  const std::string client_;
  const std::shared_ptr<Backend> backend_;
  const OnSilent on_silent_;
  mutable std::mutex mutex_;  // guards handle_ and server_; held through a whole reconnection
  std::shared_ptr<HubHandle> handle_;
  std::unique_ptr<serve::Server> server_;  // dropped before the handle it serves
  std::atomic<bool> serving_{false};       // whether server_ is set, read without the lock
};

// The hub that serves the boards and, when this process serves it, its server: the hub served
// on `socket` (HubHandle::open_at), else a hub of this process served there under `client`.
// Another process may take the socket's lock between the look for one and this one's serving:
// it is then gone through as soon as it takes connections, never kept beside with an unserved
// hub of this process: each of the two would open a port while the other one's flash writes it.
// Asked again until Link::kTakeOver has passed (then HubUnreachable). A hub of this process that
// cannot be served for any other reason is given unserved: it still reaches the boards.
struct Reached {
  std::shared_ptr<HubHandle> handle;
  std::unique_ptr<serve::Server> server;  // declared after the handle, so dropped before it
};
Result<Reached> open_or_serve(const std::filesystem::path& socket, std::string_view client,
                              const std::shared_ptr<Backend>& backend,
                              const OnSilent& on_silent = {});

// Attaches to `board` with `options` through whoever serves the hub after the process behind
// `lost` stopped serving it (this process, when nobody else does), asking again until
// Link::kTakeOver after `since`: a serving process on its way out may still take a connection and
// drop it, and holds the board's port until its reader has ended. `through` is told of each
// handle it goes on with as soon as it has it; the attach's failure, or the link's, ends it.
// A board that a korl writes meanwhile (the flash of a requester whose server was the one lost)
// is waited for however long the write takes, said once to `say`, until `interrupt` is raised
// (Interrupted): the writer holds the port's lock, and lets go when it is done.
Result<wire::Attached> attach_after_loss(
    Link& link, std::shared_ptr<HubHandle> lost, std::string_view board,
    const MonitorOptions& options, std::chrono::steady_clock::time_point since,
    const std::function<void(std::shared_ptr<HubHandle>)>& through, const Say& say = {},
    const std::shared_ptr<const std::atomic<bool>>& interrupt = {});

// Flashes, and once more at 115200 baud (after calling `notice`) when the bootloader did not
// answer at another speed. `diagnosis` is set on every call: what a person must do after a
// failure, none after success or an interrupted flash. The result is the last attempt's.
Result<void> flash_with_retry(HubHandle& handle, std::string_view board,
                              const std::filesystem::path& project, const FlashOptions& options,
                              const Progress& progress, const Notice& notice,
                              std::optional<recover::NeedsHuman>& diagnosis);

// How a flash through another process's hub outlives that process. The process that asked for a
// write owns its outcome: a serving process can always die (SIGKILL, a crash, an agent host that
// closes it), and its flashing tool dies with it.
struct Survival {
  // The handle to flash again through once the serving process has gone, given the one lost:
  // whoever serves the hub now, else this process's own hub, served. The lost handle again while
  // its process still holds the hub's lock.
  std::function<Result<std::shared_ptr<HubHandle>>(const std::shared_ptr<HubHandle>& lost)> go_on;
  // Tells the person why the flash starts again.
  Say say;
};

// HubHandle::flash through `handle`. When another process's hub is lost during the flash, and
// `survival` says how to go on, waits for the serving process to be gone, goes on through
// survival.go_on's handle (which `handle` then is) and flashes again from the start, saying why;
// the new hub's flash waits for the old flashing tool to let go of the port (flash_lock). A
// requester asked to stop (`options.stop`) does not flash again. Where it cannot go on, or the
// flash again fails, the failure says that the board may be half-written and which process
// ended. A connection that broke while its process still serves the boards is no end of that
// process: the failure says so, and nothing is flashed again.
Result<void> flash_surviving(std::shared_ptr<HubHandle>& handle, std::string_view board,
                             const std::filesystem::path& project, const FlashOptions& options,
                             const Progress& progress, const Survival& survival);

// flash_with_retry with each attempt made by flash_surviving.
Result<void> flash_with_retry(std::shared_ptr<HubHandle>& handle, std::string_view board,
                              const std::filesystem::path& project, const FlashOptions& options,
                              const Progress& progress, const Notice& notice,
                              std::optional<recover::NeedsHuman>& diagnosis,
                              const Survival& survival);

// espflash on the port the hub lends for the length of one run, so that a board that a session
// reads is never opened twice. The holder is the caller's, else the handle's client name.
//
// The board's chip facts from espflash's board-info.
// `say` hears whose work the loan waits for, and `stop` ends that wait (HubHandle::borrow).
Result<espflash::BoardInfo> board_info_via_hub(HubHandle& handle, std::string_view board,
                                               std::optional<std::string_view> holder,
                                               LoanFailure order, const Say& say = {},
                                               const Say& warn = {},
                                               std::shared_ptr<std::atomic<bool>> stop = nullptr);
// espflash's erase of the board's whole flash; `output` takes its lines.
Result<void> erase_via_hub(HubHandle& handle, std::string_view board,
                           std::optional<std::string_view> holder, const exec::Output& output,
                           LoanFailure order, const Say& say = {}, const Say& warn = {});

}  // namespace korl_core::hub::client

namespace korl_core::hub {

// Follows a hub session from `cursor` as the returned monitor session, reading at most 128 events
// at a time (512 from another process's hub): for this process's hub on the receiver's thread as
// it asks for events (a pulled session), for another process's on a thread of its own. The follower ends with success when the
// session closes on the hub, the receiver is gone or the session is stopped, with Interrupted
// once `following.interrupt` is raised and the session's waker run, with the error when a read
// fails. Another process's hub is asked every 100 ms.
monitor::Session stream(std::shared_ptr<client::HubHandle> handle, SessionId session,
                        std::uint64_t cursor, client::Following following = {});

}  // namespace korl_core::hub
