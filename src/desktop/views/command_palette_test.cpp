#include "desktop/views/command_palette.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/views/actions.hpp"

namespace korl_desktop::views::command_palette {
namespace {

using ui::testing::Desk;

// A workspace stand-in: an element in the key context "Workspace" that holds focus, handles
// OpenSettings and shows the palette inside it.
struct Fixture {
  Desk desk;
  korl_ui::FocusHandle workspace;
  std::optional<korl_ui::Entity<CommandPalette>> palette;
  std::vector<std::string> log;
  korl_ui::Subscription on_dismiss;

  explicit Fixture(std::vector<Command> commands) {
    auto& app = desk.app;
    ui::input::register_actions(app.actions());
    ui::input::bind_keys(app.keymap());
    ui::picker::register_actions(app.actions());
    ui::picker::bind_keys(app.keymap());
    app.keymap().add({korl_ui::bind("cmd-,", OpenSettings{}, "Workspace")});
    desk.open([this](korl_ui::Frame& f) {
      f.begin("workspace");
      f.key_context("Workspace");
      f.track_focus(workspace);
      f.on_action<OpenSettings>([this](const OpenSettings&, korl_ui::App&) {
        log.push_back(workspace.is_focused(*desk.window) ? "open settings, workspace focused"
                                                         : "open settings, focus elsewhere");
        return korl_ui::Propagation::Stop;
      });
      if (palette) render(f, *palette);
      f.end();
    });
    desk.window->focus(workspace);
    palette = CommandPalette::create(std::move(commands), workspace, *desk.window, app);
    on_dismiss = app.subscribe<ui::picker::Dismissed>(
        *palette,
        [this](korl_ui::App&, const ui::picker::Dismissed&) { log.push_back("dismissed"); });
    draw();
    desk.window->focus(palette->read().focus_handle());
    draw();
  }
  void draw() { desk.window->draw({400, 300}); }
  const CommandPaletteDelegate& delegate() const {
    return static_cast<const CommandPaletteDelegate&>(palette->read().picker().read().delegate());
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& m : delegate().matches()) out.push_back(*delegate().commands()[m.index].label);
    return out;
  }
  bool press(std::string_view keys) {
    return desk.app.dispatch_keystroke(desk.window->id(), *korl_ui::Keystroke::parse(keys));
  }
  void type(std::string_view text) {
    desk.window->input_handler()->replace_text_in_range(std::nullopt, text);
  }
  bool shows(std::string_view text) const {
    for (const auto& n : desk.window->nodes())
      if (n.text && *n.text == text) return true;
    return false;
  }
};

std::vector<Command> some_commands() {
  std::vector<Command> c;
  c.emplace_back("New project…", NewProject{});
  c.emplace_back("Open settings", OpenSettings{});
  c.emplace_back("Toggle sidebar", ToggleSidebar{});
  c.emplace_back("Quit korl", Quit{});
  return c;
}

TEST(CommandPalette, ListsEveryCommandThenRanksAndResetsTheSelection) {
  Fixture fx(some_commands());
  EXPECT_EQ(fx.palette->read().picker().read().query().read().placeholder(), "Search commands");
  EXPECT_EQ(fx.listed(), (std::vector<std::string>{"New project…", "Open settings",
                                                   "Toggle sidebar", "Quit korl"}));
  fx.press("down");
  fx.press("down");
  ASSERT_EQ(fx.delegate().selected_index(), 2u);
  fx.type("o");
  EXPECT_EQ(fx.delegate().selected_index(), 0u);
  for (const auto& label : fx.listed()) EXPECT_NE(label.find_first_of("oO"), std::string::npos);
  fx.type("zq");
  fx.draw();
  EXPECT_TRUE(fx.listed().empty());
  EXPECT_TRUE(fx.shows("No matching commands"));
  // Enter with nothing listed leaves the palette open and dispatches nothing.
  fx.press("enter");
  EXPECT_TRUE(fx.log.empty());
}

TEST(CommandPalette, ConfirmGivesFocusBackDismissesAndThenDispatchesThere) {
  Fixture fx(some_commands());
  fx.type("settings");
  ASSERT_EQ(fx.listed().front(), "Open settings");
  fx.press("enter");
  EXPECT_EQ(fx.log, (std::vector<std::string>{"dismissed", "open settings, workspace focused"}));
  EXPECT_TRUE(fx.workspace.is_focused(*fx.desk.window));
}

TEST(CommandPalette, EscapeDismissesWithoutDispatching) {
  Fixture fx(some_commands());
  fx.press("escape");
  EXPECT_EQ(fx.log, std::vector<std::string>{"dismissed"});
}

TEST(CommandPalette, ARowShowsTheKeysBoundWhereFocusReturns) {
  Fixture fx(some_commands());
  fx.draw();
  // The palette's own contexts lie outside the workspace's path: the binding made for the
  // workspace is the one shown, on its row alone.
  int hints = 0;
  for (const auto& n : fx.desk.window->nodes())
    if (n.text && *n.text == ",") ++hints;
  EXPECT_EQ(hints, 1);
}

}  // namespace
}  // namespace korl_desktop::views::command_palette
