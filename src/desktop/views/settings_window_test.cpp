#include "desktop/views/settings_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/release/update.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/views/settings_rows.hpp"
#include "desktop/views/workspace_test.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::settings_ui {
namespace {

namespace fs = std::filesystem;
using page_data::Category;

// Notes what the window asks of the system, and closes windows as the system does: the
// application hears of it.
struct SystemNotes final : korl_ui::testing::QuietPlatform {
  korl_ui::App* app = nullptr;
  std::vector<std::string> revealed, opened_urls;
  std::vector<korl_ui::WindowId> activated;
  void reveal_path(const std::string& path, korl_ui::OpenFailed) override {
    revealed.push_back(path);
  }
  void open_url(const std::string& url, korl_ui::OpenFailed) override {
    opened_urls.push_back(url);
  }
  void activate_window(korl_ui::WindowId id) override {
    activated.push_back(id);
    app->set_active_window(id);
  }
  void close_window(korl_ui::WindowId id) override { app->window_closed(id); }
};

constexpr korl_ui::Size kSize{760, 560};

// The settings window opened headless over the shell's settings and themes, in a home of its own.
struct SettingsTest : ::testing::Test {
  korl_test::TempHome home;
  // Nothing listens there: an update check fails at once. Set before the application starts its
  // threads.
  korl_test::ScopedEnv base{"KORL_BASE_URL", "http://127.0.0.1:9"};
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  SystemNotes system;
  // Tall enough for the longest category's every row to be clicked.
  korl_ui::Size size{760, 1400};

  void SetUp() override {
    system.app = &app;
    app.set_platform(&system);
    ui::testing::install_shell(app);
    ui::input::register_actions(app.actions());
    ui::input::bind_keys(app.keymap());
    ui::menu::register_actions(app.actions());
    ui::menu::bind_keys(app.keymap());
    register_actions(app.actions());
    bind_keys(app.keymap());
    views::register_actions(app.actions());
  }
  void TearDown() override { app.set_platform(nullptr); }

  korl_ui::Window* window() {
    for (auto id : app.windows())
      if (auto* w = app.window(id); w && dynamic_cast<SettingsWindow*>(w->root())) return w;
    return nullptr;
  }
  SettingsWindow& view() { return *dynamic_cast<SettingsWindow*>(window()->root()); }
  void open(std::optional<Category> category = std::nullopt) {
    ASSERT_TRUE(open_at(category, app));
    draw();
  }
  void draw() {
    if (auto* w = window()) w->draw(size);
  }
  bool press(std::string_view keys) {
    const bool taken = app.dispatch_keystroke(window()->id(), *korl_ui::Keystroke::parse(keys));
    draw();
    return taken;
  }
  void type(std::string_view text) {
    window()->input_handler()->replace_text_in_range(std::nullopt, text);
    draw();
  }
  void search_for(std::string_view text) {
    app.update(view().search(), [&](ui::input::TextInput& t, ui::input::TextInput::Context& cx) {
      t.set_content(std::string(text), {}, cx);
    });
    draw();
  }
  bool click(std::string_view id) {
    const bool found = ui::testing::click(*window(), id);
    draw();
    return found;
  }
  // Every text the last frame shows, in frame order.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& n : window()->nodes())
      if (n.text) out.push_back(*n.text);
    return out;
  }
  bool shows(std::string_view text) {
    for (const auto& t : texts())
      if (t == text) return true;
    return false;
  }
  // The categories listed on the left with the counts they show, as "Boards 1".
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (auto category : page_data::kCategories) {
      const auto id = "settings-navigation/" + std::string(page_data::label(category));
      const auto* node = ui::testing::node_with_id(*window(), id);
      if (!node) continue;
      std::string entry(page_data::label(category));
      for (const auto& n : window()->nodes())
        if (n.text && n.element_id == id && *n.text != entry) entry += " " + *n.text;
      out.push_back(entry);
    }
    return out;
  }
  bool search_focused() { return view().search().read().focus_handle().is_focused(*window()); }
  const settings::Settings& current() { return app.global<settings::SettingsStore>().settings(); }
  fs::path settings_file() { return app.global<settings::SettingsStore>().path(); }
};

TEST_F(SettingsTest, SearchingListsTheCategoriesWithMatchesAndTitlesTheResults) {
  open();
  struct Case {
    const char* typed;
    std::vector<std::string> listed;
    std::vector<std::string> header;  // the title, then the subtitle
  };
  const Case cases[] = {
      {"",
       {"Appearance", "Layout", "Output", "Notifications", "Toolchain", "Boards", "Recordings",
        "AI agents", "Key bindings", "About"},
       {"Appearance"}},
      // Only white space is no search: the page of the category, without counts.
      {"  ",
       {"Appearance", "Layout", "Output", "Notifications", "Toolchain", "Boards", "Recordings",
        "AI agents", "Key bindings", "About"},
       {"Appearance"}},
      {"toast", {"Notifications 3"}, {"Search results", "3 settings match “toast”"}},
      {"TOAST", {"Notifications 3"}, {"Search results", "3 settings match “toast”"}},
      {"uart", {"Boards 1"}, {"Search results", "1 setting matches “uart”"}},
      {"folder",
       {"Appearance 1", "Recordings 1", "Key bindings 1"},
       {"Search results", "3 settings match “folder”"}},
      {"xyzzy", {}, {"Search results", "0 settings match “xyzzy”"}},
  };
  for (const auto& c : cases) {
    search_for(c.typed);
    EXPECT_EQ(listed(), c.listed) << c.typed;
    const auto all = texts();
    for (const auto& h : c.header) EXPECT_TRUE(shows(h)) << c.typed << ": " << h;
    if (c.header.size() == 1) {
      EXPECT_FALSE(shows("Search results")) << c.typed;
    }
    EXPECT_EQ(shows("No matches"), c.listed.empty()) << c.typed;
    EXPECT_EQ(shows("No settings found"), c.listed.empty()) << c.typed;
  }
}

// Every category is listed with the count of its rows, which is also how many rows its section
// of the results holds.
TEST_F(SettingsTest, EachCategorysCountIsTheNumberOfRowsInItsSection) {
  open();
  EXPECT_EQ(view().match_count(), 61u);
  const std::vector<size_t> counts = {6, 6, 5, 3, 3, 3, 5, 2, 18, 10};
  const auto shown = view().visible();
  ASSERT_EQ(shown.size(), counts.size());
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(shown[i].second, counts[i]) << i;

  search_for("the");
  const auto found = view().visible();
  ASSERT_GT(found.size(), 2u);
  // The labels of the rows between this section's heading and the next one's.
  for (const auto& [category, count] : found) {
    size_t rows = 0;
    bool inside = false;
    for (const auto& n : window()->nodes()) {
      if (n.has_id && n.element_id.starts_with("settings-page/category-"))
        inside = n.element_id == "settings-page/" + section_id(category);
      if (!inside || !n.text) continue;
      for (const auto& item : view().items())
        if (item.category == category && item.label == *n.text) ++rows;
    }
    EXPECT_EQ(rows, count) << page_data::label(category);
  }
}

TEST_F(SettingsTest, TheSelectionStaysWhileItHasMatchesElseMovesToTheFirstWithMatches) {
  open(Category::Recordings);
  search_for("record");
  EXPECT_EQ(view().selected(), Category::Recordings);
  search_for("toast");
  EXPECT_EQ(view().selected(), Category::Notifications);
  // Nothing matches: the selection stays, as there is nothing to move to.
  search_for("xyzzy");
  EXPECT_EQ(view().selected(), Category::Notifications);
}

TEST_F(SettingsTest, UpAndDownStepThroughTheListedCategoriesWithoutWrapping) {
  open();
  ASSERT_TRUE(search_focused());
  EXPECT_TRUE(press("up"));
  EXPECT_EQ(view().selected(), Category::Appearance);
  EXPECT_TRUE(press("down"));
  EXPECT_TRUE(press("down"));
  EXPECT_EQ(view().selected(), Category::Output);
  // While searching only the listed categories are visited.
  type("folder");
  EXPECT_EQ(view().selected(), Category::Appearance);
  press("down");
  EXPECT_EQ(view().selected(), Category::Recordings);
  press("down");
  press("down");
  EXPECT_EQ(view().selected(), Category::KeyBindings);
  // From the list itself too.
  window()->focus(view().navigation_focus());
  draw();
  press("up");
  EXPECT_EQ(view().selected(), Category::Recordings);
}

// Escape empties the search and keeps the focus in it; once the search is empty it closes the
// window, as Escape closes a dialog, and nothing else hears of it.
TEST_F(SettingsTest, EscapeEmptiesTheSearchOnceAndThenClosesTheWindow) {
  open();
  int others = 0;
  app.on_action("settings_ui::ClearSearch",
                [&](const korl_ui::Action&, korl_ui::App&) { ++others; });
  type("toast");
  EXPECT_TRUE(press("escape"));
  EXPECT_EQ(view().search().read().content(), "");
  EXPECT_TRUE(search_focused());
  EXPECT_TRUE(press("escape"));
  EXPECT_EQ(window(), nullptr);
  EXPECT_EQ(others, 0);
}

TEST_F(SettingsTest, ClickingACategoryKeepsTheFocusAndShowsItFromTheTopOrScrollsToItsSection) {
  size = kSize;
  open();
  // Without a search: its page, from the top.
  ASSERT_TRUE(click("settings-navigation/Key bindings"));
  EXPECT_EQ(view().selected(), Category::KeyBindings);
  EXPECT_TRUE(search_focused());
  window()->scroll_wheel(400, 300, 0, 400);
  draw();
  ASSERT_GT(view().page_scroll().offset_y(), 0);
  ASSERT_TRUE(click("settings-navigation/Layout"));
  EXPECT_EQ(view().page_scroll().offset_y(), 0);

  // While searching: the results scroll to its section's heading.
  type("the");
  ASSERT_GT(view().visible().size(), 4u);
  // One from the middle, which the results can bring to their top.
  const auto target = view().visible()[2].first;
  ASSERT_TRUE(click("settings-navigation/" + std::string(page_data::label(target))));
  EXPECT_EQ(view().selected(), target);
  EXPECT_TRUE(search_focused());
  const auto page = window()->bounds_of("settings-page");
  const auto heading = window()->bounds_of("settings-page/" + section_id(target));
  ASSERT_TRUE(page && heading);
  EXPECT_GT(view().page_scroll().offset_y(), 0);
  EXPECT_NEAR(heading->y, page->y + 6, 1);
}

TEST_F(SettingsTest, OpeningAgainBringsTheOneWindowForwardAndACategoryClearsTheSearch) {
  open();
  const auto id = window()->id();
  type("toast");
  window()->focus(view().navigation_focus());
  ASSERT_TRUE(open_at(std::nullopt, app));
  draw();
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(window()->id(), id);
  EXPECT_EQ(system.activated.back(), id);
  EXPECT_TRUE(search_focused());
  EXPECT_EQ(view().search().read().content(), "toast");
  EXPECT_EQ(view().selected(), Category::Notifications);

  ASSERT_TRUE(open_at(Category::KeyBindings, app));
  draw();
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(view().search().read().content(), "");
  EXPECT_EQ(view().selected(), Category::KeyBindings);
  EXPECT_TRUE(shows("Command palette"));

  // Ctrl+W closes it; the next opening starts afresh.
  press("ctrl-w");
  EXPECT_EQ(window(), nullptr);
  open();
  EXPECT_EQ(view().selected(), Category::Appearance);
  EXPECT_EQ(view().search().read().content(), "");
  EXPECT_EQ(window()->options().title, "korl settings");
  EXPECT_EQ(window()->options().size, kSize);
  EXPECT_EQ(window()->options().min_size, (korl_ui::Size{620, 400}));
}

// The list of categories is one stop, whose arrows move in it: the next Tab goes on to the page's
// first control rather than through the ten categories one by one.
TEST_F(SettingsTest, TabWalksTheSearchTheListAndTheControls) {
  open(Category::Layout);
  ASSERT_TRUE(search_focused());
  press("tab");
  EXPECT_TRUE(view().navigation_focus().is_focused(*window()));
  press("down");
  EXPECT_EQ(view().selected(), Category::Output);
  EXPECT_TRUE(view().navigation_focus().is_focused(*window()));
  press("tab");
  std::string focused;
  for (const auto& n : window()->nodes())
    if (n.focus && n.focus->id() == window()->focused()) focused = n.element_id;
  EXPECT_TRUE(focused.starts_with("settings-page/")) << focused;
  press("shift-tab");
  EXPECT_TRUE(view().navigation_focus().is_focused(*window()));
  press("shift-tab");
  EXPECT_TRUE(search_focused());
  // Back in the search by the keyboard, the field's own border shows the focus: Tab's ring is
  // not drawn a second time inside it.
  ASSERT_TRUE(window()->focus_visible());
  for (const auto& n : window()->nodes()) {
    if (!n.focus || n.focus->id() != window()->focused()) continue;
    EXPECT_TRUE(std::none_of(n.paint.shadows.begin(), n.paint.shadows.end(),
                             [](const korl_ui::Shadow& s) { return s.inset; }))
        << n.element_id;
  }
}

// Each control of a row writes its one key of desktop.toml, and only that key.
TEST_F(SettingsTest, EachRowsControlWritesItsOneSetting) {
  using S = settings::Settings;
  struct Case {
    size_t position;
    std::function<void(S&)> expected;  // the change against the defaults
    int option = -1;                   // a select's option to choose; else a click
  };
  const auto light = app.global<theme::GlobalTheme>().themes(theme::Appearance::Light);
  const auto dark = app.global<theme::GlobalTheme>().themes(theme::Appearance::Dark);
  ASSERT_GT(light.size(), 1u);
  const std::string light_name = light[1]->name, dark_name = dark[1]->name;
  const Case cases[] = {
      {0, [](S& s) { s.appearance.theme = settings::ThemeMode::Dark; }, 2},
      {1, [&](S& s) { s.appearance.light_theme = light_name; }, 1},
      {2, [&](S& s) { s.appearance.dark_theme = dark_name; }, 1},
      {4, [](S& s) { s.appearance.ui_font_size = settings::UiFontSize::ExtraLarge; }, 3},
      {5, [](S& s) { s.appearance.reduce_motion = true; }},
      {6, [](S& s) { s.layout.sidebar = settings::SidebarPosition::Right; }, 1},
      {8, [](S& s) { s.layout.status_bar = false; }},
      {9, [](S& s) { s.layout.get_started = false; }},
      {10, [](S& s) { s.layout.projects_view = settings::ProjectsView::Grid; }, 1},
      {11, [](S& s) { s.layout.reopen_projects = false; }},
      {12, [](S& s) { s.output.follow = false; }},
      {13, [](S& s) { s.output.clear_on_run = false; }},
      {14, [](S& s) { s.output.timestamps = false; }},
      {15, [](S& s) { s.output.clock = settings::OutputClock::Local; }, 1},
      {16, [](S& s) { s.output.max_lines = 20000; }, 4},
      {17, [](S& s) { s.notifications.board_connections = false; }},
      {18, [](S& s) { s.notifications.board_actions = false; }},
      {19, [](S& s) { s.notifications.duration = settings::ToastDuration::Short; }, 0},
      {20, [](S& s) { s.toolchain.check_at_launch = false; }},
      {23, [](S& s) { s.boards.monitor_baud = 921600; }, 5},
      {24, [](S& s) { s.boards.all_ports = true; }},
      {25, [](S& s) { s.boards.confirm_erase = false; }},
      {26, [](S& s) { s.recordings.record_runs = true; }},
      {27, [](S& s) { s.recordings.keep = settings::KeepRecordings::Week; }, 3},
      {28, [](S& s) { s.recordings.space = settings::RecordingSpace::Unlimited; }, 3},
      {31, [](S& s) { s.agents.status_bar = false; }},
      {53, [](S& s) { s.updates.check_automatically = false; }},
  };
  open();
  for (const auto& c : cases) {
    change_settings(app, [](S& s) { s = S{}; });
    search_for("");
    ASSERT_TRUE(open_at(view().items()[c.position].category, app));
    draw();
    const std::string id = "settings-page/" + row_id(c.position);
    if (c.option < 0) {
      ASSERT_TRUE(click(id)) << c.position;
    } else {
      ASSERT_TRUE(click(id + "/trigger")) << c.position;
      ASSERT_TRUE(click(id + "/menu-layer/menu/" + std::to_string(c.option))) << c.position;
    }
    S want;
    c.expected(want);
    EXPECT_EQ(current(), want) << c.position;
    // What the file holds reads back as the same record.
    EXPECT_EQ(settings::load(settings_file()).settings, want) << c.position;
  }
}

TEST_F(SettingsTest, ChoosingTheCurrentOptionOrResettingAnUnchangedWidthWritesNothing) {
  open();
  ASSERT_FALSE(fs::exists(settings_file()));
  ASSERT_TRUE(click("settings-page/" + row_id(0) + "/trigger"));
  ASSERT_TRUE(click("settings-page/" + row_id(0) + "/menu-layer/menu/0"));
  ASSERT_TRUE(open_at(Category::Layout, app));
  draw();
  ASSERT_TRUE(click("settings-page/" + row_id(7)));
  EXPECT_FALSE(fs::exists(settings_file()));

  change_settings(app, [](settings::Settings& s) { s.layout.sidebar_width = 300; });
  ASSERT_TRUE(click("settings-page/" + row_id(7)));
  EXPECT_EQ(current().layout.sidebar_width, 208);
}

TEST_F(SettingsTest, ButtonsRevealOpenAndShowWhatTheirRowsName) {
  open();
  const auto themes = theme::folder();
  ASSERT_FALSE(fs::exists(themes));
  ASSERT_TRUE(click("settings-page/" + row_id(3)));
  EXPECT_TRUE(fs::is_directory(themes));
  ASSERT_TRUE(open_at(Category::Recordings, app));
  draw();
  ASSERT_TRUE(click("settings-page/" + row_id(29)));
  ASSERT_TRUE(open_at(Category::About, app));
  draw();
  for (size_t p : {55u, 56u, 57u}) ASSERT_TRUE(click("settings-page/" + row_id(p))) << p;
  for (size_t p : {58u, 59u, 60u}) ASSERT_TRUE(click("settings-page/" + row_id(p))) << p;
  EXPECT_EQ(system.revealed,
            (std::vector<std::string>{themes.string(), (home.korl_home() / "sessions").string(),
                                      settings_file().string(), home.korl_home().string(),
                                      (home.korl_home() / "agent.log").string()}));
  EXPECT_EQ(system.opened_urls, (std::vector<std::string>{std::string(page_data::kSourceUrl),
                                                          std::string(page_data::kEspHalUrl),
                                                          std::string(page_data::kBookUrl)}));
  EXPECT_TRUE(shows(std::string(korl_core::update::running_version())));
}

TEST_F(SettingsTest, KeyBindingRowsShowEveryKeyOfTheirAction) {
  app.keymap().add({korl_ui::bind("cmd-k", views::ToggleCommandPalette{}),
                    korl_ui::bind("cmd-shift-p", views::ToggleCommandPalette{})});
  open(Category::KeyBindings);
  // The key chips between a row's description and the next row's label.
  auto row_texts = [&](std::string_view label, std::string_view next) {
    std::vector<std::string> out;
    int seen = -1;
    for (const auto& n : window()->nodes()) {
      if (!n.text) continue;
      if (*n.text == next) break;
      if (*n.text == label) seen = 0;
      if (seen >= 0 && seen++ >= 2) out.push_back(*n.text);
    }
    return out;
  };
  // Each keystroke as Linux writes it, the modifiers' names joined by "+".
  EXPECT_EQ(row_texts("Command palette", "Run the project"),
            (std::vector<std::string>{"Ctrl+Shift+P", "Ctrl+K"}));
  EXPECT_EQ(row_texts("Settings", "Close"), (std::vector<std::string>{"Ctrl+,"}));
  EXPECT_EQ(row_texts("Run the project", "Build the project"), std::vector<std::string>{});
}

// Problems of desktop.toml and of the theme files show as banners whose button reveals the file
// at fault: a theme named in the settings that does not exist is the settings file's.
TEST_F(SettingsTest, ProblemsShowAsBannersThatRevealTheFileAtFault) {
  home.dir().write("home/.korl/themes/broken.toml", "this is = = not toml");
  change_settings(app, [](settings::Settings& s) { s.appearance.light_theme = "Nowhere"; });
  open();
  for (size_t i = 0; click("reveal-settings-" + std::to_string(i)); ++i) {
  }
  ASSERT_EQ(system.revealed.size(), 2u);
  EXPECT_EQ(system.revealed[0], (home.korl_home() / "themes" / "broken.toml").string());
  EXPECT_EQ(system.revealed[1], settings_file().string());
}

// Without the updater, or for a copy run from a build folder, the update and command line tool
// rows only say so and offer no button.
TEST_F(SettingsTest, WithoutAnInstalledCopyTheAboutRowsOfferNoButtons) {
  struct Case {
    bool updater;
    std::string status;
  };
  const Case cases[] = {{false, "Not available"},
                        {true, "Runs from a build folder, so it does not update"}};
  for (const auto& c : cases) {
    if (c.updater) {
      app.set_global(updater::GlobalUpdater{
          updater::Updater::create(app, std::nullopt, false, [] { return std::uint64_t(0); }), {}});
    }
    open(Category::About);
    EXPECT_TRUE(shows(c.status)) << c.status;
    EXPECT_TRUE(shows("Comes with the installed app")) << c.status;
    EXPECT_FALSE(ui::testing::node_with_id(*window(), "settings-page/" + row_id(52))) << c.status;
    EXPECT_FALSE(ui::testing::node_with_id(*window(), "settings-page/" + row_id(54))) << c.status;
  }
}

// The command line tool's row follows what lies at the link path in the home's bin folder.
TEST_F(SettingsTest, TheCommandLineToolRowFollowsTheLink) {
  const auto bundle = home.root() / "korl-app";
  home.dir().write("korl-app/korl", "#!/bin/sh\n");
  fs::permissions(bundle / "korl", fs::perms::owner_all);
  std::vector<std::string> asked;
  app.on_action("korl::InstallCommandLineTool",
                [&](const korl_ui::Action& a, korl_ui::App&) { asked.emplace_back(a.name()); });
  struct Case {
    std::function<void()> arrange;
    std::vector<std::string> shown;
    std::optional<std::string> button;
  };
  const auto link = home.korl_home() / "bin" / "korl";
  const Case cases[] = {
      {[] {}, {}, "Install"},
      {[&] {
         fs::create_directories(link.parent_path());
         std::ofstream(link) << "another";
       },
       {"Another korl is there"},
       "Replace"},
      {[&] {
         fs::remove(link);
         fs::create_symlink(bundle / "korl", link);
       },
       {"Installed"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The updater reads the link when it is made, as at start-up.
    app.set_global(updater::GlobalUpdater{
        updater::Updater::create(app, bundle, false, [] { return std::uint64_t(0); }), {}});
    if (window()) press("ctrl-w");
    open(Category::About);
    for (const auto& text : c.shown) EXPECT_TRUE(shows(text)) << text;
    const std::string id = "settings-page/" + row_id(54);
    const auto* button = ui::testing::node_with_id(*window(), id);
    EXPECT_EQ(button != nullptr, c.button.has_value());
    if (c.button) {
      EXPECT_TRUE(shows(*c.button));
      asked.clear();
      ASSERT_TRUE(click(id));
      EXPECT_EQ(asked, std::vector<std::string>{"korl::InstallCommandLineTool"});
    }
    // An installed copy that is idle offers a check.
    EXPECT_TRUE(ui::testing::node_with_id(*window(), "settings-page/" + row_id(52)));
    EXPECT_TRUE(shows("Check now"));
  }
}

// The theme selects list the built-in themes, then the person's own; a theme file added while the
// window is open is offered once it is opened again.
TEST_F(SettingsTest, ThemeSelectsOfferThemeFilesAddedOnceTheWindowOpensAgain) {
  open();
  auto offered = [&] {
    const std::string menu = "settings-page/" + row_id(1) + "/menu-layer/menu";
    EXPECT_TRUE(click("settings-page/" + row_id(1) + "/trigger"));
    std::vector<std::string> out;
    for (const auto& n : window()->nodes())
      if (n.text && n.element_id.starts_with(menu)) out.push_back(*n.text);
    press("escape");
    return out;
  };
  const auto before = offered();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front(), "Stone");
  home.dir().write("home/.korl/themes/mine.toml", "name = \"Mine\"\n[light]\n");
  EXPECT_EQ(offered(), before);
  ASSERT_TRUE(open_at(std::nullopt, app));
  draw();
  auto after = before;
  after.push_back("Mine");
  EXPECT_EQ(offered(), after);
}

// An installed copy's update row: a check under way spins its button; a failed one shows its
// summary in the error colour with the failure as a tooltip, and offers the check again.
TEST_F(SettingsTest, TheUpdateRowFollowsTheCheck) {
  // The fixture's service address, where nothing listens: the check fails at once.
  const auto bundle = home.root() / "korl-app";
  home.dir().write("korl-app/korl", "#!/bin/sh\n");
  app.set_global(updater::GlobalUpdater{
      updater::Updater::create(app, bundle, false, [] { return std::uint64_t(0); }), {}});
  const auto& u = app.global<updater::GlobalUpdater>().updater;
  open(Category::About);
  const std::string button = "settings-page/" + row_id(52);
  auto spinning = [&] {
    const auto* loader = ui::testing::node_with_svg(*window(), ui::icon::IconName::loader);
    return loader && loader->element_id.starts_with(button);
  };
  EXPECT_FALSE(spinning());
  ASSERT_TRUE(click(button));
  EXPECT_EQ(u.read().status().kind, updater::Status::Kind::Checking);
  EXPECT_TRUE(spinning());
  ASSERT_TRUE(korl_test::eventually([&] {
    app.foreground().run_until_idle();
    return u.read().status().kind == updater::Status::Kind::Failed;
  }));
  draw();
  EXPECT_FALSE(spinning());
  EXPECT_TRUE(shows("Check now"));
  const auto* status = ui::testing::node_with_id(*window(), "settings-page/update-status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->tooltip);
  const auto error = ui::to_ui(ui::active_theme(app).error);
  bool in_error = false;
  for (const auto& n : window()->nodes())
    if (n.text && n.element_id == status->element_id && n.text_style.color == error)
      in_error = true;
  EXPECT_TRUE(in_error);
}

}  // namespace
}  // namespace korl_desktop::settings_ui

namespace korl_desktop::settings_ui {
namespace {

// The settings window beside the main window, whose workspace carries out what some of its
// buttons hand over.
struct BesideTheMainWindow : views::workspace_testing::WorkspaceTest {
  korl_ui::Window* settings_window() {
    for (auto id : app.windows())
      if (auto* w = app.window(id); w && dynamic_cast<SettingsWindow*>(w->root())) return w;
    return nullptr;
  }
  void show(Category category, size_t row) {
    ASSERT_TRUE(open_at(category, app));
    for (auto id : app.windows()) app.window(id)->draw({760, 1400});
    ASSERT_TRUE(ui::testing::click(*settings_window(), "settings-page/" + row_id(row))) << row;
  }
};

TEST_F(BesideTheMainWindow, ShowButtonsTakeTheMainWindowToTheirPageAndDoNothingWithoutIt) {
  register_actions(app.actions());
  bind_keys(app.keymap());
  const struct {
    Category category;
    size_t row;
    views::Page page;
  } cases[] = {
      {Category::Toolchain, 22, views::Page::Toolchain},
      {Category::Recordings, 30, views::Page::Recordings},
      {Category::Agents, 32, views::Page::Agents},
  };
  for (const auto& c : cases) {
    show(c.category, c.row);
    EXPECT_EQ(workspace->page(), c.page) << c.row;
  }
  // Without the main window the button does nothing, and the settings window stays.
  for (auto id : app.windows())
    if (!dynamic_cast<SettingsWindow*>(app.window(id)->root())) app.window_closed(id);
  show(Category::Toolchain, 22);
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_TRUE(settings_window());
}

}  // namespace
}  // namespace korl_desktop::settings_ui
