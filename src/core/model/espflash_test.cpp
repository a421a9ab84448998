/*
 * Checks how serial port records are written to JSON and read back, how a USB bridge is described
 * from its ids, and when a port earns a driver warning. Reading takes two stages here:
 * json::parse_strict accepts the text, then port_from_json judges the record. Asserting the first
 * stage keeps a syntax error from passing for a refused record. The tests share no changing state,
 * so they can run in any order.
 */
#include "core/model/espflash.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace korl_core::espflash {
namespace {

using json::Json;

// The warning carries this text twice, as its driver field and inside its message, so the expected
// message is built from the constant.
const std::string kDriver = "https://www.wch-ic.com/downloads/CH34XSER_MAC_ZIP.html";

// Fills the optional parts too (usb with its three strings, board_id and warning), so the last
// golden case covers keys the shorter ones leave out.
Port full_port() {
  return Port{
      .path = "/dev/cu.usbmodem5A7A0",
      .usb = Usb{.vid = 0x1A86,
                 .pid = 0x55D3,
                 .serial_number = "5A7A0",
                 .manufacturer = "WCH",
                 .product = "USB Single Serial"},
      .description = "WCH USB Single Serial",
      .board_id = "5A7A0",
      .warning = PortWarning{.problem = PortProblem::system_driver, .message = "m", .driver = "d"},
  };
}

TEST(PortJson, WritesGoldenTextAndReadsItBack) {
  struct Case {
    const char* name;
    Port port;
    std::string golden;
  };
  // The golden texts pin the key order and the treatment of absent values: a missing usb is
  // written as null, while a missing board_id, warning or USB string has no key at all. Ids become
  // decimal numbers, so 0x303A is written as 12346.
  const Case cases[] = {
      {"bare", Port{.path = "/dev/pts/3", .description = ""},
       R"({"path":"/dev/pts/3","usb":null,"description":""})"},
      {"usb without strings",
       Port{.path = "/dev/ttyACM0", .usb = Usb{.vid = 0x303A, .pid = 0x1001}, .description = ""},
       R"({"path":"/dev/ttyACM0","usb":{"vid":12346,"pid":4097},"description":""})"},
      {"usb with product only",
       Port{.path = "/dev/ttyUSB0",
            .usb = Usb{.vid = 0x10C4, .pid = 0xEA60, .product = "CP2102N"},
            .description = "CP2102N"},
       R"({"path":"/dev/ttyUSB0","usb":{"vid":4292,"pid":60000,"product":"CP2102N"},"description":"CP2102N"})"},
      {"everything", full_port(),
       R"({"path":"/dev/cu.usbmodem5A7A0","usb":{"vid":6790,"pid":21971,"serial_number":"5A7A0","manufacturer":"WCH","product":"USB Single Serial"},"description":"WCH USB Single Serial","board_id":"5A7A0","warning":{"problem":"system_driver","message":"m","driver":"d"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::compact(Json(c.port)), c.golden);
    auto parsed = json::parse_strict(c.golden);
    // Leaves the whole test at the first failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error().debug();
    auto back = port_from_json(*parsed);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, c.port);
  }
}

TEST(PortJson, ReadsKeysInAnyOrderSkippingUnknownAndNulls) {
  // The two raw strings join into one text. Unknown keys stand both at the top level and inside
  // usb, pid comes before vid, and the nulls must read as absent values.
  auto j = json::parse_strict(
      R"({"extra":[1,2],"description":"d","warning":null,"board_id":null,"path":"/dev/x",)"
      R"("usb":{"product":"p","pid":2,"future":true,"vid":1,"manufacturer":null}})");
  ASSERT_TRUE(j);
  auto port = port_from_json(*j);
  ASSERT_TRUE(port) << port.error().debug();
  EXPECT_EQ(
      *port,
      (Port{.path = "/dev/x", .usb = Usb{.vid = 1, .pid = 2, .product = "p"}, .description = "d"}));

  // A missing usb key must give the same empty optional as the explicit null in the golden texts.
  auto no_usb = json::parse_strict(R"({"path":"/dev/x","description":"d"})");
  ASSERT_TRUE(no_usb);
  auto bare = port_from_json(*no_usb);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->usb);
}

TEST(PortJson, RejectsMalformedRecords) {
  // These are all well-formed JSON, so the refusal has to come from port_from_json. The id 65536
  // is one more than 16 bits can hold; the last three cases are an unknown problem name, a warning
  // without its driver, and an array in place of the object.
  const char* cases[] = {
      R"({"path":"/dev/x","usb":null})",                                     // no description
      R"({"usb":null,"description":"d"})",                                   // no path
      R"({"path":7,"description":"d"})",                                     // path not text
      R"({"path":"/dev/x","description":"d","usb":{"vid":1}})",              // usb without pid
      R"({"path":"/dev/x","description":"d","usb":{"vid":65536,"pid":1}})",  // vid too wide
      R"({"path":"/dev/x","description":"d","usb":{"vid":-1,"pid":1}})",     // negative vid
      R"({"path":"/dev/x","description":"d","usb":"CP210x"})",               // usb not an object
      R"({"path":"/dev/x","description":"d","warning":{"problem":"other","message":"m","driver":"d"}})",
      R"({"path":"/dev/x","description":"d","warning":{"problem":"system_driver","message":"m"}})",
      R"(["/dev/x"])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto j = json::parse_strict(text);
    ASSERT_TRUE(j);
    EXPECT_FALSE(port_from_json(*j));
  }
  // A key given twice is caught by the strict parse every record read goes through.
  EXPECT_FALSE(json::parse_strict(R"({"path":"/a","path":"/b","description":"d"})"));
}

// A record refused at its last field must free the texts read before it. They are longer than a
// string keeps inline, so a reader that drops them leaks, which LeakSanitizer reports when the
// test ends.
TEST(PortJson, ARefusedFieldFreesTheFieldsReadBeforeIt) {
  // The long text always comes before the field that is refused: a driver that is missing or a
  // number, then a product that is an array or a boolean.
  const char* cases[] = {
      R"({"path":"/dev/x","description":"d","warning":{"problem":"system_driver",)"
      R"("message":"the system driver cannot talk to this bridge"}})",
      R"({"path":"/dev/x","description":"d","warning":{"problem":"system_driver",)"
      R"("message":"the system driver cannot talk to this bridge","driver":7}})",
      R"({"path":"/dev/x","description":"d","usb":{"vid":1,"pid":2,)"
      R"("serial_number":"a serial number longer than inline","product":[]}})",
      R"({"path":"/dev/x","description":"d","usb":{"vid":1,"pid":2,)"
      R"("manufacturer":"a manufacturer longer than inline","product":false}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto j = json::parse_strict(text);
    ASSERT_TRUE(j);
    EXPECT_FALSE(port_from_json(*j));
  }
}

TEST(UsbDescribe, NamesBridgeByVendorOrShowsIds) {
  struct Case {
    uint16_t vid, pid;
    const char* text;
  };
  // The two 0x1A86 rows differ in product id but expect one name. The last two rows have vendors
  // without a name and show the fallback: four upper-case hex digits per id, zeros kept, so 0x0043
  // becomes 0043.
  const Case cases[] = {
      {0x303A, 0x1001, "native USB"},   {0x10C4, 0xEA60, "CP210x bridge"},
      {0x1A86, 0x7523, "CH34x bridge"}, {0x1A86, 0x55D3, "CH34x bridge"},
      {0x0403, 0x6001, "FTDI bridge"},  {0x067B, 0x2303, "PL2303 bridge"},
      {0x2341, 0x0043, "2341:0043"},    {0x00AB, 0xCDEF, "00AB:CDEF"},
  };
  for (const Case& c : cases) {
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. A failure prints the ids in decimal.
    EXPECT_EQ((Usb{.vid = c.vid, .pid = c.pid}.describe()), c.text) << c.vid << ":" << c.pid;
  }
}

TEST(PortWarningOf, WarnsOnlyForCh34xOnTheSystemDriver) {
  const Usb wch{.vid = 0x1A86, .pid = 0x55D3};
  const Usb cp210x{.vid = 0x10C4, .pid = 0xEA60};
  struct Case {
    // Null stands for a port without USB details, which must give no warning.
    const Usb* usb;
    const char* path;
    bool flag;
    bool warns;
  };
  // The prefix /dev/cu.usbmodem is enough by itself, and one letter less is not. The rows after
  // that change one condition at a time: another path, the flag off, another vendor, no USB
  // details.
  const Case cases[] = {
      {&wch, "/dev/cu.usbmodem5A7A0", true, true},    {&wch, "/dev/tty.usbmodem5A7A0", true, true},
      {&wch, "/dev/cu.usbmodem", true, true},         {&wch, "/dev/cu.usbmode", true, false},
      {&wch, "/dev/cu.wchusbserial110", true, false}, {&wch, "/dev/ttyACM0", true, false},
      {&wch, "/dev/cu.usbmodem5A7A0", false, false},  {&cp210x, "/dev/cu.usbmodem101", true, false},
      {nullptr, "/dev/cu.usbmodem101", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the presence of a warning is compared here; its contents are checked once, below the
    // loop.
    EXPECT_EQ(PortWarning::of(c.usb, c.path, c.flag).has_value(), c.warns);
  }

  auto w = PortWarning::of(&wch, "/dev/cu.usbmodem5A7A0", true);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->problem, PortProblem::system_driver);
  EXPECT_EQ(w->driver, kDriver);
  // The port's own path appears in the message, so the text depends on the arguments given to
  // PortWarning::of above.
  EXPECT_EQ(
      w->message,
      "this CH34x bridge runs on macOS's built-in serial driver (/dev/cu.usbmodem5A7A0, not "
      "/dev/cu.wchusbserial\u2026), which corrupts large writes, so flashing will most likely "
      "fail. Install WCH's CH34x driver from " +
          kDriver +
          " and turn it on in System Settings > General > Login Items & Extensions > Driver "
          "Extensions, or plug the cable into the board's native USB port (labelled USB on "
          "ESP32-S3 DevKits).");
  // The upload-corruption sentence sends people to the same driver page.
  EXPECT_NE(Error{error::UploadCorrupted{"FlashData"}}.message().find(w->driver),
            std::string::npos);
}

}  // namespace
}  // namespace korl_core::espflash
