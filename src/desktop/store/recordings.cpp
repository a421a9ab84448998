/*
 * Starts, stops, lists, renames, deletes and replays recordings of what boards send. File and hub
 * work runs in background tasks on copied values, and their completion steps reach the store again
 * through a weak handle. `recordings` holds those under way and `changing` those being started or
 * stopped, both under the key made by board_key; a key in `changing` holds off another start or
 * stop. list_recordings prunes the sessions folder, lists it and then has the summaries made, and
 * a stop or a delete ends by listing again. check_recordings and record_runs compare the store's
 * state with its runs and monitors and call stop_recording and start_recording.
 */
#include "desktop/store/recordings.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "core/device/board.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/share.hpp"
#include "core/project/config/names.hpp"
#include "core/sys/paths.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/live.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::store::recording {
namespace {

namespace core_recording = korl_core::recording;

}  // namespace

korl_core::recording::Limits limits(const settings::RecordingSettings& settings) {
  korl_core::recording::Limits out;
  // A zero from either conversion leaves that limit at its default instead of setting a limit of
  // zero.
  if (auto age = settings::max_age_seconds(settings.keep)) out.max_age = std::chrono::seconds(age);
  if (auto bytes = settings::max_bytes(settings.space)) out.max_bytes = bytes;
  return out;
}

// Brings the ways to name a board down to one key, its id in lower case. With board "ABC" at port
// "/dev/ttyUSB0", the keys "abc", "ABC" and "/dev/ttyUSB0" all give "abc". Lookups in `recordings`
// and `changing` must go through here, or the same board could be recorded twice.
std::string board_key(const live::Live& live, std::string_view key) {
  for (const auto& board : live.boards) {
    if (korl_core::text::iequals_ascii(board.id, key) ||
        korl_core::text::iequals_ascii(board.port.path, key)) {
      return korl_core::text::to_lower_ascii(board.id);
    }
  }
  // An id keeps its key after the board has left the snapshot; a port path can no longer be traced
  // to the id and becomes a key of its own.
  return korl_core::text::to_lower_ascii(key);
}

// The files pruning has to leave alone: recordings under way, those being started or stopped, and
// files open in a replay.
std::vector<std::filesystem::path> protected_paths(
    const std::map<std::string, Recording>& recordings,
    const std::map<std::string, Change>& changing, std::span<const std::filesystem::path> replays) {
  std::vector<std::filesystem::path> paths;
  for (const auto& [key, recording] : recordings) paths.push_back(recording.path);
  // During a stop the recording has already left `recordings`, so its file is covered by the path
  // kept here.
  for (const auto& [key, change] : changing) {
    if (!change.path.empty()) paths.push_back(change.path);
  }
  paths.insert(paths.end(), replays.begin(), replays.end());
  return paths;
}

Listed list(const korl_core::recording::Limits& limits, std::span<const std::filesystem::path> kept,
            std::uint64_t now_ms) {
  const auto sessions = korl_core::paths::sessions();
  Listed listed;
  // Pruned before listing, so that `saved` does not name files that were just removed. `kept` is
  // spared whatever the limits say.
  listed.pruned = core_recording::prune_in(sessions, limits, now_ms, kept);
  listed.saved = core_recording::saved_in(sessions);
  // Names that cannot be read leave the map empty, and saved_board then falls back to the
  // recording's folder.
  if (auto names = korl_core::config::Names::load()) listed.names = std::move(names->names);
  return listed;
}

std::vector<std::pair<std::filesystem::path, Summarized>> summarize(
    std::span<const std::pair<std::filesystem::path, std::uint64_t>> recordings) {
  std::vector<std::pair<std::filesystem::path, Summarized>> out;
  out.reserve(recordings.size());
  for (const auto& [path, bytes] : recordings) {
    auto summary = core_recording::summary(path);
    Summarized made;
    // The size from the listing, not a fresh one: if the file has grown since, the next listing
    // shows another size and the summary is made again.
    made.bytes = bytes;
    if (summary) {
      made.summary = std::move(*summary);
    } else {
      // The error's sentence is kept as the result, so a file that cannot be summarized is not
      // read again until its size changes.
      made.summary = wording::error(summary.error());
    }
    out.emplace_back(path, std::move(made));
  }
  return out;
}

std::string saved_board(const korl_core::recording::Saved& saved, const live::Live& live,
                        const korl_core::config::Names& names) {
  // The recording's file and boards.toml may hold any text: a name keeps its direction to itself.
  using korl_core::text::isolated;
  if (saved.details.board) return isolated(*saved.details.board);
  // saved.board is an id in its file name form, so ids are put through file_name() before they are
  // compared.
  for (const auto& board : live.boards) {
    if (korl_core::text::iequals_ascii(korl_core::board::BoardId(board.id).file_name(),
                                       saved.board)) {
      return board.label();
    }
  }
  for (const auto& [id, name] : names.names) {
    if (korl_core::text::iequals_ascii(korl_core::board::BoardId(id).file_name(), saved.board))
      return isolated(name);
  }
  std::string folder = saved.board;
  // Last resort, a readable form of the folder's name: "24_6F_28" is shown as "24:6F:28".
  std::replace(folder.begin(), folder.end(), '_', ':');
  return isolated(folder);
}

}  // namespace korl_desktop::store::recording

namespace korl_desktop::replay {

// Takes the first that exists of the given name, the start time, the file name and the whole path.
std::string title(const std::optional<std::string>& name, std::optional<std::uint64_t> started,
                  const std::filesystem::path& path, const live::Now& now) {
  // A name or a file name stands in rows and sentences of other text (see text::isolated).
  if (name) return korl_core::text::isolated(*name);
  if (started) return "Recording from " + now.day_and_time(*started);
  if (path.has_filename()) return korl_core::text::isolated(path.filename().string());
  return korl_core::text::isolated(path.string());
}

std::string title_in_sentence(const std::optional<std::string>& name,
                              std::optional<std::uint64_t> started,
                              const std::filesystem::path& path, const live::Now& now) {
  // Differs from title() only in the small first letter, and only where the title is made from the
  // start time; a given name is left as it was written.
  if (!name && started) return "recording from " + now.day_and_time(*started);
  return title(name, started, path, now);
}

}  // namespace korl_desktop::replay

namespace korl_desktop::store {
namespace {

// The board's name, model or port as written, for a recording's sidecar: a board present now
// gives its words; an absent one only its shown label, whose isolate comes off.
std::string given_label(const live::Live& live, std::string_view key) {
  // Only ids are compared, so `key` has to come from board_key; a port path would find no board
  // here.
  for (const auto& board : live.boards)
    if (korl_core::text::iequals_ascii(board.id, key)) return board.given_label();
  return korl_core::text::without_isolate(live.label(key));
}

namespace fs = std::filesystem;
using korl_ui::App;

// Runs `f` on the store if it still exists and does nothing otherwise, so code after the call
// cannot count on `f` having run.
template <typename F>
void with(App& app, const korl_ui::WeakEntity<Store>& weak, F&& f) {
  auto store = weak.upgrade();
  if (!store) return;
  app.update(*store, [&](Store& s, Store::Context& cx) { f(s, cx); });
}

}  // namespace

void Store::list_recordings(Context& cx) {
  const auto limits = recording::limits(settings_of(cx.app()).recordings);
  // The paths are gathered before the task starts, because the task must not read the store's maps
  // from another thread.
  std::vector<fs::path> open;
  for (const auto& [id, replay] : replays) open.push_back(replay.read().path());
  auto kept = recording::protected_paths(recordings, changing, open);
  listing = cx.app().spawn_background<recording::Listed>(
      [limits, kept = std::move(kept)] {
        return recording::list(limits, kept, korl_core::event::now_ms());
      },
      [weak = cx.weak()](App& app, recording::Listed listed) {
        with(app, weak, [&](Store& store, Context& cx) {
          store.listing.detach();
          if (!listed.pruned.empty()) {
            cx.emit(StoreEvent{StoreEvent::RecordingsPruned{listed.pruned.size()}});
          }
          // Observers are told only when the list or the names differ, so listing an unchanged
          // folder causes no redraw from here.
          if (listed.saved != store.saved || listed.names != store.board_names) {
            store.saved = std::move(listed.saved);
            store.board_names = std::move(listed.names);
            cx.notify();
          }
          // Runs also when the list is unchanged: a file passed over while it was being recorded
          // may be due for its summary now.
          store.summarize(cx);
        });
      });
}

void Store::summarize(Context& cx) {
  // Summaries of files no longer in `saved` are dropped, so the map does not outgrow the list.
  std::erase_if(summaries, [&](const auto& entry) {
    return std::none_of(saved.begin(), saved.end(),
                        [&](const auto& s) { return s.path == entry.first; });
  });
  std::vector<std::pair<fs::path, std::uint64_t>> wanted;
  for (const auto& s : saved) {
    const bool recorded = std::any_of(recordings.begin(), recordings.end(),
                                      [&](const auto& r) { return r.second.path == s.path; });
    // A file still being recorded keeps growing, and each listing would have it read again from
    // the start.
    if (recorded) continue;
    auto known = summaries.find(s.path);
    // The size tells whether a summary is still good: one made at 4096 bytes is kept while the
    // listing says 4096 and made again when it says 8192.
    if (known == summaries.end() || known->second.bytes != s.size)
      wanted.emplace_back(s.path, s.size);
  }
  if (wanted.empty()) return;
  summarizing = cx.app().spawn_background<std::vector<std::pair<fs::path, recording::Summarized>>>(
      [wanted = std::move(wanted)] { return recording::summarize(wanted); },
      [weak = cx.weak()](App& app, std::vector<std::pair<fs::path, recording::Summarized>> made) {
        with(app, weak, [&](Store& store, Context& cx) {
          store.summarizing.detach();
          for (auto& [path, summary] : made)
            store.summaries.insert_or_assign(path, std::move(summary));
          cx.notify();
        });
      });
}

// The caller owns the returned task. `done` gets the new details, or the error's sentence when the
// rename failed; in that case the store is left as it was.
korl_ui::Task Store::rename_recording(
    fs::path path, std::string name,
    std::function<void(App&, std::variant<korl_core::recording::Details, std::string>)> done,
    Context& cx) {
  return cx.app().spawn_background<korl_core::Result<korl_core::recording::Details>>(
      [path, name = std::move(name)] { return korl_core::recording::rename(path, name); },
      [weak = cx.weak(), path, done = std::move(done)](
          App& app, korl_core::Result<korl_core::recording::Details> renamed) {
        if (!renamed) {
          if (done) done(app, wording::error(renamed.error()));
          return;
        }
        with(app, weak, [&](Store& store, Context& cx) {
          // The list and the open replays of the file are updated in place, so the new name shows
          // without listing the folder again.
          for (auto& s : store.saved) {
            if (s.path == path) s.details = *renamed;
          }
          for (auto& [id, replay] : store.replays) {
            if (replay.read().path() != path) continue;
            app.update(replay, [&](replay::Replay& r, replay::Replay::Cx& rcx) {
              r.set_details(*renamed, rcx);
            });
          }
          cx.notify();
        });
        // Called outside `with`, so the caller hears of the success even when the store is gone.
        if (done) done(app, *renamed);
      });
}

void Store::delete_recording(fs::path path, std::string title, Context& cx) {
  deleting = cx.app().spawn_background<korl_core::Result<void>>(
      [path] { return korl_core::recording::remove(path); },
      [weak = cx.weak(), path, title = std::move(title)](App& app,
                                                         korl_core::Result<void> removed) {
        with(app, weak, [&](Store& store, Context& cx) {
          store.deleting.detach();
          if (removed) {
            // The entry goes at once instead of waiting for the listing started below to come
            // back.
            std::erase_if(store.saved, [&](const auto& s) { return s.path == path; });
            cx.emit(StoreEvent{StoreEvent::RecordingDeleted{title}});
          } else {
            cx.emit(StoreEvent{StoreEvent::Reported{
                Report{"Could not delete " + title, wording::error(removed.error()), true}}});
          }
          // Listed after a failure too, so the list ends up showing what is really on disk.
          store.list_recordings(cx);
          cx.notify();
        });
      });
}

replay::ReplayId Store::open_recording(const fs::path& path, Context& cx) {
  // A file has at most one replay: opening it a second time gives the id of the first.
  for (const auto& [id, replay] : replays) {
    if (replay.read().path() == path) return id;
  }
  const replay::ReplayId id = ++last_replay;
  const fs::path sessions = korl_core::paths::sessions();
  // Compared by text alone, so links are not followed. With sessions at "/s", "/s/abc/1.jsonl"
  // becomes "abc/1.jsonl" and is inside, while "/tmp/x.jsonl" becomes "../tmp/x.jsonl" and is not.
  // The result is empty when no relative path can be formed, as between a relative and an absolute
  // one, and that counts as outside.
  auto relative = path.lexically_normal().lexically_relative(sessions.lexically_normal());
  const bool inside = !relative.empty() && *relative.begin() != "..";
  replays.emplace_back(id, replay::Replay::open(cx.app(), id, path,
                                                korl_core::recording::read_details(path), inside));
  cx.notify();
  return id;
}

void Store::pick_recording(std::function<void(App&, std::optional<replay::ReplayId>)> done,
                           Context& cx) {
  App& app = cx.app();
  auto* platform = app.platform();
  // Without a platform there is no prompt, and `done` is not called.
  if (platform == nullptr) return;
  korl_ui::PathPrompt prompt;
  prompt.files = true;
  prompt.directories = false;
  prompt.multiple = false;
  prompt.prompt = "Open";
  prompt.filter = korl_ui::PathPrompt::Filter{"Recordings", {"*.jsonl"}};
  platform->prompt_for_paths(std::nullopt, prompt,
                             [&app, weak = cx.weak(), done = std::move(done)](
                                 std::optional<std::vector<std::string>> paths) {
                               // Stays empty when the prompt was cancelled or the store is gone;
                               // `done` is called in those cases too.
                               std::optional<replay::ReplayId> opened;
                               if (paths && !paths->empty()) {
                                 with(app, weak, [&](Store& store, Context& cx) {
                                   opened = store.open_recording(fs::path(paths->front()), cx);
                                 });
                               }
                               if (done) done(app, opened);
                             });
}

void Store::close_replay(replay::ReplayId id, Context& cx) {
  // Once closed, the replay no longer protects its file from pruning. An unknown id removes
  // nothing.
  std::erase_if(replays, [&](const auto& entry) { return entry.first == id; });
  cx.notify();
}

std::string Store::saved_board(const korl_core::recording::Saved& saved) const {
  return recording::saved_board(saved, live, korl_core::config::Names{board_names});
}

}  // namespace korl_desktop::store

namespace korl_desktop::store {
namespace {

namespace fs = std::filesystem;
using korl_ui::App;
using Attachment = korl_core::hub::share::Attachment;

// What a start hands back from the background: the store's attachment and the file's size.
struct Started {
  // Moves into the store's Recording, which holds the board's session through it until the
  // recording is stopped.
  std::shared_ptr<Attachment> attachment;
  std::uint64_t bytes = 0;
};

// How a stop ended, worked out in the background where the file is looked at.
struct Stopped {
  enum class Outcome { Saved, Empty, Failed, Broke } outcome = Outcome::Empty;
  // Must be set whenever the outcome is Failed, and `broke` whenever it is Broke: the completion
  // step in stop_recording dereferences them without asking.
  std::optional<korl_core::Error> error;
  // Broke: the hub stopped writing the file on a failed write before anyone asked.
  std::optional<korl_core::monitor::Stopped> broke;
};

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A file that is missing or cannot be looked at counts as empty.
  return ec ? 0 : size;
}

// Compares the text of the paths without touching the disk, so "/s/./a" equals "/s/a" and the file
// need not exist.
bool same_file(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

// Whether something reads the board at this moment: a monitor that is live or a run in its running
// phase. A monitor that is still starting does not count, unlike in check_recordings.
bool Store::streaming(std::string_view board) const {
  const std::string key = recording::board_key(live, board);
  for (const auto& [name, watched] : monitors) {
    if (recording::board_key(live, name) == key &&
        std::holds_alternative<monitor::watching::Live>(watched.monitor.read().watching())) {
      return true;
    }
  }
  for (const auto& [id, run] : running) {
    const auto& session = run.session.read();
    // Hides the parameter of the same name, whose key was taken above. It is empty for a session
    // without a known board, which cannot match.
    const auto board = session_board(session, live);
    if (std::holds_alternative<session::phase::Running>(session.phase()) && board &&
        recording::board_key(live, *board) == key) {
      return true;
    }
  }
  return false;
}

std::optional<ProjectId> Store::project_on(std::string_view board) const {
  const std::string key = recording::board_key(live, board);
  for (const auto& [id, run] : running) {
    const auto& session = run.session.read();
    const auto board = session_board(session, live);
    // Asks for any working phase, not just the running one that streaming() wants.
    if (session::working(session.phase()) && board && recording::board_key(live, *board) == key) {
      return id;
    }
  }
  return std::nullopt;
}

// Null while a recording is still starting, because the entry is made when the start has come
// back. The pointer holds until the recording is stopped.
const recording::Recording* Store::recording(std::string_view board) const {
  auto found = recordings.find(recording::board_key(live, board));
  return found == recordings.end() ? nullptr : &found->second;
}

bool Store::recording_changing(std::string_view board) const {
  return changing.contains(recording::board_key(live, board));
}

std::vector<const recording::Recording*> Store::recordings_now() const {
  std::vector<const recording::Recording*> now;
  for (const auto& [key, r] : recordings) now.push_back(&r);
  // The map is ordered by key, so the recordings are put in order of their start, oldest first;
  // equal times stay in key order.
  std::stable_sort(now.begin(), now.end(),
                   [](const auto* a, const auto* b) { return a->started < b->started; });
  return now;
}

void Store::start_recording(const std::string& board, korl_core::hub::Since since, bool automatic,
                            Context& cx) {
  const std::string key = recording::board_key(live, board);
  // A board that is being recorded, started or stopped ignores the request silently. Together with
  // the moves in stop_recording this keeps a key in at most one of the two maps.
  if (changing.contains(key) || recordings.contains(key)) return;
  // The label of the board however the key names it: by its port path the snapshot finds it
  // only through the id.
  const std::string label = live.label(key);
  // A recording joins a reading that is already going on and does not open one for itself, so this
  // is settled before a path is chosen or a task started.
  if (!streaming(board)) {
    cx.emit(StoreEvent{StoreEvent::Reported{
        Report{"Could not record " + label,
               "Nothing is reading " + label +
                   " right now. Run a project on it, or open its monitor, then record.",
               true}}});
    return;
  }
  const fs::path path = korl_core::recording::next_path(korl_core::board::BoardId(board));
  korl_core::recording::Details details;
  // Stored as given: the file outlives this screen, and the command line and the agent server
  // read it too. Each isolates the name where it shows it.
  details.board = given_label(live, key);
  // The project is noted only when its run is working on this very board and it is still open.
  if (auto id = project_on(board)) {
    if (const auto* opened = project(*id)) details.project = opened->project.dir.string();
  }
  korl_core::hub::MonitorOptions options;
  options.baud = settings_of(cx.app()).boards.monitor_baud;
  auto task = cx.app().spawn_background<korl_core::Result<Started>>(
      [hub = hub, board, path, since, details, options]() -> korl_core::Result<Started> {
        auto shared = KORL_TRY(korl_core::hub::Hub::share(hub, board, options));
        // A session this share opened was closed in the meantime: nothing reads the board.
        if (!shared.attached().joined) {
          return korl_core::fail(korl_core::error::NotAttached{board});
        }
        // A recording that does not start takes away the file the hub made for it; whatever
        // else is at the name (a file there already refused it) is not this recording's.
        KORL_CHECK(hub->record_since(board, path, since));
        (void)korl_core::recording::write_details(path, details);
        // The size is read after the hub has begun the file, so it counts what is in it already.
        return Started{std::make_shared<Attachment>(std::move(shared)), size_of(path)};
      },
      [weak = cx.weak(), key, board, path, label, automatic](App& app,
                                                             korl_core::Result<Started> started) {
        with_store(app, weak, [&](Store& store, Context& cx) {
          // Taken out after success and failure alike; an entry left behind would block every
          // later start and stop of the board.
          store.changing.erase(key);
          if (!started) {
            cx.emit(StoreEvent{StoreEvent::Reported{
                Report{"Could not record " + label, wording::error(started.error()), true}}});
          } else {
            // `started` is the time the start came back, not that of the first event, which can be
            // earlier depending on `since`.
            store.recordings[key] = recording::Recording{board,
                                                         path,
                                                         std::move(started->attachment),
                                                         korl_core::event::now_ms(),
                                                         started->bytes,
                                                         automatic};
          }
          cx.notify();
        });
      });
  // Besides the task's handle the entry carries the path, which keeps the new file from being
  // pruned before it appears in `recordings`.
  changing[key] = recording::Change{std::move(task), path};
  cx.notify();
}

void Store::stop_recording(const std::string& board, Context& cx) {
  const std::string key = recording::board_key(live, board);
  if (changing.contains(key)) return;
  auto found = recordings.find(key);
  if (found == recordings.end()) return;
  // Moved out before the erase, since the task below still needs the board, the path and the
  // attachment. From here until the task is back the key stands in `changing` instead.
  recording::Recording stopping = std::move(found->second);
  recordings.erase(found);
  // The hub is asked and the attachment dropped in the background: dropping a session's last
  // attachment waits for its reader to end.
  auto task = cx.app().spawn_background<Stopped>(
      [hub = hub, board = stopping.board, path = stopping.path,
       attachment = std::move(stopping.attachment)]() mutable {
        // Begins as a success, which is what it stays when the hub has nothing to be asked.
        korl_core::Result<void> stopped;
        auto current = hub->recording(board);
        // The hub is told to stop only if it still writes this file; a recording of the same board
        // to another file is left running.
        if (current && same_file(*current, path)) stopped = hub->record(board, std::nullopt);
        // Dropped after the hub was asked and before the file is judged, so the session is held
        // while the request is made.
        attachment.reset();
        Stopped out;
        // A recording the hub gave up on is not saved whole, whatever is in its file.
        if (auto broke = hub->recording_stopped(board, path)) {
          out.outcome = Stopped::Outcome::Broke;
          // With nothing kept the file is removed, and the completion step then sends an empty
          // path so that nobody is pointed to it.
          if (broke->kept.bytes == 0) (void)korl_core::recording::remove(path);
          out.broke = std::move(broke);
          return out;
        }
        // A session or board that is already gone has ended the recording by itself, so these two
        // errors are no failure and the file's size decides below.
        if (!stopped && !stopped.error().is<korl_core::error::NotAttached>() &&
            !stopped.error().is<korl_core::error::BoardNotAttached>()) {
          out.outcome = Stopped::Outcome::Failed;
          out.error = stopped.error();
          return out;
        }
        if (size_of(path) > 0) {
          out.outcome = Stopped::Outcome::Saved;
        } else {
          (void)korl_core::recording::remove(path);
          out.outcome = Stopped::Outcome::Empty;
        }
        return out;
      },
      [weak = cx.weak(), key, board = stopping.board, path = stopping.path,
       automatic = stopping.automatic](App& app, Stopped stopped) {
        with_store(app, weak, [&](Store& store, Context& cx) {
          store.changing.erase(key);
          switch (stopped.outcome) {
            case Stopped::Outcome::Saved:
              cx.emit(StoreEvent{StoreEvent::RecordingSaved{board, path, automatic}});
              break;
            case Stopped::Outcome::Empty:
              cx.emit(StoreEvent{StoreEvent::RecordingEmpty{board, automatic}});
              break;
            case Stopped::Outcome::Failed:
              cx.emit(StoreEvent{StoreEvent::Reported{
                  Report{"Could not stop the recording", wording::error(*stopped.error), true}}});
              break;
            case Stopped::Outcome::Broke: {
              const auto& broke = *stopped.broke;
              // With 0 bytes kept the event names no file; with 512 it carries the path along with
              // the counts.
              const bool kept = broke.kept.bytes > 0;
              cx.emit(StoreEvent{StoreEvent::RecordingStopped{
                  board, kept ? path : fs::path(), automatic, wording::error(broke.error),
                  broke.kept.events, broke.kept.bytes}});
              break;
            }
          }
          // Whatever the outcome, the file is now finished or removed, and the list of saved
          // recordings has to follow.
          store.list_recordings(cx);
          cx.notify();
        });
      });
  changing[key] = recording::Change{std::move(task), stopping.path};
  cx.notify();
}

void Store::stop_all_recordings(Context& cx) {
  // Copied first because stop_recording erases from `recordings`, which would pull the entry from
  // under a loop over the map.
  std::vector<std::string> boards;
  for (const auto& [key, r] : recordings) boards.push_back(r.board);
  for (const auto& board : boards) stop_recording(board, cx);
}

// Finds recordings that ended without being stopped here, in two ways: nothing in the store reads
// the board any more, or the hub no longer writes the file. Both end in stop_recording, which
// settles what becomes of the file.
void Store::check_recordings(Context& cx) {
  // Whether the stream is gone needs only the store's own state.
  std::vector<std::string> gone;
  for (const auto& [key, r] : recordings) {
    bool read = false;
    for (const auto& [name, watched] : monitors) {
      if (recording::board_key(live, name) != key) continue;
      const auto& w = watched.monitor.read().watching();
      // Starting and stopping count as reading here, so a monitor that is changing state does not
      // end the recording.
      read = read || std::holds_alternative<monitor::watching::Starting>(w) ||
             std::holds_alternative<monitor::watching::Live>(w) ||
             std::holds_alternative<monitor::watching::Stopping>(w);
    }
    if (!read && !project_on(r.board)) gone.push_back(r.board);
  }
  // The file's size and the hub's answer are fetched off the main thread.
  struct Look {
    std::string key;
    std::string board;
    fs::path path;
  };
  std::vector<Look> looks;
  for (const auto& [key, r] : recordings) {
    if (!changing.contains(key)) looks.push_back({key, r.board, r.path});
  }
  if (!looks.empty()) {
    struct Seen {
      std::string key;
      fs::path path;
      // Empty when the size could not be read; the last known size is then kept rather than set to
      // zero.
      std::optional<std::uint64_t> bytes;
      bool ended = false;
    };
    recording_check = cx.app().spawn_background<std::vector<Seen>>(
        [hub = hub, looks = std::move(looks)] {
          std::vector<Seen> seen;
          for (const auto& look : looks) {
            std::error_code ec;
            auto size = fs::file_size(look.path, ec);
            auto current = hub->recording(look.board);
            seen.push_back({look.key, look.path, ec ? std::nullopt : std::optional(size),
                            !current || !same_file(*current, look.path)});
          }
          return seen;
        },
        [weak = cx.weak()](App& app, std::vector<Seen> seen) {
          with_store(app, weak, [&](Store& store, Context& cx) {
            // Holds copies of the names: stop_recording takes its board by reference and moves the
            // recording out of the map, and a name still inside it would go too.
            std::vector<std::string> ended;
            for (const auto& s : seen) {
              auto found = store.recordings.find(s.key);
              // A recording stopped and started again since the look is not this one.
              if (found == store.recordings.end() || found->second.path != s.path) continue;
              if (s.bytes) found->second.bytes = *s.bytes;
              if (s.ended) ended.push_back(found->second.board);
            }
            for (const auto& board : ended) store.stop_recording(board, cx);
            cx.notify();
          });
        });
  }
  // A board stopped here may come back as ended from the look started above; its entry has left
  // `recordings` by then, so it is passed over.
  for (const auto& board : gone) stop_recording(board, cx);
}

void Store::record_runs(Context& cx) {
  // A request to record belongs to the run under way. Left in place after that run ended, it would
  // catch the project's next one.
  std::erase_if(record_next, [&](ProjectId id) {
    auto found = running.find(id);
    return found == running.end() || !session::working(found->second.session.read().phase());
  });
  const bool setting = settings_of(cx.app()).recordings.record_runs;
  struct Run {
    ProjectId id;
    std::uint64_t since;
    std::string board;
  };
  std::vector<Run> runs;
  for (const auto& [id, run] : running) {
    const auto& session = run.session.read();
    const auto* phase = std::get_if<session::phase::Running>(&session.phase());
    const auto board = session_board(session, live);
    if (phase == nullptr || !board) continue;
    runs.push_back(
        {id, static_cast<std::uint64_t>(std::max<std::int64_t>(phase->since, 0)), *board});
  }
  for (const auto& run : runs) {
    const bool asked = record_next.contains(run.id);
    if (!asked && !setting) continue;
    // A run is known by its project and start time, and the insert succeeds once for each, so a
    // recording the person has stopped is not started again during the same run. This comes after
    // the check above, so a run passed over for lack of a request can still be recorded when one
    // is made.
    if (!recorded_runs.insert({run.id, run.since}).second) continue;
    record_next.erase(run.id);
    const std::string key = recording::board_key(live, run.board);
    // The run already counts as handled here, so it is not taken up later when the other recording
    // of the board ends.
    if (recordings.contains(key) || changing.contains(key)) continue;
    // Automatic means that the setting alone led to it; a run the person asked for is not, even
    // with the setting on.
    start_recording(run.board, korl_core::hub::Since::boot, !asked, cx);
  }
}

}  // namespace korl_desktop::store
