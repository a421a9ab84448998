// What the recordings pages' tests share: recording files written into the home's recordings
// folder at set times with the events a test names, and the texts a frame shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/monitor/recording.hpp"
#include "core/sys/paths.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/pages/store_window_test.hpp"
#include "desktop/store/working_store_test.hpp"
#include "desktop/ui/quiet_platform_test.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::views::recordings_test {

// One event of a recording file, `at` ms after its start: the JSON after "ts".
struct At {
  std::uint64_t at = 0;
  std::string event;  // "\"event\":\"line\",\"text\":\"hi\""
};

inline At line(std::uint64_t at, std::string_view text) {
  return {at, fmt::format(R"("event":"line","text":"{}")", text)};
}
inline At boot(std::uint64_t at, std::string_view reason) {
  return {at, fmt::format(R"("event":"boot","reason":"{}","raw":"")", reason)};
}
inline At panic(std::uint64_t at, std::string_view message) {
  return {at, fmt::format(R"("event":"panic","message":"{}","frames":[])", message)};
}
inline At exception(std::uint64_t at, std::string_view kind) {
  return {at, fmt::format(R"("event":"exception","kind":"{}","frames":[])", kind)};
}
inline At unplugged(std::uint64_t at) {
  return {at, R"("event":"detached","path":"/dev/ttyACM0")"};
}

// A recording of the board folder started at `started` (its file's name), with its details.
inline std::filesystem::path write_recording(const std::string& folder, std::uint64_t started,
                                             const std::vector<At>& events,
                                             const korl_core::recording::Details& details = {}) {
  const auto dir = korl_core::paths::sessions() / folder;
  std::filesystem::create_directories(dir);
  const auto path = dir / fmt::format("{}.jsonl", started);
  {
    std::ofstream out(path);
    for (const auto& e : events)
      out << fmt::format(R"({{"ts":{},{}}})", started + e.at, e.event) << "\n";
  }
  if (details != korl_core::recording::Details{})
    (void)korl_core::recording::write_details(path, details);
  return path;
}

// The node of the last frame whose id path ends with the id.
inline int node_of(const korl_ui::Window& w, std::string_view id) {
  const auto& nodes = w.nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& path = nodes[i].element_id;
    if (!nodes[i].has_id) continue;
    if (path == id ||
        (path.size() > id.size() && path.ends_with(id) && path[path.size() - id.size() - 1] == '/'))
      return static_cast<int>(i);
  }
  return -1;
}

// The texts shown inside the element of that id, in frame order; with no id, all of them.
inline std::vector<std::string> texts(const korl_ui::Window& w, std::string_view id = {}) {
  const auto& nodes = w.nodes();
  const int root = id.empty() ? -1 : node_of(w, id);
  std::vector<std::string> out;
  if (!id.empty() && root < 0) return out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].text) continue;
    bool inside = root < 0;
    for (int n = static_cast<int>(i); n >= 0 && !inside; n = nodes[n].parent) inside = n == root;
    if (inside) out.push_back(*nodes[i].text);
  }
  return out;
}

// A press and release of the left button at the centre of the element of that id, in the last
// frame; false when the frame has no such element.
inline bool click_id(korl_ui::Window& w, std::string_view id) {
  const int n = node_of(w, id);
  if (n < 0) return false;
  const auto& b = w.nodes()[n].bounds;
  const korl_ui::MouseEvent e{b.x + b.width / 2, b.y + b.height / 2};
  w.mouse_down(e);
  w.mouse_up(e);
  return true;
}

// A page drawn headless over a real store whose home holds real recordings, beside a
// pseudo-terminal board that a monitor can watch and record; times in UTC.
// Set before the store's threads start, which read it for local times: a base made first.
struct InUtc {
  korl_test::ScopedEnv utc{"TZ", "UTC"};
};

struct PageTest : InUtc, views::testing::StoreWindow<korl_ui::testing::QuietPlatform> {
  PageTest() : StoreWindow({900, 1400}) {}
  // The window, showing what `build` builds.
  void open(std::function<void(korl_ui::Frame&)> build) { show(std::move(build)); }
  // Lists the recordings again and waits for the list and its summaries.
  bool listed() {
    act([](store::Store& s, store::Store::Context& cx) { s.list_recordings(cx); });
    return until([&] { return !now().listing.pending() && !now().summarizing.pending(); });
  }
  // The texts of a new frame inside the element of that id (all of them without one).
  std::vector<std::string> shown(std::string_view id = {}) {
    draw();
    return texts(*window, id);
  }
  bool shows(std::string_view text) {
    auto all = shown();
    return std::ranges::find(all, text) != all.end();
  }
};

}  // namespace korl_desktop::views::recordings_test
