#include <gtest/gtest.h>

#include <array>

#include "core/hub/backend.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace korl_core::hub {
namespace {

TEST(SystemBackendTest, ListsEveryPortAndOpensThem) {
  korl_test::TempHome home;
  korl_test::PtyBoard board;
  // A port of no development-board vendor: the hub's backend still lists it.
  auto extra = home.dir().write(
      "ports.json", R"([{"path":")" + board.port().string() + R"(","usb":{"vid":9025,"pid":67},)"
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
  EXPECT_TRUE(board.wait_for_received("hi\n", korl_test::PtyBoard::Deadline(std::chrono::seconds(5))));
}

}  // namespace
}  // namespace korl_core::hub
