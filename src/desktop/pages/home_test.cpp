/*
 * Checks the home page from the outside: a test puts the store or the settings into a state, then
 * reads the texts and ids on the page, clicks, and compares what was dispatched, asked of the
 * platform or saved. The wording helpers and the column count are called directly. HomeRunState
 * builds on HomePageTest and adds projects with a run session in a chosen phase, using a fixed
 * time and zone so that the expected texts do not depend on the machine. The ids and sentences are
 * matched against those in home.cpp, so a change there needs one here.
 */
#include "desktop/pages/home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/toolchain/doctor.hpp"
#include "desktop/pages/page_test.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::views {
namespace {

namespace fs = std::filesystem;
using testing::check;
using testing::kMissing;
using testing::kOk;
using testing::PageTest;

live::Board board(std::string id, std::string path, std::optional<std::string> name = {},
                  bool usb = true) {
  live::Board b;
  b.id = std::move(id);
  b.port.path = std::move(path);
  // Reads b.id and not `id`, which has been moved from by now. Leaving `usb` false keeps the
  // port's USB data empty, and the page then calls the board a "serial port".
  if (usb) b.port.usb = korl_core::espflash::Usb{0x303A, 0x1001, b.id};
  b.name = std::move(name);
  return b;
}


// Fills in the three fields that the agent step reads and leaves the others at their defaults.
korl_core::audit::Entry entry(std::string client, std::string tool, uint64_t ts) {
  korl_core::audit::Entry e;
  e.client = std::move(client);
  e.tool = std::move(tool);
  e.ts = ts;
  return e;
}

// The agent clients' configuration folder is the home's, whatever the machine sets.
struct HomePageTest : PageTest<HomePage> {
  HomePageTest() : PageTest({{"XDG_CONFIG_HOME", "home/.config"}}) {}
  // Everything the checklist asks for is done: checked toolchain, a board, a project, a call.
  void all_done() {
    open("blink");
    act([](store::Store& s, auto&) {
      // Together with the project opened above, the toolchain, the board and the call cover each
      // condition in steps_left; leaving one out would keep the checklist up.
      s.toolchain = store::Toolchain{{check("rustup", kOk), check("cargo", kOk)}};
      s.live.boards = {board("C3HOME", "/dev/ttyACM0", "Desk board")};
      s.live.entries = {entry("claude-code", "build", s.refreshed_at)};
    });
  }
  // Turns the checklist off so that the set-up rows can be read while steps are still left.
  void no_guide() {
    configure([](settings::Settings& s) { s.layout.get_started = false; });
  }
};

TEST_F(HomePageTest, AFirstStartGreetsAndWalksThroughTheFourSteps) {
  auto shown = texts();
  EXPECT_TRUE(shows("Welcome to korl"));
  EXPECT_TRUE(shows("Build, flash and watch Rust firmware on ESP32 boards."));
  EXPECT_TRUE(shows("Get started"));
  for (const char* step : {"Check the toolchain", "Plug in a board", "Create or open a project",
                           "Connect an AI agent"})
    EXPECT_TRUE(shows(step)) << step;
  EXPECT_TRUE(has("new-card"));
  EXPECT_TRUE(has("open-card"));
  // The Setup section is held back while the checklist is up, and the view switch is drawn only
  // with a project open.
  EXPECT_FALSE(shows("Setup"));
  EXPECT_FALSE(has("projects-view"));
}

TEST_F(HomePageTest, TheChecklistGivesWayToTheSetupRowsOnceDoneOrHidden) {
  all_done();
  EXPECT_TRUE(shows("Welcome back"));
  EXPECT_FALSE(shows("Get started"));
  EXPECT_TRUE(has("setup-toolchain"));
  EXPECT_TRUE(has("setup-board"));
  EXPECT_TRUE(has("setup-agents"));

  // A step left again brings the checklist back while the setting is on.
  act([](store::Store& s, auto&) { s.live.boards.clear(); });
  // The project, the toolchain and the call are still there, so the missing board alone is enough
  // to bring the checklist back.
  EXPECT_TRUE(shows("Get started"));
  EXPECT_FALSE(has("setup-board"));

  // Hide turns the setting off for good, whatever is left to do.
  ASSERT_TRUE(click("hide-guide"));
  EXPECT_FALSE(settings().layout.get_started);
  // Looks in the file as well as in memory, since the choice has to survive a restart.
  EXPECT_NE(korl_test::read_file(home.korl_home() / "desktop.toml").find("get_started = false"),
            std::string::npos);
  EXPECT_FALSE(shows("Get started"));
  // The boards were cleared above, so the row has its two texts and no "Open" button.
  EXPECT_TRUE(texts_in("setup-board") ==
              std::vector<std::string>({"Board", "No board plugged in. Connect one over USB."}));
}

// The toolchain's step and its set-up row, in each state of the check and the set-up.
TEST_F(HomePageTest, TheToolchainStepAndRowFollowTheCheckAndTheSetUp) {
  // One case feeds both views: title, description and buttons belong to the checklist step, row
  // and row_button to the set-up row. A state that only one of the two handles differently
  // therefore shows up here.
  struct Case {
    const char* name;
    std::optional<store::Toolchain> toolchain;
    store::Setup setup;
    bool checking;
    const char* title;
    std::string description;
    std::vector<const char*> buttons;
    std::string row;
    const char* row_button;
  };
  // The espup check passes a third argument of true. The "complete" case below has the same check
  // and still expects a finished toolchain, so such an entry does not count as missing.
  const store::Toolchain missing_espflash{
      {check("rustup", kOk), check("espflash", kMissing), check("espup", kMissing, true)}};
  const store::Toolchain no_rustup{{check("rustup", kMissing), check("cargo", kMissing)}};
  // Has no rustup check at all, which must lead to the same "Install Rust" step as one that is
  // Missing.
  const store::Toolchain nameless{{check("cargo", kMissing)}};
  const store::Toolchain complete{{check("rustup", kOk), check("espup", kMissing, true)}};
  const std::string korl = "~/.korl";
  // The "running" case keeps a toolchain with missing tools on purpose: the step must report the
  // install and not the result of the last check. "failed", "checking" and "unchecked" have no
  // result and differ only in the set-up state and the pending check.
  const Case cases[] = {
      {"running", missing_espflash, store::setup_state::Running{"Installing espflash"}, false,
       "Installing the toolchain", "Installing espflash. This runs in the background, keep going.",
       {}, "Installing: Installing espflash", "Details"},
      {"failed", std::nullopt, store::setup_state::Failed{"Could not reach the server."}, false,
       "Toolchain setup failed", "Could not reach the server.", {"retry-setup", "setup-details"},
       "Could not reach the server.", "Try again"},
      {"checking", std::nullopt, store::setup_state::Idle{}, true, "Checking the toolchain",
       "Looking for rustup, cargo and the pinned espflash tools.", {},
       "Checking what is installed…", "Details"},
      {"unchecked", std::nullopt, store::setup_state::Idle{}, false, "Check the toolchain",
       "korl looks for rustup, cargo and the pinned espflash tools.", {"check-now"},
       "Not checked yet.", "Check now"},
      {"no rustup", no_rustup, store::setup_state::Idle{}, false, "Install Rust",
       "korl needs rustup. Install it, then check again.", {"rustup", "check-again"},
       "korl needs rustup. Install it, then check again.", "Open rustup.rs"},
      {"no rustup check", nameless, store::setup_state::Idle{}, false, "Install Rust",
       "korl needs rustup. Install it, then check again.", {"rustup", "check-again"},
       "korl needs rustup. Install it, then check again.", "Open rustup.rs"},
      {"missing", missing_espflash, store::setup_state::Idle{}, false, "Install the toolchain",
       missing_espflash.missing_summary() + ". korl installs pinned versions into " + korl + ".",
       {"install", "toolchain-details"}, missing_espflash.missing_summary() + ".", "Install"},
      // What only the Xtensa chips need is not a step left.
      {"complete", complete, store::setup_state::Idle{}, false, "Toolchain installed",
       "Pinned tools in " + korl, {}, "Pinned tools installed in " + korl + ".", "Details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end of each round turns the checklist off, so it has to be turned on again before the
    // step can be read.
    configure([](settings::Settings& s) { s.layout.get_started = true; });
    act([&](store::Store& s, store::Store::Context& cx) {
      // The cases share one store, so every input is set anew. A pending check is made by really
      // starting one, and an empty Task ends what an earlier case left. The toolchain and the
      // set-up are assigned after this, so the case's values replace whatever the call did to
      // them.
      if (c.checking) {
        s.check_toolchain(cx);
      } else {
        s.checking = korl_ui::Task();
      }
      s.toolchain = c.toolchain;
      s.setup = c.setup;
      // A board, a project's absence and no activity keep the checklist up.
    });
    EXPECT_TRUE(shows(c.title));
    EXPECT_TRUE(shows(c.description));
    // Goes through the ids of all the step's buttons and not just the wanted ones, so a button
    // that does not belong to the state fails too.
    for (const char* id : {"retry-setup", "setup-details", "check-now", "rustup", "check-again",
                           "install", "toolchain-details"}) {
      // Compares as string_view because two const char* would be compared by address and not by
      // their characters.
      const bool wanted = std::ranges::find_if(c.buttons, [&](const char* b) {
                            return std::string_view(b) == id;
                          }) != c.buttons.end();
      EXPECT_EQ(has(id), wanted) << id;
    }
    no_guide();
    const auto row = texts_in("setup-toolchain");
    // Title, description and button. Stopping here on another count keeps the two lines below from
    // reading past the end.
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[1], c.row);
    EXPECT_EQ(row[2], c.row_button);
  }
}

TEST_F(HomePageTest, TheToolchainButtonsRunTheStoreAndOpenTheInstallerSite) {
  act([](store::Store& s, auto&) {
    s.toolchain = store::Toolchain{{check("rustup", kMissing)}};
  });
  ASSERT_TRUE(click("rustup"));
  EXPECT_EQ(platform.calls, std::vector<std::string>{"url https://rustup.rs/"});
  // The click goes to the store and not through an action: the check is pending, and the page has
  // moved to the checking step.
  ASSERT_TRUE(click("check-again"));
  EXPECT_TRUE(now().checking.pending());
  EXPECT_TRUE(shows("Checking the toolchain"));

  act([](store::Store& s, auto&) {
    // With a result in place the page leaves the checking step, whether or not the check started
    // above is still pending. rustup is found and espflash is not, which is the state that offers
    // "Install" and "Details".
    s.toolchain = store::Toolchain{{check("rustup", kOk), check("espflash", kMissing)}};
  });
  ASSERT_TRUE(click("toolchain-details"));
  // The fixture notes the action, and the home page is still there for the next click to find its
  // "Install" button.
  EXPECT_EQ(dispatched, std::vector<std::string>{"Navigate Toolchain"});
  ASSERT_TRUE(click("install"));
  EXPECT_TRUE(std::holds_alternative<store::setup_state::Running>(now().setup));
  EXPECT_TRUE(shows("Installing the toolchain"));
}

TEST_F(HomePageTest, TheBoardStepAndRowNameTheFirstBoardOnly) {
  act([](store::Store& s, auto&) {
    // The first board has neither a name nor USB data, the second has both, so the texts also show
    // that the page does not look for the best-known board but takes the first.
    s.live.boards = {board("A1", "/dev/ttyUSB3", std::nullopt, false),
                     board("B2", "/dev/ttyACM1", "Second")};
  });
  // A board known by its port alone: the title names the port, and the line under it does not
  // say it again.
  EXPECT_TRUE(shows("Board on ttyUSB3 connected"));
  EXPECT_TRUE(shows("serial port"));
  EXPECT_FALSE(shows("serial port on /dev/ttyUSB3"));
  EXPECT_FALSE(shows("Second connected"));

  // Only the USB data is added; the board stays unnamed. The kind changes from "serial port" to
  // "native USB", and the port is still left out of the line.
  act([](store::Store& s, auto&) { s.live.boards[0].port.usb = korl_core::espflash::Usb{0x303A, 1}; });
  EXPECT_TRUE(shows("native USB"));
  EXPECT_FALSE(shows("native USB on /dev/ttyUSB3"));

  no_guide();
  EXPECT_EQ(texts_in("setup-board"), std::vector<std::string>({"Board", "Board on ttyUSB3", "Open"}));
  ASSERT_TRUE(click("setup-board-action"));
  // The page to open is told by the board's id, A1, and not by its path.
  EXPECT_EQ(dispatched, std::vector<std::string>{"Navigate Board A1"});
}

// A board with a name of its own first: the port is said where the name does not say it.
TEST_F(HomePageTest, TheBoardStepSaysTheNamedBoardsPort) {
  act([](store::Store& s, auto&) {
    // The reverse order of the test above: the named board leads, so both the step and the row
    // must add the path.
    s.live.boards = {board("B2", "/dev/ttyACM1", "Second", false),
                     board("A1", "/dev/ttyUSB3", std::nullopt, false)};
  });
  EXPECT_TRUE(shows("Second connected"));
  EXPECT_TRUE(shows("serial port on /dev/ttyACM1"));
  no_guide();
  EXPECT_EQ(texts_in("setup-board"),
            std::vector<std::string>({"Board", "Second on /dev/ttyACM1", "Open"}));
}

TEST_F(HomePageTest, TheProjectAndAgentStepsNameTheFirstProjectAndTheNewestCall) {
  open("blink");
  open("radio");
  act([](store::Store& s, auto&) {
    // Times are in milliseconds: 7 * 60'000 is seven minutes and 3 * 60'000 is three. The later
    // call is last in the list, and it is the one the step must name.
    s.live.entries = {entry("cursor", "flash", s.refreshed_at - 7 * 60'000),
                      entry("claude-code", "build", s.refreshed_at - 3 * 60'000)};
  });
  EXPECT_TRUE(shows("Project open"));
  EXPECT_TRUE(shows("blink"));
  EXPECT_TRUE(shows("Agent connected"));
  EXPECT_TRUE(shows("claude-code ran build 3 min ago"));
}

TEST_F(HomePageTest, TheStepButtonsDispatchTheirActions) {
  // None of these clicks changes the store, so the checklist and the start cards stay up for the
  // whole loop. The actions pile up in `dispatched` in the order of the clicks, and each start
  // card gives the same action as its button in the checklist.
  for (const char* id : {"guide-new", "guide-open", "guide-agents", "new-card", "open-card"})
    ASSERT_TRUE(click(id)) << id;
  EXPECT_EQ(dispatched, std::vector<std::string>({"NewProject", "OpenFolder", "Navigate Agents",
                                                  "NewProject", "OpenFolder"}));
}

TEST_F(HomePageTest, TheNoticeCanBeDismissedAndEachReadProblemIsAWarning) {
  act([](store::Store& s, auto&) {
    s.notice = "Could not open ~/x: No Cargo.toml.";
    s.live.problems = {"boards.toml cannot be read.", "agent.log cannot be read."};
  });
  EXPECT_TRUE(shows("Could not open ~/x: No Cargo.toml."));
  EXPECT_TRUE(shows("boards.toml cannot be read."));
  EXPECT_TRUE(shows("agent.log cannot be read."));
  ASSERT_TRUE(click("dismiss"));
  // Looks at the store and at the page: the notice must be gone from the state and not merely from
  // view.
  EXPECT_FALSE(now().notice.has_value());
  EXPECT_FALSE(shows("Could not open ~/x: No Cargo.toml."));
}

TEST_F(HomePageTest, TheAgentsRowNamesTheConnectedClientsInRowOrder) {
  no_guide();
  // The store has been given no connections yet, so the row offers "Connect".
  EXPECT_EQ(texts_in("setup-agents"),
            std::vector<std::string>(
                {"AI agents",
                 "No agent connected. Optional: lets Claude Code, Codex or Cursor build and flash.",
                 "Connect"}));
  // The same korl entry goes into the files of three clients. Two of them keep it under
  // "mcpServers" and VS Code under "servers".
  const nlohmann::ordered_json korl = {{"command", "/usr/bin/korl"}, {"args", {"mcp"}}};
  home.dir().write("home/.cursor/mcp.json",
                   nlohmann::ordered_json({{"mcpServers", {{"korl", korl}}}}).dump());
  home.dir().write("home/.config/Code/User/mcp.json",
                   nlohmann::ordered_json({{"servers", {{"korl", korl}}}}).dump());
  home.dir().write("home/.config/Claude/claude_desktop_config.json",
                   nlohmann::ordered_json({{"mcpServers", {{"korl", korl}}}}).dump());
  // Created once the three files are in place, then handed to the store, where the row reads it.
  auto connections = connections::Connections::create(app);
  act([&](store::Store& s, auto&) { s.connections = connections; });
  // The result may not be there at once, so the test waits until three clients are reported. The
  // row's text is meaningful only after that, hence the ASSERT.
  ASSERT_TRUE(until([&] { return connections.read().connected().size() == 3; }));
  // The names appear in the order of the list of clients, joined by commas, and the button now
  // says "Manage".
  EXPECT_EQ(texts_in("setup-agents"),
            std::vector<std::string>(
                {"AI agents", "Cursor, VS Code, Claude Desktop connected.", "Manage"}));
  ASSERT_TRUE(click("setup-agents-action"));
  EXPECT_EQ(dispatched, std::vector<std::string>{"Navigate Agents"});
}

TEST_F(HomePageTest, ChoosingTheViewAlreadyShownSavesNothing) {
  open("blink");
  configure([](settings::Settings& s) { s.layout.projects_view = settings::ProjectsView::Grid; });
  const auto file = home.korl_home() / "desktop.toml";
  // With the file removed, its presence afterwards tells whether a click saved anything.
  fs::remove(file);
  ASSERT_TRUE(click("projects-view/1"));  // "Grid", the one shown
  EXPECT_FALSE(fs::exists(file));
  // The other option does change the setting, so the file is written again, with the view in lower
  // case.
  ASSERT_TRUE(click("projects-view/0"));
  EXPECT_EQ(settings().layout.projects_view, settings::ProjectsView::List);
  EXPECT_NE(korl_test::read_file(file).find("projects_view = \"list\""), std::string::npos);
}

// ---- the projects

TEST(HomeProjects, BoundTextFindsThePresentBoardWhateverTheCaseOfItsId) {
  // Calls bound_text directly, without a page, with each kind of project file: a board in another
  // case, one not plugged in, none at all, and a file that cannot be read.
  struct Case {
    const char* name;
    std::optional<std::string> board;  // in korl.toml; none: no [board]
    bool unreadable;
    const char* expected;
  };
  const Case cases[] = {
      {"other case", "c3desk", false, "Bound to Desk board"},
      {"unplugged", "C3Gone", false, "Bound to C3Gone"},
      {"no board", std::nullopt, false, "No board bound"},
      {"unreadable", std::nullopt, true, "No board bound"},
  };
  // The matching board is the second, so the search has to get past one that does not match.
  const std::vector<live::Board> boards = {board("OTHER", "/dev/ttyACM1"),
                                           board("C3DESK", "/dev/ttyACM0", "Desk board")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live::Opened project;
    if (c.unreadable) {
      // A file that cannot be read is an error value and not an empty config, and bound_text has
      // to cope with having no config to ask.
      project.config = std::unexpected(std::string("korl.toml: line 1: expected a key"));
    } else {
      project.config = c.board ? korl_core::config::ProjectConfig::bound_to(*c.board)
                               : korl_core::config::ProjectConfig{};
    }
    EXPECT_EQ(home::bound_text(project, boards), c.expected);
  }
}

TEST(HomeProjects, GridColumnsFollowTheContentWidthLessTheSidebar) {
  struct Case {
    float width, sidebar;
    int columns;
  };
  // 1048 less 208 and 48 is 792, exactly three cards of 264, so the limit itself must count as 3.
  // 3000 has room for ten and is held at 4, and 100 with a sidebar of 400 falls below zero and is
  // raised to 1.
  for (const auto& c : std::vector<Case>{{1000, 208, 2},
                                         {1400, 208, 4},
                                         {600, 208, 1},
                                         {1100, 208, 3},
                                         {1048, 208, 3},
                                         {3000, 208, 4},
                                         {100, 400, 1}}) {
    EXPECT_EQ(home::grid_columns(c.width, c.sidebar), c.columns) << c.width << " " << c.sidebar;
  }
}

struct HomeRunState : HomePageTest {
  // Empty until job() has run; it then holds the newest session, which the tests read directly.
  std::optional<korl_ui::Entity<session::RunSession>> session;
  // A project with a run session in `phase`, on `port` once the job has resolved one.
  void job(live::ProjectId id, session::Phase phase, std::optional<std::string> port = {},
           std::string board_id = {}) {
    auto made = app.make<session::RunSession>(app);
    app.update(made, [&](session::RunSession& r, auto& cx) {
      std::vector<session::Update> batch;
      // The port goes in ahead of the phase, so the session already knows its board when the phase
      // arrives. Without a port the batch holds just the phase, as for a job that has not found a
      // board.
      if (port) batch.push_back(session::Port{*port, board_id});
      batch.push_back(std::move(phase));
      r.apply(std::move(batch), cx);
    });
    act([&](store::Store& s, auto&) {
      // emplace leaves an existing entry alone, so the old one has to go first. Otherwise a second
      // call for the same project would keep the earlier session in the store.
      s.running.erase(id);
      s.running.emplace(id, store::Running{made, {}, std::nullopt});
    });
    session = made;
  }
};

TEST_F(HomeRunState, EachPhaseHasItsMarkerAndWords) {
  const auto id = open("blink");
  act([](store::Store& s, auto&) {
    // One board has a name and the other is known by its port alone, so both ways of naming a
    // board in a sentence are covered.
    s.live.boards = {board("C3DESK", "/dev/ttyACM0", "Desk board"),
                     board("C3ANON", "/dev/ttyACM1")};
  });
  // 2025-03-06 12:00:00 UTC, seen from UTC.
  const uint64_t noon = 1'741'262'400'000;
  // The moment and the zone are both fixed, as the texts contain clock times.
  const auto at = live::Now::at(noon, live::TimeZone::coordinated());
  namespace phase = session::phase;
  struct Case {
    const char* name;
    session::Phase phase;
    std::optional<std::string> port;
    bool spinning;
    std::optional<ui::Color> dot;
    std::string text;
  };
  // Times are in milliseconds and 3'600'000 is an hour: noon less three hours plus 7'000 gives
  // 09:00:07, and noon less 26 hours falls on the day before and so shows the date, "Mar 5 10:00".
  // A port that matches no board is named by its path, as in "Flashing /dev/ttyUSB9".
  const Case cases[] = {
      {"idle", phase::Idle{}, {}, false, {}, "Not run yet"},
      {"first crate", phase::Building{"esp-hal", 1}, {}, true, {}, "Building · 1 crates"},
      {"flashing without a board", phase::Flashing{}, {}, true, {}, "Flashing the board"},
      {"flashing", phase::Flashing{}, "/dev/ttyACM0", true, {}, "Flashing Desk board"},
      {"running today", phase::Running{int64_t(noon - 3 * 3'600'000 + 7'000)}, "/dev/ttyACM0",
       false, ui::Color::Success, "Running on Desk board · since 09:00:07"},
      {"running since yesterday", phase::Running{int64_t(noon - 26 * 3'600'000)}, "/dev/ttyACM0",
       false, ui::Color::Success, "Running on Desk board · since Mar 5 10:00"},
      {"unknown port", phase::Flashing{}, "/dev/ttyUSB9", true, {}, "Flashing /dev/ttyUSB9"},
      {"cleaning", phase::Cleaning{}, {}, true, {}, "Cleaning"},
      {"done", phase::Done{"Built in 3.1 s"}, {}, false, {}, "Built in 3.1 s"},
      {"stopped", phase::Stopped{}, {}, false, {}, "Stopped"},
      {"board back", phase::BoardBack{}, "/dev/ttyACM0", false, {}, "Desk board is back"},
      // A board known by its port alone is "the board on" it inside a sentence, as elsewhere.
      {"running on a board known by its port", phase::Running{int64_t(noon - 3 * 3'600'000)},
       "/dev/ttyACM1", false, ui::Color::Success,
       "Running on the board on ttyACM1 · since 09:00:00"},
      {"flashing a board known by its port", phase::Flashing{}, "/dev/ttyACM1", true, {},
       "Flashing the board on ttyACM1"},
      {"a board known by its port back", phase::BoardBack{}, "/dev/ttyACM1", false, {},
       "The board on ttyACM1 is back"},
      {"failed", phase::Failed{"espflash failed", std::nullopt, std::nullopt}, {}, false,
       ui::Color::Error, "espflash failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the project's session for each case, so no phase or port is carried over from the
    // one before.
    job(id, c.phase, c.port);
    const auto state = home::run_state(session->read(), now(), at);
    EXPECT_EQ(state.spinning, c.spinning);
    EXPECT_EQ(state.dot, c.dot);
    EXPECT_EQ(state.text, c.text);
  }
}

// The board of a run is unplugged, then plugged in on another path: the row read "Running on"
// all along, then named the old path.
TEST_F(HomeRunState, ARunningRowFollowsItsBoardThroughAReplug) {
  const auto id = open("blink");
  const uint64_t noon = 1'741'262'400'000;
  const auto at = live::Now::at(noon, live::TimeZone::coordinated());
  // The session gets the board's id as well as its port, so that it can be found again on another
  // path. It is made once, before the loop, because the cases are successive moments of one run.
  job(id, session::phase::Running{int64_t(noon - 3'600'000)}, "/dev/ttyACM0", "C3DESK");
  struct Case {
    const char* name;
    std::vector<live::Board> boards;
    std::optional<ui::Color> dot;
    std::string text;
  };
  // The order tells the story: present, gone, then back on ttyACM3 where the run began on ttyACM0.
  // The start time must stay 11:00:00 throughout, an hour before noon.
  const Case cases[] = {
      {"plugged in", {board("C3DESK", "/dev/ttyACM0", "Desk board")}, ui::Color::Success,
       "Running on Desk board · since 11:00:00"},
      {"unplugged", {}, {}, "Desk board is unplugged · the run goes on once it is back"},
      {"back elsewhere", {board("C3DESK", "/dev/ttyACM3", "Desk board")}, ui::Color::Success,
       "Running on Desk board · since 11:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    act([&](store::Store& s, auto&) {
      s.live.boards = c.boards;
      // In the "unplugged" case the list of boards is empty, so the name in the expected text has
      // to come from this remembered label, stored under the id in lower case.
      s.live.labels["c3desk"] = "Desk board";
    });
    const auto state = home::run_state(session->read(), now(), at);
    EXPECT_EQ(state.dot, c.dot);
    EXPECT_EQ(state.text, c.text);
  }
}

TEST_F(HomeRunState, TheListShowsTheBoundBoardOrTheJobAndTheGridOnlyTheJob) {
  // The second argument is the project's file. It spells the id in lower case, while the board
  // reports "C3DESK".
  const auto blink = open("blink", "[board]\nid = \"c3desk\"\n");
  const auto radio = open("radio");
  job(radio, session::phase::Failed{"The board did not answer.", std::nullopt, std::nullopt});
  act([](store::Store& s, auto&) {
    s.live.boards = {board("C3DESK", "/dev/ttyACM0", "Desk board")};
  });
  // These build the same ids as project_key in home.cpp: the prefix, a dash and the number of the
  // project.
  const auto row = [](live::ProjectId id) { return "project-row-" + std::to_string(id.value); };
  const auto card = [](live::ProjectId id) { return "project-card-" + std::to_string(id.value); };
  auto blink_row = texts_in(row(blink));
  ASSERT_GE(blink_row.size(), 4u);
  EXPECT_EQ(blink_row[0], "blink");
  EXPECT_EQ(blink_row[1], "unknown chip");
  EXPECT_EQ(blink_row[2], "~/blink");
  EXPECT_EQ(blink_row[3], "Bound to Desk board");
  // In the list the job takes the place of the board's text, so the fourth text is the failure and
  // not "No board bound".
  EXPECT_EQ(texts_in(row(radio))[3], "The board did not answer.");

  configure([](settings::Settings& s) { s.layout.projects_view = settings::ProjectsView::Grid; });
  EXPECT_FALSE(has(row(blink)));
  // No job, so the card stops after three texts. "radio" below has a failed job and gets a fourth,
  // while its line about the board stays.
  EXPECT_EQ(texts_in(card(blink)),
            std::vector<std::string>({"blink", "unknown chip · Bound to Desk board",
                                      "~/blink"}));
  EXPECT_EQ(texts_in(card(radio)),
            std::vector<std::string>({"radio", "unknown chip · No board bound",
                                      "~/radio",
                                      "The board did not answer."}));

  ASSERT_TRUE(click(card(radio)));
  EXPECT_EQ(dispatched, std::vector<std::string>{"Navigate Project " + std::to_string(radio.value)});
}

TEST_F(HomePageTest, TheProjectMenuRevealsTheFolderOrClosesTheProject) {
  const auto blink = open("blink");
  const auto menu = "project-menu-" + std::to_string(blink.value);
  // Entries are chosen by position: 0 shows the folder, 1 closes the project.
  ASSERT_TRUE(choose(menu, 0));
  // The platform gets the full path, not the form shortened with "~" that the row displays.
  EXPECT_EQ(platform.calls, std::vector<std::string>{"reveal " + (home.home() / "blink").string()});
  // The menu's click is its own: the row does not open the project too.
  EXPECT_TRUE(dispatched.empty());
  ASSERT_TRUE(choose(menu, 1));
  // Closing goes straight to the store. It was the one open project, so the page returns to its
  // first greeting.
  EXPECT_TRUE(now().projects.empty());
  EXPECT_TRUE(shows("Welcome to korl"));
}

}  // namespace
}  // namespace korl_desktop::views
