#include "desktop/pages/actions.hpp"

#include <memory>

#include <fmt/format.h>

// The header declares the job kind and the replay id lightly; seeing their own declarations here
// makes any difference between the two a compile error.
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::views {

namespace {

// An action without data is the same whatever a key binding passes with it.
template <typename A>
void add_unit(korl_ui::ActionRegistry& registry) {
  registry.add_ignoring_data<A>();
}

// Payload actions name boards, projects, replays and files that only the code that offers them
// knows are there: no JSON builds one, whatever it holds.
template <typename A>
void add_payload(korl_ui::ActionRegistry& registry) {
  registry.add(std::string(A::kName), [](const nlohmann::ordered_json*)
                                          -> korl_core::Result<std::unique_ptr<korl_ui::Action>> {
    return korl_core::fail(korl_core::Error::io(
        korl_core::IoError::other(fmt::format("{} cannot be built from JSON", A::kName))));
  });
}

template <typename... A>
void add_units(korl_ui::ActionRegistry& registry) {
  (add_unit<A>(registry), ...);
}

template <typename... A>
void add_payloads(korl_ui::ActionRegistry& registry) {
  (add_payload<A>(registry), ...);
}

}  // namespace

void register_actions(korl_ui::ActionRegistry& r) {
  add_units<NewProject, CheckToolchain, BuildProject, FlashProject, CleanProject, StopProject,
            InstallToolchain, InstallXtensa, RunProject, RunAndRecord, Dismiss, CheckForUpdates,
            RestartToUpdate, InstallCommandLineTool, ToggleRecord, ShowRecordingSettings, GoBack,
            GoForward, Quit, OpenSettings, ShowKeyBindings, OpenFolder, OpenRecording,
            ToggleSidebar, ToggleTheme, ToggleCommandPalette, theme_selector::SelectTheme>(r);
  add_payloads<ReadBoardInfo, RenameBoard, ConnectClient, DisconnectClient, AllowAgent, Navigate,
               TogglePopover, ConfirmErase, ResetBoard, OpenMonitor, RunAgain, CloseRecording,
               ToggleRecording, StartRecording, PlayRecording, ShowRecording, RenameRecording,
               ConfirmDeleteRecording, StopRecording, StopJob>(r);
  r.add<CancelRename>();
  r.add<CancelRecordingRename>();
  r.add<new_project::FocusNext>();
  r.add<new_project::FocusPrevious>();
}

ui::ClickHandler dispatch(const korl_ui::Action& action) {
  std::shared_ptr<const korl_ui::Action> kept = action.clone();
  return [kept](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& app) {
    app.dispatch(*kept->clone());
  };
}

ui::ClickHandler on_store(
    korl_ui::Entity<store::Store> entity,
    std::function<void(store::Store&, korl_ui::EntityContext<store::Store>&)> operation) {
  return [entity = std::move(entity), operation = std::move(operation)](
             const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& app) {
    app.update(entity, [&](store::Store& s, store::Store::Context& cx) { operation(s, cx); });
  };
}

}  // namespace korl_desktop::views
