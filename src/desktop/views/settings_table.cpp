/*
 * Defines the table behind the settings window and the helpers its controls run. items builds the
 * rows, whose controls read and write single fields of Settings through member pointers. Changes
 * go through change_settings, which edits a copy and touches the store only if something differs,
 * while commands for the main window go through dispatch_to_workspace. For a search, the typed
 * text must pass through query_of first, because matches expects a trimmed, lower-case query.
 */
#include "desktop/views/settings_table.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/base/text.hpp"
#include "core/release/update.hpp"
#include "core/sys/paths.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/kit/toast.hpp"
#include "desktop/kit/unicode.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"
#include "desktop/ui/window.hpp"
#include "desktop/views/workspace.hpp"

namespace korl_desktop::settings_ui {

// Sends an action to the first window whose root is a Workspace and stops there, so with several
// such windows only one receives it. Without one the action is dropped silently.
void dispatch_to_workspace(const korl_ui::Action& action, bool activate, korl_ui::App& app) {
  for (auto id : app.windows()) {
    auto* window = app.window(id);
    // The root's type is what tells a workspace window from the others. An id may also yield no
    // window, hence the null check before root() is called.
    if (!window || !dynamic_cast<views::Workspace*>(window->root())) continue;
    // Activation comes before the dispatch inside one batch, so the window has already been asked
    // to come forward when it handles the action. Without a platform only the activation is
    // skipped.
    app.batch([&] {
      if (activate) {
        if (auto* platform = app.platform()) platform->activate_window(id);
      }
      window->dispatch(action);
    });
    return;
  }
}

// Applies change to a copy and then stores the result. change runs exactly once and before this
// returns, so callers may capture locals by reference.
void change_settings(korl_ui::App& app, const std::function<void(settings::Settings&)>& change) {
  settings::Settings copy = app.global<settings::SettingsStore>().settings();
  change(copy);
  // Choosing the value that is already set ends here, so the store is not updated for nothing.
  // This relies on Settings comparing all its fields: one left out of the comparison could be
  // changed in the copy and never reach the store.
  if (copy == app.global<settings::SettingsStore>().settings()) return;
  app.update_global<settings::SettingsStore>([&](settings::SettingsStore& store, korl_ui::App&) {
    // The whole copy replaces the stored settings, not just the changed field. It is moved from,
    // so it must not be read after this call.
    settings::update(store, [&](settings::Settings& s) { s = std::move(copy); });
  });
}

namespace page_data {

namespace v = korl_desktop::views;
using settings::Settings;

// The switch has no default, which lets a compiler warn about a category that has no name here.
// The empty string after it is reached only by a value without a case.
std::string_view label(Category category) {
  switch (category) {
    case Category::Appearance:
      return "Appearance";
    case Category::Layout:
      return "Layout";
    case Category::Output:
      return "Output";
    case Category::Notifications:
      return "Notifications";
    case Category::Toolchain:
      return "Toolchain";
    case Category::Boards:
      return "Boards";
    case Category::Recordings:
      return "Recordings";
    case Category::Agents:
      return "AI agents";
    case Category::KeyBindings:
      return "Key bindings";
    case Category::About:
      return "About";
  }
  return "";
}

// Looks for the query as one unbroken piece of text, not word by word: "baud rate" finds Monitor
// speed through its keywords, while "speed baud" does not. An empty query matches every row.
bool SettingItem::matches(std::string_view query) const {
  if (query.empty()) return true;
  // The label and description are lowered here, but the keywords are compared as they stand, so
  // the entries in kSearchWords have to be written in lower case. An upper-case letter in the
  // query could never match.
  return unicode::lower(label).find(query) != std::string::npos ||
         unicode::lower(description).find(query) != std::string::npos ||
         keywords.find(query) != std::string::npos;
}

// Brings typed text into the form matches expects: "  Baud " becomes "baud". Text made up only of
// spaces becomes empty and so shows every row.
std::string query_of(std::string_view text) {
  return unicode::lower(korl_core::text::trim_unicode(text));
}

// Writes a number with a comma between groups of three digits, counted from the right.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. For 115200 that is so at i = 3, giving "115,200"; for 1000 at i = 1, giving "1,000".
    // The test i > 0 keeps 115200 from starting with a comma, as six digits are left at i = 0.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The text is derived from the value, so adding a speed to the list in items needs no new wording:
// 9600 reads "9,600 baud".
std::string baud_label(std::uint32_t baud) {
  return grouped(baud) + " baud";
}

std::string lines_label(std::uint64_t lines) {
  return grouped(lines) + " lines";
}

std::string theme_label(settings::ThemeMode mode) {
  switch (mode) {
    case settings::ThemeMode::System:
      return "Follow system";
    case settings::ThemeMode::Light:
      return "Light";
    case settings::ThemeMode::Dark:
      return "Dark";
  }
  return "";
}

// The pixel sizes are written out by hand and not computed from the setting, so they have to be
// changed together with the sizes the app really uses.
std::string font_size_label(settings::UiFontSize size) {
  switch (size) {
    case settings::UiFontSize::Small:
      return "Small · 12 px";
    case settings::UiFontSize::Default:
      return "Default · 13 px";
    case settings::UiFontSize::Large:
      return "Large · 14 px";
    case settings::UiFontSize::ExtraLarge:
      return "Extra large · 15 px";
  }
  return "";
}

// Tests for Left alone, so any other position reads "Right". A third value would need its own case
// here.
std::string sidebar_label(settings::SidebarPosition position) {
  return position == settings::SidebarPosition::Left ? "Left" : "Right";
}

std::string projects_view_label(settings::ProjectsView view) {
  return view == settings::ProjectsView::List ? "List" : "Grid";
}

// The times are fixed samples that show what each format looks like; they are not taken from the
// clock.
std::string clock_label(settings::OutputClock clock) {
  return clock == settings::OutputClock::Elapsed ? "Since start · 00:12.3"
                                                 : "Time of day · 14:03:27.4";
}

// The name is chosen here but the seconds come from settings::milliseconds, so the label follows
// the real duration when that changes.
std::string duration_label(settings::ToastDuration duration) {
  const char* name = duration == settings::ToastDuration::Short     ? "Short"
                     : duration == settings::ToastDuration::Default ? "Default"
                                                                    : "Long";
  // Dividing by 1000.0 and not 1000 keeps the fraction: 4500 ms would read "4.5 s", where
  // whole-number division would give 4.
  return fmt::format("{} · {:.1f} s", name, settings::milliseconds(duration) / 1000.0);
}

// The labels answer the row's title, "Delete old recordings", which is why Forever reads "Never".
std::string keep_label(settings::KeepRecordings keep) {
  switch (keep) {
    case settings::KeepRecordings::Forever:
      return "Never";
    case settings::KeepRecordings::ThreeMonths:
      return "After 3 months";
    case settings::KeepRecordings::Month:
      return "After a month";
    case settings::KeepRecordings::Week:
      return "After a week";
  }
  return "";
}

// These are only the words for each limit; the number of bytes behind them is not set here.
std::string space_label(settings::RecordingSpace space) {
  switch (space) {
    case settings::RecordingSpace::Unlimited:
      return "No limit";
    case settings::RecordingSpace::Mb250:
      return "250 MB";
    case settings::RecordingSpace::Gb1:
      return "1 GB";
    case settings::RecordingSpace::Gb5:
      return "5 GB";
  }
  return "";
}

// Opens the folder for the user's own themes, creating it first so that there is something to
// reveal even before any theme was added.
void show_themes(korl_ui::App& app) {
  std::error_code ec;
  const auto folder = theme::folder();
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists is not an error for create_directories. If it can't be created,
  // the button does nothing and shows no message.
  if (ec) return;
  ui::opener::reveal(app, app.active_window(), folder);
}

// Goes through change_settings like any other control, so pressing Reset at a width of 208 changes
// nothing.
void reset_sidebar_width(korl_ui::App& app) {
  change_settings(app, [](Settings& s) { s.layout.sidebar_width = 208; });
}

void check_toolchain(korl_ui::App& app) {
  // The false leaves the workspace window where it is: the check is started without taking the
  // user away from the settings.
  dispatch_to_workspace(v::CheckToolchain{}, false, app);
}

void show_toolchain(korl_ui::App& app) {
  // The page opens in the workspace window, so that window is activated too; otherwise the page
  // could change behind the settings window, out of sight. The two functions below do the same.
  dispatch_to_workspace(v::Navigate(v::Page::Toolchain), true, app);
}

void show_recordings(korl_ui::App& app) {
  dispatch_to_workspace(v::Navigate(v::Page::Recordings), true, app);
}

void show_agents(korl_ui::App& app) {
  dispatch_to_workspace(v::Navigate(v::Page::Agents), true, app);
}

namespace {

// Field pointers keep the table to one line a row: each names the one key it reads and writes.
template <auto Table, auto Key>
control::Toggle toggle() {
  // Table picks the section of Settings and Key the field inside it: toggle<&S::layout,
  // &L::status_bar>() reads and writes s.layout.status_bar. Both are template arguments, so the
  // lambdas have nothing to capture, and a key from the wrong section does not compile.
  return {[](const Settings& s) { return s.*Table.*Key; },
          [](Settings& s, bool on) { s.*Table.*Key = on; }};
}

template <auto Table, auto Key, typename T, typename L>
control::Choice choice(std::vector<T> values, L label) {
  // T comes from the element type of the list passed in, and the getter converts the stored field
  // to it so that it can be compared with the presets. This is why the lists of plain numbers in
  // items spell out their type: a bare braced list of numbers would make T an int.
  return {std::make_shared<const Presets<T>>([](const Settings& s) { return T(s.*Table.*Key); },
                                             [](Settings& s, T v) { s.*Table.*Key = v; },
                                             std::move(values), [label](T v) { return label(v); })};
}

// Adapts a plain function that needs only the app to the control's signature, dropping the window.
// The functions above find their window themselves.
control::ActionButton button(std::string label, void (*run)(korl_ui::App&)) {
  return {std::move(label), [run](korl_ui::Window&, korl_ui::App& app) { run(app); }};
}

template <typename A>
control::Shortcut shortcut() {
  // Stores a way to make the action and not the action itself. A row has to be copyable, because
  // items fills its vector from a braced list, and a unique_ptr held directly would prevent that.
  // The explicit conversion gives the lambda the base class as its return type.
  return {[] { return std::unique_ptr<korl_ui::Action>(std::make_unique<A>()); }};
}

// What a search also finds a row by: its key in the settings file, and the words a firmware
// developer types for it when the row's own words are different ("baud" for Monitor speed).
constexpr std::pair<std::string_view, std::string_view> kSearchWords[] = {
    {"Mode", "appearance.theme theme dark light colour color scheme"},
    {"Light theme", "appearance.light_theme theme colour color scheme"},
    {"Dark theme", "appearance.dark_theme theme colour color scheme"},
    {"Your own themes", "theme colour color custom"},
    {"UI font size", "appearance.ui_font_size font text zoom scale"},
    {"Reduce motion", "appearance.reduce_motion animation accessibility"},
    {"Sidebar position", "layout.sidebar left right"},
    {"Sidebar width", "layout.sidebar_width"},
    {"Status bar", "layout.status_bar footer"},
    {"Get started guide", "layout.get_started setup checklist onboarding"},
    {"Projects on Home", "layout.projects_view cards list grid"},
    {"Reopen projects at launch", "layout.reopen_projects restore startup session"},
    {"Follow output", "output.follow scroll autoscroll tail monitor log console"},
    {"Clear output on each run", "output.clear_on_run monitor log console"},
    {"Timestamps", "output.timestamps time timestamp clock monitor log"},
    {"Timestamp clock", "output.clock time timestamps elapsed local monitor log"},
    {"Lines kept", "output.max_lines scrollback buffer history limit monitor log console"},
    {"Board plugged in or unplugged", "notifications.board_connections toast notification usb"},
    {"Reset and erase results", "notifications.board_actions toast notification"},
    {"Toast duration", "notifications.duration toast notification"},
    {"Check at launch", "toolchain.check_at_launch rust rustup espup cargo startup"},
    {"Check the toolchain", "rust rustup espup cargo"},
    {"Installed tools", "rust rustup espup cargo espflash"},
    {"Monitor speed", "boards.monitor_baud baud baudrate baud rate speed serial uart bps"},
    {"Show every serial port", "boards.all_ports port serial tty usb bluetooth"},
    {"Confirm before erasing", "boards.confirm_erase erase flash"},
    {"Record every run", "recordings.record_runs record recording session"},
    {"Delete old recordings", "recordings.keep record recording prune age"},
    {"Space for recordings", "recordings.space record recording disk size prune"},
    {"Agent activity in the status bar", "agents.status_bar agent mcp claude codex cursor"},
    {"Check for updates automatically", "updates.check_automatically update upgrade version"},
    {"Command line tool", "cli terminal path korl shell"},
};

// Shortens an address for display by cutting everything up to and including "://", three
// characters past where it is found. Text without that mark is returned whole.
std::string without_scheme(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url);
}

}  // namespace

// Builds the whole table anew on each call. The order matters beyond looks: a row's position in
// the table becomes its control's id through row_id, so inserting a row shifts the ids of those
// after it. Most rows hold functions that are called later, but the texts naming the computer and
// the tool folder are worked out during this call.
std::vector<SettingItem> items() {
  using C = Category;
  using namespace settings;
  using S = Settings;
  using A = AppearanceSettings;
  using L = LayoutSettings;
  using O = OutputSettings;
  using N = NotificationSettings;
  using B = BoardSettings;
  using R = RecordingSettings;
  // Leaves the keywords empty; the loop at the end of items fills them in from kSearchWords.
  auto row = [](Control c, std::string label, std::string description, Category category) {
    return SettingItem{std::move(c), std::move(label), std::move(description), category, {}};
  };
  // Rows of one category stand together, in the order the categories have in label. A setting's
  // control names its section and key twice over, as a pair of member pointers, so a copied row
  // needs both checked.
  std::vector<SettingItem> all = {
      row(choice<&S::appearance, &A::theme>(
              std::vector{ThemeMode::System, ThemeMode::Light, ThemeMode::Dark}, theme_label),
          "Mode", "Light, dark, or follow the system.", C::Appearance),
      row(control::ThemeChoice{theme::Appearance::Light}, "Light theme", "The theme in light mode.",
          C::Appearance),
      row(control::ThemeChoice{theme::Appearance::Dark}, "Dark theme", "The theme in dark mode.",
          C::Appearance),
      row(button("Show folder", show_themes), "Your own themes",
          "Each TOML file in this folder adds a theme to the lists.", C::Appearance),
      row(choice<&S::appearance, &A::ui_font_size>(
              std::vector{UiFontSize::Small, UiFontSize::Default, UiFontSize::Large,
                          UiFontSize::ExtraLarge},
              font_size_label),
          "UI font size", "Text size in every korl window.", C::Appearance),
      row(toggle<&S::appearance, &A::reduce_motion>(), "Reduce motion",
          "Stop spinners and other animation.", C::Appearance),

      row(choice<&S::layout, &L::sidebar>(
              std::vector{SidebarPosition::Left, SidebarPosition::Right}, sidebar_label),
          "Sidebar position", "Which side the sidebar sits on.", C::Layout),
      row(button("Reset", reset_sidebar_width), "Sidebar width",
          "Drag its edge to resize, double-click to reset.", C::Layout),
      row(toggle<&S::layout, &L::status_bar>(), "Status bar",
          "Toolchain, problems, board and agent at the bottom.", C::Layout),
      row(toggle<&S::layout, &L::get_started>(), "Get started guide",
          "The setup checklist on Home.", C::Layout),
      row(choice<&S::layout, &L::projects_view>(std::vector{ProjectsView::List, ProjectsView::Grid},
                                                projects_view_label),
          "Projects on Home", "Show open projects as a list or as cards.", C::Layout),
      row(toggle<&S::layout, &L::reopen_projects>(), "Reopen projects at launch",
          "Open the projects that were open when korl quit.", C::Layout),

      row(toggle<&S::output, &O::follow>(), "Follow output",
          "Keep the newest line in view while the board prints.", C::Output),
      row(toggle<&S::output, &O::clear_on_run>(), "Clear output on each run",
          "Start every run with empty output.", C::Output),
      row(toggle<&S::output, &O::timestamps>(), "Timestamps", "A time on every line.", C::Output),
      row(choice<&S::output, &O::clock>(std::vector{OutputClock::Elapsed, OutputClock::Local},
                                        clock_label),
          "Timestamp clock",
          fmt::format("Time since the output started, or the time of day on {}.",
                      wording::system_words().computer),
          C::Output),
      row(choice<&S::output, &O::max_lines>(
              std::vector<std::uint64_t>{1000, 2000, 4000, 10000, 20000}, lines_label),
          "Lines kept", "Older lines are dropped past this many.", C::Output),

      row(toggle<&S::notifications, &N::board_connections>(), "Board plugged in or unplugged",
          "A toast when a board appears or goes away.", C::Notifications),
      row(toggle<&S::notifications, &N::board_actions>(), "Reset and erase results",
          "A toast when a reset or erase finishes.", C::Notifications),
      row(choice<&S::notifications, &N::duration>(
              std::vector{ToastDuration::Short, ToastDuration::Default, ToastDuration::Long},
              duration_label),
          "Toast duration", "How long a toast stays on screen.", C::Notifications),

      row(toggle<&S::toolchain, &ToolchainSettings::check_at_launch>(), "Check at launch",
          "Check the installed tools when korl starts.", C::Toolchain),
      row(button("Check now", check_toolchain), "Check the toolchain",
          "Check again now, for example after installing Rust.", C::Toolchain),
      row(button("Show", show_toolchain), "Installed tools",
          "Every tool korl found, and what is missing.", C::Toolchain),

      row(choice<&S::boards, &B::monitor_baud>(
              std::vector<std::uint32_t>{9600, 57600, 115200, 230400, 460800, 921600}, baud_label),
          "Monitor speed", "Match the firmware's UART. Native USB ignores it.", C::Boards),
      row(toggle<&S::boards, &B::all_ports>(), "Show every serial port",
          "Also list Bluetooth and other non-ESP32 ports.", C::Boards),
      row(toggle<&S::boards, &B::confirm_erase>(), "Confirm before erasing",
          "Ask before erasing a board's flash.", C::Boards),

      row(toggle<&S::recordings, &R::record_runs>(), "Record every run",
          "Each run records from its first boot until you stop it.", C::Recordings),
      row(choice<&S::recordings, &R::keep>(
              std::vector{KeepRecordings::Forever, KeepRecordings::ThreeMonths,
                          KeepRecordings::Month, KeepRecordings::Week},
              keep_label),
          "Delete old recordings", "Recordings you have named are always kept.", C::Recordings),
      row(choice<&S::recordings, &R::space>(
              std::vector{RecordingSpace::Mb250, RecordingSpace::Gb1, RecordingSpace::Gb5,
                          RecordingSpace::Unlimited},
              space_label),
          "Space for recordings", "Past this, the oldest unnamed recordings are deleted.",
          C::Recordings),
      row(control::PathValue{[](korl_ui::App&) { return korl_core::paths::sessions(); }},
          "Recordings folder", "One folder per board, one file per recording.", C::Recordings),
      row(button("Show", show_recordings), "All recordings", "Play, rename and delete them.",
          C::Recordings),

      row(toggle<&S::agents, &AgentSettings::status_bar>(), "Agent activity in the status bar",
          "Which agent called korl last, and when.", C::Agents),
      row(button("Show", show_agents), "Connect an agent",
          "Let Claude Code, Codex or Cursor use korl.", C::Agents),

      row(shortcut<v::ToggleCommandPalette>(), "Command palette",
          "Search every command the app can run now.", C::KeyBindings),
      row(shortcut<v::RunProject>(), "Run the project",
          "Build, flash and watch the project on its board.", C::KeyBindings),
      row(shortcut<v::BuildProject>(), "Build the project",
          "Compile it and show the problems and the image size, nothing else.", C::KeyBindings),
      row(shortcut<v::FlashProject>(), "Flash the project",
          "Build it and write it to its board without watching the output.", C::KeyBindings),
      row(shortcut<v::CleanProject>(), "Clean the project",
          "Remove its build artifacts with cargo clean.", C::KeyBindings),
      row(shortcut<v::StopProject>(), "Stop the project",
          "Stop the build or the monitor that is running.", C::KeyBindings),
      row(shortcut<v::ToggleRecord>(), "Record", "Start or stop recording the board on this page.",
          C::KeyBindings),
      row(shortcut<v::NewProject>(), "New project", "Create a project with esp-generate.",
          C::KeyBindings),
      row(shortcut<v::OpenFolder>(), "Open folder", "Open a project folder that has a Cargo.toml.",
          C::KeyBindings),
      row(shortcut<v::GoBack>(), "Go back", "Return to the page you were on before.",
          C::KeyBindings),
      row(shortcut<v::GoForward>(), "Go forward", "Go forward again after going back.",
          C::KeyBindings),
      row(shortcut<v::ToggleSidebar>(), "Show or hide the sidebar", "Make room for the page.",
          C::KeyBindings),
      row(shortcut<v::ToggleTheme>(), "Light or dark mode", "Switch to the other appearance.",
          C::KeyBindings),
      row(shortcut<v::SelectTheme>(), "Select a theme",
          "Preview each theme as you move through the list. Return keeps it, Escape goes back.",
          C::KeyBindings),
      row(shortcut<v::OpenSettings>(), "Settings", "Open this window.", C::KeyBindings),
      row(shortcut<v::Dismiss>(), "Close", "Close a popover, a dialog or the command palette.",
          C::KeyBindings),
      row(shortcut<ui::toast::FocusToasts>(), "Notifications",
          "Move focus to the notifications and back. Escape closes the focused one, Tab reaches "
          "its buttons.",
          C::KeyBindings),
      row(shortcut<v::Quit>(), "Quit korl", "Stop every run and close the app.", C::KeyBindings),

      row(control::Value{[] { return std::string(korl_core::update::running_version()); }},
          "Version", "The korl core this app runs on.", C::About),
      row(control::UpdateStatus{}, "Updates",
          "New releases are downloaded and installed in the background. A restart finishes the "
          "update.",
          C::About),
      row(toggle<&S::updates, &UpdateSettings::check_automatically>(),
          "Check for updates automatically", "Once a day, while korl is open.", C::About),
      // Where the link goes follows KORL_HOME, so the row says where that is now.
      row(control::CommandLineTool{}, "Command line tool",
          "Puts the korl inside this app in " + live::abbreviate(korl_core::paths::bin_dir()) +
              " for terminals and agents. It updates with the app.",
          C::About),
      row(control::PathValue{[](korl_ui::App& app) {
            // The store is asked when the row is drawn, not when the table is built, so this shows
            // the path the store holds at that moment.
            return app.global<settings::SettingsStore>().path();
          }},
          "Settings file", "Where these settings are saved.", C::About),
      row(control::PathValue{[](korl_ui::App&) { return korl_core::paths::home(); }}, "korl home",
          "Tools, board names and sessions. KORL_HOME moves it.", C::About),
      row(control::PathValue{[](korl_ui::App&) { return korl_core::paths::agent_log(); }},
          "Agent log", "Every call an agent made, one JSON line each.", C::About),
      row(control::Link{std::string(kSourceUrl)}, "Source code", without_scheme(kSourceUrl),
          C::About),
      row(control::Link{std::string(kEspHalUrl)}, "esp-hal documentation",
          "The API reference for esp-hal.", C::About),
      row(control::Link{std::string(kBookUrl)}, "The Rust on ESP Book",
          "Espressif's guide to bare-metal Rust on ESP32.", C::About),
  };
  // Joins search words to rows by their exact label, so renaming a row means renaming its entry in
  // kSearchWords as well; otherwise the row quietly loses its extra words. "Monitor speed" gets
  // its words this way and is then found by "bps". Rows without an entry, such as "Command
  // palette", keep empty keywords and are found by label and description alone.
  for (SettingItem& item : all) {
    for (const auto& [label, words] : kSearchWords) {
      // Labels must be unique among the rows that have search words, since each row with an equal
      // label receives the same words. If two entries shared a label, the later one would replace
      // the earlier.
      if (item.label == label) item.keywords = words;
    }
  }
  return all;
}

}  // namespace page_data
}  // namespace korl_desktop::settings_ui
