// The page of one opened recording: its title (which a click turns into a rename field for a
// recording of the recordings folder), what it holds, the moments to jump to on its timeline, the
// playback strip and the replayed output. The view keeps the replay's id, not the replay: it
// looks the replay up in the store at every render and operation, and shows nothing once the
// replay is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/text_input.hpp"
#include "desktop/pages/rename_field.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::store {
class Store;
}
namespace korl_desktop::replay {
class Replay;
using ReplayId = std::uint64_t;
}  // namespace korl_desktop::replay
namespace korl_desktop::live {
struct Now;
}
namespace korl_desktop::views::output {
class OutputView;
}
namespace korl_desktop::ui::layout {
struct Mark;
}

namespace korl_desktop::views::recording {

// The kinds of moment a jump button goes to, numbered as the moments' kinds.
enum class Jump : std::uint8_t { Boot = 0, Panic = 1, Exception = 2, Unplug = 3 };

// A rename of the recording in progress.
using Rename = RenameField;

// The hint under the rename field.
inline constexpr const char* kRenameHint =
    "A name says what this recording shows. Named recordings are never deleted to make room.";

// How many moments the timeline marks at most; the jump buttons reach the others.
inline constexpr std::size_t kMaxMarks = 400;

class RecordingView {
 public:
  using Context = korl_ui::EntityContext<RecordingView>;

  // The page of the replay with that id, redrawn on every change of the store and of the replay.
  static korl_ui::Entity<RecordingView> create(korl_ui::Entity<store::Store> store,
                                               replay::ReplayId replay, korl_ui::App& app);
  RecordingView(korl_ui::Entity<store::Store> store, replay::ReplayId replay);
  ~RecordingView();
  RecordingView(const RecordingView&) = delete;
  RecordingView& operator=(const RecordingView&) = delete;

  // Opens the rename field with the stored name, replacing a rename in progress; nothing when the
  // replay is closed.
  void start_rename(korl_ui::Window& window, Context& cx);
  // Saves the text as typed; the store cleans it. A save in flight is not doubled.
  void save_rename(korl_ui::Window& window, Context& cx);
  // Closes the rename, abandoning a save in flight, and takes the focus back.
  void cancel_rename(korl_ui::Window& window, Context& cx);

  // The next moment of the kind after the one last jumped to, round the end.
  void jump(Jump kind, Context& cx);
  // Selects the moment and moves the replay and the output to it.
  void jump_to(std::size_t moment, Context& cx);
  // Moves the replay and the output to the point of the timeline.
  void scrub(float fraction, Context& cx);
  // Plays at the multiplier from now on.
  void set_speed(std::uint32_t speed, Context& cx);

  replay::ReplayId replay_id() const { return replay_; }
  // The replay while the store has it open.
  std::optional<korl_ui::Entity<replay::Replay>> replay() const;
  std::optional<std::size_t> moment() const { return moment_; }
  const std::optional<Rename>& rename() const { return rename_; }
  const std::optional<korl_ui::Entity<output::OutputView>>& output() const { return output_; }
  const korl_ui::FocusHandle& focus_handle() const { return focus_; }
  const korl_ui::Entity<store::Store>& store() const { return store_; }

 private:
  friend void render(korl_ui::Frame& frame, const korl_ui::Entity<RecordingView>& view);
  void close_rename(korl_ui::Window& window, Context& cx);
  // Hands the output view the position a move of the replay landed on: highlighted when there is
  // one, else the end followed again.
  void show_output(std::optional<std::uint64_t> position, bool or_follow, Context& cx);

  std::optional<std::size_t> moment_;
  std::optional<Rename> rename_;
  korl_ui::Entity<store::Store> store_;
  replay::ReplayId replay_ = 0;
  // Filled by the first render: the page's render reuses the view while the console stays.
  mutable std::optional<korl_ui::Entity<output::OutputView>> output_;
  korl_ui::FocusHandle focus_;
  std::vector<korl_ui::Subscription> subscriptions_;
};

// The page; an empty root once the replay is closed.
void render(korl_ui::Frame& frame, const korl_ui::Entity<RecordingView>& view);

// "Playing at 5×", "01:20 of 05:00", the progress and what else the strip shows, as text.
struct Strip {
  std::string title;
  std::optional<std::string> detail;
  std::optional<float> progress;
};
Strip strip(const replay::Replay& replay);

// The timeline's marks for the first moments of the loaded recording.
std::vector<ui::layout::Mark> marks(const replay::Replay& replay);
// The jump buttons' texts, in the order panic, exception, boot, unplug, for the kinds there are.
std::vector<std::pair<Jump, std::string>> jumps(const replay::Replay& replay);

// The facts under the title: board, project, day and time of a named one, summary, size.
std::string facts_line(const store::Store& store, const replay::Replay& replay,
                       const live::Now& now);
// The title: the name, else "Recording from" its start, else the file's name.
std::string title(const replay::Replay& replay, const live::Now& now);

}  // namespace korl_desktop::views::recording
