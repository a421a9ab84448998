/*
 * Pins the exact JSON text of a probe, once for a board that answered and once for one that did
 * not; comparing dumped strings makes key order count too.
 */
#include "core/hub/probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korl_core::espflash {
namespace {

TEST(ProbeJson, EveryKeyIsWrittenAndAbsentValuesAreNull) {
  const Port port{.path = "/dev/ttyACM0", .usb = std::nullopt, .description = "USB serial"};
  const std::string port_json = R"({"path":"/dev/ttyACM0","usb":null,"description":"USB serial"})";
  // The five empty initialisers after the chip come out as nulls, from revision to mac.
  Probe answered{port, BoardInfo{"esp32c3", {}, {}, {}, {}, {}}, std::nullopt,
                 lease::Lease{board::BoardId("A1B2"), "korl mcp"}};
  EXPECT_EQ(
      nlohmann::ordered_json(answered).dump(),
      R"({"port":)" + port_json +
          R"(,"board":{"chip":"esp32c3","revision":null,"crystal":null,"flash_size":null,)"
          R"("features":null,"mac":null},"error":null,"lease":{"board":"A1B2","holder":"korl mcp"}})");
  // With neither board nor lease, both keys must still appear.
  Probe silent{port, std::nullopt, "the board did not answer", std::nullopt};
  EXPECT_EQ(nlohmann::ordered_json(silent).dump(),
            R"({"port":)" + port_json +
                R"(,"board":null,"error":"the board did not answer","lease":null})");
}

}  // namespace
}  // namespace korl_core::espflash
