#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "core/hub/backend.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/hub.hpp"
#include "core/project/cargo.hpp"
#include "core/sys/process_stat.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::hub {
namespace {

TEST(SystemBackendTest, ListsEveryPortAndOpensThem) {
  korl_test::TempHome home;
  korl_test::PtyBoard board;
  // A port of no development-board vendor: the hub's backend still lists it.
  auto extra = home.dir().write("ports.json", R"([{"path":")" + board.port().string() +
                                                  R"(","usb":{"vid":9025,"pid":67},)"
                                                  R"("description":"not a board bridge"}])");
  korl_test::ScopedEnv ports("KORL_EXTRA_PORTS", extra.string());

  System system;
  auto listed = system.ports();
  ASSERT_TRUE(listed) << listed.error().debug();
  bool found = false;
  for (const auto& port : *listed) found = found || port.path == board.port().string();
  EXPECT_TRUE(found);

  auto link = system.open(board.port().string(), 115200);
  ASSERT_TRUE(link) << link.error().debug();
  const std::array<std::uint8_t, 3> bytes = {'h', 'i', '\n'};
  ASSERT_TRUE((*link)->write(bytes));
  EXPECT_TRUE(
      board.wait_for_received("hi\n", korl_test::PtyBoard::Deadline(std::chrono::seconds(5))));
}

TEST(SystemBackendTest, FlashesThroughCargoEspflash) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  home.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  auto project = cargo::Project::open(home.root() / "blinky");
  ASSERT_TRUE(project) << project.error().debug();
  System system;
  std::vector<std::string> lines;
  auto on_line = [&](std::string l) { lines.push_back(std::move(l)); };

  auto without_tools = system.flash("/dev/ttyUSB0", *project, FlashOptions{}, on_line);
  ASSERT_FALSE(without_tools);
  EXPECT_TRUE(without_tools.error().is<error::ToolMissing>()) << without_tools.error().debug();
  EXPECT_TRUE(fakes.calls().empty()) << "nothing may reach the board without the tools";

  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"cargo-espflash", "espflash"});
  fakes.stdout_of("cargo", "[INFO ] Serial port: '/dev/ttyUSB0'\n[INFO ] Connecting...\n");
  fakes.exit_code("cargo", 2);
  FlashOptions options{460800, {"--chip", "esp32c6"}, "korl flash"};
  auto failed = system.flash("/dev/ttyUSB0", *project, options, on_line);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cargo espflash flash failed (exit code 2)");
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO ] Serial port: '/dev/ttyUSB0'",
                                             "[INFO ] Connecting..."}));
  auto calls = fakes.calls("cargo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"espflash", "flash", "--release", "--port",
                                                     "/dev/ttyUSB0", "--baud", "460800",
                                                     "--non-interactive", "--chip", "esp32c6"}));

  fakes.exit_code("cargo", 0);
  EXPECT_TRUE(system.flash("/dev/ttyUSB0", *project, FlashOptions{}, on_line));
  EXPECT_EQ(fakes.calls("cargo").back().args,
            (std::vector<std::string>{"espflash", "flash", "--release", "--port", "/dev/ttyUSB0",
                                      "--non-interactive"}));
}

TEST(SystemBackendTest, AFlashRunsWithTheEnvironmentItIsGivenAndEndsWhenStopped) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"cargo-espflash", "espflash"});
  korl_test::ScopedEnv mine("KORL_ONLY_HERE", "1");
  home.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
  auto project = cargo::Project::open(home.root() / "blinky");
  ASSERT_TRUE(project) << project.error().debug();
  System system;
  auto ignore = [](std::string) {};

  // The environment of the process that asked for the flash, not this one's.
  std::map<std::string, std::string> asking = {
      {"PATH", fakes.path_value()},
      {"KORL_FAKE_LOG", fakes.log_path().string()},
      {"KORL_FAKE_SCENARIO", fakes.scenario().string()},
      {"KORL_HOME", home.korl_home().string()},
      {"TERMINAL_B", "yes"}};
  FlashOptions options;
  options.env = asking;
  ASSERT_TRUE(system.flash("/dev/ttyUSB0", *project, options, ignore));
  auto calls = fakes.calls("cargo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env.at("TERMINAL_B"), "yes");
  EXPECT_FALSE(calls[0].env.contains("KORL_ONLY_HERE"));
  // A toolchain the asking process does not have is not found in this one's either.
  options.env->at("PATH") = "/nowhere";
  auto without_rust = system.flash("/dev/ttyUSB0", *project, options, ignore);
  ASSERT_FALSE(without_rust);
  EXPECT_TRUE(without_rust.error().is<error::RustNotFound>()) << without_rust.error().debug();

  // A raised stop flag ends the tool and everything it started.
  const auto pids = home.root() / "pids";
  fakes.script("cargo", "sleep 60 & echo $$ $! > '" + pids.string() + ".new'; mv '" +
                            pids.string() + ".new' '" + pids.string() + "'; wait\n");
  options = FlashOptions{};
  options.stop = std::make_shared<std::atomic<bool>>(false);
  Result<void> stopped;
  std::thread flashing([&] { stopped = system.flash("/dev/ttyUSB0", *project, options, ignore); });
  EXPECT_TRUE(korl_test::eventually([&] { return std::filesystem::exists(pids); }));
  options.stop->store(true);
  flashing.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<error::Interrupted>()) << stopped.error().debug();
  std::ifstream started(pids);
  pid_t tool = 0, child = 0;
  ASSERT_TRUE(started >> tool >> child);
  EXPECT_TRUE(korl_test::eventually(
      [&] { return !korl_test::process_runs(tool) && !korl_test::process_runs(child); }))
      << "the tool's process group outlived its stop";
}

// A project to flash, with the flashing tools installed, and a pseudo-terminal board whose port
// is a device, so that its flash lock is taken.
class FlashedBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    korl_test::FakePrograms::install_into(home.korl_home() / "bin",
                                          {"cargo-espflash", "espflash"});
    home.dir().write("blinky/Cargo.toml", "[package]\nname = \"blinky\"\n");
    auto opened = cargo::Project::open(home.root() / "blinky");
    ASSERT_TRUE(opened) << opened.error().debug();
    project.emplace(std::move(*opened));
  }

  korl_test::TempHome home;
  korl_test::PtyBoard board;
  korl_test::FakePrograms fakes;
  std::optional<cargo::Project> project;
  const std::string port = board.port().string();
};

// A flashing tool that leaves processes running (a compiler cache's server that the build
// started, in the tool's group or in a session of its own, with the tool's descriptors): the
// port's flash lock ends with the tool all the same, and the port opens at once. What the tool
// leaves in a group of its own ends with it; a process out of that group is not ended here (this
// program adopts no orphans).
TEST_F(FlashedBoard, TheFlashLockEndsWithTheFlashingToolWhateverItLeavesRunning) {
  System system;
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "the tool in a group of its own" : "the tool in korl's group");
    const auto pids = home.root() / "left.pids";
    std::filesystem::remove(pids);
    fakes.script("cargo", "sleep 600 & a=$!\nsetsid sleep 600 & b=$!\necho $a $b > '" +
                              pids.string() + ".new'\nmv '" + pids.string() + ".new' '" +
                              pids.string() + "'\n");
    FlashOptions options;
    options.holder = "korl flash";
    if (own_group) options.stop = std::make_shared<std::atomic<bool>>(false);
    auto flashed = system.flash(port, *project, options, [](std::string) {});
    ASSERT_TRUE(flashed) << flashed.error().debug();
    pid_t in_group = 0, away = 0;
    ASSERT_TRUE(std::ifstream(pids) >> in_group >> away);
    EXPECT_NE(korl_test::process_runs(in_group), own_group);
    EXPECT_TRUE(korl_test::process_runs(away));
    auto opened = system.open(port, 115200);
    EXPECT_TRUE(opened) << opened.error().debug();
    ::kill(in_group, SIGKILL);
    ::kill(away, SIGKILL);
  }
}

// While a live korl flashes a port, the flash is a lease: an open is told who flashes at once,
// a flash of another holder is refused naming it, and one of the same holder waits its turn.
TEST_F(FlashedBoard, AFlashByALiveKorlIsAnsweredAsALease) {
  const auto started = home.root() / "started";
  const auto go = home.root() / "go";
  fakes.script("cargo", "touch '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                            "' ]; do sleep 0.05; done\n");
  System system;
  FlashOptions options;
  options.holder = "korl run";
  options.stop = std::make_shared<std::atomic<bool>>(false);
  Result<void> flashed;
  std::thread flashing([&] { flashed = system.flash(port, *project, options, [](std::string) {}); });
  ASSERT_TRUE(korl_test::eventually([&] { return std::filesystem::exists(started); }));

  auto opened = system.open(port, 115200);
  ASSERT_FALSE(opened);
  auto* leased = opened.error().get<error::BoardLeased>();
  ASSERT_NE(leased, nullptr) << opened.error().debug();
  EXPECT_EQ(leased->holder, "korl run");
  auto other = flash_lock::take(port, "korl flash");
  ASSERT_FALSE(other);
  leased = other.error().get<error::BoardLeased>();
  ASSERT_NE(leased, nullptr) << other.error().debug();
  EXPECT_EQ(leased->holder, "korl run");

  // The same holder waits for the flash under way, and its stop ends the wait.
  auto waiting_stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<Result<Fd>> waited;
  std::thread same([&] { waited = flash_lock::take(port, "korl run", waiting_stop); });
  waiting_stop->store(true);
  same.join();
  ASSERT_TRUE(waited && !*waited);
  EXPECT_TRUE(waited->error().is<error::Interrupted>()) << waited->error().debug();
  std::optional<Result<Fd>> next;
  std::thread after([&] { next = flash_lock::take(port, "korl run"); });
  home.dir().write("go", "");
  after.join();
  flashing.join();
  EXPECT_TRUE(flashed) << flashed.error().debug();
  ASSERT_TRUE(next && *next) << next->error().debug();
  EXPECT_TRUE(**next) << "the lock of a port that is a device";
}

// A flash whose requester asked to stop before it began never begins, free as the port is:
// neither the port's lock nor the flashing tool looks at the stop only once it waits or runs.
TEST_F(FlashedBoard, AStopThatCameFirstKeepsEachStepOfAFlashFromBeginning) {
  const auto started = home.root() / "started";
  fakes.script("cargo", "touch '" + started.string() + "'\n");
  auto raised = std::make_shared<std::atomic<bool>>(true);
  System system;
  FlashOptions options;
  options.holder = "korl flash";
  options.stop = raised;
  struct Case {
    const char* step;
    std::function<Result<void>()> begin;
  };
  const Case cases[] = {
      {"the port's lock",
       [&]() -> Result<void> {
         Fd held = KORL_TRY(flash_lock::take(port, "korl flash", raised));
         (void)held;
         return {};
       }},
      {"the flashing tool",
       [&] { return cargo::flash_logged(*project, port, std::nullopt, {}, {}, {}, raised); }},
      {"the whole flash", [&] { return system.flash(port, *project, options, [](std::string) {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto begun = c.begin();
    EXPECT_FALSE(begun) << "it began";
    if (!begun) {
      EXPECT_TRUE(begun.error().is<error::Interrupted>()) << begun.error().debug();
    }
    EXPECT_EQ(flash_lock::holder(port), std::nullopt) << "the port's lock was taken";
    EXPECT_FALSE(std::filesystem::exists(started)) << "the flashing tool ran";
    EXPECT_TRUE(fakes.calls("cargo").empty());
  }
}

// The lock file of the fixture's port, as korl names it.
std::filesystem::path lock_file_of(const korl_test::TempHome& home, const std::string& port) {
  struct stat device {};
  EXPECT_EQ(::stat(port.c_str(), &device), 0);
  return home.korl_home() / "ports" /
         fmt::format("{}-{}.lock", major(device.st_rdev), minor(device.st_rdev));
}

// A korl killed and not yet reaped (its parent is busy ending too) is gone, not a flasher: while
// what it left (its guard, played here by this process) still holds the port's lock, nobody is
// told that it flashes or is refused as if it did; the lock is waited for as an earlier korl's.
TEST_F(FlashedBoard, AKorlKilledAndNotYetReapedIsGone) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_TRUE(korl_test::eventually([&] {
    auto stat = process_stat::read(dead);
    return stat && stat->state == 'Z';
  }));
  auto held = flash_lock::take(port, "korl flash");
  ASSERT_TRUE(held && *held) << "the lock of a port that is a device";
  const auto started = process_stat::read(dead);
  ASSERT_TRUE(started);
  std::ofstream(lock_file_of(home, port), std::ios::trunc)
      << dead << ' ' << started->started << " korl flash";

  EXPECT_EQ(flash_lock::holder(port), std::nullopt);
  for (std::string_view holder : {"korl flash", "korl run"}) {
    SCOPED_TRACE(holder);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> said;
    // A wait that names the dead one ends at once, so that the test sees it rather than hangs.
    auto taken = flash_lock::take(port, holder, stop, std::chrono::milliseconds(300),
                                  [&](const std::string& line) {
                                    said.push_back(line);
                                    stop->store(true);
                                  });
    EXPECT_TRUE(said.empty()) << said.front();
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().is<error::BoardUnreachable>()) << taken.error().debug();
  }
  auto free = flash_lock::wait_free(port, std::chrono::milliseconds(300));
  ASSERT_FALSE(free);
  EXPECT_TRUE(free.error().is<error::BoardUnreachable>()) << free.error().debug();
  int status = 0;
  ::waitpid(dead, &status, 0);
}

// A lock korl cannot open (something planted at its place) refuses every use of the port and
// says why: two writers on one port would corrupt each other.
TEST_F(FlashedBoard, ALockThatCannotBeOpenedRefusesThePort) {
  const auto file = lock_file_of(home, port);
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_symlink(home.root() / "elsewhere", file);
  const std::string said = fmt::format(
      "korl cannot open {}, the lock that keeps two korl processes from writing {} at once: ",
      file.string(), port);
  System system;
  auto outcome = [](Result<Fd> taken) -> Result<void> {
    if (taken) return {};
    return fail(std::move(taken).error());
  };
  std::vector<Result<void>> uses;
  uses.push_back(outcome(flash_lock::take(port, "korl flash")));
  uses.push_back(outcome(flash_lock::claim(port, "korl erase")));
  uses.push_back(flash_lock::wait_free(port));
  uses.push_back(system.flash(port, *project, FlashOptions{}, [](std::string) {}));
  for (const auto& used : uses) {
    ASSERT_FALSE(used);
    EXPECT_TRUE(used.error().message().starts_with(said)) << used.error().message();
  }
  EXPECT_TRUE(fakes.calls("cargo").empty()) << "nothing may write a port it cannot lock";
  EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere"));
}

// A loan of the port is a use of it like a flash: while a live korl flashes the board, the hub
// lends it to nobody and names the flasher; while the port is on loan, a flash or an open by
// another korl is refused naming the borrower; once it is back, both go on.
TEST_F(FlashedBoard, ALoanOfThePortHonoursTheFlashLockBothWays) {
  auto listing = home.dir().write(
      "ports.json", R"([{"path":")" + port +
                        R"(","usb":{"vid":12346,"pid":4097,"serial_number":"LOAN01"},)"
                        R"("description":"pseudo-terminal board"}])");
  korl_test::ScopedEnv ports("KORL_EXTRA_PORTS", listing.string());
  auto hub = Hub::with_system();
  System system;

  bool lent = false;
  {
    auto flashing = flash_lock::take(port, "korl flash");
    ASSERT_TRUE(flashing && *flashing) << "the lock of a port that is a device";
    auto refused = hub->borrow("LOAN01", "korl erase", [&](const espflash::Port&) -> Result<void> {
      lent = true;
      return {};
    });
    ASSERT_FALSE(refused);
    const auto* leased = refused.error().get<error::BoardLeased>();
    ASSERT_NE(leased, nullptr) << refused.error().debug();
    EXPECT_EQ(leased->board, "LOAN01");
    EXPECT_EQ(leased->holder, "korl flash");
    EXPECT_FALSE(lent) << "nothing runs on a port a flash writes";
    EXPECT_EQ(hub->holder("LOAN01"), std::nullopt);
    flash_lock::let_go(*flashing);
  }

  std::optional<std::string> flash_refused_by;
  std::optional<std::string> open_refused_by;
  auto borrowed = hub->borrow("LOAN01", "korl erase", [&](const espflash::Port&) -> Result<void> {
    lent = true;
    auto flash = flash_lock::take(port, "korl flash");
    if (!flash && flash.error().is<error::BoardLeased>()) {
      flash_refused_by = flash.error().get<error::BoardLeased>()->holder;
    }
    auto opened = system.open(port, 115200);
    if (!opened && opened.error().is<error::BoardLeased>()) {
      open_refused_by = opened.error().get<error::BoardLeased>()->holder;
    }
    return {};
  });
  ASSERT_TRUE(borrowed) << borrowed.error().debug();
  EXPECT_TRUE(lent);
  EXPECT_EQ(flash_refused_by, "korl erase");
  EXPECT_EQ(open_refused_by, "korl erase");
  {
    auto after = flash_lock::take(port, "korl flash");
    ASSERT_TRUE(after && *after) << "the port is back";
    flash_lock::let_go(*after);
  }
  auto reopened = system.open(port, 115200);
  EXPECT_TRUE(reopened) << reopened.error().debug();
}

// A wait behind a holder's own earlier work names that holder once, with the process that runs
// the work, and offers keys only to a person: an agent's holder names its process itself, and an
// agent has no Ctrl+C.
TEST(FlashLockWait, TheWaitNamesWhoseWorkItIsAndOffersKeysOnlyToAPerson) {
  struct Case {
    const char* name;
    const char* holder;
    pid_t pid;
    const char* said;
  };
  const Case cases[] = {
      {"a terminal's flash", "korl flash", 4242,
       "korl flash (process 4242) is flashing /dev/ttyACM0; waiting for it to finish (Ctrl+C "
       "ends this wait)"},
      {"an agent's flash in its own process", "korl mcp (claude-code, process 4242)", 4242,
       "korl mcp (claude-code, process 4242) is flashing /dev/ttyACM0; waiting for it to finish"},
      {"an agent's flash that another korl runs", "korl mcp (claude-code, process 4242)", 5151,
       "korl mcp (claude-code, process 4242) through process 5151 is flashing /dev/ttyACM0; "
       "waiting for it to finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flash_lock::waiting_behind(c.holder, c.pid, "flashing", "/dev/ttyACM0", false),
              c.said);
  }
}

}  // namespace
}  // namespace korl_core::hub
