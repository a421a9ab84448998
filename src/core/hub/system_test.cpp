#include <gtest/gtest.h>

#include <array>

#include "core/hub/backend.hpp"
#include "core/project/cargo.hpp"
#include "support/fake_programs.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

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

}  // namespace
}  // namespace korl_core::hub
