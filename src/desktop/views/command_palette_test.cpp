/*
 * Tests the palette from two sides. Fixture opens a real palette in a drawn window, sends it keys
 * and text, and logs dismissals and the handled action in the order they happen, so one comparison
 * checks both what ran and when. Listing skips the window: it sets fields of a store by hand,
 * calls commands() and compares labels. Its tests mostly cut the list between two rows that are
 * present in every case, so that each expectation names only the rows it is about.
 */
#include "desktop/views/command_palette.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/pages/actions.hpp"

namespace korl_desktop::views::command_palette {
namespace {

using ui::testing::Desk;

// A workspace stand-in: an element in the key context "Workspace" that holds focus, handles
// OpenSettings and shows the palette inside it.
struct Fixture {
  // Declared first and so destroyed last: the app inside it outlives the palette and the
  // subscription.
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
    // Bound in the "Workspace" context only, so the key hint can be found only along the
    // workspace's path, not from contexts that lie outside it.
    app.keymap().add({korl_ui::bind("cmd-,", OpenSettings{}, "Workspace")});
    desk.open([this](korl_ui::Frame& f) {
      f.begin("workspace");
      f.key_context("Workspace");
      f.track_focus(workspace);
      f.on_action<OpenSettings>([this](const OpenSettings&, korl_ui::App&) {
        // The focus is read while the action runs, not after the test's key press, so the log
        // tells whether it had moved back in time.
        log.push_back(workspace.is_focused(*desk.window) ? "open settings, workspace focused"
                                                         : "open settings, focus elsewhere");
        return korl_ui::Propagation::Stop;
      });
      // Drawn inside the workspace element, so the palette's nodes are descendants of the one that
      // tracks the workspace handle.
      if (palette) render(f, *palette);
      f.end();
    });
    desk.window->focus(workspace);
    palette = CommandPalette::create(std::move(commands), workspace, *desk.window, app);
    on_dismiss = app.subscribe<ui::picker::Dismissed>(
        *palette,
        [this](korl_ui::App&, const ui::picker::Dismissed&) { log.push_back("dismissed"); });
    // The first draw puts the palette into a frame, then its search field takes the focus, and the
    // second draws it focused before any key or text arrives.
    draw();
    desk.window->focus(palette->read().focus_handle());
    draw();
  }
  void draw() { desk.window->draw({400, 300}); }
  // The unchecked cast holds because CommandPalette::create gives its picker no other kind of
  // delegate.
  const CommandPaletteDelegate& delegate() const {
    return static_cast<const CommandPaletteDelegate&>(palette->read().picker().read().delegate());
  }
  // Follows the matches' indexes back to the commands, so the labels come in ranked order and no
  // draw is needed after a query.
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& m : delegate().matches()) out.push_back(*delegate().commands()[m.index].label);
    return out;
  }
  bool press(std::string_view keys) {
    return desk.app.dispatch_keystroke(desk.window->id(), *korl_ui::Keystroke::parse(keys));
  }
  // Goes straight to the window's input handler, past the keymap, so a typed letter cannot set off
  // a binding. A text field must have the focus.
  void type(std::string_view text) {
    desk.window->input_handler()->replace_text_in_range(std::nullopt, text);
  }
  // Reads the last frame and compares a node's whole text, so a change must be drawn before it can
  // be seen here.
  bool shows(std::string_view text) const {
    for (const auto& n : desk.window->nodes())
      if (n.text && *n.text == text) return true;
    return false;
  }
};

// The order matters to the test that expects the unfiltered list. OpenSettings is the one action
// of these that Fixture handles and logs.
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
  // Moves off the first row, so that the 0 expected after typing comes from a reset and not from a
  // selection that never moved.
  fx.press("down");
  fx.press("down");
  ASSERT_EQ(fx.delegate().selected_index(), 2u);
  fx.type("o");
  EXPECT_EQ(fx.delegate().selected_index(), 0u);
  for (const auto& label : fx.listed()) EXPECT_NE(label.find_first_of("oO"), std::string::npos);
  // No label contains a z, so nothing can match whatever else the query holds.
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
  // Stops the test if another row leads, since enter confirms the first one.
  ASSERT_EQ(fx.listed().front(), "Open settings");
  fx.press("enter");
  // The order is the point: the palette's forwarded dismissal comes first, and the deferred action
  // then finds the workspace focused.
  EXPECT_EQ(fx.log, (std::vector<std::string>{"dismissed", "open settings, workspace focused"}));
  EXPECT_TRUE(fx.workspace.is_focused(*fx.desk.window));
}

TEST(CommandPalette, EscapeDismissesWithoutDispatching) {
  Fixture fx(some_commands());
  fx.press("escape");
  // Comparing the whole log also shows that one press sends the dismissal on exactly once.
  EXPECT_EQ(fx.log, std::vector<std::string>{"dismissed"});
}

TEST(CommandPalette, ARowShowsTheKeysBoundWhereFocusReturns) {
  Fixture fx(some_commands());
  // Rows find the workspace's contexts in the nodes of the last frame, so the workspace must have
  // been drawn before the hints can be right.
  fx.draw();
  // The palette's own contexts lie outside the workspace's path: the binding made for the
  // workspace is the one shown, on its row alone.
  int hints = 0;
  // Counted instead of looked up with shows(), since a second row with the same hint must fail.
  // The binding written as "cmd-," is drawn as "Ctrl+,".
  for (const auto& n : fx.desk.window->nodes())
    if (n.text && *n.text == "Ctrl+,") ++hints;
  EXPECT_EQ(hints, 1);
}

}  // namespace
}  // namespace korl_desktop::views::command_palette

namespace korl_desktop::views::command_palette {
namespace {

// A store without a hub whose fields a test sets as the refresh and the jobs would.
struct Listing {
  ui::testing::KitHome home;
  korl_ui::App app;
  // Must stay below app: members are built in order of declaration, and this initializer calls
  // app.make.
  korl_ui::Entity<store::Store> store = app.make<store::Store>(nullptr);

  // Changes fields directly under app.update. Nothing needs to be told of it, as labels() reads
  // the store anew on each call.
  template <typename F>
  void edit(F&& f) {
    app.update(store, [&](store::Store& s, store::Store::Context&) { f(s); });
  }
  // Only the id and the name are set. With no entry in store.running the project is idle, so its
  // page offers Clean and no Stop.
  void open_project(live::ProjectId id, std::string name) {
    live::Opened o{};
    o.id = id;
    o.project.name = std::move(name);
    edit([&](store::Store& s) { s.projects.push_back(std::move(o)); });
  }
  void add_board(std::string id, std::string name) {
    live::Board b{};
    b.id = std::move(id);
    b.name = std::move(name);
    edit([&](store::Store& s) { s.live.boards.push_back(std::move(b)); });
  }
  // Builds a fresh list each time. The history flags default to false, so "Go back" and "Go
  // forward" appear only in tests that ask for them.
  std::vector<std::string> labels(const Page& page, bool back = false, bool forward = false) {
    std::vector<std::string> out;
    for (const auto& c : commands(store.read(), page, back, forward, app)) out.push_back(*c.label);
    return out;
  }
};

using Labels = std::vector<std::string>;

TEST(Commands, HomeWithNothingOpenListsOnlyWhatIsAlwaysThere) {
  Listing l;
  // Home is the page shown, so "Go to Home" is missing. Projects, boards, toolchain and updater
  // are all unset and add nothing.
  EXPECT_EQ(l.labels(Page::Home),
            (Labels{"New project…", "Open folder…", "Open recording…", "Go to Toolchain",
                    "Go to AI agents", "Go to Recordings", "Open settings", "Toggle sidebar",
                    "Toggle dark mode", "Select theme…", "Show key bindings", "Quit korl"}));
  // Six rows are enough here: the two history rows, the three that open things, and "Go to Home",
  // which is back because the page is now Recordings.
  auto with_history = l.labels(Page::Recordings, true, true);
  EXPECT_EQ(Labels(with_history.begin() + 0, with_history.begin() + 6),
            (Labels{"Go back", "Go forward", "New project…", "Open folder…", "Open recording…",
                    "Go to Home"}));
}

TEST(Commands, AProjectPageLeadsWithItsJobsAndLeavesItsOwnRowOut) {
  Listing l;
  l.open_project(live::ProjectId{1}, "blinky");
  l.open_project(live::ProjectId{2}, "sensor");
  EXPECT_EQ(l.labels(Page(page::Project{live::ProjectId{1}})),
            (Labels{"Run blinky", "Run and record blinky", "Build blinky", "Flash blinky",
                    "Clean blinky", "New project…", "Open folder…", "Open recording…", "Go to Home",
                    "Go to Toolchain", "Go to AI agents", "Go to Recordings", "Open project sensor",
                    "Open settings", "Toggle sidebar", "Toggle dark mode", "Select theme…",
                    "Show key bindings", "Quit korl"}));
  // A project page whose project is no longer open offers no jobs.
  auto closed = l.labels(Page(page::Project{live::ProjectId{9}}));
  // Neither project has id 9, so the job group is empty and the list starts with the first
  // unconditional row.
  EXPECT_EQ(closed.front(), "New project…");
}

TEST(Commands, AJobInProgressIsRunAgainOrStoppedAndCannotBeCleaned) {
  struct Case {
    std::string name;
    session::Phase phase;
    Labels on_its_page;  // the rows before "New project…"
    Labels elsewhere;    // on Home
  };
  // Running and Building both count as busy and swap Clean for Stop, but only Running adds
  // "again". Done shows that a finished session left in store.running changes no row.
  const std::vector<Case> cases = {
      {"following the board",
       session::phase::Running{1000},
       {"Run blinky again", "Run and record blinky", "Build blinky", "Flash blinky", "Stop blinky"},
       {"Stop blinky"}},
      {"building",
       session::phase::Building{"core", 3},
       {"Run blinky", "Run and record blinky", "Build blinky", "Flash blinky", "Stop blinky"},
       {"Stop blinky"}},
      {"done",
       session::phase::Done{"Finished"},
       {"Run blinky", "Run and record blinky", "Build blinky", "Flash blinky", "Clean blinky"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l;
    ui::testing::install_shell(l.app);
    l.open_project(live::ProjectId{1}, "blinky");
    l.open_project(live::ProjectId{2}, "sensor");
    auto session = l.app.make<session::RunSession>(l.app);
    // The phase is given as an update through apply(), before the session goes into the store
    // below.
    l.app.update(session,
                 [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
                   r.apply({session::Update{c.phase}}, cx);
                 });
    l.edit([&](store::Store& s) {
      s.running.emplace(live::ProjectId{1}, store::Running{session, {}, {}});
    });
    // "New project…" is the first row after the job and history groups, and no history is asked
    // for, so this leaves the job rows alone. On Home with a finished job that is an empty list.
    auto lead = [](const Labels& all) {
      return Labels(all.begin(), std::find(all.begin(), all.end(), "New project…"));
    };
    EXPECT_EQ(lead(l.labels(Page(page::Project{live::ProjectId{1}}))), c.on_its_page);
    EXPECT_EQ(lead(l.labels(Page::Home)), c.elsewhere);
    // On another project's page Stop concerns that project alone, which is idle.
    auto other = lead(l.labels(Page(page::Project{live::ProjectId{2}})));
    // The first and last rows suffice: a Stop for blinky, or for sensor, would come after "Clean
    // sensor" and so be last.
    EXPECT_EQ(other.front(), "Run sensor");
    EXPECT_EQ(other.back(), "Clean sensor");
  }
}

TEST(Commands, BoardsAreWalkedOncePerGroupAndATaskHidesOnlyTheTaskRows) {
  Listing l;
  l.add_board("AA", "Bench");
  l.add_board("BB", "Desk");
  // Desk keeps its "Go to" and monitor rows and loses its three task rows, while Bench keeps its
  // own three. Bench has no "Go to" row because its page is the one shown.
  l.edit([](store::Store& s) { s.board_tasks.emplace("BB", store::BoardTask::Erase); });
  const auto got = l.labels(Page(page::Board{"AA"}));
  // No project is open, so the board rows start right after the last page row. No agent client is
  // listed either, so they run up to "Open settings".
  auto from = std::find(got.begin(), got.end(), "Go to Recordings") + 1;
  auto to = std::find(got.begin(), got.end(), "Open settings");
  EXPECT_EQ(Labels(from, to),
            (Labels{"Go to board Desk", "Open monitor on Bench", "Open monitor on Desk",
                    "Reset Bench", "Erase flash on Bench…", "Read board info from Bench"}));
}

// A board known by no name of its own is labelled "Board on" its port; inside a row it reads as
// "the board on" its port, never "Go to board Board on ttyACM0".
TEST(Commands, ABoardWithoutANameReadsAsTheBoardOnItsPort) {
  Listing l;
  live::Board b{};
  // Id and port are all that is set: with no name, model or chip the port is what the rows have to
  // go by.
  b.id = "ttyACM0";
  b.port.path = "/dev/ttyACM0";
  l.edit([&](store::Store& s) { s.live.boards.push_back(b); });
  const auto got = l.labels(Page::Home);
  auto from = std::find(got.begin(), got.end(), "Go to Recordings") + 1;
  auto to = std::find(got.begin(), got.end(), "Open settings");
  EXPECT_EQ(Labels(from, to),
            (Labels{"Go to the board on ttyACM0", "Open monitor on the board on ttyACM0",
                    "Reset the board on ttyACM0", "Erase flash on the board on ttyACM0…",
                    "Read board info from the board on ttyACM0"}));
}

// Two boards of one label get a row each that says which one it is, by the board's port; boards
// whose labels differ keep their labels alone.
TEST(Commands, BoardsThatShareALabelAreToldApartByTheirPorts) {
  // know fills in what has been learned about board i, 0 or 1, after the loop has given it its id
  // and port.
  struct Case {
    const char* what;
    std::function<void(live::Board&, int)> know;
    Labels rows;
  };
  const auto model = [](const char* a, const char* b) {
    return [a, b](live::Board& board, int i) { board.model = i == 0 ? a : b; };
  };
  // Each case lists ten rows: two to go to, two monitors, then three tasks for each board in turn.
  // The first two cases reach the same label by different fields, the model and the chip name, and
  // so expect the same rows. In the third the labels differ and no port is added.
  const Case cases[] = {
      {"two of one model",
       model("ESP32-C3", "ESP32-C3"),
       {"Go to board ESP32-C3 on ttyACM0", "Go to board ESP32-C3 on ttyACM1",
        "Open monitor on ESP32-C3 on ttyACM0", "Open monitor on ESP32-C3 on ttyACM1",
        "Reset ESP32-C3 on ttyACM0", "Erase flash on ESP32-C3 on ttyACM0…",
        "Read board info from ESP32-C3 on ttyACM0", "Reset ESP32-C3 on ttyACM1",
        "Erase flash on ESP32-C3 on ttyACM1…", "Read board info from ESP32-C3 on ttyACM1"}},
      {"two bound to projects for one chip",
       [](live::Board& board, int) { board.chip_name = "ESP32-C3"; },
       {"Go to board ESP32-C3 on ttyACM0", "Go to board ESP32-C3 on ttyACM1",
        "Open monitor on ESP32-C3 on ttyACM0", "Open monitor on ESP32-C3 on ttyACM1",
        "Reset ESP32-C3 on ttyACM0", "Erase flash on ESP32-C3 on ttyACM0…",
        "Read board info from ESP32-C3 on ttyACM0", "Reset ESP32-C3 on ttyACM1",
        "Erase flash on ESP32-C3 on ttyACM1…", "Read board info from ESP32-C3 on ttyACM1"}},
      {"two models",
       model("ESP32-C3", "ESP32-S3"),
       {"Go to board ESP32-C3", "Go to board ESP32-S3", "Open monitor on ESP32-C3",
        "Open monitor on ESP32-S3", "Reset ESP32-C3", "Erase flash on ESP32-C3…",
        "Read board info from ESP32-C3", "Reset ESP32-S3", "Erase flash on ESP32-S3…",
        "Read board info from ESP32-S3"}},
  };
  for (const auto& c : cases) {
    Listing l;
    // Ids and ports differ in every case, so only the label can clash.
    for (int i = 0; i < 2; ++i) {
      live::Board b{};
      b.id = fmt::format("C3BOARD{}", i);
      b.port.path = fmt::format("/dev/ttyACM{}", i);
      c.know(b, i);
      l.edit([&](store::Store& s) { s.live.boards.push_back(b); });
    }
    const auto got = l.labels(Page::Home);
    auto from = std::find(got.begin(), got.end(), "Go to Recordings") + 1;
    auto to = std::find(got.begin(), got.end(), "Open settings");
    EXPECT_EQ(Labels(from, to), c.rows) << c.what;
  }
}

TEST(Commands, ToolchainRowsFollowTheCheckAndWaitForASetUp) {
  using namespace korl_core::doctor;
  struct Case {
    std::string name;
    std::vector<Check> checks;
    bool setting_up;
    Labels rows;  // between "Select theme…" and "Show key bindings"
  };
  // The third value marks a check as optional, which here only xtensa is.
  const Check rustup{"rustup", status::Ok{"1.27"}, false, ""};
  const Check cargo_missing{"cargo", status::Missing{}, false, ""};
  const Check espflash_old{"espflash", status::Outdated{"2.0", "3.0"}, false, ""};
  const Check xtensa_missing{"xtensa", status::Missing{}, true, ""};
  // "missing" has an outdated espflash too, yet offers only the install. In "xtensa" the missing
  // check is optional, so it brings no "Install toolchain" row, just the one of its own, and
  // without rustup not even that.
  const std::vector<Case> cases = {
      {"all there", {rustup}, false, {"Check toolchain again"}},
      {"missing",
       {rustup, cargo_missing, espflash_old},
       false,
       {"Check toolchain again", "Install toolchain"}},
      {"outdated", {rustup, espflash_old}, false, {"Check toolchain again", "Update toolchain"}},
      {"xtensa",
       {rustup, xtensa_missing},
       false,
       {"Check toolchain again", "Install Xtensa toolchain"}},
      {"xtensa without rustup", {xtensa_missing}, false, {"Check toolchain again"}},
      {"setting up", {rustup, cargo_missing}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l;
    l.edit([&](store::Store& s) {
      s.toolchain = store::Toolchain{c.checks};
      // The toolchain is set in this case as well, so the empty result comes from the running
      // set-up and not from a check that was never made.
      if (c.setting_up) s.setup = store::setup_state::Running{"installing"};
    });
    const auto got = l.labels(Page::Home);
    // Updater rows would fall into the same stretch, but this app has no updater global, so what
    // is left belongs to the toolchain.
    auto from = std::find(got.begin(), got.end(), "Select theme…") + 1;
    auto to = std::find(got.begin(), got.end(), "Show key bindings");
    EXPECT_EQ(Labels(from, to), c.rows);
  }
}

TEST(Commands, UpdateRowsNeedAnInstalledCopy) {
  struct Case {
    std::string name;
    bool updater;
    bool installed;  // else it runs from a build folder
    Labels rows;     // between "Select theme…" and "Show key bindings"
  };
  // An updater without an install folder adds neither row, so its presence alone is not enough.
  // The installed case gets both, as nothing is linked yet.
  const std::vector<Case> cases = {
      {"no updater", false, false, {}},
      {"build folder", true, false, {}},
      {"installed, nothing linked", true, true, {"Check for updates", "Install command line tool"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l;
    if (c.updater) {
      // Left empty, this tells the updater that the program runs from a build folder. Otherwise it
      // names a folder inside the test's own home that holds a small "korl" script.
      std::optional<std::filesystem::path> folder;
      if (c.installed) {
        folder = l.home.folder / "install";
        std::filesystem::create_directories(*folder);
        std::ofstream(*folder / "korl") << "#!/bin/sh\n";
      }
      // Set before labels() is called, because commands() looks for the global while it builds the
      // list.
      l.app.set_global(updater::GlobalUpdater{
          updater::Updater::create(l.app, folder, false, [] { return std::uint64_t(0); }), {}});
    }
    const auto got = l.labels(Page::Home);
    // The store has no toolchain here, so this stretch can hold only the updater's rows.
    auto from = std::find(got.begin(), got.end(), "Select theme…") + 1;
    auto to = std::find(got.begin(), got.end(), "Show key bindings");
    EXPECT_EQ(Labels(from, to), c.rows);
  }
}

}  // namespace
}  // namespace korl_desktop::views::command_palette
