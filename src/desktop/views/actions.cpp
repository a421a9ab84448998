/*
 * Enters the application's action types in a registry and supplies the JSON constructor of
 * `Navigate`, which refuses.
 */
#include "desktop/views/actions.hpp"

#include <fmt/format.h>

namespace korl_desktop::views {

// The data is ignored, so every call fails, with an error that carries the action's name.
korl_core::Result<Navigate> Navigate::from_json(const nlohmann::ordered_json&) {
  return korl_core::fail(korl_core::Error::io(
      korl_core::IoError::other(fmt::format("{} cannot be built from JSON", kName))));
}

// The list is kept by hand: a type newly declared in the header reaches the registry only once it
// is added here.
void register_actions(korl_ui::ActionRegistry& r) {
  r.add<Quit>();
  r.add<ToggleTheme>();
  r.add<OpenSettings>();
  r.add<ShowRecordingSettings>();
  r.add<ShowKeyBindings>();
  r.add<CheckForUpdates>();
  r.add<RestartToUpdate>();
  r.add<InstallCommandLineTool>();
  r.add<NewProject>();
  r.add<OpenFolder>();
  r.add<OpenRecording>();
  r.add<ToggleCommandPalette>();
  r.add<ToggleSidebar>();
  r.add<SelectTheme>();
  r.add<CheckToolchain>();
  r.add<InstallToolchain>();
  r.add<RunProject>();
  r.add<StopProject>();
  r.add<RunAndRecord>();
  r.add<ToggleRecord>();
  r.add<BuildProject>();
  r.add<FlashProject>();
  r.add<CleanProject>();
  r.add<GoBack>();
  r.add<GoForward>();
  r.add<Dismiss>();
  r.add<CancelRename>();
  r.add<CancelRecordingRename>();
  r.add<new_project::FocusNext>();
  r.add<new_project::FocusPrevious>();
  // Registered like the rest even though its `from_json` always fails.
  r.add<Navigate>();
}

}  // namespace korl_desktop::views
