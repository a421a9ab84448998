// One opened recording: read once in the background into a small index of the file, then shown
// whole or played back with its recorded spacing divided by a whole-number speed, by a worker
// thread whose updates the output pump applies every 50 ms. It can pause, resume, show
// everything at once, jump to an event, scrub along the timeline and change speed.
//
// Nothing holds the recording's events twice: the index keeps the file offset and time of every
// 64th event, and the worker and every delivery read the file from the nearest of them. The
// console keeps every entry delivered, whatever the output line limit of runs and monitors, so
// that showing everything shows everything and any moment is there to scroll to.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/monitor/recording.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop::replay {

using ReplayId = std::uint64_t;

struct Reading {
  bool operator==(const Reading&) const = default;
};
struct Shown {
  bool operator==(const Shown&) const = default;
};
struct Playing {
  bool operator==(const Playing&) const = default;
};
struct Paused {
  bool operator==(const Paused&) const = default;
};
struct Ended {
  bool operator==(const Ended&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using State = std::variant<Reading, Shown, Playing, Paused, Ended, Failed>;

// What the background read keeps of a recording: its summary and where in the file to find any
// event. Events are counted without the raw byte events, which a replay never shows.
struct Index {
  static constexpr std::uint64_t kStride = 64;
  struct Mark {
    std::uint64_t offset = 0;  // where the line of event k × kStride begins
    std::uint64_t ts = 0;      // its time
  };
  std::filesystem::path path;
  korl_core::recording::Summary summary;
  std::uint64_t events = 0;
  std::vector<Mark> marks;
  // The events that make no console entry (`flashing`, and the warnings of undecoded defmt
  // frames that the console tallies), in order.
  std::vector<std::uint64_t> silent;

  // The number of entries events 0 to i − 1 make.
  std::uint64_t entries_before(std::uint64_t i) const;
};

// Reads the whole file once, in pieces.
korl_core::Result<Index> index(const std::filesystem::path& path);
// Events [from, to) of an indexed recording, read from the file.
korl_core::Result<std::vector<korl_core::event::Stamped>> read_events(const Index& index,
                                                                      std::uint64_t from,
                                                                      std::uint64_t to);
// The console entries of a run of events whose first is event `from`.
std::vector<console::Entry> entries(std::vector<korl_core::event::Stamped> events,
                                    std::uint64_t from);

struct Entries {
  std::optional<console::Entry> entry;
  std::uint64_t next = 0;  // the index of the event after it
  std::uint64_t ts = 0;    // the time of the event delivered
};
struct Finished {};
// The file could no longer be read while playing (changed or removed under the replay).
struct Broken {
  std::string message;
};
using Update = std::variant<Entries, Finished, Broken>;

// The recording's start time from its file name: digits (an optional leading "+") of an
// unsigned 64-bit number of milliseconds.
std::optional<std::uint64_t> started_of(const std::filesystem::path& path);

class Replay {
 public:
  using Cx = korl_ui::EntityContext<Replay>;

  // Starts the background read; the replay is Reading until it is done.
  static korl_ui::Entity<Replay> open(korl_ui::App& app, ReplayId id, std::filesystem::path path,
                                      korl_core::recording::Details details, bool saved);
  Replay(ReplayId id, std::filesystem::path path, korl_core::recording::Details details, bool saved,
         korl_ui::Entity<console::Console> console);
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;
  // Stops a worker that is still playing.
  ~Replay();

  void play(Cx& cx);
  void pause(Cx& cx);
  void resume(Cx& cx);
  void show_all(Cx& cx);
  std::optional<std::uint64_t> seek(std::uint64_t event, Cx& cx);
  std::optional<std::uint64_t> scrub(float fraction, Cx& cx);
  void set_speed(std::uint32_t speed, Cx& cx);
  // The playback position as a fraction of the recording's time span.
  std::optional<float> playhead() const;
  // The absolute number of event i's console entry (or of the next entry when it makes none).
  std::uint64_t entry_number(std::uint64_t event) const;

  ReplayId id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }
  const korl_core::recording::Details& details() const { return details_; }
  void set_details(korl_core::recording::Details details, Cx& cx);
  const State& state() const { return state_; }
  const korl_ui::Entity<console::Console>& console() const { return console_; }
  std::uint32_t speed() const { return speed_; }
  bool saved() const { return saved_; }
  std::uint64_t position() const { return position_; }
  std::optional<std::uint64_t> pending() const { return pending_; }
  // The times of the last event delivered and of the pending event, where there are such.
  std::optional<std::uint64_t> position_time() const {
    return position_ == 0 ? std::nullopt : last_ts_;
  }
  std::optional<std::uint64_t> pending_time() const {
    return pending_ ? pending_ts_ : std::nullopt;
  }
  // The summary, once read.
  const korl_core::recording::Summary* summary() const;
  // Asks the end of the read to play rather than show everything (the play command while
  // Reading).
  void play_when_read(Cx& cx);

 private:
  void read_done(korl_core::Result<Index> read, Cx& cx);
  void restart(Cx& cx);
  void deliver(std::uint64_t from, std::uint64_t to, Cx& cx);
  void spawn(std::uint64_t from, Cx& cx);
  void apply(std::vector<Update> batch, Cx& cx);
  void halt();
  std::uint64_t count() const;
  std::optional<std::uint64_t> time_of(std::uint64_t event) const;
  std::optional<std::uint64_t> entry_of(std::uint64_t event) const;

  std::optional<std::uint64_t> pending_;
  korl_ui::Task pump_;
  korl_ui::Task reading_;
  std::filesystem::path path_;
  korl_core::recording::Details details_;
  State state_ = Reading{};
  korl_ui::Entity<console::Console> console_;
  std::shared_ptr<std::atomic<bool>> stop_;
  ReplayId id_ = 0;
  std::uint64_t position_ = 0;
  std::shared_ptr<const Index> index_;
  // The entry number of event 0: the console's dropped count after the last restart.
  std::int64_t first_entry_ = 0;
  std::uint32_t speed_ = 1;
  bool saved_ = false;
  bool play_when_read_ = false;
  std::optional<std::uint64_t> last_ts_;     // the time of event position − 1
  std::optional<std::uint64_t> pending_ts_;  // the time of event pending
};

}  // namespace korl_desktop::replay
