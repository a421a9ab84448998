// A bench of boards with one `korl monitor` per board, the first of which serves the others: its
// end, the first of all, must cost the others no line and no end of their own, and must not wait
// on how fast they print.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "support/board_farm.hpp"
#include "support/counted_output.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoardFarm, WhenTheServingMonitorEndsFirstTheOthersLoseNoLineAndEndOnTheirOwn) {
  korl_test::TempHome home;
  for (int round = 1; round <= 3; ++round) {
    auto played = korl_test::play_farm_round(
        {.boards = 6, .first_lines = 100, .other_lines = 500, .pace = 2ms});
    ASSERT_EQ(played.failure, "") << "round " << round;
    for (std::size_t i = 0; i < played.monitors.size(); ++i) {
      const auto& monitor = played.monitors[i];
      EXPECT_EQ(monitor.status, 0) << "round " << round << ", monitor " << i << ": " << monitor.err;
      EXPECT_EQ(monitor.lost, 0u) << "round " << round << ", monitor " << i << ": " << monitor.err;
      EXPECT_EQ(monitor.gaps_announced, 0u)
          << "round " << round << ", monitor " << i << ": " << monitor.err;
      if (i > 0) {
        EXPECT_GE(monitor.hand_overs, 1u)
            << "round " << round << ", monitor " << i << " never went on past the first: "
            << monitor.err;
      }
    }
  }
}

// One pseudo-terminal board listed as a USB board, in a home of its own.
class HandOver : public testing::Test {
 protected:
  HandOver() {
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    ports.push_back({{"path", board_.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3HAND"}}},
                     {"description", "USB JTAG/serial debug unit"}});
    listed_ = work_.write("ports.json", ports.dump()).string();
  }

  korl_test::RunOptions options() const {
    korl_test::RunOptions o;
    o.env = {{"KORL_EXTRA_PORTS", listed_}, {"NO_COLOR", "1"}};
    o.cwd = work_.path();
    o.deadline = 300s;
    return o;
  }
  // The serving `korl monitor`, once it serves the hub socket.
  std::unique_ptr<korl_test::Running> serve(std::vector<std::string> extra) {
    std::vector<std::string> args = {"monitor", "--json", "--port", board_.port().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto serving = korl_test::start_korl(args, options());
    EXPECT_TRUE(korl_test::eventually(
        [&] { return std::filesystem::exists(home_.korl_home() / "hub.sock"); }, 60s))
        << serving->err();
    return serving;
  }
  // The board's numbered lines and END-OF-RUN, sent flat out.
  static std::vector<std::string> run_of(std::size_t lines) {
    std::vector<std::string> run;
    run.reserve(lines + 1);
    for (std::size_t n = 0; n < lines; ++n) run.push_back(fmt::format("sample {}", n));
    run.push_back("END-OF-RUN");
    return run;
  }

  korl_test::TempHome home_;
  korl_test::TempDir work_;
  korl_test::PtyBoard board_{"ttyACM0"};
  std::string listed_;
};

// The serving `korl monitor` ends on its own match or on Ctrl+C while a second terminal's
// `korl monitor` goes through it into a pipe that a slow script drains: it ends soon after, with
// the second far behind, and the second still prints every line and tells of no loss.
TEST_F(HandOver, AServingMonitorEndsWithoutWaitingForAFollowerThatPrintsSlowly) {
  constexpr std::size_t kLines = 30000;
  constexpr double kFollowerPace = 2000;  // lines a second: 15 s for the whole run
  struct Ending {
    const char* how;
    std::vector<std::string> args;
    int signal;  // 0: its own match ends it
    int status;
  };
  const Ending endings[] = {
      {"its match", {"--until", "END-OF-RUN"}, 0, 0},
      {"Ctrl+C", {}, SIGINT, 130},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    auto serving = serve(ending.args);
    korl_test::CountedOutput follower(
        {KORL_PROGRAM, "monitor", "--json", "--port", board_.port().string()},
        {"KORL_EXTRA_PORTS=" + listed_, "NO_COLOR=1"}, kFollowerPace);
    ASSERT_TRUE(follower.started());
    // Its join asks the serving process to reset the board, which a pseudo-terminal cannot: the
    // warning that says so is its first event, and it follows from then on.
    ASSERT_TRUE(korl_test::eventually([&] { return follower.events() >= 1; }, 60s))
        << serving->err();

    board_.play_lines(run_of(kLines));
    ASSERT_TRUE(serving->wait_for_out("\"END-OF-RUN\"", 120s)) << serving->err();
    const auto done = Clock::now();
    if (ending.signal != 0) serving->signal(ending.signal);
    EXPECT_EQ(serving->wait(120s), ending.status) << serving->err();
    const double ended_after_s = std::chrono::duration<double>(Clock::now() - done).count();
    const std::uint64_t printed_then = follower.lines();
    std::printf("[ figure ] the serving monitor ended %.2f s after %s, the follower %llu lines in\n",
                ended_after_s, ending.how, static_cast<unsigned long long>(printed_then));
    // Had it waited for the follower to read its ring to the end, the follower would have
    // printed all but the last few thousand lines by now.
    EXPECT_LT(printed_then, kLines / 2) << "the serving monitor waited for the follower's printing";

    ASSERT_TRUE(korl_test::eventually([&] { return follower.lines() >= kLines + 1; }, 120s))
        << "the follower printed " << follower.lines() << " lines";
    follower.signal(SIGINT);
    follower.wait();
    EXPECT_EQ(follower.lines(), kLines + 1);
    EXPECT_EQ(follower.lost(), 0u);
    EXPECT_EQ(follower.dropped(), 0u);
  }
}

// A second terminal's `korl monitor` stopped with Ctrl+Z while the serving one reads on and then
// ends: continued, it says exactly how many lines of the board it did not get, and for how long
// nobody read the board after the serving one ended, and follows on.
TEST_F(HandOver, AFollowerStoppedAcrossAHandOverSaysExactlyHowManyLinesItLost) {
  constexpr std::size_t kLines = 5000;
  auto serving = serve({});
  auto follower = korl_test::start_korl({"monitor", "--port", board_.port().string()}, options());
  ASSERT_TRUE(follower->wait_for_err("could not reset the board", 60s)) << follower->err();
  // Stopped as Ctrl+Z stops it. SIGSTOP, for the system discards a SIGTSTP that korl passes on
  // to itself when the test runs it in a process group no shell could continue (as ctest may).
  follower->signal(SIGSTOP);
  ASSERT_TRUE(korl_test::eventually([&] {
    auto state = korl_test::process_state(follower->pid());
    return state && state->state == 'T';
  }));

  board_.play_lines(run_of(kLines));
  ASSERT_TRUE(serving->wait_for_out("\"END-OF-RUN\"", 120s)) << serving->err();
  serving->signal(SIGINT);
  EXPECT_EQ(serving->wait(60s), 130) << serving->err();
  // The follower stays stopped a while after the hand-over: nobody reads the board meanwhile.
  std::this_thread::sleep_for(2s);
  follower->signal(SIGCONT);
  board_.play_lines({"after the hand-over"});
  ASSERT_TRUE(follower->wait_for_out("after the hand-over", 60s)) << follower->err();
  // A read it had asked for just before it stopped may have brought the first few lines; every
  // other line of the run is counted as lost, to the line.
  std::size_t got = 0;
  for (const auto& line : run_of(kLines)) {
    if (follower->out().find(line + "\n") != std::string::npos) ++got;
  }
  const std::string err = follower->err();
  const std::string lost = fmt::format(
      "=> {} lines of the board were lost in the hand-over, and the board then went unread for ",
      korl_core::text::thousands(kLines + 1 - got));
  const std::string unread = "s until this korl went on: what it printed meanwhile is lost too\n";
  const auto at = err.find(lost);
  ASSERT_NE(at, std::string::npos) << err;
  const auto end = err.find(unread, at);
  ASSERT_NE(end, std::string::npos) << err;
  // At least as long as the test kept it stopped after the serving one had ended.
  const double seconds = std::stod(err.substr(at + lost.size(), end - at - lost.size()));
  EXPECT_GE(seconds, 2.0) << err;
  EXPECT_EQ(follower->err().find("may be missing"), std::string::npos) << follower->err();
  follower->signal(SIGINT);
  EXPECT_EQ(follower->wait(60s), 130) << follower->err();
}

}  // namespace
