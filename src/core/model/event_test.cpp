/*
 * Pins down the JSON form of events and the small helpers beside them. A table of golden records
 * drives the main test: it writes a record through to_json and write_json, compares the exact
 * text, and reads that text back with read_stamped into an equal value. Further tests cover keys
 * flattened into another object, repair of invalid UTF-8, and what the reader tolerates or
 * refuses. The last ones check how an Event holds a port, then hex text, log levels and the clock.
 * A change to a key's name, its order or its null handling therefore shows up here first.
 */
#include "core/model/event.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json.hpp"

#include <set>

namespace korl_core::event {

// Failures show events as their JSON.
void PrintTo(const Stamped& s, std::ostream* os) {
  *os << to_json(s);
}
// GoogleTest finds these printers by argument-dependent lookup, which does not see into the
// unnamed namespace below. Moved there, they would be passed over without an error and failures
// would lose their readable form.
void PrintTo(const Event& e, std::ostream* os) {
  *os << to_json(e);
}

namespace {

using boot::BootReason;

// Fills in the USB record and the warning that attached_bare leaves empty. The warning comes from
// PortWarning::of with the same USB record and path as the port itself, so the three have to be
// changed together.
espflash::Port full_port() {
  espflash::Usb usb{0x1A86, 0x55D3, "5A7A0", "WCH", "USB Single Serial"};
  espflash::Port p{"/dev/cu.usbmodem5A7A0", usb, "CH34x bridge", "esp32s3-5a7a0",
                   espflash::PortWarning::of(&usb, "/dev/cu.usbmodem5A7A0", true)};
  return p;
}

// One event with the exact text it must become. The comparison is byte for byte, so key order and
// the absence of spaces are part of the expectation.
struct Golden {
  const char* name;
  Stamped stamped;
  std::string json;
};

// Holds at least one entry for each kind of event, which the test below enforces by counting
// kinds. Absent values take two forms here: a line's level, a boot's code and a flashing offset
// vanish from the object, while those of a frame, a diagnostic or a size are written as null.
// Addresses are decimal in the JSON, so 0x42001a2c appears as 1107302956.
std::vector<Golden> goldens() {
  // The port's text is produced by espflash::to_json and pasted into attached_full. That entry
  // thus proves that an event writes a port just as this function does; the literal text in
  // attached_bare is what fixes the port's keys.
  json::Json port;
  espflash::to_json(port, full_port());
  std::string warning_json = json::compact(port);
  return {
      {"line_plain", {5, Line{"hello", {}, {}, {}}}, R"({"ts":5,"event":"line","text":"hello"})"},
      {"line_empty", {0, Line{"", {}, {}, {}}}, R"({"ts":0,"event":"line","text":""})"},
      {"line_plain_long",
       {18446744073709551615ull,
        Line{"INFO - sample          7 temperature 21.5C humidity 40% pressure 1013hPa......",
             {}, {}, {}}},
       R"({"ts":18446744073709551615,"event":"line","text":"INFO - sample          7 )"
       R"(temperature 21.5C humidity 40% pressure 1013hPa......"})"},
      {"line_defmt",
       {6, Line{"temp 21", Level::warn, "app::sensor", "src/main.rs:42"}},
       R"({"ts":6,"event":"line","text":"temp 21","level":"warn","module":"app::sensor","location":"src/main.rs:42"})"},
      // DEL is escaped as the other controls are: a line read on a terminal must not act on it.
      {"line_escapes",
       {7, Line{"q\"b\\\b\t\n\f\r\x01\x1f\x7f é€😀", {}, {}, {}}},
       "{\"ts\":7,\"event\":\"line\",\"text\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\\u007f "
       "é€😀\"}"},
      // Escapes and non-ASCII text after plain runs longer than a word of eight bytes.
      {"line_escapes_late",
       {7, Line{"sensor reading \"21.5\" C\tok\x1f \x01\x20spaced path\\to\\x done é!", {}, {}, {}}},
       "{\"ts\":7,\"event\":\"line\",\"text\":\"sensor reading \\\"21.5\\\" C\\tok\\u001f "
       "\\u0001 spaced path\\\\to\\\\x done é!\"}"},
      {"reset", {8, Reset{}}, R"({"ts":8,"event":"reset"})"},
      {"warning",
       {9, Warning{"no symbols"}},
       R"({"ts":9,"event":"warning","message":"no symbols"})"},
      {"warning_with_lost",
       {9, Warning{"3 events were dropped because this reader fell behind", 3}},
       R"({"ts":9,"event":"warning","message":"3 events were dropped because this reader fell behind","lost":3})"},
      {"panic",
       {10,
        Panic{"boom", {{0x42001a2c, "app::main", "src/main.rs", 10}, {1073741824, {}, {}, {}}}}},
       R"({"ts":10,"event":"panic","message":"boom","frames":[{"address":1107302956,"function":"app::main","file":"src/main.rs","line":10},{"address":1073741824,"function":null,"file":null,"line":null}]})"},
      {"panic_no_frames",
       {10, Panic{"", {}}},
       R"({"ts":10,"event":"panic","message":"","frames":[]})"},
      {"bytes", {11, Bytes{"0aff"}}, R"({"ts":11,"event":"bytes","hex":"0aff"})"},
      {"boot_code",
       {12, Boot{BootReason::usb, 21, "rst:0x15 (USB_UART_CHIP_RESET),boot:0x8"}},
       R"({"ts":12,"event":"boot","reason":"usb","code":21,"raw":"rst:0x15 (USB_UART_CHIP_RESET),boot:0x8"})"},
      {"boot_no_code",
       {12, Boot{BootReason::unknown, {}, "rst:5"}},
       R"({"ts":12,"event":"boot","reason":"unknown","raw":"rst:5"})"},
      {"exception",
       {13, Exception{"LoadProhibited", 0, {{0x42002b6d, {}, {}, {}}}}},
       R"({"ts":13,"event":"exception","kind":"LoadProhibited","address":0,"frames":[{"address":1107307373,"function":null,"file":null,"line":null}]})"},
      {"exception_no_address",
       {13, Exception{"Breakpoint", {}, {}}},
       R"({"ts":13,"event":"exception","kind":"Breakpoint","frames":[]})"},
      {"diagnostic_full",
       {14, cargo::Diagnostic{"error", "E0308", "mismatched types", "src/main.rs", 3, 9,
                              "error[E0308]: mismatched types\n"}},
       R"({"ts":14,"event":"diagnostic","level":"error","code":"E0308","message":"mismatched types","file":"src/main.rs","line":3,"column":9,"rendered":"error[E0308]: mismatched types\n"})"},
      {"diagnostic_bare",
       {14, cargo::Diagnostic{"warning", {}, "1 warning emitted", {}, {}, {}, {}}},
       R"({"ts":14,"event":"diagnostic","level":"warning","code":null,"message":"1 warning emitted","file":null,"line":null,"column":null,"rendered":null})"},
      {"size",
       {15, size::Size{123456, 7890, 0x100000}},
       R"({"ts":15,"event":"size","flash":123456,"ram":7890,"app_partition":1048576})"},
      {"size_no_partition",
       {15, size::Size{1, 2, {}}},
       R"({"ts":15,"event":"size","flash":1,"ram":2,"app_partition":null})"},
      {"expected",
       {16, Expected{"ready", 1}},
       R"({"ts":16,"event":"expected","pattern":"ready","index":1})"},
      {"rejected", {17, Rejected{"panic"}}, R"({"ts":17,"event":"rejected","pattern":"panic"})"},
      {"matched", {18, Matched{"ready"}}, R"({"ts":18,"event":"matched","pattern":"ready"})"},
      {"timeout", {19, Timeout{30000}}, R"({"ts":19,"event":"timeout","after_ms":30000})"},
      {"done", {20, Done{}}, R"({"ts":20,"event":"done"})"},
      {"attached_bare",
       {21, Attached{{"/dev/ttyACM0", {}, "ttyACM0", {}, {}}}},
       R"({"ts":21,"event":"attached","port":{"path":"/dev/ttyACM0","usb":null,"description":"ttyACM0"}})"},
      {"attached_full",
       {21, Attached{full_port()}},
       R"({"ts":21,"event":"attached","port":)" + warning_json + "}"},
      {"detached",
       {22, Detached{"/dev/ttyUSB0"}},
       R"({"ts":22,"event":"detached","path":"/dev/ttyUSB0"})"},
      {"reconnected",
       {23, Reconnected{"/dev/ttyUSB0"}},
       R"({"ts":23,"event":"reconnected","path":"/dev/ttyUSB0"})"},
      {"flashing",
       {24, Flashing{100, 0x10000}},
       R"({"ts":24,"event":"flashing","percent":100,"offset":65536})"},
      {"flashing_no_offset", {24, Flashing{0, {}}}, R"({"ts":24,"event":"flashing","percent":0})"},
      {"flashed",
       {18446744073709551615ull, Flashed{1048576, 8123}},
       R"({"ts":18446744073709551615,"event":"flashed","bytes":1048576,"ms":8123})"},
  };
}

TEST(EventJson, EveryKindWritesItsGoldenFormAndReadsBack) {
  // Collects the distinct kinds met in the table. The count at the end must equal kKindCount, so a
  // new kind without a golden entry fails the test.
  std::set<size_t> kinds;
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    kinds.insert(g.stamped.event.index());
    EXPECT_EQ(to_json(g.stamped), g.json);
    // Written after what a buffer holds already, as a printer gathers lines.
    std::string gathered = "{}\n";
    // write_json must append: it may neither clear the buffer nor add a line break of its own.
    write_json(gathered, g.stamped);
    EXPECT_EQ(gathered, "{}\n" + g.json);
    auto back = read_stamped(g.json);
    // An ASSERT, because reading the value of a failed result on the next line would be undefined.
    // It ends the whole test at this entry, whereas the EXPECT checks let the loop go on.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, g.stamped);
    // The event alone is the same object without "ts".
    std::string bare = to_json(g.stamped.event);
    // Cuts the golden text at its first "event" key and puts a brace in front; the doubled brace
    // is how fmt writes a literal one. From {"ts":5,"event":"reset"} this leaves
    // {"event":"reset"}. It relies on "ts" being the one key ahead of "event".
    std::string expected_bare =
        fmt::format("{{{}", std::string_view(g.json).substr(g.json.find("\"event\"")));
    EXPECT_EQ(bare, expected_bare);
    // What nlohmann reads from our text is what it would itself have written.
    auto parsed = json::parse_strict(g.json);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(json::compact(*parsed), g.json);
  }
  // Repeated kinds, such as the several line entries, count once in the set.
  EXPECT_EQ(kinds.size(), kKindCount);
}

TEST(EventJson, FlattenedKeysFollowTheRecordsOwn) {
  // The caller opens and closes the object, and write_keys adds the comma after what stands there
  // already. The text grows from {"seq":3 by ,"event":"flashing","percent":50 and then gets its
  // closing brace.
  std::string out = R"({"seq":3)";
  write_keys(out, Flashing{50, {}});
  out += "}";
  EXPECT_EQ(out, R"({"seq":3,"event":"flashing","percent":50})");
  auto j = json::parse_strict(out);
  ASSERT_TRUE(j.has_value());
  // read_event takes the parsed object, needs no "ts", and passes over the foreign "seq" key.
  auto e = read_event(*j);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Event(Flashing{50, {}}));
}

TEST(EventJson, FrameAloneWritesEveryKey) {
  std::string out;
  // A frame keeps its four keys even when three have no value, just as it does inside a panic's
  // list.
  write_json(out, Frame{1073741824, {}, {}, {}});
  EXPECT_EQ(out, R"({"address":1073741824,"function":null,"file":null,"line":null})");
}

TEST(EventJson, InvalidUtf8IsRepairedSoTheLineStillParses) {
  // The byte 0xFF can never occur in UTF-8, and E2 82 is a three-byte sequence missing its last
  // byte. Each of the two faults becomes one replacement character, EF BF BD, so the cut sequence
  // yields one and not two. The literals are split before "b" because b is a hex digit and would
  // be taken into the escape.
  std::string out = to_json(Stamped{1, Line{"a\xff"
                                            "b\xe2\x82",
                                            {},
                                            {},
                                            {}}});
  EXPECT_EQ(out,
            "{\"ts\":1,\"event\":\"line\",\"text\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"}");
  // Checks that the text parses, not that it equals the input: the original bytes are gone after
  // the repair.
  EXPECT_TRUE(read_stamped(out).has_value());
}

TEST(EventJson, ReadingAcceptsAnyOrderNullsAndExtraKeys) {
  struct Case {
    std::string json;
    Stamped expected;
  };
  // Null and a missing key mean the same for an optional value, unknown keys are skipped, and
  // blanks around the object do no harm. The leniency reaches into nested records: a frame may
  // consist of its address alone, and a port's keys may come in another order.
  std::vector<Case> cases = {
      {R"({"ts":5,"event":"reset","extra":1})", {5, Reset{}}},
      {R"({"text":"x","event":"line","ts":5})", {5, Line{"x", {}, {}, {}}}},
      {R"({"ts":5,"event":"line","text":"x","level":null,"module":null,"location":null})",
       {5, Line{"x", {}, {}, {}}}},
      {R"( {"ts":5,"event":"line","text":"x","level":"error"} )",
       {5, Line{"x", Level::error, {}, {}}}},
      {R"({"ts":0,"event":"boot","reason":"panic","code":null,"raw":""})",
       {0, Boot{BootReason::panic, {}, ""}}},
      {R"({"ts":1,"event":"diagnostic","level":"note","message":"m"})",
       {1, cargo::Diagnostic{"note", {}, "m", {}, {}, {}, {}}}},
      {R"({"ts":1,"event":"size","flash":1,"ram":2})", {1, size::Size{1, 2, {}}}},
      {R"({"ts":1,"event":"panic","message":"m","frames":[{"address":4}]})",
       {1, Panic{"m", {{4, {}, {}, {}}}}}},
      {R"({"ts":1,"event":"attached","port":{"description":"d","path":"/dev/x","usb":{"pid":2,"vid":1}}})",
       {1, Attached{{"/dev/x", espflash::Usb{1, 2, {}, {}, {}}, "d", {}, {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_stamped(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(EventJson, ReadingRejectsMalformedRecords) {
  struct Case {
    std::string json;
    std::string in_error;  // a piece of the reader's message
  };
  // Numbers are tried just past their range: 18446744073709551616 is 2^64, 4294967296 is 2^32, and
  // 70000 exceeds the 65535 of a 16-bit USB id. Names are case-sensitive, so "Line" and "WARN" are
  // refused. A repeated key is an error and not a case of the last one winning.
  std::vector<Case> cases = {
      {R"({"event":"reset"})", "ts"},
      {R"({"ts":-1,"event":"reset"})", "ts"},
      {R"({"ts":1.5,"event":"reset"})", "ts"},
      {R"({"ts":18446744073709551616,"event":"reset"})", "ts"},
      {R"({"ts":"5","event":"reset"})", "ts"},
      {R"({"ts":5})", "event"},
      {R"({"ts":5,"event":"Line","text":"x"})", "Line"},
      {R"({"ts":5,"event":"bogus"})", "expected one of line, reset"},
      {R"({"ts":5,"event":"line"})", "text"},
      {R"({"ts":5,"event":"line","text":1})", "text"},
      {R"({"ts":5,"event":"line","text":"x","level":"WARN"})", "trace, debug, info, warn, error"},
      {R"({"ts":5,"event":"line","text":"x","text":"y"})", "duplicate"},
      {R"({"ts":5,"ts":6,"event":"reset"})", "duplicate"},
      {R"({"ts":5,"event":"flashing","percent":256})", "percent"},
      {R"({"ts":5,"event":"flashing","percent":1,"offset":4294967296})", "offset"},
      {R"({"ts":5,"event":"boot","reason":"Power_on","raw":""})", "power_on"},
      {R"({"ts":5,"event":"boot","reason":"usb","code":-1,"raw":""})", "code"},
      {R"({"ts":5,"event":"panic","message":"m"})", "frames"},
      {R"({"ts":5,"event":"panic","message":"m","frames":{}})", "frames"},
      {R"({"ts":5,"event":"panic","message":"m","frames":[{"line":1}]})", "address"},
      {R"({"ts":5,"event":"diagnostic","level":"error"})", "message"},
      {R"({"ts":5,"event":"size","flash":1})", "ram"},
      {R"({"ts":5,"event":"attached","port":{"path":"/dev/x"}})", "description"},
      {R"({"ts":5,"event":"attached","port":{"path":"/dev/x","description":"d","usb":{"vid":70000,"pid":1}}})",
       "vid"},
      {R"({"ts":5,"event":"reset"} x)", "JSON"},
      {R"([{"ts":5,"event":"reset"}])", "object"},
      {"", "JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_stamped(c.json);
    ASSERT_FALSE(r.has_value());
    // Looks for a fragment, so the wording may change as long as the message still names the key
    // or lists the accepted values.
    EXPECT_NE(r.error().message().find(c.in_error), std::string::npos) << r.error().message();
  }
}

// A board's ring holds tens of thousands of events, each in the room of the largest kind: the port
// record that a rare attachment carries must not set that room for every line.
TEST(Event, AnAttachmentDoesNotSetTheRoomOfEveryEvent) {
  // An Event smaller than a Port cannot contain one, so the port has to live outside it. The
  // checks below make sure that this does not show: equality must look at the port's contents and
  // not at where it is stored.
  EXPECT_LT(sizeof(Event), sizeof(espflash::Port));

  // It copies, moves and compares by its record like any other kind.
  const Event attached = Attached{full_port()};
  Event copy = attached;
  EXPECT_EQ(copy, attached);
  EXPECT_EQ(std::get<Attached>(copy).port(), full_port());
  // From here on copy is moved-from and is not read again.
  Event moved = std::move(copy);
  EXPECT_EQ(std::get<Attached>(moved).port(), full_port());
  Event other = Attached{espflash::Port{"/dev/ttyACM0", std::nullopt, "ttyACM0", {}, {}}};
  EXPECT_NE(other, attached);
  // Assigns over an event that already holds a different port, which must be replaced by the
  // source's.
  other = attached;
  EXPECT_EQ(other, attached);
  EXPECT_EQ(to_json(other), to_json(attached));
}

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  std::vector<uint8_t> bytes = {0x0a, 0xff};
  EXPECT_EQ(hex(bytes), "0aff");
  // The explicit length is needed because the text starts with a zero byte, where a plain literal
  // would end.
  EXPECT_EQ(hex(std::string_view("\x00\x7f", 2)), "007f");
  EXPECT_EQ(hex(std::span<const uint8_t>{}), "");
  EXPECT_EQ(unhex("0AfF"), bytes);
  EXPECT_EQ(unhex(""), std::vector<uint8_t>{});
  // Refused for an odd number of digits ("abc", " 0a") or for a character that is no hex digit. A
  // "0x" prefix gets no special treatment.
  for (const char* bad : {"abc", "zz", "0g", " 0a", "0x"}) {
    EXPECT_EQ(unhex(bad), std::nullopt) << bad;
  }
  std::vector<uint8_t> all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(unhex(hex(all)), all);
}

TEST(Level, OfTextReadsTheFirstWord) {
  struct Case {
    std::string text;
    std::optional<Level> level;
  };
  // Leading blanks, tabs, opening brackets and colour sequences are skipped, then a whole word
  // must match in either case. A space, a closing bracket, an escape or the end of the text may
  // follow it, but a colon or a tab may not: "INFO - ready" gives info, "ERROR: x" gives nothing.
  // Longer and shorter words such as "errors" and "inf" do not match, nor does a colour sequence
  // that is cut off.
  std::vector<Case> cases = {
      {"[INFO ] ready", Level::info},
      {"INFO - ready", Level::info},
      {"WARN x", Level::warn},
      {"\x1b[31mERROR\x1b[0m boom", Level::error},
      {"\x1b[1;31mERROR boom", Level::error},
      {"[[info]] x", Level::info},
      {"\tdebug x", Level::debug},
      {"  Trace", Level::trace},
      {"[warn]", Level::warn},
      {"I (123) tag: x", std::nullopt},
      {"ERROR: x", std::nullopt},
      {"warning: x", std::nullopt},
      {"INFO\tx", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"\x1b[31", std::nullopt},
      {"errors x", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Level::of_text(c.text), c.level);
  }
}

TEST(Level, OrdersTraceLowest) {
  // Comparing neighbours is enough: if the order is transitive, trace also lies below error.
  EXPECT_LT(Level(Level::trace), Level::debug);
  EXPECT_LT(Level(Level::debug), Level::info);
  EXPECT_LT(Level(Level::info), Level::warn);
  EXPECT_LT(Level(Level::warn), Level::error);
}

TEST(Level, SchemaListsTheNamesInOrder) {
  EXPECT_EQ(json::compact(Level::schema()),
            R"({"type":"string","enum":["trace","debug","info","warn","error"]})");
}

TEST(Clock, NowIsMillisecondsSinceTheEpoch) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  // Taken between two readings of the same clock, so it must lie between them. Both bounds drop
  // the part below a millisecond, which means a now_ms that rounded up could break the upper one.
  // Setting the system clock back during the test would upset it as well.
  uint64_t now = now_ms();
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
  EXPECT_LE(now, static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000);
}

}  // namespace
}  // namespace korl_core::event
