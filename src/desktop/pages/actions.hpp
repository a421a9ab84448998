// The application's own commands. Key bindings, menu items, buttons, palette commands and toast
// buttons create these values and dispatch them; the workspace or the application-wide handlers
// carry them out. Each is registered as "korl::" and its type name. The payload actions exist
// only when code makes them: a key binding or a menu cannot build one from JSON, while an action
// without data builds from any JSON value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/agent/clients.hpp"
#include "desktop/kit/icon.hpp"
#include "desktop/store/live.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/action.hpp"

namespace korl_desktop::session {
// Run, Build, Flash, Clean: the kind of a project's job (run_session.hpp). The actions only carry
// it.
enum class Job;
}  // namespace korl_desktop::session

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::replay {
// The number the store gives each replay it opens (replay.hpp).
using ReplayId = std::uint64_t;
}  // namespace korl_desktop::replay

namespace korl_desktop::views {

// Which status-bar popover is open.
enum class StatusPopover : std::uint8_t { Toolchain, Board, Agents, Recordings };

// Where the window goes: the alternatives of Page.
namespace page {
struct Home {
  bool operator==(const Home&) const = default;
};
struct Toolchain {
  bool operator==(const Toolchain&) const = default;
};
// The board the key names, plugged in or not; without a key, the first board present, whose page
// it becomes once shown.
struct Board {
  // Compared byte for byte: the page of "ABC" is not the page of "abc", although both show the
  // same board.
  std::optional<std::string> key;
  bool operator==(const Board&) const = default;
};
struct Agents {
  bool operator==(const Agents&) const = default;
};
struct Project {
  live::ProjectId id;
  bool operator==(const Project&) const = default;
};
struct Recordings {
  bool operator==(const Recordings&) const = default;
};
struct Recording {
  replay::ReplayId id = 0;
  bool operator==(const Recording&) const = default;
};
}  // namespace page

struct Page {
  using Target = std::variant<page::Home, page::Toolchain, page::Board, page::Agents,
                              page::Project, page::Recordings, page::Recording>;
  Target target;

  template <typename T>
    requires std::is_constructible_v<Target, T>
  Page(T alternative) : target(std::move(alternative)) {}  // NOLINT: a page is its alternative

  // The pages that carry nothing, as values.
  static const Page Home, Toolchain, Agents, Recordings;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&target);
  }
  bool operator==(const Page&) const = default;
};
inline const Page Page::Home = page::Home{};
inline const Page Page::Toolchain = page::Toolchain{};
inline const Page Page::Agents = page::Agents{};
inline const Page Page::Recordings = page::Recordings{};

#define KORL_DESKTOP_UNIT_ACTION(Type)        \
  struct Type : korl_ui::UnitAction<Type> {   \
    KORL_UI_ACTION_NAME("korl::" #Type)       \
  };

KORL_DESKTOP_UNIT_ACTION(NewProject)
KORL_DESKTOP_UNIT_ACTION(CheckToolchain)
KORL_DESKTOP_UNIT_ACTION(BuildProject)
KORL_DESKTOP_UNIT_ACTION(FlashProject)
KORL_DESKTOP_UNIT_ACTION(CleanProject)
KORL_DESKTOP_UNIT_ACTION(StopProject)
KORL_DESKTOP_UNIT_ACTION(InstallToolchain)
KORL_DESKTOP_UNIT_ACTION(InstallXtensa)
KORL_DESKTOP_UNIT_ACTION(RunProject)
KORL_DESKTOP_UNIT_ACTION(RunAndRecord)
KORL_DESKTOP_UNIT_ACTION(Dismiss)
KORL_DESKTOP_UNIT_ACTION(CheckForUpdates)
KORL_DESKTOP_UNIT_ACTION(RestartToUpdate)
KORL_DESKTOP_UNIT_ACTION(InstallCommandLineTool)
KORL_DESKTOP_UNIT_ACTION(ToggleRecord)
KORL_DESKTOP_UNIT_ACTION(ShowRecordingSettings)
KORL_DESKTOP_UNIT_ACTION(GoBack)
KORL_DESKTOP_UNIT_ACTION(GoForward)
KORL_DESKTOP_UNIT_ACTION(Quit)
KORL_DESKTOP_UNIT_ACTION(OpenSettings)
KORL_DESKTOP_UNIT_ACTION(ShowKeyBindings)
KORL_DESKTOP_UNIT_ACTION(OpenFolder)
KORL_DESKTOP_UNIT_ACTION(OpenRecording)
KORL_DESKTOP_UNIT_ACTION(ToggleSidebar)
KORL_DESKTOP_UNIT_ACTION(ToggleTheme)
KORL_DESKTOP_UNIT_ACTION(ToggleCommandPalette)
namespace theme_selector {
KORL_DESKTOP_UNIT_ACTION(SelectTheme)
}  // namespace theme_selector
using theme_selector::SelectTheme;

// A payload action: equal to another action only when that is of the same type with equal data.
// Texts compare byte for byte (board keys that differ in case are different), paths component
// by component ("a//b" is "a/b").
#define KORL_DESKTOP_PAYLOAD_ACTION(Type, FieldType, field)                 \
  struct Type : korl_ui::DataAction<Type> {                                 \
    KORL_UI_ACTION_NAME("korl::" #Type)                                     \
    explicit Type(FieldType value) : field(std::move(value)) {}             \
    FieldType field;                                                        \
    bool operator==(const Type& other) const { return field == other.field; } \
  };

// A board, by the key under which the store lists it.
KORL_DESKTOP_PAYLOAD_ACTION(ReadBoardInfo, std::string, key)
KORL_DESKTOP_PAYLOAD_ACTION(RenameBoard, std::string, key)
KORL_DESKTOP_PAYLOAD_ACTION(ConfirmErase, std::string, key)
KORL_DESKTOP_PAYLOAD_ACTION(ResetBoard, std::string, key)
KORL_DESKTOP_PAYLOAD_ACTION(OpenMonitor, std::string, key)
KORL_DESKTOP_PAYLOAD_ACTION(ToggleRecording, std::string, key)
// What a Stop control sends: it stops the board's recording, and does nothing once that recording
// has ended, where a toggle would start another.
KORL_DESKTOP_PAYLOAD_ACTION(StopRecording, std::string, key)
// An agent client.
KORL_DESKTOP_PAYLOAD_ACTION(ConnectClient, korl_core::clients::Client, client)
KORL_DESKTOP_PAYLOAD_ACTION(DisconnectClient, korl_core::clients::Client, client)
KORL_DESKTOP_PAYLOAD_ACTION(TogglePopover, StatusPopover, popover)
KORL_DESKTOP_PAYLOAD_ACTION(Navigate, Page, page)
KORL_DESKTOP_PAYLOAD_ACTION(CloseRecording, replay::ReplayId, replay)
// A recording file.
KORL_DESKTOP_PAYLOAD_ACTION(PlayRecording, std::filesystem::path, recording)
KORL_DESKTOP_PAYLOAD_ACTION(ShowRecording, std::filesystem::path, recording)
KORL_DESKTOP_PAYLOAD_ACTION(RenameRecording, std::filesystem::path, recording)
KORL_DESKTOP_PAYLOAD_ACTION(ConfirmDeleteRecording, std::filesystem::path, recording)

// Records the board from its last boot (true) or from now (false).
struct StartRecording : korl_ui::DataAction<StartRecording> {
  KORL_UI_ACTION_NAME("korl::StartRecording")
  StartRecording(std::string key, bool from_boot) : key(std::move(key)), from_boot(from_boot) {}
  std::string key;
  bool from_boot;
  bool operator==(const StartRecording& o) const { return key == o.key && from_boot == o.from_boot; }
};

// A denied agent call to allow. The label (the board's name, else its key) only words the
// confirmation.
struct AllowAgent : korl_ui::DataAction<AllowAgent> {
  KORL_UI_ACTION_NAME("korl::AllowAgent")
  AllowAgent(live::Allow allow, std::string label) : allow(std::move(allow)), label(std::move(label)) {}
  live::Allow allow;
  std::string label;
  bool operator==(const AllowAgent& o) const { return allow == o.allow && label == o.label; }
};

// The job of a project to start once more.
struct RunAgain : korl_ui::DataAction<RunAgain> {
  KORL_UI_ACTION_NAME("korl::RunAgain")
  RunAgain(live::ProjectId project, session::Job job) : project(project), job(job) {}
  live::ProjectId project;
  session::Job job;
  bool operator==(const RunAgain& o) const { return project == o.project && job == o.job; }
};

// What a control that names a project's job sends to stop it: that project's job, never the one
// another project has started since the control was drawn.
KORL_DESKTOP_PAYLOAD_ACTION(StopJob, live::ProjectId, project)

#undef KORL_DESKTOP_PAYLOAD_ACTION
#undef KORL_DESKTOP_UNIT_ACTION

// The actions of the pages that the application's key bindings name.
struct CancelRename : korl_ui::UnitAction<CancelRename> {
  KORL_UI_ACTION_NAME("board::CancelRename")
};
struct CancelRecordingRename : korl_ui::UnitAction<CancelRecordingRename> {
  KORL_UI_ACTION_NAME("recording::CancelRecordingRename")
};
namespace new_project {
struct FocusNext : korl_ui::UnitAction<FocusNext> {
  KORL_UI_ACTION_NAME("new_project::FocusNext")
};
struct FocusPrevious : korl_ui::UnitAction<FocusPrevious> {
  KORL_UI_ACTION_NAME("new_project::FocusPrevious")
};
}  // namespace new_project

// A click handler that dispatches a copy of the action to the window, on every click, as a key
// binding would.
ui::ClickHandler dispatch(const korl_ui::Action& action);
// A click handler that runs one operation of the store inside an update of it.
ui::ClickHandler on_store(
    korl_ui::Entity<store::Store> entity,
    std::function<void(store::Store&, korl_ui::EntityContext<store::Store>&)> operation);

// Every action type above, into the application's registry; done before the first window opens,
// so that every name resolves from the first key binding on.
void register_actions(korl_ui::ActionRegistry& registry);

}  // namespace korl_desktop::views
