// The follower that streams a hub session to a command: it reads in batches, skips a flash's own
// progress when asked, and, with a link, goes on through whichever process serves the hub after
// the one it read from went away. This process's hub is read on the thread that prints, as the
// command asks for events: the ring lends each batch of events where they lie until the next
// read, so a board sending flat out gives every line to the printing without a copy, and no
// thread in between to wake. Another process's hub is read on a thread of its own.
#include "core/hub/client.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/heap.hpp"
#include "core/base/text.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"
#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"

namespace korl_core::hub::client {
namespace {

// What the follower asks for in one read of this process's hub: the events are taken under the
// ring's lock, which the board's reader waits for to publish what it decoded, and a few short
// reads in a row keep the board read more evenly than one long one. A read of another process's
// hub is a round trip over its socket, which fewer, larger reads spare.
constexpr std::size_t kFollowMax = 128;
constexpr std::size_t kFollowMaxRemote = 512;
// How long a read of another process's hub waits at most, which bounds how late a follower of it
// sees its stop. This process's hub wakes its followers to stop, so they wait for the board as
// long as the command asks, or, on a thread of their own, as long as it stays quiet: a board that
// went away costs its follower nothing.
constexpr std::chrono::milliseconds kFollowWait{100};
constexpr std::chrono::milliseconds kFollowQuiet = std::chrono::hours(1);
// After a read that caught up with the board the follower lets events gather this long before it
// reads again, once what it read is printed. A board sending flat out then wakes the printing
// once per few hundred events instead of once per piece the port gives (about fifty lines). A
// line after a quiet spell still shows at once; one close behind another waits at most this long.
// A command that prints more slowly than the board sends reads more slowly, and holds the board
// back through the ring.
constexpr std::chrono::milliseconds kFollowGather{2};
// How many events a follower on a thread of its own hands on that the command has not taken
// yet: a command that prints more slowly than the board sends holds the follower back, rather
// than the events piling up without bound.
constexpr std::size_t kFollowAhead = 4096;
// How long the board may go unread in a hand-over before the follower says so: a hand-over
// itself takes a moment.
constexpr std::uint64_t kUnreadMoment = 1000;

}  // namespace
}  // namespace korl_core::hub::client

namespace korl_core::hub {

namespace {

// One follower's state between reads.
struct Follower {
  // Written by the printing thread under wake_mutex, read by wake() under it.
  std::shared_ptr<client::HubHandle> handle;
  SessionId session = 0;
  std::mutex wake_mutex;  // guards handle and session as wake() reads them
  // Raised by wake(): the read waiting for the board ends, and the follower looks at its flags.
  std::atomic<bool> woken{false};
  std::uint64_t cursor = 0;
  client::Following following;
  // After a resume: the ring time from which events are new to this follower, and whether the
  // next read starts at the ring's oldest event (what left the ring before is no loss of ours).
  std::optional<std::uint64_t> newer_from;
  bool from_oldest = false;
  std::uint64_t last_read_ms = event::now_ms();
  // The board's time of the last event read, on the ring's clock, from which a gap in what the
  // follower got is counted.
  std::uint64_t seen_ms = event::now_ms();
  // Where the session's events end, once its hub has said so: the board was handed over.
  std::optional<std::uint64_t> ends_at;
  // When the hub that let this follower go while it took nothing stopped reading the board, as
  // it said (client::SessionEnd).
  std::optional<std::uint64_t> unread_from;
  // How long nobody read the board after a hand-over that take_rest() has yet to tell of with
  // what the rest did not bring.
  std::optional<std::uint64_t> unread_after;
  // What resume() has to tell in the stream: how many events of the lost hub never came.
  std::optional<event::Event> loss;
  bool in_flash = false;
  bool taking_back = false;  // the flash has ended and the reader has not reopened the port
  // The last batch's storage, which the next read fills again.
  std::vector<ring::Sequenced> room;
  // For the printing thread: the last batch, whose events it handed out and whose loan keeps the
  // lent ones in the ring until the next read; and the notice of events lost that came with it.
  ring::Batch held;
  std::optional<event::Event> notice;
  // The last read caught up with the board: the next one lets events gather first.
  bool gather = false;
  // Itself, for the waits of the handles it reads through, which may outlive it.
  std::weak_ptr<Follower> self;
  // The serving process was said to be stopped, and has not answered since.
  std::atomic<bool> told_stopped{false};

  // Has `through` wait for a serving process that does not answer, stopped in its terminal or
  // not, for as long as this follower is not stopped: it holds the boards, and is slow, not gone.
  // A stop is said once, with how to go on.
  void adopt(const std::shared_ptr<client::HubHandle>& through) {
    through->on_silent_reads([weak = self](const serve::Holder& holder) {
      auto follower = weak.lock();
      if (!follower || follower->woken.load() ||
          (follower->following.interrupt && follower->following.interrupt->load())) {
        return false;
      }
      if (holder.stopped && follower->following.say && !follower->told_stopped.exchange(true)) {
        follower->following.say(fmt::format(
            "{} (process {}) that serves the boards is stopped in its terminal; waiting for it "
            "(fg it there, or end it and this one serves)",
            text::in_sentence(holder.name), holder.pid));
      }
      return true;
    });
  }

  // The hub went away under a read, or handed the boards over after the last event it read:
  // reconnect, attach again and start where the new session's events are new. Gives the failure
  // that ends the follower instead.
  Result<void> resume(bool handed_over) {
    const auto lost_at = std::chrono::steady_clock::now();
    const std::string was = handle->server().value_or("the process serving it");
    // A follower stopped in its terminal while the hub handed its boards over was let go with a
    // last word of where the session ended (which a look before may have found already), and
    // since when nobody read the board.
    if (auto told = handle->told_end(session)) {
      if (!handed_over && !ends_at) ends_at = told->ends_at;
      unread_from = told->unread_from;
    }
    // A hub that said where the session ends had handed the board over: what it read after this
    // follower's last read is counted exactly, and the board was not read between that hub and
    // the next.
    const std::optional<std::uint64_t> missed =
        handed_over || !ends_at ? std::nullopt
                                : std::optional<std::uint64_t>(*ends_at - std::min(*ends_at, cursor));
    ends_at.reset();
    const auto stopped_reading = std::exchange(unread_from, std::nullopt);
    if (handed_over) {
      // Let go at once, so that the process handing over need not wait for this one.
      handle->detach(session);
    }
    // The lost hub's reader wrote the recording, and ended it: the file keeps what came before,
    // and korl records only to a new file.
    const auto recorded = std::exchange(following.options.record, std::nullopt);
    MonitorOptions again = following.options;
    again.reset = false;
    auto attached = KORL_TRY(client::attach_after_loss(
        *following.link, handle, following.board, again, lost_at,
        [this](std::shared_ptr<client::HubHandle> now) {
          adopt(now);
          std::lock_guard lock(wake_mutex);
          handle = std::move(now);
        },
        following.say, following.interrupt));
    {
      std::lock_guard lock(wake_mutex);
      session = attached.session;
    }
    // A session that someone else opened first has read the board since: the ring's older events
    // that came after the last read are the board's output in the gap. After a hand-over the new
    // session's every event is new: the board was not read between the two.
    cursor = attached.joined ? 0 : attached.start;
    from_oldest = attached.joined;
    if (handed_over || missed) {
      newer_from.reset();
    } else {
      newer_from = last_read_ms;
    }
    // Nobody read the board from the lost hub's hand-over until this attach opened it again: what
    // it printed then is lost, uncounted, and the person is told for how long.
    std::optional<std::uint64_t> unread_ms;
    if ((handed_over || missed) && stopped_reading && !attached.joined) {
      const std::uint64_t now_ms = event::now_ms();
      unread_ms = now_ms - std::min(now_ms, *stopped_reading);
    }
    if (unread_ms && *unread_ms < client::kUnreadMoment) unread_ms.reset();
    unread_after.reset();
    if (handed_over) {
      unread_after = unread_ms;
    } else if ((missed && *missed > 0) || unread_ms) {
      loss = lost_notice(missed.value_or(0), unread_ms);
    }
    if (following.say) {
      auto server = handle->server();
      std::string now =
          server ? fmt::format("going through {} now", *server) : "serving them here now";
      std::string said;
      if (handed_over || missed) {
        said = fmt::format("{} stopped serving the boards and handed them over; {}", was, now);
      } else {
        // Counted on the board's clock from the last event this follower got: output it had
        // not read yet when the hub went is in the gap too.
        const std::uint64_t gap_ms = event::now_ms() - std::min(event::now_ms(), seen_ms);
        said = fmt::format(
            "{} stopped serving the boards; {}. Following again after a gap of {:.1f}s in which "
            "board output may be missing",
            was, now, static_cast<double>(gap_ms) / 1000.0);
      }
      if (recorded) {
        said += fmt::format(
            ". The recording to {} ends there, with what came before; record to another name to "
            "record on",
            text::in_sentence(recorded->string()));
      }
      following.say(said);
    }
    return {};
  }

  // A session handed over with no link to follow it on: a follower of this process's own hub ends
  // as with a closed session; one of another process's hub has lost that hub.
  Result<void> handed_over_end() const {
    auto socket = handle->socket();
    if (!socket) return {};
    return fail(Error{error::HubUnreachable{
        socket->string(), "the serving process stopped and handed its boards over"}});
  }

  // One read of the session, on the thread that prints what it gives: the events replace `out`'s
  // contents (see monitor::Session::Pull), lent where they lie in this process's hub's ring, or
  // held here when copied from another process's hub. False once the session has ended.
  Result<bool> turn(std::vector<const event::Event*>& out, std::chrono::milliseconds wait,
                    const std::atomic<bool>& stop) {
    // What was handed out last time has been printed: its loan goes back to the ring, and the
    // copies' storage is filled again.
    out.clear();
    notice.reset();
    auto more = turn_with(wait, stop, [&](std::size_t most, std::chrono::milliseconds within) {
      return handle->lend(session, cursor, most, within, std::move(held), &woken);
    }, [&](ring::Batch& batch) {
      if (batch.dropped > 0 && !from_oldest) {
        notice = dropped_notice(batch.dropped);
        out.push_back(&*notice);
      }
      out.reserve(out.size() + batch.lent.size() + batch.events.size());
      for (const ring::Sequenced* item : batch.lent) {
        if (keeps(*item)) out.push_back(&item->event);
      }
      for (const ring::Sequenced& item : batch.events) {
        if (keeps(item)) out.push_back(&item.event);
      }
      held = std::move(batch);
    });
    if (loss) {
      notice = std::exchange(loss, std::nullopt);
      out.insert(out.begin(), &*notice);
    }
    return more;
  }

  // The same on a thread of its own: the events are moved into `out`, which comes holding those
  // handed out before, whose storage the next read fills again.
  Result<bool> turn(std::vector<event::Event>& out, std::chrono::milliseconds wait,
                    const std::atomic<bool>& stop) {
    for (auto& used : out) {
      if (auto* line = std::get_if<event::Line>(&used)) heap::give_text(std::move(line->text));
    }
    out.clear();
    Result<bool> more = true;
    if (ends_at && handle->is_remote()) {
      more = take_rest(out, stop);
    } else {
      more = turn_with(wait, stop, [&](std::size_t most, std::chrono::milliseconds within) {
        return handle->read(session, wire::Filtering{}, cursor, most, within, std::move(room),
                            &woken);
      }, [&](ring::Batch& batch) {
        take(batch, !from_oldest, out);
        // The batch's storage, which the next read fills again.
        room = std::move(batch.events);
      });
    }
    if (loss) out.insert(out.begin(), *std::exchange(loss, std::nullopt));
    return more;
  }

  // Moves the batch's events that the follower hands on into `out`, after a word of what left the
  // ring before this follower got to it when `tell_dropped`.
  void take(ring::Batch& batch, bool tell_dropped, std::vector<event::Event>& out) {
    if (batch.dropped > 0 && tell_dropped) out.push_back(dropped_notice(batch.dropped));
    out.reserve(batch.events.size() + out.size());
    for (auto& item : batch.events) {
      if (keeps(item)) out.push_back(std::move(item.event));
    }
  }

  // The board was handed over: the rest of the session, which the ring bounds, comes in one piece.
  // Until the next serving process opens the port nobody reads the board, and a whole ring takes
  // far longer to read into events than to cross the socket: the follower goes on through
  // whoever serves next as soon as the rest has arrived, and reads it only then, into `out`
  // ahead of everything the next session brings.
  Result<bool> take_rest(std::vector<event::Event>& out, const std::atomic<bool>& stop) {
    if (following.interrupt && following.interrupt->load()) return fail(error::Interrupted{});
    if (stop.load() || woken.load()) return false;
    const std::uint64_t from = cursor;
    const std::uint64_t end = *ends_at;
    auto rest = handle->take_rest(session, from, end);
    if (!rest) return after_failed_read(std::move(rest).error(), stop);
    last_read_ms = event::now_ms();
    told_stopped.store(false);
    // The rest is filtered as the session it ends was, whatever the next one starts with.
    const bool tell_dropped = !from_oldest;
    const std::optional<std::uint64_t> kept_from = newer_from;
    Result<void> went_on = following.link ? resume(true) : Result<void>{};
    auto batch = (*rest)();
    if (!following.link) {
      if (!batch) return after_failed_read(std::move(batch).error(), stop);
      take(*batch, tell_dropped, out);
      cursor = batch->next;
      if (batch->handed_over) {
        KORL_CHECK(handed_over_end());
        return false;
      }
      return true;
    }
    std::uint64_t reached = from;
    if (batch) {
      const auto next_from = std::exchange(newer_from, kept_from);
      take(*batch, tell_dropped, out);
      newer_from = next_from;
      if (!batch->events.empty()) seen_ms = batch->events.back().ts;
      reached = std::max(from, batch->next);
    }
    // What of the session the rest did not bring, because it could not be read, is lost: the
    // board has been read by the next session since.
    const auto unread = std::exchange(unread_after, std::nullopt);
    if (reached < end || unread) out.push_back(lost_notice(end - std::min(end, reached), unread));
    KORL_CHECK(std::move(went_on));
    return true;
  }

  // A read that failed: the follower ends as a stop says, or goes on through whoever serves
  // next when the hub went away. False once the session has ended.
  Result<bool> after_failed_read(Error error, const std::atomic<bool>& stop) {
    // A read given up on because this follower was stopped ends it as the stop says.
    if (following.interrupt && following.interrupt->load()) return fail(error::Interrupted{});
    if (stop.load() || woken.load()) return false;
    if (error.is<error::SessionClosed>()) return false;
    if (!following.link || !error.is<error::HubUnreachable>()) return fail(std::move(error));
    if (!resume(false)) return fail(std::move(error));
    return true;
  }

  static event::Event dropped_notice(std::uint64_t dropped) {
    return event::Warning{
        fmt::format("{} events were dropped because this reader fell behind", dropped), dropped};
  }

  // `unread_ms`: how long nobody read the board after the hand-over, when that was longer than
  // a moment.
  static event::Event lost_notice(std::uint64_t lost,
                                  std::optional<std::uint64_t> unread_ms = std::nullopt) {
    const std::string counted = fmt::format("{} {} of the board {} lost in the hand-over",
                                            text::thousands(lost), lost == 1 ? "line" : "lines",
                                            lost == 1 ? "was" : "were");
    if (!unread_ms) return event::Warning{counted, lost};
    const double seconds = static_cast<double>(*unread_ms) / 1000.0;
    if (lost == 0) {
      return event::Warning{
          fmt::format("the board went unread for {:.1f}s in the hand-over until this korl went "
                      "on: what it printed meanwhile is lost",
                      seconds)};
    }
    return event::Warning{
        fmt::format("{}, and the board then went unread for {:.1f}s until this korl went on: what "
                    "it printed meanwhile is lost too",
                    counted, seconds),
        lost};
  }

  // Whether the follower hands the event on: a flash's own events are skipped when asked, and so
  // is what came before a resume.
  bool keeps(const ring::Sequenced& item) {
    if (newer_from && item.ts < *newer_from) return false;
    if (in_flash) {
      if (std::holds_alternative<event::Flashing>(item.event)) return false;
      if (std::holds_alternative<event::Flashed>(item.event)) {
        in_flash = false;
        taking_back = true;
        return false;
      }
    }
    // The reader opening the port again once the flashing tool is done is the end of the
    // flash, not a board that came back.
    if (std::exchange(taking_back, false) &&
        std::holds_alternative<event::Reconnected>(item.event)) {
      return false;
    }
    return true;
  }

  // What both turns share: `read` reads at most `most` events within a wait, `take` hands the
  // batch's events on.
  template <typename Read, typename Take>
  Result<bool> turn_with(std::chrono::milliseconds wait, const std::atomic<bool>& stop,
                         Read&& read, Take&& take) {
    // The interrupt first: the stop that wakes this thread comes with it.
    if (following.interrupt && following.interrupt->load()) return fail(error::Interrupted{});
    if (stop.load() || woken.load()) return false;
    if (gather && !ends_at) {
      // A look that may not wait finds nothing yet: the printing writes out what it has first.
      if (wait.count() == 0) return true;
      gather = false;
      std::this_thread::sleep_for(client::kFollowGather);
    }
    std::size_t most = client::kFollowMax;
    if (handle->is_remote()) {
      wait = std::min(wait, client::kFollowWait);
      most = client::kFollowMaxRemote;
    }
    Result<ring::Batch> batch = read(most, wait);
    if (!batch) return after_failed_read(std::move(batch).error(), stop);
    last_read_ms = event::now_ms();
    told_stopped.store(false);
    if (batch->ends_at) ends_at = batch->ends_at;
    if (!batch->lent.empty()) seen_ms = batch->lent.back()->ts;
    if (!batch->events.empty()) seen_ms = batch->events.back().ts;
    const std::size_t read_events = batch->events.size() + batch->lent.size();
    const bool caught_up = read_events > 0 && read_events < most;
    const bool handed_over = batch->handed_over;
    cursor = batch->next;
    take(*batch);
    from_oldest = false;
    if (handed_over) {
      if (!following.link) {
        KORL_CHECK(handed_over_end());
        return false;
      }
      KORL_CHECK(resume(true));
      return true;
    }
    gather = caught_up;
    return true;
  }

  // Hands a batch read on a thread of its own to the command, waiting while the command has
  // kFollowAhead events still to take. A serving process that hands its boards over must not wait
  // on this command's pace: while the command is slow the follower looks every kFollowWait
  // whether the hub handed the board over, and from then on takes the rest of the session, which
  // the ring bounds, into this process at once. False when the command is gone or stopping.
  bool hand_on(const Sender<event::Event>& events, std::vector<event::Event>& batch,
               const std::atomic<bool>& stop) {
    bool look = handle->is_remote();
    for (;;) {
      if (ends_at) return events.send_all(batch);
      auto sent = events.send_all_within(batch, client::kFollowAhead, stop,
                                         look ? std::optional(client::kFollowWait) : std::nullopt);
      if (sent != SendStatus::Full) return sent == SendStatus::Sent;
      auto looked = handle->read(session, wire::Filtering{}, cursor, 0, std::chrono::milliseconds(0));
      if (looked && looked->ends_at) {
        ends_at = looked->ends_at;
      } else if (!looked) {
        // The hub went: the next read finds out how, once the command has taken these.
        look = false;
      }
    }
  }

  // For a stop raised from another thread: ends the read waiting for the board.
  void wake() {
    woken.store(true);
    std::lock_guard lock(wake_mutex);
    handle->wake_readers(session);
  }
};

}  // namespace

namespace client {
namespace {

// Who a refusal of the board as leased names: its own field from this process's hub, the words
// of its sentence from another process's, which sends the sentence alone.
std::string leased_to(const Error& error) {
  if (const auto* leased = error.get<error::BoardLeased>(); leased && !leased->holder.empty()) {
    return text::in_sentence(leased->holder);
  }
  const std::string message = error.message();
  constexpr std::string_view kBy = " is leased by ";
  const auto at = message.find(kBy);
  const auto end = message.rfind(". Wait for it");
  if (at != std::string::npos && end != std::string::npos && end > at + kBy.size()) {
    return message.substr(at + kBy.size(), end - at - kBy.size());
  }
  return "another korl";
}

}  // namespace

Result<wire::Attached> attach_after_loss(
    Link& link, std::shared_ptr<HubHandle> lost, std::string_view board,
    const MonitorOptions& options, std::chrono::steady_clock::time_point since,
    const std::function<void(std::shared_ptr<HubHandle>)>& through, const Say& say,
    const std::shared_ptr<const std::atomic<bool>>& interrupt) {
  auto until = since + Link::kTakeOver;
  std::shared_ptr<HubHandle> handle = std::move(lost);
  bool gone = true;
  bool told_write = false;
  for (;;) {
    if (gone) {
      handle = KORL_TRY(link.reconnect(handle));
      through(handle);
    }
    auto attached = handle->attach(board, options);
    if (attached) return attached;
    // A korl writes the board: it holds the port for as long as the write takes, which no clock
    // of ours bounds, and lets go when done.
    if (attached.error().code() == ErrorCode::BoardLeased) {
      if (interrupt && interrupt->load()) return fail(Error{error::Interrupted{}});
      if (say && !std::exchange(told_write, true)) {
        say(fmt::format("{} is being written by {}; following it again once that write has ended",
                        text::in_sentence(board), leased_to(attached.error())));
      }
      gone = false;
      until = std::chrono::steady_clock::now() + Link::kTakeOver;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return attached;
    gone = attached.error().is<error::HubUnreachable>();
    // The serving process's hub may also not have the port yet; its refusal comes as its code.
    if (attached.error().code() == ErrorCode::BoardUnreachable) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else if (!gone) {
      return attached;
    }
  }
}

}  // namespace client

monitor::Session stream(std::shared_ptr<client::HubHandle> handle, SessionId session,
                        std::uint64_t cursor, client::Following following) {
  auto follower = std::make_shared<Follower>();
  follower->handle = std::move(handle);
  follower->session = session;
  follower->cursor = cursor;
  follower->in_flash = following.after_flash;
  follower->following = std::move(following);
  follower->self = follower;
  follower->adopt(follower->handle);
  auto wake = [follower] { follower->wake(); };
  if (!follower->handle->is_remote()) {
    return monitor::Session::pulled(
        [follower](std::vector<const event::Event*>& out, std::chrono::milliseconds wait,
                   const std::atomic<bool>& stop) { return follower->turn(out, wait, stop); },
        std::move(wake));
  }
  // Another process's hub is read on a thread of its own, which keeps reading while the command
  // is busy elsewhere: a serving process that hands its boards over waits for its clients to read
  // to the end of their sessions only while they make progress.
  return monitor::Session::spawn(
      [follower](const Sender<event::Event>& events, const std::atomic<bool>& stop) -> Result<void> {
        // Each line read is copied here and freed where it is printed, and up to kFollowAhead of
        // them wait in between.
        heap::reserve_for_thread();
        std::vector<event::Event> batch;
        for (;;) {
          auto more = follower->turn(batch, client::kFollowQuiet, stop);
          if (!batch.empty() && !follower->hand_on(events, batch, stop)) return {};
          if (!more) return fail(std::move(more).error());
          if (!*more) return {};
        }
      },
      std::move(wake));
}

}  // namespace korl_core::hub
