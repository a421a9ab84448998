// The recordings page: the board recordings being written now, then the saved ones grouped by
// day, newest first, each with what its summary says and where it stands. It keeps nothing
// between frames; every change goes out as an action of the workspace or an operation of the
// store. The texts that describe a recording here are also the recording page's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::recording {
struct Saved;
struct Summary;
struct Moment;
}  // namespace korl_core::recording

namespace korl_desktop::live {
struct Now;
}

namespace korl_desktop::settings {
struct RecordingSettings;
}

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views::recordings {

// "1,234 recordings", "1 event", "0 boots".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many);
// How long, how many events and, when there were any, boots: "1 min 30 s · 3 events · 2 boots".
std::string facts(const korl_core::recording::Summary& summary);
// Panics and exceptions in the error tone, then the alarming boot reasons (watchdog, brownout,
// a reset after a panic) once each in the warning tone, and a last event cut off mid-write.
std::vector<ui::label::Tag> problem_tags(const korl_core::recording::Summary& summary);
// "Boot, watchdog reset", "Panic: " and its message, "Unplugged".
std::string moment_label(const korl_core::recording::Moment& moment);
// The line over the list: how many recordings, their size and what the settings keep.
std::string summary_text(std::uint64_t count, std::uint64_t bytes,
                         const settings::RecordingSettings& settings);

// The page of each open replay, by the file it plays.
std::map<std::filesystem::path, Page> open_pages(const store::Store& store);

// The row of a saved recording, at its index among those shown.
ui::list::ListItem row(std::size_t index, const korl_core::recording::Saved& saved,
                       const korl_ui::Entity<store::Store>& store, const live::Now& now,
                       const Page* open);

// The "Recording now" section, or nothing while no board is recorded.
std::optional<ui::Element> live_section(const korl_ui::Entity<store::Store>& store);

class RecordingsPage {
 public:
  explicit RecordingsPage(korl_ui::Entity<store::Store> store) : store_(std::move(store)) {}
  void render(korl_ui::Frame& frame) const;

 private:
  korl_ui::Entity<store::Store> store_;
};

}  // namespace korl_desktop::views::recordings
