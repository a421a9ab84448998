// A board as a person watches it from the main window: the palette opens its monitor, the lines
// the board prints show in the monitor's output, a line typed in the send field reaches the
// board, and the board's name given by Rename is written to boards.toml.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_e2e.hpp"
#include "support/board_firmware.hpp"

namespace {

using korl_e2e::Desktop;
using namespace std::chrono_literals;

TEST(DesktopE2E, BoardMonitorShowsTheBoardsLinesSendsALineAndRenames) {
  korl_test::PtyBoard board{"ttyACM2"};
  Desktop app([&](Desktop& d) { d.plug({{&board, "E2EMON"}}); });
  ASSERT_TRUE(app.started());
  const std::string crumbs = app.area(215, 25, 300, 30);
  const std::string output = app.area(215, 255, 780, 60);
  ASSERT_TRUE(app.palette_to_new_page("monitor", crumbs)) << "Open monitor shows the board's page";
  const auto monitor = app.look("e2e-board-monitor", {crumbs, output});

  board.play_lines({"I (30) boot: hello from the board", "I (31) app: tick 1"});
  const auto lines = app.look_until("e2e-board-monitor-lines", {crumbs, output},
                                    [&](const auto& p) { return p[1] != monitor[1]; });
  EXPECT_NE(lines[1], monitor[1]) << "the monitor shows what the board printed";

  // The send field along the page's bottom edge.
  app.click(app.main_window(), 601, 629);
  app.type("hi");
  app.keys("Return");
  EXPECT_TRUE(board.wait_for_received("hi\n", korl_test::PtyBoard::Deadline(5s)))
      << "the board got: " << board.received();
  app.look("e2e-board-monitor-sent", {});

  // A click on the board's title opens the name field in its place. The click goes to the
  // title's start ("Board on"): where the title ends, and the Rename button begins, depends on
  // the port's path, a temporary folder of random letters, and a click between the two is lost.
  const std::string header = app.area(215, 70, 600, 40);
  const auto titled = app.look("e2e-board-titled", {header});
  app.click(app.main_window(), 250, 89);
  app.look_settled("e2e-board-rename-open", {header}, titled);
  app.keys("ctrl+a");
  app.type("bench-c3");
  app.keys("Return");
  const auto boards = app.home_file_once("boards.toml", "bench-c3");
  EXPECT_NE(boards.find("E2EMON"), std::string::npos) << boards;
  EXPECT_NE(boards.find("bench-c3"), std::string::npos) << boards;
  app.look("e2e-board-renamed", {});
}

// A defmt board whose project is not bound: every frame made a warning row saying that it could
// not be decoded, and the board's own warnings were lost among them. One notice above the rows
// counts the frames; the rows are the board's own lines.
TEST(DesktopE2E, UndecodedDefmtFramesAreOneNoticeNotARowEach) {
  korl_test::PtyBoard board{"ttyACM7"};
  Desktop app([&](Desktop& d) { d.plug({{&board, "E2EDEFMT"}}); });
  ASSERT_TRUE(app.started());
  const std::string crumbs = app.area(215, 25, 300, 30);
  const std::string output = app.area(215, 200, 780, 400);
  // Where rows go once a dozen are there, below the first few.
  const std::string lower = app.area(215, 400, 780, 200);
  ASSERT_TRUE(app.palette_to_new_page("monitor", crumbs)) << "Open monitor shows the board's page";
  const auto empty = app.look_settled("e2e-defmt-monitor", {output, lower});

  namespace board_output = korl_test::board_output;
  board.play(board_output::log("WARN", "low battery") + board_output::defmt_logs());
  const auto first = app.look_settled("e2e-defmt-first", {output, lower}, empty);
  board.play(board_output::defmt_logs() + board_output::defmt_logs());
  app.look_until("e2e-defmt-more", {output, lower},
                 [&](const auto& p) { return p[0] != first[0]; });
  const auto more = app.look_settled("e2e-defmt-more", {output, lower}, first);
  EXPECT_NE(more[0], first[0]) << "the notice counts the frames as they come";
  EXPECT_EQ(more[1], first[1]) << "and they make no rows";
  app.picture("e2e-defmt-notice");
}

}  // namespace
