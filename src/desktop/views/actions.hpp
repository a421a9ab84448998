// The application's actions that menus and key bindings name. Unit actions carry nothing;
// Navigate carries the page to go to.
#pragma once

#include <string_view>
#include <variant>

#include "desktop/ui/action.hpp"

namespace korl_desktop::views {

// Declares an empty struct that passes itself to `UnitAction` as the template argument, with
// `registered` as its name. The closing semicolon is part of the macro, so uses carry none, and
// the macro is undefined again below so that it does not leak into files that include this header.
#define KORL_DESKTOP_UNIT_ACTION(Type, registered) \
  struct Type : korl_ui::UnitAction<Type> {        \
    KORL_UI_ACTION_NAME(registered)                \
  };

// The registered string is written out separately from the C++ type, so renaming a type leaves its
// string alone. The prefix need not follow the namespace either: `CancelRename` is registered
// under "board::" and `CancelRecordingRename` under "recording::".
KORL_DESKTOP_UNIT_ACTION(Quit, "korl::Quit")
KORL_DESKTOP_UNIT_ACTION(ToggleTheme, "korl::ToggleTheme")
KORL_DESKTOP_UNIT_ACTION(OpenSettings, "korl::OpenSettings")
KORL_DESKTOP_UNIT_ACTION(ShowRecordingSettings, "korl::ShowRecordingSettings")
KORL_DESKTOP_UNIT_ACTION(ShowKeyBindings, "korl::ShowKeyBindings")
KORL_DESKTOP_UNIT_ACTION(CheckForUpdates, "korl::CheckForUpdates")
KORL_DESKTOP_UNIT_ACTION(RestartToUpdate, "korl::RestartToUpdate")
KORL_DESKTOP_UNIT_ACTION(InstallCommandLineTool, "korl::InstallCommandLineTool")
KORL_DESKTOP_UNIT_ACTION(NewProject, "korl::NewProject")
KORL_DESKTOP_UNIT_ACTION(OpenFolder, "korl::OpenFolder")
KORL_DESKTOP_UNIT_ACTION(OpenRecording, "korl::OpenRecording")
KORL_DESKTOP_UNIT_ACTION(ToggleCommandPalette, "korl::ToggleCommandPalette")
KORL_DESKTOP_UNIT_ACTION(ToggleSidebar, "korl::ToggleSidebar")
KORL_DESKTOP_UNIT_ACTION(SelectTheme, "korl::SelectTheme")
KORL_DESKTOP_UNIT_ACTION(CheckToolchain, "korl::CheckToolchain")
KORL_DESKTOP_UNIT_ACTION(InstallToolchain, "korl::InstallToolchain")
KORL_DESKTOP_UNIT_ACTION(RunProject, "korl::RunProject")
KORL_DESKTOP_UNIT_ACTION(StopProject, "korl::StopProject")
KORL_DESKTOP_UNIT_ACTION(RunAndRecord, "korl::RunAndRecord")
KORL_DESKTOP_UNIT_ACTION(ToggleRecord, "korl::ToggleRecord")
KORL_DESKTOP_UNIT_ACTION(BuildProject, "korl::BuildProject")
KORL_DESKTOP_UNIT_ACTION(FlashProject, "korl::FlashProject")
KORL_DESKTOP_UNIT_ACTION(CleanProject, "korl::CleanProject")
KORL_DESKTOP_UNIT_ACTION(GoBack, "korl::GoBack")
KORL_DESKTOP_UNIT_ACTION(GoForward, "korl::GoForward")
KORL_DESKTOP_UNIT_ACTION(Dismiss, "korl::Dismiss")
KORL_DESKTOP_UNIT_ACTION(CancelRename, "board::CancelRename")
KORL_DESKTOP_UNIT_ACTION(CancelRecordingRename, "recording::CancelRecordingRename")
namespace new_project {
// The macro expands in the namespace where it is used, so these two types are
// `new_project::FocusNext` and `new_project::FocusPrevious` and must be qualified when registered.
KORL_DESKTOP_UNIT_ACTION(FocusNext, "new_project::FocusNext")
KORL_DESKTOP_UNIT_ACTION(FocusPrevious, "new_project::FocusPrevious")
}  // namespace new_project

// The pages that the application's menus go to.
enum class Page { Home, Toolchain, Agents, Recordings };

// There is no default constructor, so a `Navigate` cannot exist without a page, and `explicit`
// stops a bare `Page` from turning into an action unnoticed.
struct Navigate : korl_ui::DataAction<Navigate> {
  KORL_UI_ACTION_NAME("korl::Navigate")
  explicit Navigate(Page p) : page(p) {}
  Page page;
  // Two navigations are equal only when they go to the same page: `Navigate(Page::Home)` differs
  // from `Navigate(Page::Agents)` although both are the same action type. A field added later has
  // to be compared here too.
  bool operator==(const Navigate& o) const { return page == o.page; }
  // Navigation comes only from code: the registry refuses to build it from JSON.
  static korl_core::Result<Navigate> from_json(const nlohmann::ordered_json& data);
};

#undef KORL_DESKTOP_UNIT_ACTION

// Every action type above, into the application's registry.
void register_actions(korl_ui::ActionRegistry& registry);

}  // namespace korl_desktop::views
