// The hub: the one owner of every board a process talks to. Per physical board it keeps a slot
// with the board's latest port record and its event ring; a board being read has one open
// session, whose reader thread alone owns the serial port. Any number of attachments share a
// session, each reading the ring with a cursor of its own.
//
// Lock order. The hub's locks nest only in this order, outermost first:
//   1. attachments_mutex_  (attachment counts)
//   2. boards_mutex_       (the board table)
//   3. one of: a ring's own lock, the leases, a session's decoding or recording cell, the
//      running flashes.
// Never two locks of group 3 at once, never an earlier lock while holding a later one.
// Both hub-wide locks are held only for lookups, counts, copies and insertions (a new session's
// reader thread is started as its session goes in, so that a hand-over finds every reader that
// reads): never while opening a port or a file, loading symbols, waiting for a reader or joining
// its thread, so that one board or one slow file never stalls the others. A reader thread takes no hub lock.
// No hub lock is held while an operation waits for a reader's reply, runs a tool or runs a
// caller's closure on a lent port. Per-board turns (Turns) order the opens of one board and its
// exclusive operations; their own locks are always taken alone, and a turn is taken before any
// hub lock. Dropping a session's last attachment takes the session out of the table under
// attachments_mutex_ and joins its reader with no lock held; until then the board's slot says
// it is closing, and a new open of the board waits for that on closed_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/device/board.hpp"
#include "core/device/lease.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/espflash.hpp"
#include "core/hub/hold.hpp"
#include "core/hub/reader.hpp"
#include "core/hub/records.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/share.hpp"
#include "core/hub/write.hpp"
#include "core/model/espflash.hpp"

namespace korl_core::hub {

// Whether `error` is a hub's refusal to open a board because its process handed the boards over
// meanwhile, as this process's hub gives it or another process's hub sent it: whoever serves
// next opens the board.
bool refused_by_hand_over(const Error& error);

class Hub {
 public:
  // Use with_backend: attachments hold shared handles of the hub.
  Hub(std::shared_ptr<Backend> backend, std::size_t max_events, std::size_t max_bytes);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  // Closes every session still open.
  ~Hub();

  static std::shared_ptr<Hub> with_backend(std::shared_ptr<Backend> backend,
                                           std::size_t max_events = kRingEvents,
                                           std::size_t max_bytes = kRingBytes);
  // The next session number handed out (below 1 counts as 1). Only right after creation, so that
  // two hubs of one process never hand out the same numbers.
  void sessions_from(std::uint64_t first);

  // ---- Sessions and attachments ----

  // Opens the board's session or joins the open one, and counts the attachment.
  static Result<share::Attachment> share(const std::shared_ptr<Hub>& hub, std::string_view board,
                                         const MonitorOptions& options);
  // The session ring's next sequence number: a reader starting there sees only later events.
  Result<std::uint64_t> end(SessionId session);
  // `room`: storage for the batch's events, and `stop`, as the ring's read takes them.
  Result<ring::Batch> read(SessionId session, std::uint64_t cursor, std::size_t max,
                           std::chrono::milliseconds wait, const ring::Filter& filter,
                           std::vector<ring::Sequenced> room = {},
                           const std::atomic<bool>* stop = nullptr);
  // Every event, lent where it lies in the ring rather than copied (ring::Ring::lend).
  Result<ring::Batch> lend(SessionId session, std::uint64_t cursor, std::size_t max,
                           std::chrono::milliseconds wait, ring::Batch room,
                           const std::atomic<bool>* stop);
  // Wakes the session's waiting readers to look at their stop flags (ring::Ring::read).
  void wake_readers(SessionId session);
  // The newest boot event in the board's ring; nothing for a board the hub does not know.
  std::optional<ring::Sequenced> last_boot(std::string_view board);
  std::vector<BoardState> boards();
  // Closes the session: its ring's readers fail, its reader thread ends.
  void detach(SessionId session);
  // For a process that stops serving the boards while other processes go through it: every open
  // session's reader reads to the end of the board's current line and lets go of the port, for
  // whoever serves the boards next to open. The sessions stay open for the attachments they
  // have, and their rings keep what the readers read, so that each reader gets every event, the
  // last read saying the session was handed over. Returns once every port is let go of; from
  // then on a new session is refused (BoardUnreachable), also one whose opening was under way,
  // whose port is then left unread for whoever serves next.
  void hand_over();

  // ---- Used by the hub's own operations ----

  // The board by id, else by its last known path, among the boards the hub has dealt with.
  std::optional<std::pair<board::BoardId, espflash::Port>> known(std::string_view board);
  // known, else the backend's port list. BoardNotAttached naming the text.
  Result<std::pair<board::BoardId, espflash::Port>> resolve(std::string_view board);
  // The board's ring, creating its slot on first use; stores `port` as the slot's record.
  std::shared_ptr<ring::Ring> ring(const board::BoardId& id, const espflash::Port& port);
  Result<std::shared_ptr<ring::Ring>> session_ring(SessionId session);
  // A sender to the reader of the session open on the board.
  std::optional<Sender<reader::Command>> commands(const board::BoardId& id);
  // The recording cell of the session open on the board.
  std::shared_ptr<reader::Cell<std::optional<std::filesystem::path>>> recording_cell(
      const board::BoardId& id);
  // The decoding cell of the session open on the board.
  std::shared_ptr<reader::Cell<reader::Decoding>> decoding_cell(const board::BoardId& id);
  // The board's cell of recordings stopped by a failed write, made with its slot if need be.
  std::shared_ptr<reader::Cell<std::optional<monitor::Stopped>>> stopped_cell(
      const board::BoardId& id);
  Backend& backend() const { return *backend_; }
  lease::Leases& leases() { return leases_; }

  // ---- Board operations ----
  // They reach a session's reader only through commands() (each request with a reply channel of
  // its own, waited on without a hub lock held) and push their own events into the board's ring.
  // Exclusive operations (reset, flash, lending the port) run under a holder, "korl" when none
  // is given, and take the board's lease for their run unless the holder already has it. They
  // also take turns per board, so that two of them never use the port at once, even for one
  // holder.

  // True when the lease was taken now, false when `holder` already had it.
  Result<bool> lease(std::string_view board, std::string_view holder);
  Result<void> release(std::string_view board, std::string_view holder);
  std::optional<std::string> holder(std::string_view board);
  Result<Held> exclusive(const board::BoardId& id, std::optional<std::string_view> holder);

  // Sends bytes to the board's open session; no lease needed.
  Result<void> write(std::string_view board, std::span<const std::uint8_t> bytes);
  Result<void> reset(std::string_view board, std::optional<std::string_view> holder);
  // Flashes the project with the board's reader holding off the port; every attachment of the
  // session sees `flashing` and `flashed` events, and `on_output` gets the tool's lines and
  // progress. The options' stop flag ends the tool (Interrupted); once stop_flashes has run,
  // every flash is refused with Interrupted.
  Result<void> flash(std::string_view board, const cargo::Project& project,
                     const FlashOptions& options,
                     const std::function<void(const espflash::FlashOutput&)>& on_output);
  // For a process about to exit, so that no flashing tool outlives it with a port: raises the
  // stop flag of every flash running, refuses later ones and waits, at most `wait`, until the
  // tools have ended. A flash given no flag cannot be stopped and is only waited for.
  void stop_flashes(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // For a process that has decided to quit: flashes that run go on, every later one is refused
  // with Interrupted, so that no tool starts for a requester that no longer wants it.
  void refuse_new_flashes();
  bool refuses_flashes() const;
  // The flashes running now that this process runs for itself, not for another process.
  std::size_t own_flashes_running() const;
  // What borrow's `use` gives, taking the port's lock or not.
  template <typename F>
  using Used =
      std::conditional_t<std::is_invocable_v<F, const espflash::Port&, Fd&>,
                         std::invoke_result<F, const espflash::Port&, Fd&>,
                         std::invoke_result<F, const espflash::Port&>>;
  // Lends the board's port to `use` (called once with the port record, and the port's lock when
  // it takes one) while the reader holds off it. A `use` that passes the lock on to the process
  // that writes and closes it here leaves the reader to wait for that process to let go. The
  // closure's error wins over a failure to take the port back. A `write` given is lent the port
  // only if its requester still wants it once the board's turn comes.
  template <typename F>
  auto borrow(std::string_view board, std::optional<std::string_view> holder, F&& use,
              Write* write = nullptr) -> typename Used<F>::type;
  Result<void> record(std::string_view board, std::optional<std::filesystem::path> path);
  Result<void> record_since(std::string_view board, std::optional<std::filesystem::path> path,
                            Since since);
  // The file the board's session records into.
  std::optional<std::filesystem::path> recording(std::string_view board);
  // Why the board's recording into `path` stopped by itself (a write failed), and what it kept;
  // nothing when it did not.
  std::optional<monitor::Stopped> recording_stopped(std::string_view board,
                                                    const std::filesystem::path& path);

  // A hub on the real machine with the default ring limits.
  static std::shared_ptr<Hub> with_system();

 private:
  friend class share::Attachment;

  struct Open {
    std::shared_ptr<reader::Cell<std::optional<std::filesystem::path>>> recording;
    std::shared_ptr<reader::Cell<reader::Decoding>> decoding;
    Sender<reader::Command> commands;
    std::shared_ptr<reader::Stop> stop;
    SessionId session = 0;
    std::thread thread;
    // Stops and joins the reader thread.
    void close();
  };
  struct Slot {
    espflash::Port port;
    std::shared_ptr<ring::Ring> ring;
    std::optional<Open> open;
    // Where the board's readers tell of a recording stopped by a failed write; made once.
    std::shared_ptr<reader::Cell<std::optional<monitor::Stopped>>> stopped;
    bool closing = false;  // a reader taken out of `open` is still being joined
  };

  // ---- Used by the board operations ----
  // The turn is taken after the lease and given back after it, so that a waiting operation of
  // the same holder finds the lease still there or takes it itself.
  struct Exclusive {
    Turns::Turn turn;
    Held held;
  };
  struct Loan {
    board::BoardId id;
    espflash::Port port;
    Exclusive exclusive;
    // The backend's lock of the port for a borrower, held until the port is taken back, or given
    // on to a borrower in another process for as long as it writes.
    Fd claim;
  };
  // The id the hub knows the board by, else the text itself.
  board::BoardId id_of(std::string_view board);
  // With a `write`, a write its requester gave up on while it waited is refused (Interrupted)
  // rather than given the board. A turn that `writes` the port keeps new readers out.
  Result<Exclusive> take_board(const board::BoardId& id, std::optional<std::string_view> holder,
                               Write* write = nullptr, bool writes = false);
  // Resolves the board, holds it and has its reader let go of the port. A loan to a borrower
  // (`claim`) first takes the backend's lock of the port, which another korl's flash or loan
  // refuses; a flash takes that lock itself as its tool runs.
  // A `write` starts here, once the board is its, or is never started.
  Result<Loan> lend(std::string_view board, std::optional<std::string_view> holder, bool claim,
                    Write* write = nullptr);
  // Gives back the loan's lock of the port and has the reader take the port back, waiting for
  // that unless not `wait`. A session that ended meanwhile needs nothing.
  Result<void> take_back(Loan& loan, std::optional<reader::Decoding> decoding, bool wait = true);
  // A refusal by the port's lock, which names the port, as the hub names the board.
  static Error by_board_id(const board::BoardId& id, Error error);
  // The backend's flash, counted among the running flashes so that stop_flashes finds it.
  Result<void> run_flash(std::string_view path, const cargo::Project& project,
                         const FlashOptions& options,
                         const std::function<void(std::string)>& on_line);

  // Counts one more attachment of the session open on the board, if there is one.
  struct Joined {
    std::uint64_t start;
    Sender<reader::Command> commands;
    std::shared_ptr<reader::Cell<reader::Decoding>> decoding;
    SessionId session;
  };
  std::optional<Joined> join(const board::BoardId& id);
  // The backend's open of the board's port. A korl that flashes the board is named as the
  // holder of the board, by the id the hub knows it by.
  Result<std::unique_ptr<monitor::Link>> open_link(const board::BoardId& id,
                                                   const espflash::Port& port,
                                                   std::uint32_t baud);
  // Opens a new session on the board, counted as attached once. The caller holds the board's
  // opening turn. A board whose port a write of this hub has, or is about to have, is refused
  // as leased to the write's holder: the port is not opened.
  Result<wire::Attached> open(const board::BoardId& id, const espflash::Port& port,
                              const MonitorOptions& options);
  // Counts one attachment less; the last one detaches the session.
  void drop_attachment(SessionId session);
  // Takes the session's reader out of the table and marks its board as closing.
  std::optional<std::pair<board::BoardId, Open>> take_open(SessionId session);
  // Stops and joins the reader taken out, then lets opens of its board go on.
  void finish_close(const board::BoardId& id, Open open);

  std::shared_ptr<Backend> backend_;
  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::mutex boards_mutex_;  // guards boards_
  std::condition_variable closed_;  // with boards_mutex_: a slot stopped closing
  std::unordered_map<board::BoardId, Slot> boards_;
  bool handed_over_ = false;  // with boards_mutex_: the boards went to whoever serves next
  Turns openings_;  // which boards have an open running: opens of one board run one at a time
  std::mutex attachments_mutex_;  // guards attachments_
  std::unordered_map<SessionId, std::size_t> attachments_;
  lease::Leases leases_;
  Turns turns_;  // which boards have an exclusive operation running
  mutable std::mutex flashes_mutex_;  // guards flashes_ and flashes_stopped_
  std::condition_variable flashes_ended_;  // with flashes_mutex_: a flashing tool ended
  struct Flashing {
    std::shared_ptr<std::atomic<bool>> stop;  // null for a flash given none
    bool for_another_process = false;
    std::shared_ptr<int> id;  // tells two flashes without a flag apart
  };
  // The flashing tools running now.
  std::vector<Flashing> flashes_;
  bool flashes_stopped_ = false;
  std::atomic<std::uint64_t> next_session_{1};
};

template <typename F>
auto Hub::borrow(std::string_view board, std::optional<std::string_view> holder, F&& use,
                 Write* write) -> typename Hub::Used<F>::type {
  auto loan = lend(board, holder, /*claim=*/true, write);
  if (!loan) return fail(std::move(loan).error());
  // A borrower in another process may take the port's lock along (`use` given the loan's lock),
  // so that the lock lives with the process that writes, whatever becomes of this one.
  auto value = [&] {
    if constexpr (std::is_invocable_v<F, const espflash::Port&, Fd&>) {
      return std::forward<F>(use)(std::as_const(loan->port), loan->claim);
    } else {
      return std::forward<F>(use)(std::as_const(loan->port));
    }
  }();
  if (write != nullptr) write->end(static_cast<bool>(value));
  auto back = take_back(*loan, std::nullopt);
  if (!value) return value;
  if (!back) return fail(std::move(back).error());
  return value;
}

}  // namespace korl_core::hub
