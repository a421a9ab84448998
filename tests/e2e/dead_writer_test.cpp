// A flash through a serving `korl monitor` whose server and guard are killed together mid-write,
// while a process the flashing tool started still writes the board: the port's lock lives as
// long as that process, so the requester's own flash of the board waits for it rather than
// writing beside it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/hub/serve.hpp"
#include "support/built_project.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWriterBlocks = 25;

class DeadFlashWriter : public testing::Test {
 protected:
  // "blinky" already built, on a pseudo-terminal board named in korl.toml. The flashing tool
  // writes its blocks from a process of its own in the tool's group, 0.1 s apart, and waits for
  // it: killed, the tool leaves that process writing on.
  DeadFlashWriter() {
    korl_test::built_blinky(work_, "[board]\nid = \"PTYDEAD\"\n");
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin",
                                          {"espflash", "cargo-espflash"});
    extra_ports_.emplace("KORL_EXTRA_PORTS",
                         korl_test::board_listing(work_, board_.port(), "PTYDEAD").string());
    writes_every("0.1");
  }

  // The tool's writer writes a block every `pace` seconds.
  void writes_every(std::string_view pace) {
    fakes_.script("cargo", fmt::format("[ \"$1\" = espflash ] || exit 0\n"
                                       "echo \"start $$\" >> '{0}'\n"
                                       "( for i in $(seq 1 {1}); do echo \"block $i $$\" >> '{0}'; "
                                       "sleep {2}; done; echo \"end $$\" >> '{0}' ) &\n"
                                       "wait\n",
                                       log().string(), kWriterBlocks, pace));
  }

  fs::path log() const { return work_ / "blocks"; }
  fs::path socket() const { return home_.korl_home() / "hub.sock"; }

  korl_test::RunOptions options() const {
    korl_test::RunOptions o;
    o.env = {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
    o.cwd = work_ / "blinky";
    o.deadline = 300s;
    return o;
  }

  // Whether `korl` comes to serve the boards in time.
  bool serves(const korl_test::Running& korl) const {
    return korl_test::eventually(
        [&] {
          auto holder = korl_core::hub::serve::holder(socket());
          return holder && holder->pid == korl.pid();
        },
        120s);
  }

  // The tool runs in the order they began, each with its lines, by the tool's process id.
  std::vector<std::pair<std::string, std::vector<std::string>>> runs() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::istringstream in(korl_test::read_file(log()));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.rfind(' ');
      if (space == std::string::npos) continue;
      const std::string pid = line.substr(space + 1);
      if (line.starts_with("start ")) out.push_back({pid, {}});
      for (auto& run : out) {
        if (run.first == pid) run.second.push_back(line.substr(0, space));
      }
    }
    return out;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  korl_test::PtyBoard board_;
  std::optional<korl_test::ScopedEnv> extra_ports_;
};

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto state = korl_test::process_state(pid);
    if (state && state->parent == parent) out.push_back(pid);
  }
  return out;
}

// Kills `server` and its guard together, as a session's end or `kill -9` of both does: the guard
// first, so that it has no moment to end the tool's group on the server's death.
void kill_with_its_guard(pid_t server) {
  std::vector<pid_t> killed;
  for (pid_t child : children_of(server)) {
    const std::string name = korl_test::read_file("/proc/" + std::to_string(child) + "/comm");
    if (name.starts_with("tool-guard")) killed.push_back(child);
  }
  ASSERT_FALSE(killed.empty()) << "the server runs no guard";
  killed.push_back(server);
  for (pid_t pid : killed) ::kill(pid, SIGKILL);
}

TEST_F(DeadFlashWriter, TheRequestersFlashWaitsForTheLastWriterOfTheKilledServersFlash) {
  auto serving = korl_test::start_korl({"monitor", "--until", "never-said"}, options());
  ASSERT_TRUE(serves(*serving)) << serving->err();
  auto flash = korl_test::start_korl({"flash"}, options());
  ASSERT_TRUE(korl_test::eventually(
      [&] { return korl_test::read_file(log()).find("block 3 ") != std::string::npos; }, 120s))
      << flash->err() << serving->err();
  const std::string first = runs().front().first;

  ASSERT_NO_FATAL_FAILURE(kill_with_its_guard(serving->pid()));

  EXPECT_EQ(flash->wait(120s), 0) << flash->err();
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u) << korl_test::read_file(log());
  EXPECT_EQ(all[0].second.back(), "end") << "the killed server's writer wrote on to its end";
  // Nothing of the killed server's flash is written once the requester's own flash began.
  const std::string text = korl_test::read_file(log());
  std::istringstream after(text.substr(text.find("start " + all[1].first)));
  std::vector<std::string> written_after;
  for (std::string line; std::getline(after, line);) {
    if (line.ends_with(" " + first)) written_after.push_back(line);
  }
  EXPECT_EQ(written_after, std::vector<std::string>{}) << text;
  std::vector<std::string> whole = {"start"};
  for (int i = 1; i <= kWriterBlocks; ++i) whole.push_back(fmt::format("block {}", i));
  whole.push_back("end");
  EXPECT_EQ(all[1].second, whole);
}

// A korl run whose server dies mid-flash waits for that flash's last writer before it flashes
// again; a SIGTERM during that wait ends it there, not after the writer: the board may be
// half-written by the lost flash, which korl says before it ends (no progress of that flash
// reached it), and nothing is flashed again.
TEST_F(DeadFlashWriter, AStopWhileWaitingForTheLastWriterEndsSayingTheBoardMayBeHalfWritten) {
  // The writer outlives the grace korl has to unwind after a stop.
  writes_every("0.3");
  auto serving = korl_test::start_korl({"monitor", "--until", "never-said"}, options());
  ASSERT_TRUE(serves(*serving)) << serving->err();
  auto run = korl_test::start_korl({"run", "--until", "never-said"}, options());
  ASSERT_TRUE(korl_test::eventually(
      [&] { return korl_test::read_file(log()).find("block 2 ") != std::string::npos; }, 120s))
      << run->err() << serving->err();

  ASSERT_NO_FATAL_FAILURE(kill_with_its_guard(serving->pid()));
  // The stop comes once the server is gone and korl run serves in its place, waiting for the
  // lost flash's writer, which still writes.
  ASSERT_TRUE(serving->wait(60s).has_value());
  ASSERT_TRUE(serves(*run)) << run->err();
  ::kill(run->pid(), SIGTERM);

  EXPECT_EQ(run->wait(120s), 128 + SIGTERM) << run->err();
  EXPECT_NE(run->err().find("may be half-written"), std::string::npos) << run->err();
  ASSERT_TRUE(korl_test::eventually(
      [&] { return korl_test::read_file(log()).find("\nend ") != std::string::npos; }, 120s));
  EXPECT_EQ(runs().size(), 1u) << korl_test::read_file(log());
}

}  // namespace
