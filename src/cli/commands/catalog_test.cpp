#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "core/model/espflash.hpp"
#include "support/temp_home.hpp"

namespace korl_cli {
namespace {

// An id one typing mistake from a board this computer has seen is refused as a board that is not
// connected, the code an agent or a script acts on, and the refusal shows the name it was to
// give without what in it would act on a terminal.
TEST(BoardsName, AnUnseenIdNearAKnownBoardIsRefusedAsNotConnected) {
  korl_test::TempHome home;
  korl_test::TempDir dir;
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  ports.push_back(korl_core::espflash::Port{
      .path = "/dev/korl-test-c6",
      .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "58CF0123"},
      .description = "simulated ESP32-C6"});
  korl_test::ScopedEnv listed("KORL_EXTRA_PORTS", dir.write("ports.json", ports.dump()).string());

  auto named = run_boards_name("58CF0124", "desk\x1b[8m\u202e", false);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().code(), korl_core::ErrorCode::BoardNotAttached);
  EXPECT_EQ(named.error().message(),
            "no board 58CF0124 has been seen on this computer. Did you mean 58CF0123? To name a "
            "board that has not been seen here yet, plug it in and name it by its port (`korl "
            "devices` lists them), or name it as typed with `korl boards name --unseen 58CF0124 "
            "desk<U+202E>`");
}

}  // namespace
}  // namespace korl_cli
