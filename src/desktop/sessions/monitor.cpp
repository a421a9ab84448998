/*
 * Follows a board's session on a worker thread and shows what it reads in a console owned by the
 * main thread. start spawns watch, which reports through a channel: Opened once attached, then
 * entries, then Ended. The pump hands these in batches to apply, which updates the phase, the
 * console and the position for the next watch. stop and rest only raise flags shared with the
 * worker, so the watch is over when its Ended is applied, not when they return. send works beside
 * all this, as a background task of its own.
 */
#include "desktop/sessions/monitor.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/hub/hub.hpp"
#include "core/hub/share.hpp"
#include "core/model/event.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::monitor {
namespace {

using korl_core::Result;
using korl_core::hub::Hub;
using korl_core::hub::share::Attachment;

// Drops a rested watch's hold on its session away from the main thread: when it is the last
// attachment, the session closes and waits for its reader to end.
void let_go_of(std::shared_ptr<Attachment> kept) {
  // stop calls this whether or not a watch rested, so an empty hold must not cost a thread.
  if (!kept) return;
  // Should no thread start, the hold goes here after all.
  (void)stream::spawn("korl-monitor-let-go", [kept = std::move(kept)]() mutable { kept.reset(); });
}

}  // namespace

void watch(std::shared_ptr<Hub> hub, korl_core::board::BoardId board, uint32_t baud,
           std::optional<Resume> resume, stream::StopFlag stop, stream::StopFlag rest,
           korl_core::Sender<Update> updates) {
  korl_core::hub::MonitorOptions options;
  options.baud = baud;
  auto shared = Hub::share(hub, board.text(), options);
  if (!shared) {
    // Without an attachment there is no Opened and no position, so apply keeps the older resume
    // point.
    updates.send(update::Ended{std::nullopt, wording::error(shared.error()), nullptr});
    return;
  }
  std::optional<korl_core::hub::share::Attachment> attachment(std::move(*shared));
  const uint64_t session = attachment->session();
  const bool joined = attachment->attached().joined;
  Result<uint64_t> cursor = 0;
  bool from_boot = joined;
  // A cursor counts only within its own session. With a resume of session 7 at cursor 120,
  // attaching to session 7 reads on from 120; attaching to session 8 ignores it and starts at the
  // last boot if joined, or at the attachment's start if newly opened.
  if (resume && resume->session == session) {
    cursor = resume->cursor;
  } else if (joined) {
    cursor = stream::since_boot(*hub, session);
  } else {
    // A session opened now: from the first event this attachment may see. Asking the ring
    // for its end instead would lose what the board sent between the open and that question.
    cursor = attachment->attached().start;
  }
  // Sent before any entry and only after attaching: apply drops a rested hold on seeing it, and an
  // earlier drop could close the session before this watch had joined it.
  updates.send(update::Opened{from_boot});

  std::optional<std::string> error;
  std::optional<Resume> stopped_at;
  if (cursor) {
    uint64_t at = *cursor;
    auto followed = stream::follow(*hub, session, at, *stop, [&](korl_core::hub::ring::Sequenced item) {
      if (auto entry = console::Entry::of(std::move(item))) {
        updates.send(update::Entry{std::move(*entry)});
      }
    });
    // Interrupted counts as a clean end. The position is kept after other errors too, so a later
    // start can read on.
    if (!followed && !followed.error().is<korl_core::error::Interrupted>()) {
      error = wording::error(followed.error());
    }
    stopped_at = Resume{session, at};
  } else {
    error = wording::error(cursor.error());
  }
  if (rest->load() && !error) {
    updates.send(update::Ended{stopped_at, std::nullopt,
                               std::make_shared<Attachment>(std::move(*attachment))});
    return;
  }
  // Detaching before Ended is sent means that a restart made by apply cannot join a session this
  // worker is about to close.
  attachment.reset();  // detaches; the session closes if nobody else reads it
  updates.send(update::Ended{stopped_at, std::move(error), nullptr});
}

BoardMonitor::BoardMonitor(korl_core::board::BoardId board, std::shared_ptr<Hub> hub,
                           korl_ui::App& app)
    : board_(std::move(board)), console_(app.make<console::Console>(true)), hub_(std::move(hub)) {}

bool BoardMonitor::alive() const {
  return std::holds_alternative<watching::Starting>(watching_) ||
         std::holds_alternative<watching::Live>(watching_) ||
         std::holds_alternative<watching::Stopping>(watching_);
}

void BoardMonitor::start(uint32_t baud, Context& cx) {
  // Stored before the early returns, so a start at 9600 while a 115200 watch is stopping makes
  // apply restart at 9600. A live watch keeps its own rate.
  baud_ = baud;
  if (std::holds_alternative<watching::Stopping>(watching_)) {
    restart_ = true;
    return;
  }
  if (alive()) return;
  // Each watch gets new flags; reusing raised ones would end the new worker at once.
  stop_ = stream::new_stop_flag();
  rest_ = stream::new_stop_flag();
  watching_ = watching::Starting{};
  cx.notify();
  auto [sender, receiver] = korl_core::channel<Update>();
  auto spawned = stream::spawn(
      fmt::format("korl-monitor-{}", board_.text()),
      [hub = hub_, board = board_, baud, resume = resume_, stop = stop_, rest = rest_,
       sender = std::move(sender)]() mutable {
        watch(std::move(hub), std::move(board), baud, resume, std::move(stop), std::move(rest),
              std::move(sender));
      });
  if (!spawned) {
    watching_ = watching::Failed{
        fmt::format("Could not start the monitor: {}", spawned.error().message())};
    return;
  }
  pump_ = stream::pump(cx.app(), cx.weak(), std::move(receiver),
                       [](BoardMonitor& self, std::vector<Update> batch, Context& cx) {
                         self.apply(std::move(batch), cx);
                       });
}

void BoardMonitor::stop(Context& cx) {
  // These two steps come before the phase check because a stop must also cancel a pending restart
  // while Stopping and release a rested session while Idle.
  restart_ = false;
  let_go_of(std::move(kept_));
  if (!std::holds_alternative<watching::Starting>(watching_) &&
      !std::holds_alternative<watching::Live>(watching_)) {
    return;
  }
  stop_->store(true);
  watching_ = watching::Stopping{};
  cx.notify();
}

void BoardMonitor::rest(Context& cx) {
  // Checked here and not left to stop, which would drop the hold of a monitor already resting.
  if (!std::holds_alternative<watching::Starting>(watching_) &&
      !std::holds_alternative<watching::Live>(watching_)) {
    return;
  }
  // Raised before the stop, which the worker may see at once.
  rest_->store(true);
  stop(cx);
}

void BoardMonitor::send(const std::string& text, Context& cx) {
  std::string line = fmt::format("{}\n", text);
  // The number keys the task in sends_ until its write returns, so two sends of the same text stay
  // separate.
  const uint64_t number = ++next_send_;
  auto weak = cx.weak();
  sends_[number] = cx.app().spawn_background<Result<void>>(
      [hub = hub_, board = board_.text(), line = std::move(line)]() -> Result<void> {
        std::vector<uint8_t> bytes(line.begin(), line.end());
        return hub->write(board, bytes);
      },
      [weak, number, text](korl_ui::App& app, Result<void> written) {
        auto self = weak.upgrade();
        if (!self) return;
        auto note = written ? console::Entry::note(console::NoteKind::Sent, text)
                            : console::Entry::note(
                                  console::NoteKind::Failed,
                                  fmt::format("Not sent: {}", wording::error(written.error())),
                                  text);
        app.update(*self, [&](BoardMonitor& monitor, Context& cx) {
          monitor.sends_.erase(number);
          cx.app().update(monitor.console_,
                          [&](console::Console& console, korl_ui::EntityContext<console::Console>& ccx) {
                            console.extend({std::move(note)}, ccx);
                          });
        });
      });
}

void BoardMonitor::apply(std::vector<Update> batch, Context& cx) {
  // Entries are gathered and added in one console update, while phase changes apply in order:
  // Opened, two entries and Ended give Live, then Idle, one update with both entries and one
  // notification. A batch of entries alone does not notify the monitor's observers.
  std::vector<console::Entry> entries;
  bool changed = false;
  for (auto& item : batch) {
    if (auto* opened = std::get_if<update::Opened>(&item)) {
      watching_ = watching::Live{korl_core::event::now_ms(), opened->from_boot};
      // The session a rested watch held open is this watch's now.
      kept_.reset();
      changed = true;
    } else if (auto* entry = std::get_if<update::Entry>(&item)) {
      entries.push_back(std::move(entry->entry));
    } else if (auto* ended = std::get_if<update::Ended>(&item)) {
      if (ended->resume) resume_ = ended->resume;
      if (ended->kept) kept_ = std::move(ended->kept);
      if (ended->error) {
        watching_ = watching::Failed{std::move(*ended->error)};
      } else {
        watching_ = watching::Idle{};
      }
      changed = true;
    }
  }
  if (!entries.empty()) {
    cx.app().update(console_,
                    [&](console::Console& console, korl_ui::EntityContext<console::Console>& ccx) {
                      console.extend(std::move(entries), ccx);
                    });
  }
  // Runs after the console update, so the old watch's last lines are in place before a new one
  // starts. A failed watch is restarted as well.
  if (restart_ && (std::holds_alternative<watching::Idle>(watching_) ||
                   std::holds_alternative<watching::Failed>(watching_))) {
    restart_ = false;
    start(baud_, cx);
  }
  if (changed) cx.notify();
}

}  // namespace korl_desktop::monitor
