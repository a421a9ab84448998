// The desktop's settings: the record, its file desktop.toml with the problems reading it can
// raise, and the tolerant reading and faithful writing of that file. A person may edit the file,
// so a bad entry costs only itself: its default stays in force, and what korl does not know is
// written back untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korl_desktop::settings {

enum class ThemeMode { System, Light, Dark };
enum class UiFontSize { Small, Default, Large, ExtraLarge };
enum class SidebarPosition { Left, Right };
enum class ProjectsView { List, Grid };
enum class OutputClock { Elapsed, Local };
enum class ToastDuration { Short, Default, Long };
enum class KeepRecordings { Forever, ThreeMonths, Month, Week };
enum class RecordingSpace { Unlimited, Mb250, Gb1, Gb5 };

// What the values mean in numbers.
// The main window's root unit in logical pixels, in which text and spacing are measured.
float root_unit(UiFontSize size);
uint32_t milliseconds(ToastDuration duration);
// The age past which saved recordings are deleted, in seconds; 0 for no limit.
uint64_t max_age_seconds(KeepRecordings keep);
// The total size past which saved recordings are deleted, in bytes; 0 for no limit.
uint64_t max_bytes(RecordingSpace space);

struct AppearanceSettings {
  ThemeMode theme = ThemeMode::System;
  std::string light_theme = "Stone";
  std::string dark_theme = "Stone";
  UiFontSize ui_font_size = UiFontSize::Default;
  bool reduce_motion = false;
  bool operator==(const AppearanceSettings&) const = default;
};
struct LayoutSettings {
  SidebarPosition sidebar = SidebarPosition::Left;
  uint16_t sidebar_width = 208;
  bool status_bar = true;
  bool get_started = true;
  bool reopen_projects = true;
  ProjectsView projects_view = ProjectsView::List;
  bool operator==(const LayoutSettings&) const = default;
};
struct OutputSettings {
  bool follow = true;
  bool clear_on_run = true;
  bool timestamps = true;
  OutputClock clock = OutputClock::Elapsed;
  uint64_t max_lines = 4000;
  bool operator==(const OutputSettings&) const = default;
};
struct NotificationSettings {
  bool board_connections = true;
  bool board_actions = true;
  ToastDuration duration = ToastDuration::Default;
  bool operator==(const NotificationSettings&) const = default;
};
struct ToolchainSettings {
  bool check_at_launch = true;
  bool operator==(const ToolchainSettings&) const = default;
};
struct BoardSettings {
  uint32_t monitor_baud = 115200;
  bool all_ports = false;
  bool confirm_erase = true;
  bool operator==(const BoardSettings&) const = default;
};
struct RecordingSettings {
  bool record_runs = false;
  KeepRecordings keep = KeepRecordings::Forever;
  RecordingSpace space = RecordingSpace::Gb1;
  bool operator==(const RecordingSettings&) const = default;
};
struct AgentSettings {
  bool status_bar = true;
  bool operator==(const AgentSettings&) const = default;
};
struct UpdateSettings {
  bool check_automatically = true;
  bool operator==(const UpdateSettings&) const = default;
};

struct Settings {
  AppearanceSettings appearance;
  LayoutSettings layout;
  OutputSettings output;
  NotificationSettings notifications;
  ToolchainSettings toolchain;
  BoardSettings boards;
  RecordingSettings recordings;
  AgentSettings agents;
  UpdateSettings updates;
  bool operator==(const Settings&) const = default;
};

// One thing wrong with desktop.toml. `key` is a key path ("layout.sidebar_width", or a table's
// name alone); `message` is the reader's or the system's text.
struct Problem {
  enum class Kind { Read, Invalid, UnknownKey, Value, Save };
  Kind kind;
  std::string key;
  std::string message;
  bool operator==(const Problem&) const = default;
};
// The sentence the settings window shows.
std::string sentence(const Problem& problem);

// The file's own TOML table, kept whole so that a save writes back what korl does not know.
class FileTable {
 public:
  struct Impl;
  FileTable();
  explicit FileTable(std::unique_ptr<Impl> impl);
  ~FileTable();
  FileTable(const FileTable& other);
  FileTable& operator=(const FileTable& other);
  FileTable(FileTable&&) noexcept;
  FileTable& operator=(FileTable&&) noexcept;
  bool empty() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct LoadResult {
  Settings settings;
  std::vector<Problem> problems;
  FileTable file_table;
  bool saving = true;
};

// Reads the text of desktop.toml key by key onto the defaults; never fails.
LoadResult parse(std::string_view text);
// The text to store: the record laid over the file's own table.
std::string text(const Settings& settings, const FileTable& file_table);
// The first line of a text worth showing: trimmed, not blank; the whole text when none is.
std::string first_line(std::string_view text);

}  // namespace korl_desktop::settings
