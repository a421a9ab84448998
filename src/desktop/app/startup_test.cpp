#include "desktop/app/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/globals.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/shell/appearance/appearance.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/test_fonts.hpp"
#include "desktop/ui/window.hpp"
#include "desktop/views/settings_window.hpp"
#include "desktop/views/workspace.hpp"
#include "desktop/pages/actions.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

// Under the leak checker, what Qt's libraries keep to the end of the process is not korl's (the
// same list as tests/desktop/qt.supp, which the programs these tests start are given).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Core.so\nleak:libQt6Gui.so\nleak:libQt6Widgets.so\nleak:libQt6Svg.so\n"
         "leak:libQt6DBus.so\n"
         "leak:libQt6XcbQpa.so\nleak:libqxcb.so\nleak:libqoffscreen.so\nleak:libfontconfig.so\n"
         "leak:libdbus-1.so\nleak:libxcb\n";
}

namespace korl_desktop {
namespace {

// The application started as korl-desktop starts it, on Qt's offscreen platform, with the
// settings file given (none when empty) and the system's appearance from the portal on the bus
// at `bus`; where none answers, as on the default bus, the appearance is light.
struct Started {
  korl_test::TempHome home;
  korl_ui::App app;
  std::unique_ptr<korl_ui::qt::Host> host;
  std::unique_ptr<appearance::SystemAppearance> system;
  korl_ui::WindowId main_window = 0;
  std::vector<std::string> reached;  // workspace actions that arrived

  explicit Started(const std::string& desktop_toml = "",
                   const std::string& bus = "unix:path=/nonexistent/bus") {
    if (!desktop_toml.empty()) home.dir().write("home/.korl/desktop.toml", desktop_toml);
    static int argc = 1;
    static char name[] = "korl-desktop";
    static char* argv[] = {name, nullptr};
    host = std::make_unique<korl_ui::qt::Host>(app, argc, argv);
    system = appearance::portal_appearance_at(bus);
    start(app, *system);
    host->process_events();
    main_window = *app.active_window();
  }
  // Records every korl action but Quit where it arrives: in the main window, at a stand-in
  // for the workspace in its key context (the workspace carries the actions out and keeps them);
  // elsewhere, in the application's handlers.
  void listen_for_workspace_actions() {
    std::vector<std::string> names;
    for (const auto& name : app.actions().names())
      if (name.starts_with("korl::") && name != "korl::Quit") names.push_back(name);
    for (const auto& name : names)
      app.on_action(
          name, [this, name](const korl_ui::Action&, korl_ui::App&) { reached.push_back(name); });
    struct StandIn : korl_ui::View {
      std::vector<std::string> names;
      std::vector<std::string>* reached = nullptr;
      korl_ui::FocusHandle focus;
      void render(korl_ui::Frame& f) override {
        f.key_context("Workspace");
        f.track_focus(focus);
        for (const auto& name : names)
          f.on_action(name, [this, name](const korl_ui::Action&, korl_ui::App&) {
            reached->push_back(name);
            return korl_ui::Propagation::Stop;
          });
      }
    };
    auto stand_in = std::make_shared<StandIn>();
    stand_in->names = std::move(names);
    stand_in->reached = &reached;
    auto* window = app.window(main_window);
    window->set_root(stand_in);
    window->focus(stand_in->focus);
    window->render();
  }
};

TEST(Startup, OpensTheMainWindowWithItsSizeAndMenus) {
  Started s;
  auto view = s.host->window_view(s.main_window);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->title, "korl");
  EXPECT_EQ(view->width, 1000);
  EXPECT_EQ(view->height, 680);
  EXPECT_EQ(view->min_width, 720);
  EXPECT_EQ(view->min_height, 480);
  EXPECT_TRUE(view->visible);

  auto bar = s.host->menu_bar(s.main_window);
  std::vector<std::string> titles;
  for (const auto& m : bar) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"korl", "File", "View", "Project", "Go"}));
  EXPECT_EQ(bar[0].items,
            (std::vector<std::string>{"Check for Updates…", "Install Command Line Tool", "",
                                      "Settings…\tCtrl+,", "Key Bindings", "", "Quit korl\tCtrl+Q"}));
  EXPECT_EQ(bar[2].items, (std::vector<std::string>{
                              "Command Palette\tCtrl+K", "", "Toggle Sidebar\tCtrl+B",
                              "Toggle Dark Mode\tCtrl+Shift+D", "Select Theme…\tCtrl+Shift+T", "",
                              "Check Toolchain Again", "Install Toolchain"}));
  EXPECT_EQ(bar[3].items, (std::vector<std::string>{
                              "Run\tCtrl+R", "Stop\tCtrl+.", "", "Run and Record",
                              "Record or Stop Recording\tCtrl+Shift+R", "", "Build\tCtrl+Shift+B",
                              "Flash\tCtrl+U", "Clean\tCtrl+Shift+K"}));
  EXPECT_EQ(bar[4].items,
            (std::vector<std::string>{"Back\tAlt+Left", "Forward\tAlt+Right", "", "Home",
                                      "Toolchain", "AI Agents", "Recordings"}));
}

// The toolchain check that start-up asks for starts once the first frame is painted, which
// shows it under way rather than sharing the processors with it, and its answer then comes.
TEST(Startup, TheToolchainIsCheckedAfterTheFirstFrameShowsItUnderWay) {
  Started s;
  auto* window = s.app.window(s.main_window);
  ASSERT_NE(window, nullptr);
  auto* workspace = dynamic_cast<views::Workspace*>(window->root());
  ASSERT_NE(workspace, nullptr);
  const auto store = workspace->store();
  ASSERT_TRUE(korl_test::eventually([&] {
    s.host->process_events();
    return s.host->painted(s.main_window);
  }));
  EXPECT_TRUE(store.read().checking.pending() || store.read().toolchain.has_value())
      << "the first frame showed no check under way";
  // The checks run the toolchain's programs, slow under the sanitizers on a busy machine.
  ASSERT_TRUE(korl_test::eventually(
      [&] {
        s.host->process_events();
        return store.read().toolchain.has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(store.read().checking.pending());
}

// Every icon a page or key hint draws comes from the application's assets: without them the
// window shows blank squares where its icons and the Return key's symbol belong.
TEST(Startup, InstallsTheIconsThePagesDraw) {
  Started s;
  ASSERT_NE(s.app.assets(), nullptr);
  for (const char* icon : {"icons/home.svg", "icons/return.svg", "icons/play.svg"}) {
    const auto svg = s.app.assets()->load(icon);
    ASSERT_TRUE(svg.has_value()) << icon;
    EXPECT_NE(svg->find("<svg"), std::string::npos) << icon;
  }
}

TEST(Startup, KeysReachTheirActions) {
  Started s;
  s.listen_for_workspace_actions();
  struct Case {
    const char* keys;
    const char* action;
  };
  const Case cases[] = {
      {"ctrl-b", "korl::ToggleSidebar"},
      {"ctrl-shift-d", "korl::ToggleTheme"},
      {"ctrl-shift-t", "korl::SelectTheme"},
      {"ctrl-n", "korl::NewProject"},
      {"ctrl-o", "korl::OpenFolder"},
      {"ctrl-r", "korl::RunProject"},
      {"ctrl-.", "korl::StopProject"},
      {"ctrl-shift-b", "korl::BuildProject"},
      {"ctrl-u", "korl::FlashProject"},
      {"ctrl-shift-k", "korl::CleanProject"},
      {"ctrl-shift-r", "korl::ToggleRecord"},
      {"ctrl-shift-p", "korl::ToggleCommandPalette"},
      {"ctrl-k", "korl::ToggleCommandPalette"},
      {"alt-left", "korl::GoBack"},
      {"ctrl-[", "korl::GoBack"},
      {"alt-right", "korl::GoForward"},
      {"ctrl-]", "korl::GoForward"},
      {"escape", "korl::Dismiss"},
  };
  for (const auto& c : cases) {
    s.reached.clear();
    EXPECT_TRUE(s.host->press(s.main_window, c.keys)) << c.keys;
    EXPECT_EQ(s.reached, std::vector<std::string>{c.action}) << c.keys;
  }
  EXPECT_FALSE(s.host->quit_requested());
}

// A text field inside the workspace takes its own keys first: Ctrl+Left and Ctrl+Right step by
// word, and the clipboard keys reach the system's clipboard; Alt+Left still goes back a page.
TEST(Startup, TextFieldsTakeTheirKeysBeforeTheWorkspace) {
  Started s;
  s.listen_for_workspace_actions();
  struct Field : korl_ui::View {
    korl_ui::Entity<ui::input::TextInput> input;
    explicit Field(korl_ui::App& app) : input(app.make<ui::input::TextInput>("Name")) {}
    void render(korl_ui::Frame& f) override {
      f.key_context("Workspace");
      f.begin("name");
      ui::input::attach(f, input);
      f.end();
    }
  };
  auto field = std::make_shared<Field>(s.app);
  auto id = s.app.open_window(korl_ui::WindowOptions::titled("field"),
                              [field](korl_ui::App&, korl_ui::Window&) { return field; });
  ASSERT_TRUE(id);
  s.host->process_events();
  s.app.update(field->input, [](ui::input::TextInput& t, ui::input::TextInput::Context& cx) {
    t.set_content("hello world", {11, 11}, cx);
  });
  s.app.window(*id)->focus(field->input.read().focus_handle());
  s.host->process_events();
  for (auto keys : {"ctrl-left", "shift-right", "ctrl-x", "ctrl-right", "ctrl-v", "ctrl-v"})
    EXPECT_TRUE(s.host->press(*id, keys)) << keys;
  EXPECT_EQ(field->input.read().content(), "hello orldww");
  EXPECT_EQ(s.app.platform()->read_clipboard(), "w");
  EXPECT_TRUE(s.reached.empty());
  EXPECT_TRUE(s.host->press(*id, "alt-left"));
  EXPECT_EQ(s.reached, std::vector<std::string>{"korl::GoBack"});
}

TEST(Startup, WorkspaceBindingsActOnlyInsideTheWorkspace) {
  Started s;
  s.listen_for_workspace_actions();
  // A second window whose root is not the workspace, as the settings window will be: back,
  // forward and dismiss do not act there; the bindings without a context still do.
  struct Other : korl_ui::View {
    void render(korl_ui::Frame& f) override { f.key_context("SettingsWindow"); }
  };
  auto other =
      s.app.open_window(korl_ui::WindowOptions::titled("other"),
                        [](korl_ui::App&, korl_ui::Window&) { return std::make_shared<Other>(); });
  ASSERT_TRUE(other);
  s.host->process_events();
  for (auto keys : {"ctrl-[", "ctrl-]", "alt-left", "escape"})
    EXPECT_FALSE(s.host->press(*other, keys)) << keys;
  EXPECT_TRUE(s.host->press(*other, "ctrl-k"));
  EXPECT_EQ(s.reached, std::vector<std::string>{"korl::ToggleCommandPalette"});
  EXPECT_TRUE(s.host->press(*other, "ctrl-q"));
  EXPECT_TRUE(s.host->quit_requested());
}

// Ctrl+, and the menu open the one settings window beside the main window and bring it forward
// again; Key Bindings and the recording settings open it at their category.
TEST(Startup, SettingsOpenInOneWindowAtTheCategoryAsked) {
  Started s;
  auto settings_windows = [&] {
    std::vector<korl_ui::WindowId> out;
    for (auto id : s.app.windows())
      if (dynamic_cast<settings_ui::SettingsWindow*>(s.app.window(id)->root())) out.push_back(id);
    return out;
  };
  auto shown = [&] {
    return dynamic_cast<settings_ui::SettingsWindow*>(
               s.app.window(settings_windows().front())->root())
        ->selected();
  };
  EXPECT_TRUE(s.host->press(s.main_window, "ctrl-,"));
  s.host->process_events();
  ASSERT_EQ(settings_windows().size(), 1u);
  const auto id = settings_windows().front();
  auto view = s.host->window_view(id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->title, "korl settings");
  EXPECT_EQ(view->width, 760);
  EXPECT_EQ(view->height, 560);
  EXPECT_EQ(view->min_width, 620);
  EXPECT_EQ(view->min_height, 400);
  EXPECT_EQ(shown(), settings_ui::Category::Appearance);

  struct Case {
    const char* item;
    settings_ui::Category category;
  };
  for (const auto& c : {Case{"Key Bindings", settings_ui::Category::KeyBindings},
                        Case{"Settings…", settings_ui::Category::KeyBindings}}) {
    s.app.set_active_window(s.main_window);
    EXPECT_TRUE(s.host->choose_menu_item(s.main_window, "korl", c.item)) << c.item;
    s.host->process_events();
    EXPECT_EQ(settings_windows(), std::vector<korl_ui::WindowId>{id}) << c.item;
    EXPECT_EQ(shown(), c.category) << c.item;
  }
  EXPECT_TRUE(s.app.dispatch(views::ShowRecordingSettings{}));
  EXPECT_EQ(shown(), settings_ui::Category::Recordings);
  EXPECT_EQ(s.app.windows().size(), 2u);
}

// The settings window opens once the action that asked for it has been handled, never inside
// it: a palette entry or a button whose handler is still running when it asks sees the window
// appear after it returns. The window has no menu bar of its own (its keys are the settings
// window's), and Escape with an empty search closes it.
TEST(Startup, SettingsOpenAfterTheAskingActionWithoutAMenuBar) {
  Started s;
  auto settings_window = [&]() -> std::optional<korl_ui::WindowId> {
    for (auto id : s.app.windows())
      if (dynamic_cast<settings_ui::SettingsWindow*>(s.app.window(id)->root())) return id;
    return std::nullopt;
  };
  const std::shared_ptr<const korl_ui::Action> asks[] = {
      std::make_shared<views::OpenSettings>(), std::make_shared<views::ShowRecordingSettings>(),
      std::make_shared<views::ShowKeyBindings>()};
  for (const auto& ask : asks) {
    s.app.set_active_window(s.main_window);
    s.app.batch([&] {
      EXPECT_TRUE(s.app.dispatch(*ask)) << ask->name();
      EXPECT_FALSE(settings_window()) << ask->name();
    });
    s.host->process_events();
    const auto id = settings_window();
    ASSERT_TRUE(id) << ask->name();
    EXPECT_TRUE(s.host->menu_bar(*id).empty()) << ask->name();
    EXPECT_EQ(s.host->menu_bar(s.main_window).size(), 5u);

    // Escape empties the search first, then closes the window.
    auto* view = dynamic_cast<settings_ui::SettingsWindow*>(s.app.window(*id)->root());
    s.app.update(view->search(), [](ui::input::TextInput& t, ui::input::TextInput::Context& cx) {
      t.set_content("baud", {}, cx);
    });
    s.host->process_events();
    EXPECT_TRUE(s.host->press(*id, "escape"));
    s.host->process_events();
    ASSERT_EQ(settings_window(), id);
    EXPECT_EQ(view->search().read().content(), "");
    EXPECT_TRUE(s.host->press(*id, "escape"));
    s.host->process_events();
    EXPECT_FALSE(settings_window()) << ask->name();
    EXPECT_EQ(s.app.windows(), std::vector<korl_ui::WindowId>{s.main_window});
    EXPECT_FALSE(s.host->quit_requested());
  }
}

TEST(Startup, GoMenuNavigatesToItsPage) {
  Started s;
  const auto* workspace = dynamic_cast<views::Workspace*>(s.app.window(s.main_window)->root());
  ASSERT_NE(workspace, nullptr);
  std::vector<views::Page> pages;
  for (auto item : {"Toolchain", "AI Agents", "Recordings", "Home"}) {
    EXPECT_TRUE(s.host->choose_menu_item(s.main_window, "Go", item)) << item;
    pages.push_back(workspace->page());
  }
  EXPECT_EQ(pages, (std::vector<views::Page>{views::Page::Toolchain, views::Page::Agents,
                                             views::Page::Recordings, views::Page::Home}));
}

TEST(Startup, QuitsOnCtrlQAndFromTheMenuWithNoWindowFocused) {
  {
    Started s;
    EXPECT_TRUE(s.host->press(s.main_window, "ctrl-q"));
    EXPECT_TRUE(s.host->quit_requested());
  }
  {
    Started s;
    s.app.set_active_window(std::nullopt);
    EXPECT_TRUE(s.host->choose_menu_item(s.main_window, "korl", "Quit korl"));
    EXPECT_TRUE(s.host->quit_requested());
  }
}

TEST(Startup, QuitsWhenTheLastWindowCloses) {
  Started s;
  // A second window, as the settings window will be: closing the main one leaves it running.
  auto other = s.app.open_window(korl_ui::WindowOptions::titled("second"),
                                 [](korl_ui::App&, korl_ui::Window&) {
                                   struct Empty : korl_ui::View {
                                     void render(korl_ui::Frame&) override {}
                                   };
                                   return std::make_shared<Empty>();
                                 });
  ASSERT_TRUE(other);
  s.host->request_close(s.main_window);
  s.host->process_events();
  EXPECT_FALSE(s.host->quit_requested());
  EXPECT_EQ(s.app.windows(), std::vector<korl_ui::WindowId>{*other});
  s.host->request_close(*other);
  s.host->process_events();
  EXPECT_TRUE(s.host->quit_requested());
}

TEST(Startup, EveryMenuActionAndBindingNamesARegisteredAction) {
  korl_ui::App app;
  views::register_actions(app.actions());
  std::set<std::string> named;
  for (const auto& menu : menus())
    for (const auto& item : menu.items)
      if (!item.is_separator()) named.insert(std::string(item.action->name()));
  for (const auto& b : app_key_bindings()) named.insert(std::string(b.action->name()));
  for (const auto& r : view_key_bindings())
    for (const auto& b : r) named.insert(std::string(b.action->name()));
  for (const auto& n : named) EXPECT_TRUE(app.actions().contains(n)) << n;
  EXPECT_EQ(app_key_bindings().size(), 19u);
  // Navigation exists only when code makes it.
  EXPECT_FALSE(app.actions().build("korl::Navigate", nullptr));
}

TEST(Startup, InstallsTheSettingsAndTheThemeTheyChoose) {
  Started s("[appearance]\ntheme = \"dark\"\ndark_theme = \" fern \"\n");
  ASSERT_TRUE(s.app.has_global<settings::SettingsStore>());
  ASSERT_TRUE(s.app.has_global<theme::GlobalTheme>());
  const auto& store = s.app.global<settings::SettingsStore>();
  EXPECT_EQ(store.path(), s.home.korl_home() / "desktop.toml");
  EXPECT_TRUE(store.problems().empty());
  EXPECT_EQ(ActiveSettings::settings(s.app).appearance.theme, settings::ThemeMode::Dark);
  EXPECT_EQ(ActiveTheme::theme(s.app)->name, "Fern");
  EXPECT_EQ(ActiveTheme::theme(s.app)->appearance, theme::Appearance::Dark);
  EXPECT_FALSE(s.app.global<theme::GlobalTheme>().system_dark());
}

TEST(Startup, ToggleThemeSavesTheModeAndTellsTheStoresObserversOnce) {
  Started s("[appearance]\ntheme = \"dark\"\n");
  int told = 0;
  auto observed = s.app.observe_global<settings::SettingsStore>([&](korl_ui::App&) { ++told; });
  // Dark on a light system: the toggle goes back to following the system.
  EXPECT_TRUE(s.host->press(s.main_window, "ctrl-shift-d"));
  s.host->process_events();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(ActiveSettings::settings(s.app).appearance.theme, settings::ThemeMode::System);
  EXPECT_EQ(ActiveTheme::theme(s.app)->appearance, theme::Appearance::Light);
  EXPECT_NE(korl_test::read_file(s.home.korl_home() / "desktop.toml").find("theme = \"system\""),
            std::string::npos);

  // An equal record writes nothing and tells nobody.
  settings::update(s.app,
                   [](settings::Settings& x) { x.appearance.theme = settings::ThemeMode::System; });
  s.host->process_events();
  EXPECT_EQ(told, 1);
}

TEST(Startup, TheThemeFollowsThePortalsColourScheme) {
  const std::filesystem::path daemon_program = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon_program)) GTEST_SKIP() << "no dbus-daemon here";
  korl_test::TempDir dir;
  korl_test::Running daemon({daemon_program.string(), "--session", "--nofork", "--print-address=1",
                             "--address=unix:path=" + (dir / "bus").string()});
  ASSERT_TRUE(daemon.wait_for_out("\n", korl_test::kPatience)) << daemon.err();
  auto address = daemon.out().substr(0, daemon.out().find('\n'));
  korl_test::RunOptions options;
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  korl_test::Running portal({KORL_PORTAL_PROBE, "1"}, options);
  ASSERT_TRUE(portal.wait_for_out("ready", korl_test::kPatience)) << portal.err();

  // The portal asks for dark from the start; then for light.
  Started s("", address);
  EXPECT_TRUE(s.app.global<theme::GlobalTheme>().system_dark());
  EXPECT_EQ(ActiveTheme::theme(s.app)->appearance, theme::Appearance::Dark);
  portal.write_input("set 2\n");
  EXPECT_TRUE(korl_test::eventually([&] {
    s.host->process_events();
    return ActiveTheme::theme(s.app)->appearance == theme::Appearance::Light;
  }));
  EXPECT_FALSE(s.app.global<theme::GlobalTheme>().system_dark());
}

TEST(StartupDeathTest, ReadingSettingsBeforeTheStoreIsInstalledStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        korl_ui::App app;
        (void)ActiveSettings::settings(app);
      },
      "settings store is not installed");
}

// The updater's three actions reach the application's updater from the menu bar or a key, with
// no view involved. The test program does not run from an install folder, so the updater
// answers as a copy that cannot update itself, and a restart does nothing.
TEST(Startup, UpdaterActionsReachTheUpdater) {
  Started s;
  ASSERT_TRUE(s.app.has_global<updater::GlobalUpdater>());
  auto u = s.app.global<updater::GlobalUpdater>().updater;
  std::vector<updater::UpdaterEvent> events;
  auto watch = s.app.subscribe<updater::UpdaterEvent>(
      u, [&](korl_ui::App&, const updater::UpdaterEvent& e) { events.push_back(e); });
  EXPECT_TRUE(s.app.dispatch(views::CheckForUpdates{}));
  EXPECT_TRUE(s.app.dispatch(views::InstallCommandLineTool{}));
  EXPECT_TRUE(s.app.dispatch(views::RestartToUpdate{}));
  s.host->process_events();
  using Kind = updater::UpdaterEvent::Kind;
  EXPECT_EQ(events, (std::vector<updater::UpdaterEvent>{
                        {Kind::Failed, updater::not_bundled(), false, {}},
                        {Kind::LinkFinished, updater::no_cli_to_link(), false, {}}}));
  EXPECT_EQ(u.read().status().kind, updater::Status::Kind::NotBundled);
  EXPECT_FALSE(s.host->quit_requested());
}

}  // namespace
}  // namespace korl_desktop
