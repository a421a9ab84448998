// A board monitor: the live, decoded serial output of one board in its own console, apart from
// any project's run, and the lines a person types sent to the board. While it watches, one worker
// thread attaches to the board's session in the hub and follows it; the 50 ms pump brings the
// entries into the console.
//
// The hub keeps one session per board and every attachment reads it with a cursor of its own, so
// a monitor that joins a session already open (during a run) starts at the board's last boot, and
// one stopped and started again while the session stays open reads on from where it stopped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/device/board.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::hub {
class Hub;
namespace share {
class Attachment;
}
}  // namespace korl_core::hub

namespace korl_desktop::monitor {

// Where a watch stopped reading: the session and the cursor past the last event it handed on.
struct Resume {
  uint64_t session = 0;
  uint64_t cursor = 0;
  bool operator==(const Resume&) const = default;
};

namespace watching {
struct Starting {  // the worker runs and has not attached yet
  bool operator==(const Starting&) const = default;
};
struct Live {
  uint64_t since = 0;      // ms since the Unix epoch
  bool from_boot = false;  // the console began with the output since the board's last boot
  bool operator==(const Live&) const = default;
};
struct Stopping {  // asked to stop; the worker has not ended yet
  bool operator==(const Stopping&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Failed {
  std::string sentence;
  bool operator==(const Failed&) const = default;
};
}  // namespace watching
using Watching = std::variant<watching::Starting, watching::Live, watching::Stopping,
                              watching::Idle, watching::Failed>;

// What the worker tells the monitor, in the order it happens.
namespace update {
struct Opened {
  bool from_boot = false;
};
struct Entry {
  console::Entry entry;
};
// The last update of a watch.
struct Ended {
  std::optional<Resume> resume;
  std::optional<std::string> error;  // the sentence; none when the watch ended cleanly
  // A watch that rests keeps the board's session open with this, for the next watch to join.
  std::shared_ptr<korl_core::hub::share::Attachment> kept;
};
}  // namespace update
using Update = std::variant<update::Opened, update::Entry, update::Ended>;

// The worker's body: attaches to the board at `baud`, follows its session until the session
// closes, the stop flag is raised or the hub fails, then detaches and sends Ended; when `rest`
// was raised with the stop flag, it hands its attachment on in Ended instead of detaching.
void watch(std::shared_ptr<korl_core::hub::Hub> hub, korl_core::board::BoardId board,
           uint32_t baud, std::optional<Resume> resume, stream::StopFlag stop,
           stream::StopFlag rest, korl_core::Sender<Update> updates);

class BoardMonitor {
 public:
  using Context = korl_ui::EntityContext<BoardMonitor>;

  // Idle, with a new bounded console of its own.
  BoardMonitor(korl_core::board::BoardId board, std::shared_ptr<korl_core::hub::Hub> hub,
               korl_ui::App& app);

  // Keeps `baud` for the next watch; starts one unless one runs, and when the running one is
  // stopping, starts again as soon as it has ended.
  void start(uint32_t baud, Context& cx);
  // Asks the watch to end and drops a pending start-again.
  void stop(Context& cx);
  // stop, but the board's session stays open until the next watch has joined it: its reader goes
  // on taking what the board prints, which the next watch shows from where this one stopped.
  // For a board that is away, whose reader waits for it without cost, while the monitor's
  // worker and pump would wake for nothing.
  void rest(Context& cx);
  // Writes `text` and a line feed to the board in the background; a note in the console tells
  // how it went. Independent of watching.
  void send(const std::string& text, Context& cx);
  // The pump's step for one batch of the worker's updates.
  void apply(std::vector<Update> batch, Context& cx);

  const korl_core::board::BoardId& board() const { return board_; }
  const Watching& watching() const { return watching_; }
  // Starting, live or stopping: a worker thread exists.
  bool alive() const;
  const korl_ui::Entity<console::Console>& console() const { return console_; }
  const std::optional<Resume>& resume() const { return resume_; }
  uint32_t baud() const { return baud_; }
  bool restarting() const { return restart_; }
  // A rested watch's session is held open.
  bool resting() const { return kept_ != nullptr; }
  // The sends whose write has not come back yet.
  std::size_t sending() const { return sends_.size(); }

 private:
  std::optional<Resume> resume_;
  korl_ui::Task pump_;
  korl_core::board::BoardId board_;
  Watching watching_ = watching::Idle{};
  korl_ui::Entity<console::Console> console_;
  std::shared_ptr<korl_core::hub::Hub> hub_;
  stream::StopFlag stop_ = stream::new_stop_flag();
  stream::StopFlag rest_ = stream::new_stop_flag();
  std::shared_ptr<korl_core::hub::share::Attachment> kept_;  // see rest
  std::map<uint64_t, korl_ui::Task> sends_;
  uint64_t next_send_ = 0;
  uint32_t baud_ = 0;
  bool restart_ = false;
};

}  // namespace korl_desktop::monitor
