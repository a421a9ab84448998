// One board's bounded event ring: the board's reader thread and the hub's operations push, any
// number of attachments read with cursors of their own. Bounded by a count of events and by the
// size of their JSON; the oldest events go first and a reader that fell behind is told how many
// it lost. The ring also remembers where the board's current boot began.
//
// Readers that keep reading are followed: the board's reader asks for room before it takes more
// from the port, and waits while the fastest of them has half the ring still to read, so that a
// lone follower the machine keeps busy for a moment holds the board back instead of losing lines.
// Only the fastest: a real board does not wait for the host, and what its port is not read in
// time is lost in hardware, for every watcher and uncounted. While one watcher keeps up the board
// is read at its own pace, and a slower one that falls out of the ring is told how many events it
// lost. A reader that has not read for kFollowerGrace is no longer waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/pattern.hpp"
#include "core/model/event.hpp"

namespace korl_core::hub::ring {

// The number of one open monitor session; the hub hands them out from 1 and never reuses one.
using SessionId = std::uint64_t;

struct Sequenced {
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;  // when the ring received the event
  event::Event event;
  bool operator==(const Sequenced&) const = default;
};

// Storage for a ring's chunks of events, from a store that every ring of the process shares; see
// ring.cpp.
void* take_chunk_storage(std::size_t bytes);
void give_chunk_storage(void* storage, std::size_t bytes);
template <typename T>
struct ChunkAllocator {
  using value_type = T;
  ChunkAllocator() = default;
  template <typename U>
  ChunkAllocator(const ChunkAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(std::size_t n) { return static_cast<T*>(take_chunk_storage(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { give_chunk_storage(p, n * sizeof(T)); }
  friend bool operator==(const ChunkAllocator&, const ChunkAllocator&) { return true; }
};

// Held while a lending read's events are in use (see Ring::lend): the ring keeps them where they
// lie until the last copy of the loan is dropped.
using Loan = std::shared_ptr<const void>;

struct Batch {
  std::vector<Sequenced> events;  // oldest first
  std::uint64_t next = 0;         // the cursor for the next read
  std::uint64_t dropped = 0;      // events that left the ring before this reader got to them
  // The session's hub stopped reading the board and handed it over to whoever serves the boards
  // next, and this batch reaches the last event it read: nothing more comes from this session.
  bool handed_over = false;
  // Once the session's hub has handed the board over, from the first read after that on, where
  // the session's events end: nothing more comes, so a reader that is behind may take the rest
  // at once, and one that loses the hub before reaching it knows how many events it missed.
  std::optional<std::uint64_t> ends_at{};
  // A lending read's events, in place of `events`: they lie in the ring, which keeps them there,
  // unchanged, while `loan` is held.
  std::vector<const Sequenced*> lent{};
  Loan loan{};
};

// What a read keeps. Only `line` events are ever filtered out.
struct Filter {
  std::optional<std::string> module{};  // a module path prefix, byte for byte
  std::optional<Pattern> pattern{};
  // Moves a read's start to the boot that is current when the read begins; not part of
  // `matches`.
  bool since_boot = false;
  std::optional<event::Level> min_level{};

  bool matches(const Sequenced& item) const;
  // True when matches() is true of every event: nothing to look at.
  bool keeps_everything() const { return !module && !pattern && !min_level; }
};

class Ring : public std::enable_shared_from_this<Ring> {
 public:
  // How long a reader that stopped reading still holds the board back.
  static constexpr std::chrono::milliseconds kFollowerGrace{1000};
  // Events are stored in chunks of this many; see chunks_.
  static constexpr std::size_t kChunk = 256;

  Ring(std::size_t max_events, std::size_t max_bytes);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t max_events() const { return max_events_; }
  std::size_t max_bytes() const { return max_bytes_; }

  // Appends the event stamped now, evicts what the limits demand (the newest event always stays)
  // and wakes every waiting reader. Gives the event's sequence number.
  std::uint64_t push(event::Event event);
  // Pushes the events in order under one lock and wakes the readers once: a reader thread's turn
  // publishes together what it decoded. `events` is left empty with its room, for the next turn.
  void push_all(std::vector<event::Event>& events);

  // Events from `cursor` on that the filter keeps, at most `max`. Waits up to `wait` for one when
  // none is there. SessionClosed naming `session` when the ring is not open for that session,
  // also when it closes while the reader waits. The events are copied into `room`'s storage: a
  // follower that hands back its last batch's vector reads on without an allocation per read,
  // which for a batch of hundreds of events is large enough for the allocator to give it back
  // to the system after each read and take it again at the next. A raised `stop` ends the wait,
  // with whatever the read has: raised before wake_readers(), it reaches a reader that waits
  // without a limit, so that a follower asked to stop need not wake every so often to look.
  Result<Batch> read(SessionId session, std::uint64_t cursor, std::size_t max,
                     std::chrono::milliseconds wait, const Filter& filter,
                     std::vector<Sequenced> room = {}, const std::atomic<bool>* stop = nullptr);
  // The same, but the batch's `lent` points to the events where they lie in the ring instead of
  // copying them, and the ring keeps what it points to, also past its eviction, while the batch's
  // loan is held: for a reader in this process that is done with one batch before it reads the
  // next, which then has each line a board sends copied once less. `room` is the reader's last
  // batch, given back for its storage and its loan. A ring not owned by a shared pointer copies
  // into `events` as read() does.
  Result<Batch> lend(SessionId session, std::uint64_t cursor, std::size_t max,
                     std::chrono::milliseconds wait, const Filter& filter, Batch room = {},
                     const std::atomic<bool>* stop = nullptr);
  // Wakes every waiting reader to look at its stop flag.
  void wake_readers();

  // For the board's reader, before it takes more from the port: waits up to `wait` while the
  // fastest reader that keeps reading has half the ring's events or bytes still to read. Gives how
  // many bytes the board's reader may take from the port now, each of which could end a line of
  // its own, without pushing out of the ring what that reader has not read: 0 when there is no
  // room, SIZE_MAX when nobody is followed or the ring is closed.
  std::size_t wait_for_room(std::chrono::milliseconds wait);
  // True while the board's reader waits in wait_for_room.
  bool holding_back() const;

  // Gives the ring to a session; readers of any other session fail from now on.
  void open(SessionId session);
  // Ends the ring's session; waiting readers wake and fail.
  void close();
  // The session's reader has ended for good, having handed the board over: readers still get
  // every event held, without waiting, and the read that reaches the end says so.
  void hand_over();
  std::optional<SessionId> session() const;

  // Copies of the events held from the current boot's start on, oldest first: at most `most`,
  // from the sequence number `from` on, so that a ring of tens of thousands of events can be
  // taken a piece at a time rather than copied whole.
  std::vector<Sequenced> since_boot(std::uint64_t from = 0,
                                    std::size_t most = static_cast<std::size_t>(-1)) const;
  // The newest `boot` event held.
  std::optional<Sequenced> last_boot() const;
  // The sequence number the next pushed event gets: where a reader starting now begins.
  std::uint64_t next() const;
  // How many events and bytes of JSON the ring holds now.
  std::size_t size() const;
  std::size_t bytes() const;
  // How many readers wait for news now.
  std::size_t waiting() const;
  // How many chunks of storage the ring holds, those set aside for a loan included.
  std::size_t chunks() const;

 private:
  void wake();
  // Appends under the lock: numbering, boot mark, eviction. Gives the sequence number. The event
  // is moved once, into its place in the ring: at a board's flat-out rate each further move and
  // the destruction of what it leaves behind is a measurable share of the reader's time.
  std::uint64_t append(event::Event&& event, std::size_t cost, std::uint64_t ts);
  // How many events the ring holds, one cost each: counted without the deque, whose size takes a
  // dozen instructions, on a path that every line a board sends takes.
  std::size_t held() const { return next_ - first_; }
  // The sequence number of the oldest event stored, evicted or not.
  std::uint64_t stored_from() const { return next_ - stored_; }
  // The event stored `i` places after the oldest.
  const Sequenced& stored(std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void store(std::uint64_t seq, std::uint64_t ts, event::Event&& event);
  // What read() and lend() share: the events go into `batch`, copied or, `lending`, lent.
  Result<Batch> collect(SessionId session, std::uint64_t cursor, std::size_t max,
                        std::chrono::milliseconds wait, const Filter& filter, Batch batch,
                        const std::atomic<bool>* stop, bool lending);
  // The events from `from` up to `to` that one read lent.
  struct Lent {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool operator==(const Lent&) const = default;
  };
  // A lending read's events are given back: their chunks may go once evicted.
  void give_back(Lent lent);
  // Under the lock: whether any of the events from `from` up to `to` are lent.
  bool lent(std::uint64_t from, std::uint64_t to) const;
  using Clock = std::chrono::steady_clock;
  // Under the lock: notes that a reader moved from `from` to `to`, forgetting readers that have
  // not read for kFollowerGrace, and wakes a board reader waiting for room.
  void followed(std::uint64_t from, std::uint64_t to, Clock::time_point now);
  // Under the lock: how many bytes the board's reader may take (see wait_for_room) when the
  // fastest of the readers that keep reading leaves room for more; 0 otherwise.
  std::size_t room(Clock::time_point now);

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::condition_variable news_;
  // Guards everything below.
  mutable std::mutex mutex_;
  std::optional<SessionId> session_;
  bool handed_over_ = false;  // no event comes to session_ any more
  // The events from stored_from() on, in chunks that are full but for the last. Those before
  // first_ were evicted; they are destroyed a whole chunk at a time, once the chunk holds nothing
  // else: by then they have long left the processor's caches, and one pass over a run of them
  // waits for memory far less than one event destroyed at each push. The emptied chunk is kept
  // for the next one, so a ring that has filled once stores events without allocating.
  using Chunk = std::vector<Sequenced, ChunkAllocator<Sequenced>>;
  // Under the lock: an evicted chunk's storage, and its lines', go to the next events.
  void recycle(Chunk&& chunk);
  std::deque<Chunk> chunks_;
  std::size_t stored_ = 0;
  Chunk spare_chunk_;
  // The running total of the costs against the byte limit, up to and including each held event
  // (from first_ on), kept apart so that evicting reads a few hot bytes rather than the oldest
  // event, and so that what a reader has still to read is one subtraction. evicted_cost_ is the
  // total up to the oldest held event.
  std::deque<std::uint64_t> costs_;
  std::uint64_t evicted_cost_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t next_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t boot_ = 0;
  bool boot_pending_ = false;
  std::size_t waiting_ = 0;  // readers blocked on `news_`, so a push with none skips the wake-up
  // Where each reader that keeps reading goes on from, and when it last read; readers are told
  // apart by their cursors alone, as each read gives back the cursor for the next. Few.
  // A reader that waits in read() has read everything and is woken by the next push: it keeps
  // up however long it waits, and is not forgotten meanwhile.
  struct Follower {
    std::uint64_t at = 0;
    Clock::time_point seen{};
    bool waiting = false;
    bool stale(Clock::time_point now) const { return !waiting && now - seen > kFollowerGrace; }
  };
  // Under the lock: the reader that goes on from `at` waits in read() now, or no longer does.
  void waits_at(std::uint64_t at, bool waiting, Clock::time_point now);
  std::vector<Follower> followers_;
  std::condition_variable room_;  // a follower read on, or the session changed
  bool waiting_for_room_ = false;
  // The events of each loan held; few.
  std::vector<Lent> loans_;
  // Evicted chunks that hold lent events, with the number of their first event, kept until no
  // loan holds them.
  struct SetAside {
    std::uint64_t from = 0;
    Chunk chunk;
  };
  std::vector<SetAside> set_aside_;
};

}  // namespace korl_core::hub::ring
