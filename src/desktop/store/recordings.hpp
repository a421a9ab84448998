// The saved side of the store's recordings: the limits the settings put on them, the list pass
// that prunes and lists on the background executor, summaries, and the names a recording is
// shown by. The store calls these from its recording operations; each is plain work over paths
// and values, so that a test runs it on real files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/monitor/recording.hpp"
#include "desktop/ui/executor.hpp"

namespace korl_desktop::settings {
struct RecordingSettings;
}
namespace korl_desktop::live {
struct Live;
struct Now;
}  // namespace korl_desktop::live
namespace korl_core::config {
struct Names;
}
namespace korl_core::hub::share {
class Attachment;
}

namespace korl_desktop::store::recording {

// A start or stop of a board's recording in flight: the task that applies its result and the
// file it writes, which no prune may take while the hub may still be writing it.
struct Change {
  korl_ui::Task task;
  std::filesystem::path path;
};

// One recording in progress. The attachment keeps the board's hub session open while the hub
// writes the file; it is shared so that the last holder can drop it off the main thread, since
// dropping the last attachment of a session waits for its reader to end.
struct Recording {
  std::string board;  // the key as the caller wrote it
  std::filesystem::path path;
  std::shared_ptr<korl_core::hub::share::Attachment> attachment;
  std::uint64_t started = 0;  // ms since the Unix epoch
  std::uint64_t bytes = 0;
  bool automatic = false;
};

// The key the store's per-board recording maps use: the lower-cased id of the present board that
// the key names by its id or by its port path, else the lower-cased key. A board with a USB
// serial is named both ways (runs name its port, the views its id), and both must find one
// recording.
std::string board_key(const live::Live& live, std::string_view key);

// The recordings no prune may take: those being written, those a start or stop has in hand (the
// hub may be writing them already, or still), and those open in a replay.
std::vector<std::filesystem::path> protected_paths(
    const std::map<std::string, Recording>& recordings,
    const std::map<std::string, Change>& changing, std::span<const std::filesystem::path> replays);

// A saved recording's summary, or the sentence why it could not be made, at the size it had.
struct Summarized {
  std::variant<korl_core::recording::Summary, std::string> summary;
  std::uint64_t bytes = 0;
};

// What the settings' keep and space choices allow.
korl_core::recording::Limits limits(const settings::RecordingSettings& settings);

// One list pass: the prune, then the list of what is left, newest first.
struct Listed {
  std::vector<std::filesystem::path> pruned;
  std::vector<korl_core::recording::Saved> saved;
  std::map<std::string, std::string> names;  // boards.toml's, for naming the saved ones' boards
};
Listed list(const korl_core::recording::Limits& limits, std::span<const std::filesystem::path> kept,
            std::uint64_t now_ms);

// The summaries of the given recordings (path, size), in order.
std::vector<std::pair<std::filesystem::path, Summarized>> summarize(
    std::span<const std::pair<std::filesystem::path, std::uint64_t>> recordings);

// The board a saved recording came from: its details' board, else the label of a present board
// or the name of a named board whose folder it lies in, else the folder's name with "_" read
// back as ":"; shown as text::isolated shows a name.
std::string saved_board(const korl_core::recording::Saved& saved, const live::Live& live,
                        const korl_core::config::Names& names);

}  // namespace korl_desktop::store::recording

namespace korl_desktop::replay {

// What a recording is called: its name, else "Recording from" its start, else its file name; a
// name or a file name as text::isolated shows it.
std::string title(const std::optional<std::string>& name, std::optional<std::uint64_t> started,
                  const std::filesystem::path& path, const live::Now& now);
// The same title inside a sentence ("Delete recording from today at 01:35?"): an unnamed
// recording's title starts with a capital only where it stands alone.
std::string title_in_sentence(const std::optional<std::string>& name,
                              std::optional<std::uint64_t> started,
                              const std::filesystem::path& path, const live::Now& now);

}  // namespace korl_desktop::replay
