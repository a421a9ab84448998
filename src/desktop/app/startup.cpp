#include "desktop/app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/text.hpp"
#include "core/sys/paths.hpp"
#include "desktop/app/globals.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/app/quit_signals.hpp"
#include "desktop/kit/icon.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/kit/picker.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/kit/toast.hpp"
#include "desktop/shell/appearance/appearance.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/window.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/views/settings_window.hpp"
#include "desktop/views/workspace.hpp"

namespace korl_desktop {

namespace v = korl_desktop::views;
using korl_ui::bind;
using korl_ui::MenuItem;

namespace {

// The updater's actions do nothing before start-up has made the updater.
template <typename F>
void with_updater(korl_ui::App& app, F&& f) {
  if (!app.has_global<updater::GlobalUpdater>()) return;
  auto entity = app.global<updater::GlobalUpdater>().updater;
  app.update(entity, std::forward<F>(f));
}

// A new window opened inside the dispatch that asked for it would be built, and take the focus,
// while the asking view is still handling its action; it opens once that is done.
void open_settings_later(korl_ui::App& app, std::optional<settings_ui::Category> category) {
  app.defer([category](korl_ui::App& a) { report(settings_ui::open_at(category, a)); });
}

// How long a later start waits for the running korl-desktop, which holds the home but has not
// answered yet: one that is starting on a busy machine answers within seconds.
constexpr std::chrono::milliseconds kClaimPatience{60'000};

// The main window, the first one opened, to the front.
void raise_main_window(korl_ui::App& app) {
  const auto windows = app.windows();
  if (windows.empty()) return;
  if (auto* platform = app.platform()) platform->activate_window(windows.front());
}

}  // namespace

void report(const korl_core::Result<void>& opened) {
  if (!opened) {
    std::fprintf(stderr, "error: could not open the settings window: %s\n",
                 opened.error().message().c_str());
  }
}

std::vector<korl_ui::Menu> menus() {
  const auto sep = MenuItem::separator();
  return {
      {"korl",
       {MenuItem::item("Check for Updates…", v::CheckForUpdates{}),
        MenuItem::item("Install Command Line Tool", v::InstallCommandLineTool{}), sep,
        MenuItem::item("Settings…", v::OpenSettings{}),
        MenuItem::item("Key Bindings", v::ShowKeyBindings{}), sep,
        MenuItem::item("Quit korl", v::Quit{})}},
      {"File",
       {MenuItem::item("New Project…", v::NewProject{}),
        MenuItem::item("Open Folder…", v::OpenFolder{}),
        MenuItem::item("Open Recording…", v::OpenRecording{})}},
      {"View",
       {MenuItem::item("Command Palette", v::ToggleCommandPalette{}), sep,
        MenuItem::item("Toggle Sidebar", v::ToggleSidebar{}),
        MenuItem::item("Toggle Dark Mode", v::ToggleTheme{}),
        MenuItem::item("Select Theme…", v::SelectTheme{}), sep,
        MenuItem::item("Check Toolchain Again", v::CheckToolchain{}),
        MenuItem::item("Install Toolchain", v::InstallToolchain{})}},
      {"Project",
       {MenuItem::item("Run", v::RunProject{}), MenuItem::item("Stop", v::StopProject{}), sep,
        MenuItem::item("Run and Record", v::RunAndRecord{}),
        MenuItem::item("Record or Stop Recording", v::ToggleRecord{}), sep,
        MenuItem::item("Build", v::BuildProject{}), MenuItem::item("Flash", v::FlashProject{}),
        MenuItem::item("Clean", v::CleanProject{})}},
      {"Go",
       {MenuItem::item("Back", v::GoBack{}), MenuItem::item("Forward", v::GoForward{}), sep,
        MenuItem::item("Home", v::Navigate(v::Page::Home)),
        MenuItem::item("Toolchain", v::Navigate(v::Page::Toolchain)),
        MenuItem::item("AI Agents", v::Navigate(v::Page::Agents)),
        MenuItem::item("Recordings", v::Navigate(v::Page::Recordings))}},
  };
}

std::vector<std::vector<korl_ui::KeyBinding>> view_key_bindings() {
  return {
      {bind("escape", v::CancelRename{}, "BoardRename")},
      {bind("escape", v::CancelRecordingRename{}, "RecordingRename")},
      {bind("tab", v::new_project::FocusNext{}, "NewProjectDialog"),
       bind("shift-tab", v::new_project::FocusPrevious{}, "NewProjectDialog")},
  };
}

std::vector<korl_ui::KeyBinding> app_key_bindings() {
  return {
      bind("cmd-q", v::Quit{}),
      bind("cmd-b", v::ToggleSidebar{}),
      bind("cmd-shift-d", v::ToggleTheme{}),
      bind("cmd-shift-t", v::SelectTheme{}),
      bind("cmd-n", v::NewProject{}),
      bind("cmd-o", v::OpenFolder{}),
      bind("cmd-r", v::RunProject{}),
      bind("cmd-.", v::StopProject{}),
      bind("cmd-shift-b", v::BuildProject{}),
      bind("cmd-u", v::FlashProject{}),
      bind("cmd-shift-k", v::CleanProject{}),
      bind("cmd-shift-r", v::ToggleRecord{}),
      // Ctrl+K first: the menu and the search field show the first binding, and the README
      // names that one.
      bind("cmd-k", v::ToggleCommandPalette{}),
      bind("cmd-shift-p", v::ToggleCommandPalette{}),
      // Alt+Left and Alt+Right, as Linux browsers and file managers go back and forward: Ctrl
      // with the arrows steps by word in text fields. Alt+Left first: key hints show it.
      bind("alt-left", v::GoBack{}, "Workspace"),
      bind("cmd-[", v::GoBack{}, "Workspace"),
      bind("alt-right", v::GoForward{}, "Workspace"),
      bind("cmd-]", v::GoForward{}, "Workspace"),
      bind("escape", v::Dismiss{}, "Workspace"),
  };
}

korl_core::Result<korl_ui::WindowId> open(korl_ui::App& app) {
  korl_ui::WindowOptions options;
  options.title = "korl";
  options.size = {1000, 680};
  options.min_size = korl_ui::Size{720, 480};
  options.centered = true;
  return app.open_window(options, [](korl_ui::App& a, korl_ui::Window& window) {
    return v::Workspace::create(a, window);
  });
}

void start(korl_ui::App& app, appearance::SystemAppearance& system) {
  // Everything after this reads settings, the theme first.
  settings::init(app);
  theme::init(app, system);
  // The icons every page, button and key hint draws.
  app.set_assets(std::make_shared<ui::icon::Assets>());
  updater::init(app);
  // The controls' bindings come before the views' own, which win where they overlap.
  ui::input::register_actions(app.actions());
  ui::input::bind_keys(app.keymap());
  ui::picker::register_actions(app.actions());
  ui::picker::bind_keys(app.keymap());
  ui::menu::register_actions(app.actions());
  ui::menu::bind_keys(app.keymap());
  ui::toast::register_actions(app.actions());
  ui::toast::handle_actions(app);
  ui::toast::bind_keys(app.keymap());
  settings_ui::register_actions(app.actions());
  settings_ui::bind_keys(app.keymap());
  v::register_actions(app.actions());
  for (auto& registration : view_key_bindings()) app.keymap().add(std::move(registration));
  // A window that would lose work (a board half-written) asks first and keeps the app.
  app.on_action<v::Quit>([](const v::Quit&, korl_ui::App& a) {
    if (!a.may_quit()) return;
    // From the answer on, nothing new writes a board: a job still building flashes nothing.
    store::refuse_new_writes(a);
    a.quit();
  });
  app.on_action<v::ToggleTheme>([](const v::ToggleTheme&, korl_ui::App& a) { theme::toggle(a); });
  app.on_action<v::OpenSettings>([](const v::OpenSettings&, korl_ui::App& a) {
    open_settings_later(a, std::nullopt);
  });
  app.on_action<v::ShowRecordingSettings>([](const v::ShowRecordingSettings&, korl_ui::App& a) {
    open_settings_later(a, settings_ui::Category::Recordings);
  });
  app.on_action<v::ShowKeyBindings>([](const v::ShowKeyBindings&, korl_ui::App& a) {
    open_settings_later(a, settings_ui::Category::KeyBindings);
  });
  app.on_action<v::CheckForUpdates>([](const v::CheckForUpdates&, korl_ui::App& a) {
    with_updater(a, [](updater::Updater& u, updater::Updater::Context& cx) { u.check(true, cx); });
  });
  app.on_action<v::RestartToUpdate>([](const v::RestartToUpdate&, korl_ui::App& a) {
    with_updater(a, [](updater::Updater& u, updater::Updater::Context& cx) { u.restart(cx); });
  });
  app.on_action<v::InstallCommandLineTool>([](const v::InstallCommandLineTool&, korl_ui::App& a) {
    with_updater(a, [](updater::Updater& u, updater::Updater::Context& cx) { u.link_cli(cx); });
  });
  app.keymap().add(app_key_bindings());
  if (auto* platform = app.platform()) platform->set_menus(menus(), app.keymap());
  app.on_window_closed([](korl_ui::App& a) {
       if (!a.windows().empty()) return;
       store::refuse_new_writes(a);
       a.quit();
     })
      .detach();
  if (auto opened = open(app); !opened) {
    std::fprintf(stderr, "error: could not open the korl window: %s\n",
                 opened.error().message().c_str());
    app.quit();
  }
  app.activate();
}

int main(int argc, char** argv) {
  // Before any window: a later start in the same home brings the running one's window forward
  // rather than opening a second window on the same boards.
  auto claimed = instance::claim(korl_core::paths::home(), kClaimPatience);
  if (!claimed) {
    if (const auto* held = claimed.error().get<korl_core::error::HubServed>();
        held && held->stopped) {
      const auto home = korl_core::text::in_sentence(korl_core::paths::home().string());
      std::fprintf(stderr,
                   "error: korl-desktop is already running for %s, but it is stopped (process "
                   "%lld). Continue it (`fg` in its terminal, or `kill -CONT %lld`) or end it, "
                   "then start korl-desktop again.\n",
                   home.c_str(), static_cast<long long>(held->pid),
                   static_cast<long long>(held->pid));
      return 1;
    }
    std::fprintf(stderr, "error: %s\n", claimed.error().message().c_str());
    return 1;
  }
  if (!*claimed) {
    std::fprintf(stderr, "korl-desktop is already running for %s: its window was brought to the "
                         "front.\n",
                 korl_core::paths::home().string().c_str());
    return 0;
  }
  korl_ui::App app;
  korl_ui::qt::Host host(app, argc, argv);
  // Made inside the run, where its D-Bus connection has a running Qt application, and ended
  // before the host is.
  std::unique_ptr<appearance::SystemAppearance> system;
  // A logout, a shutdown or a service manager ends the app with SIGTERM: it quits as a person
  // who waits for the writes to boards does, within a bound.
  std::unique_ptr<quit_signals::Catcher> signals;
  const int status = host.run([&system, &claimed, &signals](korl_ui::App& a) {
    system = appearance::portal_appearance();
    start(a, *system);
    (*claimed)->on_raise([&a] { a.foreground().post([&a] { raise_main_window(a); }); });
    signals = std::make_unique<quit_signals::Catcher>(a);
  });
  signals.reset();
  // The app goes before the claim does: no later start may reach it from here on.
  (*claimed)->on_raise({});
  // Jobs, monitors and flashes run their tools in process groups of their own, which the
  // process's end would leave running with the port: they are stopped and waited for here.
  store::shut_down_all(app);
  return status;
}

}  // namespace korl_desktop
