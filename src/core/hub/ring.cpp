#include "core/hub/ring.hpp"

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "core/base/heap.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORL_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KORL_HAS_ADDRESS_SANITIZER
#define KORL_HAS_ADDRESS_SANITIZER 0
#endif

namespace korl_core::hub::ring {
namespace {

constexpr std::size_t kMostFollowers = 32;

// `{"event":"line","text":""}`: what a line with nothing but its text costs besides the text.
constexpr std::size_t kPlainLineFrame = 26;

// What an event costs against the byte limit: its compact JSON alone, without seq and ts. A board
// sending flat out gives little but plain lines, whose cost is counted without writing them.
std::size_t cost_of(const event::Event& e) {
  if (const auto* l = std::get_if<event::Line>(&e)) {
    if (!l->level && !l->module && !l->location && l->plain()) {
      return kPlainLineFrame + l->text.size();
    }
  }
  thread_local std::string buffer;
  buffer.clear();
  try {
    event::write_json(buffer, e);
  } catch (...) {
    return 64;
  }
  return buffer.size();
}

// A ring fills megabytes of memory that the process never touched before it first evicts an event:
// page by page, each first touch is a fault, and in a virtual machine one costs tens of
// microseconds, which at a board's flat-out rate is more than reading and decoding the lines that
// fill the page. Chunks are therefore carved from regions of 2 MiB that the system is asked to
// back whole when they are mapped, in one call, and a chunk given back is kept for the next one, by
// whichever ring of the process takes it; storage of any other size comes from the heap.
//
// Each region is aligned to its size and asked for as one large page. A full ring spans some 11 MB
// of events: in small pages, storing each event into a chunk reused a ring's length later missed
// the processor's page translations, the reader's largest single cost at a flat-out rate; in large
// pages korl took up to a fifth less processor time for the same stream. Finding a free large page
// may take the system a few milliseconds when its memory is fragmented (backing a region with
// small pages takes about half of one), once per region, while the ring first fills.
class ChunkStore {
 public:
  static constexpr std::size_t kChunkBytes = Ring::kChunk * sizeof(Sequenced);
  static constexpr std::size_t kRegion = 2 * 1024 * 1024;

  static ChunkStore& instance() {
    static ChunkStore* store = new ChunkStore();  // never destroyed: rings may outlive statics
    return *store;
  }

  void* take() {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      void* chunk = free_.back();
      free_.pop_back();
      ASAN_UNPOISON_MEMORY_REGION(chunk, kChunkBytes);
      return chunk;
    }
    if (end_ - next_ < static_cast<std::ptrdiff_t>(kChunkBytes) && !map_region()) return nullptr;
    void* chunk = next_;
    next_ += kChunkBytes;
    return chunk;
  }

  // A chunk given back is out of bounds for the address sanitizer until it is taken again, as
  // freed heap memory would be.
  void give(void* chunk) {
    ASAN_POISON_MEMORY_REGION(chunk, kChunkBytes);
    std::lock_guard lock(mutex_);
    free_.push_back(chunk);
  }

 private:
  bool map_region() {
    // Twice the size, so that an aligned region lies within; the rest is given back.
    void* mapped = ::mmap(nullptr, 2 * kRegion, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    auto* start = static_cast<char*>(mapped);
    auto* region = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(start) + kRegion - 1) & ~(std::uintptr_t{kRegion} - 1));
    if (region > start) ::munmap(start, static_cast<std::size_t>(region - start));
    if (char* tail = region + kRegion; tail < start + 2 * kRegion) {
      ::munmap(tail, static_cast<std::size_t>(start + 2 * kRegion - tail));
    }
    heap::back_now(region, kRegion);
#if defined(__SANITIZE_ADDRESS__) || KORL_HAS_ADDRESS_SANITIZER
    // The leak checker looks for pointers in the heap, stacks and statics only: the events'
    // text that a region's chunks point to would otherwise be reported lost at exit.
    __lsan_register_root_region(region, kRegion);
#endif
    next_ = region;
    end_ = region + kRegion;
    return true;
  }

  std::mutex mutex_;         // guards everything below
  std::vector<void*> free_;  // chunks given back, each kChunkBytes long
  char* next_ = nullptr;     // the unused rest of the newest region
  char* end_ = nullptr;
};

// Appends a copy of `item`, a line's text in storage that the reading thread gave back (see
// heap::text_for): a follower copies every line a board sends.
void push_copy(std::vector<Sequenced>& out, const Sequenced& item) {
  if (const auto* line = std::get_if<event::Line>(&item.event)) {
    std::string text = heap::text_for(line->text.size());
    text.assign(line->text);
    // What the decoder found plain stays so: the printer writes the copy without a scan.
    out.push_back(Sequenced{item.seq, item.ts,
                            event::Line{std::move(text), line->level, line->module, line->location,
                                        line->plain_size}});
    return;
  }
  out.push_back(item);
}

}  // namespace

void* take_chunk_storage(std::size_t bytes) {
  if (bytes == ChunkStore::kChunkBytes) {
    if (void* chunk = ChunkStore::instance().take()) return chunk;
  }
  return ::operator new(bytes);
}

void give_chunk_storage(void* storage, std::size_t bytes) {
  if (bytes == ChunkStore::kChunkBytes) {
    ChunkStore::instance().give(storage);
    return;
  }
  ::operator delete(storage);
}

bool Filter::matches(const Sequenced& item) const {
  const auto* line = std::get_if<event::Line>(&item.event);
  if (line == nullptr) return true;
  if (min_level) {
    auto level = line->level ? line->level : event::Level::of_text(line->text);
    if (level && *level < *min_level) return false;
  }
  if (module && !(line->module && line->module->starts_with(*module))) return false;
  if (pattern && !pattern->found_in(line->text)) return false;
  return true;
}

Ring::Ring(std::size_t max_events, std::size_t max_bytes)
    : max_events_(max_events), max_bytes_(max_bytes) {}

void Ring::wake() {
  news_.notify_all();
}

std::uint64_t Ring::push(event::Event event) {
  const std::size_t cost = cost_of(event);
  std::uint64_t seq;
  bool anyone_waiting;
  {
    std::lock_guard lock(mutex_);
    seq = append(std::move(event), cost, event::now_ms());
    anyone_waiting = waiting_ > 0;
  }
  if (anyone_waiting) wake();
  return seq;
}

void Ring::push_all(std::vector<event::Event>& events) {
  if (events.empty()) return;
  thread_local std::vector<std::size_t> costs;
  costs.clear();
  for (const auto& e : events) costs.push_back(cost_of(e));
  bool anyone_waiting;
  {
    std::lock_guard lock(mutex_);
    // One time for the whole turn: the events arrived together.
    const std::uint64_t ts = event::now_ms();
    for (std::size_t i = 0; i < events.size(); ++i) append(std::move(events[i]), costs[i], ts);
    anyone_waiting = waiting_ > 0;
  }
  events.clear();
  if (anyone_waiting) wake();
}

// Inlined, as append() is into push_all(): their calls' own cost, saving and restoring the
// registers they use, was a tenth of what storing a line takes.
[[gnu::always_inline]] inline void Ring::store(std::uint64_t seq, std::uint64_t ts,
                                               event::Event&& event) {
  if (chunks_.empty() || chunks_.back().size() == kChunk) {
    Chunk chunk = std::move(spare_chunk_);
    spare_chunk_ = Chunk();
    chunk.reserve(kChunk);
    chunks_.push_back(std::move(chunk));
  }
  chunks_.back().emplace_back(seq, ts, std::move(event));
  ++stored_;
}

[[gnu::always_inline]] inline std::uint64_t Ring::append(event::Event&& event, std::size_t cost,
                                                         std::uint64_t ts) {
  const std::uint64_t seq = next_++;
  // A boot that follows a reset or a reconnection counts from that moment, so the lines printed
  // before the banner belong to the boot.
  if (std::holds_alternative<event::Boot>(event)) {
    if (!boot_pending_) boot_ = seq;
    boot_pending_ = false;
  } else if (std::holds_alternative<event::Reset>(event) ||
             std::holds_alternative<event::Reconnected>(event)) {
    boot_ = seq;
    boot_pending_ = true;
  }
  store(seq, ts, std::move(event));
  bytes_ += cost;
  costs_.push_back(evicted_cost_ + bytes_);
  while (held() > max_events_ || (held() >= 2 && bytes_ > max_bytes_)) {
    bytes_ -= costs_.front() - evicted_cost_;
    evicted_cost_ = costs_.front();
    costs_.pop_front();
    ++first_;
  }
  // Only the last chunk is ever short, so a whole chunk's worth evicted is the oldest chunk.
  while (first_ - stored_from() >= kChunk) {
    const std::uint64_t from = stored_from();
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    stored_ -= kChunk;
    // A chunk that holds events lent to a reader stays as it is, set aside, until they are given
    // back: a reader that stalls (a pager that stopped reading) keeps only what it was lent.
    if (lent(from, from + kChunk)) {
      set_aside_.push_back(SetAside{from, std::move(chunk)});
      continue;
    }
    recycle(std::move(chunk));
  }
  if (!set_aside_.empty()) {
    std::erase_if(set_aside_, [&](SetAside& kept) {
      if (lent(kept.from, kept.from + kChunk)) return false;
      recycle(std::move(kept.chunk));
      return true;
    });
  }
  return seq;
}

void Ring::recycle(Chunk&& chunk) {
  // The reader decodes its next lines into the storage of those it drops here.
  for (auto& item : chunk) {
    if (auto* line = std::get_if<event::Line>(&item.event)) heap::give_text(std::move(line->text));
  }
  chunk.clear();
  spare_chunk_ = std::move(chunk);
}

Result<Batch> Ring::read(SessionId session, std::uint64_t cursor, std::size_t max,
                         std::chrono::milliseconds wait, const Filter& filter,
                         std::vector<Sequenced> room, const std::atomic<bool>* stop) {
  Batch batch;
  batch.events = std::move(room);
  return collect(session, cursor, max, wait, filter, std::move(batch), stop, false);
}

Result<Batch> Ring::lend(SessionId session, std::uint64_t cursor, std::size_t max,
                         std::chrono::milliseconds wait, const Filter& filter, Batch room,
                         const std::atomic<bool>* stop) {
  // Given back before the lock is taken: dropping the last copy of a loan takes it.
  room.loan.reset();
  // Only the storage is taken over: what the last batch said is not this read's to say.
  Batch batch;
  batch.events = std::move(room.events);
  batch.lent = std::move(room.lent);
  batch.lent.clear();
  const bool lending = !weak_from_this().expired();
  return collect(session, cursor, max, wait, filter, std::move(batch), stop, lending);
}

Result<Batch> Ring::collect(SessionId session, std::uint64_t cursor, std::size_t max,
                            std::chrono::milliseconds wait, const Filter& filter, Batch batch,
                            const std::atomic<bool>* stop, bool lending) {
  const auto now = Clock::now();
  // Where this reader was: the entry its last read left, if it follows.
  std::uint64_t was = cursor;
  std::optional<Clock::time_point> deadline;
  if (wait.count() >= 0 &&
      std::chrono::duration_cast<Clock::duration>(wait) < Clock::time_point::max() - now) {
    deadline = now + wait;
  }
  std::uint64_t lost = 0;
  // The boot a read starts at is the one current when it begins. Once it waits it follows its
  // cursor: a panic and the reboot it causes often arrive together, and moving to the newer boot
  // then would skip the panic.
  bool anchor = filter.since_boot;
  // A follower that takes everything, the usual reader, is spared a look at each event.
  const bool keep_all = filter.keeps_everything();
  batch.events.clear();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (session_ != session) return fail(error::SessionClosed{session});
    cursor = std::min(cursor, next_);
    if (cursor < first_) lost += first_ - cursor;
    std::uint64_t start = std::max(cursor, first_);
    if (anchor) start = std::max(start, boot_);
    anchor = false;

    std::uint64_t resume = start;
    std::size_t kept = 0;
    if (max > 0 && start < next_) {
      const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(max, next_ - start));
      if (lending) {
        batch.lent.reserve(most);
      } else {
        batch.events.reserve(most);
      }
      for (std::size_t i = start - stored_from(); i < stored_; ++i) {
        const Sequenced& item = stored(i);
        resume = item.seq + 1;
        if (!keep_all && !filter.matches(item)) continue;
        if (lending) {
          batch.lent.push_back(&item);
        } else {
          push_copy(batch.events, item);
        }
        if (++kept >= max) break;
      }
    }
    // A read that asks for nothing only looks; the others follow on from where they stop.
    if (max > 0) {
      followed(was, resume, Clock::now());
      was = resume;
    }
    if (max == 0 || kept > 0 || handed_over_ || (stop != nullptr && stop->load())) {
      batch.next = resume;
      batch.dropped = lost;
      batch.handed_over = handed_over_ && resume >= next_;
      if (handed_over_) batch.ends_at = next_;
      if (!batch.lent.empty()) {
        const Lent lent{batch.lent.front()->seq, batch.lent.back()->seq + 1};
        loans_.push_back(lent);
        lock.unlock();
        batch.loan = Loan(this, [ring = shared_from_this(), lent](const void*) {
          ring->give_back(lent);
        });
      }
      return batch;
    }
    cursor = resume;
    if (deadline && Clock::now() >= *deadline) {
      batch.next = resume;
      batch.dropped = lost;
      return batch;
    }
    ++waiting_;
    waits_at(resume, true, Clock::now());
    if (!deadline) {
      news_.wait(lock);
    } else {
      news_.wait_until(lock, *deadline);
    }
    // The next turn notes the read as followed again, no longer waiting.
    --waiting_;
  }
}

void Ring::give_back(Lent lent) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(loans_.begin(), loans_.end(), lent); it != loans_.end()) loans_.erase(it);
}

bool Ring::lent(std::uint64_t from, std::uint64_t to) const {
  return std::any_of(loans_.begin(), loans_.end(),
                     [&](const Lent& l) { return l.from < to && from < l.to; });
}

std::size_t Ring::chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_.size() + set_aside_.size();
}

void Ring::wake_readers() {
  {
    // Taken so that a reader that has just found its flag down is waiting by the time it is
    // woken.
    std::lock_guard lock(mutex_);
  }
  wake();
}

void Ring::waits_at(std::uint64_t at, bool waiting, Clock::time_point now) {
  for (auto& f : followers_) {
    if (f.at != at) continue;
    f.waiting = waiting;
    f.seen = now;
  }
}

void Ring::open(SessionId session) {
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    handed_over_ = false;
    followers_.clear();
  }
  wake();
  room_.notify_all();
}

void Ring::close() {
  {
    std::lock_guard lock(mutex_);
    session_.reset();
    followers_.clear();
  }
  wake();
  room_.notify_all();
}

void Ring::followed(std::uint64_t from, std::uint64_t to, Clock::time_point now) {
  auto same = std::find_if(followers_.begin(), followers_.end(),
                           [&](const Follower& f) { return f.at == from; });
  if (same != followers_.end()) {
    *same = Follower{to, now};
  } else {
    // Readers that jump about (a tool looking at a cursor of its own now and then) leave entries
    // nobody takes up: past a few dozen, the one that read longest ago goes first.
    if (followers_.size() >= kMostFollowers) {
      followers_.erase(
          std::min_element(followers_.begin(), followers_.end(),
                           [](const Follower& a, const Follower& b) { return a.seen < b.seen; }));
    }
    followers_.push_back(Follower{to, now});
  }
  std::erase_if(followers_, [&](const Follower& f) { return f.stale(now); });
  if (waiting_for_room_ && to != from) room_.notify_one();
}

std::size_t Ring::room(Clock::time_point now) {
  std::erase_if(followers_, [&](const Follower& f) { return f.stale(now); });
  if (followers_.empty()) return SIZE_MAX;
  std::uint64_t unread = 0, unread_bytes = 0;
  if (!costs_.empty()) {
    std::uint64_t fastest = first_;
    for (const auto& f : followers_) fastest = std::max(fastest, f.at);
    fastest = std::min(fastest, next_);
    unread = next_ - fastest;
    const std::uint64_t read_cost =
        fastest == first_ ? evicted_cost_ : costs_[fastest - first_ - 1];
    unread_bytes = costs_.back() - read_cost;
  }
  if (unread * 2 >= max_events_ || unread_bytes * 2 >= max_bytes_) return 0;
  // What one read takes is pushed whole: taken as a terminal's buffer allows (tens of kilobytes
  // after the board was held back), short lines would push out lines the fastest follower has
  // not read.
  // A byte gives at most one event (the line it ends) and a line of one byte costs its frame.
  const std::uint64_t by_events = max_events_ - unread;
  const std::uint64_t by_bytes = (max_bytes_ - unread_bytes) / (kPlainLineFrame + 1);
  const std::uint64_t most = std::min(by_events, by_bytes);
  return static_cast<std::size_t>(most > 1 ? most - 1 : 1);
}

std::size_t Ring::wait_for_room(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    if (!session_) return SIZE_MAX;
    if (const auto bytes = room(now)) return bytes;
    if (now >= deadline) return 0;
    // Wake when the oldest follower would be given up on, too.
    auto until = deadline;
    for (const auto& f : followers_) {
      if (!f.waiting) until = std::min(until, f.seen + kFollowerGrace);
    }
    waiting_for_room_ = true;
    room_.wait_until(lock, until + std::chrono::milliseconds(1));
    waiting_for_room_ = false;
  }
}

bool Ring::holding_back() const {
  std::lock_guard lock(mutex_);
  return waiting_for_room_;
}

void Ring::hand_over() {
  {
    std::lock_guard lock(mutex_);
    handed_over_ = true;
  }
  wake();
}

std::optional<SessionId> Ring::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::vector<Sequenced> Ring::since_boot(std::uint64_t from, std::size_t most) const {
  std::lock_guard lock(mutex_);
  std::vector<Sequenced> out;
  const std::uint64_t start = std::max({boot_, first_, from});
  if (start >= next_) return out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(most, next_ - start)));
  for (std::size_t i = start - stored_from(); i < stored_ && out.size() < most; ++i) {
    out.push_back(stored(i));
  }
  return out;
}

std::optional<Sequenced> Ring::last_boot() const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = stored_; i > first_ - stored_from(); --i) {
    if (std::holds_alternative<event::Boot>(stored(i - 1).event)) return stored(i - 1);
  }
  return std::nullopt;
}

std::uint64_t Ring::next() const {
  std::lock_guard lock(mutex_);
  return next_;
}

std::size_t Ring::size() const {
  std::lock_guard lock(mutex_);
  return held();
}

std::size_t Ring::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t Ring::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace korl_core::hub::ring
