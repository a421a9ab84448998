// The follower that streams a hub session to a command: it reads in batches on a thread of its
// own, hands each batch on in one piece, skips a flash's own progress when asked, and, with a
// link, goes on through whichever process serves the hub after the one it read from went away.
#include "core/hub/client.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/heap.hpp"
#include "core/base/text.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/wire.hpp"
#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"

namespace korl_core::hub::client {
namespace {

// What the follower asks for in one read.
constexpr std::size_t kFollowMax = 512;
// How long a read of another process's hub waits, which bounds how late a follower of it sees
// its stop. This process's hub wakes its followers to stop, so they wait for the board as long
// as it stays quiet: a board that went away costs its follower nothing.
constexpr std::chrono::milliseconds kFollowWait{100};
constexpr std::chrono::milliseconds kFollowQuiet = std::chrono::hours(1);
// After a read that caught up with the board the follower lets events gather this long before it
// reads again. A board sending flat out then wakes the follower and the watch once per few
// hundred events instead of once per piece the port gives (about fifty lines), and each wake
// costs both sides a switch of threads: about a fifth of korl monitor's processor time. A line
// after a quiet spell still shows at once; one close behind another waits at most this long.
constexpr std::chrono::milliseconds kFollowGather{2};
// How many events the follower hands on that the command has not taken yet. A command that
// prints more slowly than the board sends holds the follower back, and the follower holds the
// board back through the ring, rather than the events piling up here without bound.
constexpr std::size_t kFollowAhead = 4096;

}  // namespace
}  // namespace korl_core::hub::client

namespace korl_core::hub {

namespace {

// One follower's state between reads.
struct Follower {
  // Written by the follower's thread under wake_mutex, read by wake() under it.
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

  // The hub went away under a read, or handed the boards over after the last event it read:
  // reconnect, attach again and start where the new session's events are new. Gives the failure
  // that ends the follower instead.
  Result<void> resume(bool handed_over) {
    const auto lost_at = std::chrono::steady_clock::now();
    const std::string was = handle->server().value_or("the process serving it");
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
          std::lock_guard lock(wake_mutex);
          handle = std::move(now);
        }));
    {
      std::lock_guard lock(wake_mutex);
      session = attached.session;
    }
    // A session that someone else opened first has read the board since: the ring's older events
    // that came after the last read are the board's output in the gap. After a hand-over the new
    // session's every event is new: the board was not read between the two.
    cursor = attached.joined ? 0 : attached.start;
    from_oldest = attached.joined;
    if (handed_over) {
      newer_from.reset();
    } else {
      newer_from = last_read_ms;
    }
    if (following.say) {
      auto server = handle->server();
      std::string now =
          server ? fmt::format("going through {} now", *server) : "serving them here now";
      std::string said;
      if (handed_over) {
        said = fmt::format("{} stopped serving the boards and handed them over; {}", was, now);
      } else {
        const double gap =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count();
        said = fmt::format(
            "{} stopped serving the boards; {}. Following again after a gap of {:.1f}s in which "
            "board output may be missing",
            was, now, gap);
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

  Result<void> run(const Sender<event::Event>& events, const std::atomic<bool>& stop) {
    // Each line read is copied here and freed where it is printed, and up to kFollowAhead of them
    // wait in between.
    heap::reserve_for_thread();
    bool in_flash = following.after_flash;
    bool taking_back = false;  // the flash has ended and the reader has not reopened the port
    std::vector<event::Event> handing;
    // The last batch's storage, which the next read fills again.
    std::vector<ring::Sequenced> room;
    for (;;) {
      // The interrupt first: the stop that wakes this thread comes with it.
      if (following.interrupt && following.interrupt->load()) return fail(error::Interrupted{});
      if (stop.load() || woken.load()) return {};
      const auto wait = handle->is_remote() ? client::kFollowWait : client::kFollowQuiet;
      auto batch = handle->read(session, wire::Filtering{}, cursor, client::kFollowMax, wait,
                                std::move(room), &woken);
      if (!batch) {
        if (batch.error().is<error::SessionClosed>()) return {};
        if (!following.link || !batch.error().is<error::HubUnreachable>()) {
          return fail(std::move(batch).error());
        }
        if (!resume(false)) return fail(std::move(batch).error());
        continue;
      }
      last_read_ms = event::now_ms();
      if (batch->dropped > 0 && !from_oldest) {
        auto warning =
            fmt::format("{} events were dropped because this reader fell behind", batch->dropped);
        if (!events.send(event::Warning{std::move(warning)})) return {};
      }
      from_oldest = false;
      // The batch goes on in one piece: a board sending flat out gives hundreds of events per
      // read, and waking the receiver for each one slows both sides enough to fall behind.
      handing.clear();
      // The vector the channel gave back may be one the command has not yet emptied, or none:
      // growing it event by event would move the batch's events again at each step.
      handing.reserve(batch->events.size());
      for (auto& item : batch->events) {
        if (newer_from && item.ts < *newer_from) continue;
        if (in_flash) {
          if (std::holds_alternative<event::Flashing>(item.event)) continue;
          if (std::holds_alternative<event::Flashed>(item.event)) {
            in_flash = false;
            taking_back = true;
            continue;
          }
        }
        // The reader opening the port again once the flashing tool is done is the end of the
        // flash, not a board that came back.
        if (std::exchange(taking_back, false) &&
            std::holds_alternative<event::Reconnected>(item.event)) {
          continue;
        }
        handing.push_back(std::move(item.event));
      }
      if (!handing.empty() && !events.send_all_within(handing, client::kFollowAhead, stop)) {
        return {};
      }
      cursor = batch->next;
      if (batch->handed_over) {
        if (!following.link) return handed_over_end();
        KORL_CHECK(resume(true));
        continue;
      }
      const bool caught_up = !batch->events.empty() && batch->events.size() < client::kFollowMax;
      room = std::move(batch->events);
      if (caught_up) std::this_thread::sleep_for(client::kFollowGather);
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

Result<wire::Attached> attach_after_loss(
    Link& link, std::shared_ptr<HubHandle> lost, std::string_view board,
    const MonitorOptions& options, std::chrono::steady_clock::time_point since,
    const std::function<void(std::shared_ptr<HubHandle>)>& through) {
  const auto until = since + Link::kTakeOver;
  std::shared_ptr<HubHandle> handle = std::move(lost);
  bool gone = true;
  for (;;) {
    if (gone) {
      handle = KORL_TRY(link.reconnect(handle));
      through(handle);
    }
    auto attached = handle->attach(board, options);
    if (attached || std::chrono::steady_clock::now() >= until) return attached;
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
  follower->following = std::move(following);
  return monitor::Session::spawn(
      [follower](const Sender<event::Event>& events, const std::atomic<bool>& stop) {
        return follower->run(events, stop);
      },
      [follower] { follower->wake(); });
}

}  // namespace korl_core::hub
