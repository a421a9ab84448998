#include "desktop/store/recordings.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "core/device/board.hpp"
#include "core/project/config/names.hpp"
#include "core/sys/paths.hpp"
#include "desktop/sessions/replay.hpp"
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
  if (auto age = settings::max_age_seconds(settings.keep)) out.max_age = std::chrono::seconds(age);
  if (auto bytes = settings::max_bytes(settings.space)) out.max_bytes = bytes;
  return out;
}

std::string board_key(const live::Live& live, std::string_view key) {
  for (const auto& board : live.boards) {
    if (korl_core::text::iequals_ascii(board.id, key) ||
        korl_core::text::iequals_ascii(board.port.path, key)) {
      return korl_core::text::to_lower_ascii(board.id);
    }
  }
  return korl_core::text::to_lower_ascii(key);
}

std::vector<std::filesystem::path> protected_paths(
    const std::map<std::string, Recording>& recordings,
    const std::map<std::string, Change>& changing, std::span<const std::filesystem::path> replays) {
  std::vector<std::filesystem::path> paths;
  for (const auto& [key, recording] : recordings) paths.push_back(recording.path);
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
  listed.pruned = core_recording::prune_in(sessions, limits, now_ms, kept);
  listed.saved = core_recording::saved_in(sessions);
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
    made.bytes = bytes;
    if (summary) {
      made.summary = std::move(*summary);
    } else {
      made.summary = wording::error(summary.error());
    }
    out.emplace_back(path, std::move(made));
  }
  return out;
}

std::string saved_board(const korl_core::recording::Saved& saved, const live::Live& live,
                        const korl_core::config::Names& names) {
  if (saved.details.board) return *saved.details.board;
  for (const auto& board : live.boards) {
    if (korl_core::text::iequals_ascii(korl_core::board::BoardId(board.id).file_name(),
                                       saved.board)) {
      return board.label();
    }
  }
  for (const auto& [id, name] : names.names) {
    if (korl_core::text::iequals_ascii(korl_core::board::BoardId(id).file_name(), saved.board))
      return name;
  }
  std::string folder = saved.board;
  std::replace(folder.begin(), folder.end(), '_', ':');
  return folder;
}

}  // namespace korl_desktop::store::recording

namespace korl_desktop::replay {

std::string title(const std::optional<std::string>& name, std::optional<std::uint64_t> started,
                  const std::filesystem::path& path, const live::Now& now) {
  if (name) return *name;
  if (started) return "Recording from " + now.day_and_time(*started);
  if (path.has_filename()) return korl_core::text::lossy_utf8(path.filename().string());
  return path.string();
}

}  // namespace korl_desktop::replay

namespace korl_desktop::store {
namespace {

namespace fs = std::filesystem;
using korl_ui::App;

template <typename F>
void with(App& app, const korl_ui::WeakEntity<Store>& weak, F&& f) {
  auto store = weak.upgrade();
  if (!store) return;
  app.update(*store, [&](Store& s, Store::Context& cx) { f(s, cx); });
}

}  // namespace

void Store::list_recordings(Context& cx) {
  const auto limits = recording::limits(settings_of(cx.app()).recordings);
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
          if (listed.saved != store.saved || listed.names != store.board_names) {
            store.saved = std::move(listed.saved);
            store.board_names = std::move(listed.names);
            cx.notify();
          }
          store.summarize(cx);
        });
      });
}

void Store::summarize(Context& cx) {
  std::erase_if(summaries, [&](const auto& entry) {
    return std::none_of(saved.begin(), saved.end(),
                        [&](const auto& s) { return s.path == entry.first; });
  });
  std::vector<std::pair<fs::path, std::uint64_t>> wanted;
  for (const auto& s : saved) {
    const bool recorded = std::any_of(recordings.begin(), recordings.end(),
                                      [&](const auto& r) { return r.second.path == s.path; });
    if (recorded) continue;
    auto known = summaries.find(s.path);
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
            std::erase_if(store.saved, [&](const auto& s) { return s.path == path; });
            cx.emit(StoreEvent{StoreEvent::RecordingDeleted{title}});
          } else {
            cx.emit(StoreEvent{StoreEvent::Reported{
                Report{"Could not delete " + title, wording::error(removed.error()), true}}});
          }
          store.list_recordings(cx);
          cx.notify();
        });
      });
}

replay::ReplayId Store::open_recording(const fs::path& path, Context& cx) {
  for (const auto& [id, replay] : replays) {
    if (replay.read().path() == path) return id;
  }
  const replay::ReplayId id = ++last_replay;
  const fs::path sessions = korl_core::paths::sessions();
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
  if (platform == nullptr) return;
  korl_ui::PathPrompt prompt;
  prompt.files = true;
  prompt.directories = false;
  prompt.multiple = false;
  prompt.prompt = "Open";
  platform->prompt_for_paths(std::nullopt, prompt,
                             [&app, weak = cx.weak(), done = std::move(done)](
                                 std::optional<std::vector<std::string>> paths) {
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
  std::erase_if(replays, [&](const auto& entry) { return entry.first == id; });
  cx.notify();
}

std::string Store::saved_board(const korl_core::recording::Saved& saved) const {
  return recording::saved_board(saved, live, korl_core::config::Names{board_names});
}

}  // namespace korl_desktop::store
