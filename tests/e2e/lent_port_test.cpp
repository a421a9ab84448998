// A port lent by a serving `korl monitor` to a terminal's `korl erase`: the erase writes the board
// in its own process, so it holds the port's lock for as long as it writes. Whatever ends the
// serving process meanwhile (SIGKILL, with a second `korl monitor` that takes the boards over, or
// two Ctrl+C), no reader opens the port before the erase is done, nor, when the borrower itself is
// killed, before the tool it started has gone.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/flash_lock.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes other than this test that have `device` open now.
std::set<pid_t> port_openers(const fs::path& device) {
  std::set<pid_t> openers;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fds(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fds != fd_end;
         fds.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fds->path(), link_ec) == device) openers.insert(pid);
    }
  }
  return openers;
}

class LentPort : public testing::Test {
 protected:
  LentPort() {
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    ports.push_back({{"path", board_.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3LOAN"}}},
                     {"description", "USB JTAG/serial debug unit"}});
    listed_ = work_.write("ports.json", ports.dump()).string();
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"espflash"});
    // The erase says it started, then writes until the test lets it end.
    fakes_.script("espflash", "touch '" + started().string() + "'\nwhile [ ! -e '" +
                                  done().string() + "' ]; do sleep 0.05; done\n");
  }

  korl_test::RunOptions options() const {
    korl_test::RunOptions o;
    o.env = {{"KORL_EXTRA_PORTS", listed_}, {"NO_COLOR", "1"}};
    o.cwd = work_.path();
    o.deadline = 120s;
    return o;
  }
  std::unique_ptr<korl_test::Running> monitor() const {
    return korl_test::start_korl({"monitor", "--port", board_.port().string()}, options());
  }
  fs::path started() const { return work_ / "started"; }
  fs::path done() const { return work_ / "done"; }

  korl_test::TempHome home_;
  korl_test::TempDir work_;
  korl_test::FakePrograms fakes_;
  korl_test::PtyBoard board_{"ttyACM0"};
  std::string listed_;
};

TEST_F(LentPort, NoReaderOpensThePortWhileTheBorrowerWritesItWhateverEndsTheServer) {
  struct Ending {
    const char* how;
    bool follower;  // a second `korl monitor` follows, and takes over once the first is gone
    std::vector<int> signals;
  };
  const Ending endings[] = {
      {"SIGKILL, a follower taking over", true, {SIGKILL}},
      {"two Ctrl+C", false, {SIGINT, SIGINT}},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    fs::remove(started());
    fs::remove(done());
    auto serving = monitor();
    ASSERT_TRUE(korl_test::eventually(
        [&] { return fs::exists(home_.korl_home() / "hub.sock"); }, 60s))
        << serving->err();
    std::unique_ptr<korl_test::Running> follower;
    if (ending.follower) {
      follower = monitor();
      // Played until it shows: what the board says before the follower joins is not its own.
      ASSERT_TRUE(korl_test::eventually(
          [&] {
            board_.play_lines({"followed"});
            return follower->wait_for_out("followed", 1s);
          },
          60s))
          << follower->err();
    }
    auto erase = korl_test::start_korl({"erase", "--port", board_.port().string()}, options());
    ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(started()); }, 60s))
        << erase->err();
    const fs::path device = board_.device();
    EXPECT_EQ(port_openers(device), std::set<pid_t>{}) << "the reader let go of the port";

    for (std::size_t i = 0; i < ending.signals.size(); ++i) {
      serving->signal(ending.signals[i]);
      // The first Ctrl+C asks the server to end once the loan is over; the second cuts it.
      if (i + 1 < ending.signals.size()) {
        ASSERT_TRUE(serving->wait_for_err("waiting for korl erase", 30s)) << serving->err();
      }
    }
    if (ending.signals.back() == SIGINT) {
      ASSERT_TRUE(korl_test::eventually([&] {
        const std::string err = serving->err();
        return err.find("back from korl erase") != std::string::npos ||
               err.find("waiting for it to let go") != std::string::npos;
      }, 30s)) << serving->err();
      EXPECT_EQ(serving->err().find("back from korl erase"), std::string::npos)
          << "the erase still writes: " << serving->err();
      EXPECT_NE(serving->err().find(fmt::format(
                    "korl erase (process {}) writes C3LOAN in its own process, which holds the "
                    "port until it is done; waiting for it to let go",
                    erase->pid())),
                std::string::npos)
          << serving->err();
    } else {
      EXPECT_EQ(serving->wait(30s), 128 + SIGKILL);
    }
    // The erase holds the port's lock, whatever became of the server, for as long as it writes.
    EXPECT_EQ(korl_core::hub::flash_lock::holder(board_.port().string()), "korl erase");
    // The port is watched while the erase writes on: long enough for a follower that would
    // take the boards over and open the port to have done so many times over.
    std::set<pid_t> opened;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      for (pid_t pid : port_openers(device)) opened.insert(pid);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(opened, std::set<pid_t>{}) << "a reader opened the port while the erase wrote it";
    EXPECT_EQ(korl_core::hub::flash_lock::holder(board_.port().string()), "korl erase");

    std::ofstream(done()) << "done";
    EXPECT_EQ(erase->wait(60s), 0) << erase->err();
    EXPECT_NE(erase->out().find("ok flash erased"), std::string::npos) << erase->out();
    // Whether a follower goes on across the server's end while another process writes the board
    // is not this test's to judge: only that it never opened the port under the writer.
    if (follower) {
      follower->signal(SIGINT);
      EXPECT_TRUE(follower->wait(60s).has_value()) << follower->err();
    } else {
      EXPECT_EQ(serving->wait(60s), 130) << serving->err();
    }
  }
}

TEST_F(LentPort, ABorrowerKilledOutrightKeepsThePortShutUntilItsToolHasGone) {
  // An erase tool whose writer is a process of its own that shrugs off the stop signals: the
  // tool's first process dies with korl erase, its writer writes on in the tool's group until
  // korl's guard kills it after its grace. (espflash alone dies with korl at once, which leaves
  // a window too small to aim at; the rule is the same.)
  fakes_.script("espflash", "port=; prev=\n"
                            "for a in \"$@\"; do [ \"$prev\" = --port ] && port=$a; prev=$a; done\n"
                            "(\n"
                            "  trap '' TERM INT HUP\n"
                            "  exec 3<>\"$port\"\n"
                            "  touch '" + started().string() + "'\n"
                            "  while [ ! -e '" + done().string() + "' ]; do sleep 0.05 3>&-; done\n"
                            ") &\n"
                            "wait\n");
  auto serving = monitor();
  ASSERT_TRUE(
      korl_test::eventually([&] { return fs::exists(home_.korl_home() / "hub.sock"); }, 60s))
      << serving->err();
  auto erase = korl_test::start_korl({"erase", "--port", board_.port().string()}, options());
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(started()); }, 60s))
      << erase->err();
  const fs::path device = board_.device();
  const std::set<pid_t> tool = port_openers(device);
  ASSERT_EQ(tool.size(), 1u) << "only the erase tool has the port";
  const pid_t tool_pid = *tool.begin();

  erase->signal(SIGKILL);
  EXPECT_EQ(erase->wait(30s), 128 + SIGKILL);
  // Whoever opens the port while the tool still has it opens it beside a writer.
  auto tool_alive = [&] {
    auto state = korl_test::process_state(tool_pid);
    return state && state->state != 'Z';
  };
  std::set<pid_t> beside;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (tool_alive() && std::chrono::steady_clock::now() < until) {
    for (pid_t pid : port_openers(device)) {
      if (pid != tool_pid) beside.insert(pid);
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(tool_alive()) << "korl's guard ends the tool that korl erase left";
  EXPECT_EQ(beside, std::set<pid_t>{}) << "a reader opened the port while the erase tool had it";
  // Once the tool has gone, the serving korl's reader takes the port back.
  EXPECT_TRUE(korl_test::eventually(
      [&] { return port_openers(device) == std::set<pid_t>{serving->pid()}; }, 60s))
      << serving->err();
  serving->signal(SIGINT);
  EXPECT_EQ(serving->wait(60s), 130) << serving->err();
}

}  // namespace
