/*
 * Checks port descriptions, driver warnings and the JSON form of ports, mostly through tables of
 * cases. The JSON tests compare exact text first and then read it back, so key order, omitted keys
 * and round trips are all pinned down. No device is needed, since the USB records and paths are
 * made up in place.
 */
#include "core/port.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace korl_core::espflash {
namespace {

TEST(Usb, DescribeNamesTheBridgeByVendor) {
  struct Case {
    uint16_t vid, pid;
    std::string text;
  };
  // Two product ids under 0x1A86 show that the product plays no part in a known bridge's name. The
  // last two rows reach the fallback, where 0x00AB must keep its leading zeros.
  std::vector<Case> cases = {
      {0x303A, 0x1001, "native USB"},   {0x10C4, 0xEA60, "CP210x bridge"},
      {0x1A86, 0x7523, "CH34x bridge"}, {0x1A86, 0x55D3, "CH34x bridge"},
      {0x0403, 0x6001, "FTDI bridge"},  {0x067B, 0x2303, "PL2303 bridge"},
      {0x2341, 0x0043, "2341:0043"},    {0x00AB, 0xCDEF, "00AB:CDEF"},
  };
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  for (const Case& c : cases) EXPECT_EQ((Usb{c.vid, c.pid, {}, {}, {}}.describe()), c.text);
}

TEST(PortWarning, OnlyACh34xBehindTheSystemDriverIsWarned) {
  Usb ch34x{0x1A86, 0x55D3, {}, {}, {}};
  Usb cp210x{0x10C4, 0xEA60, {}, {}, {}};
  struct Case {
    const Usb* usb;
    std::string path;
    bool flag;
    bool warned;
  };
  // Each unwarned row breaks one condition: a prefix one letter short, another driver's name, a
  // Linux path, the flag off, another vendor, or no USB identity. The bare prefix with nothing
  // after it still counts as a match.
  std::vector<Case> cases = {
      {&ch34x, "/dev/cu.usbmodem5A7A0", true, true},
      {&ch34x, "/dev/tty.usbmodem5A7A0", true, true},
      {&ch34x, "/dev/cu.usbmodem", true, true},
      {&ch34x, "/dev/cu.usbmode", true, false},
      {&ch34x, "/dev/cu.wchusbserial110", true, false},
      {&ch34x, "/dev/ttyUSB0", true, false},
      {&ch34x, "/dev/cu.usbmodem5A7A0", false, false},
      {&cp210x, "/dev/cu.usbmodem101", true, false},
      {nullptr, "/dev/cu.usbmodem101", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = PortWarning::of(c.usb, c.path, c.flag);
    // An assertion, not an expectation, because the lines below dereference the warning.
    ASSERT_EQ(w.has_value(), c.warned);
    if (!w) continue;
    EXPECT_EQ(w->problem, PortProblem::system_driver);
    EXPECT_EQ(w->driver, ch34x_driver_link());
    // The path must stand in the message directly after the opening bracket, so the user sees
    // which device is meant.
    EXPECT_NE(w->message.find("(" + c.path + ", not /dev/cu.wchusbserial\u2026)"),
              std::string::npos);
    EXPECT_NE(w->message.find(std::string(ch34x_driver_link())), std::string::npos);
  }
}

TEST(PortJson, WritesOptionalKeysByTheirRuleAndReadsBack) {
  Port bare{"/dev/ttyACM0", {}, "ttyACM0", {}, {}};
  std::string out;
  write_json(out, bare);
  EXPECT_EQ(out, R"({"path":"/dev/ttyACM0","usb":null,"description":"ttyACM0"})");

  Usb usb{0x303A, 0x1001, {}, "Espressif", {}};
  Port full{"/dev/cu.usbmodem1", usb, "native USB", "esp32c3-1",
            PortWarning{PortProblem::system_driver, "m", "d"}};
  // Writing appends, so without this the second port would follow the first in the same string.
  out.clear();
  write_json(out, full);
  // The ids are decimal here: 0x303A is 12346 and 0x1001 is 4097. The unset serial number and
  // product leave no trace, unlike the null usb of the bare port.
  EXPECT_EQ(
      out,
      R"({"path":"/dev/cu.usbmodem1","usb":{"vid":12346,"pid":4097,"manufacturer":"Espressif"},)"
      R"("description":"native USB","board_id":"esp32c3-1",)"
      R"("warning":{"problem":"system_driver","message":"m","driver":"d"}})");
  for (const Port& p : {bare, full}) {
    std::string text;
    write_json(text, p);
    auto back = read_port(*json::parse_strict(text));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, p);
  }
}

TEST(PortJson, ReadingChecksRequiredKeysAndNames) {
  // In order: no description, no path, a usb without its pid, an unknown problem name, and a
  // warning without its driver.
  for (
      const char* text : {
          R"({"path":"/x"})",
          R"({"description":"d"})",
          R"({"path":"/x","description":"d","usb":{"vid":1}})",
          R"({"path":"/x","description":"d","warning":{"problem":"other","message":"m","driver":"d"}})",
          R"({"path":"/x","description":"d","warning":{"problem":"system_driver","message":"m"}})",
      }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_port(*json::parse_strict(text)).has_value());
  }
  // Key order does not matter, an unknown key is tolerated, and a usb key left out reads the same
  // as a null one.
  auto no_usb = read_port(*json::parse_strict(R"({"description":"d","path":"/x","extra":[]})"));
  ASSERT_TRUE(no_usb.has_value());
  EXPECT_EQ(no_usb->usb, std::nullopt);
}

}  // namespace
}  // namespace korl_core::espflash
