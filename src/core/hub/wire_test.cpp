/*
 * Pins the hub protocol's JSON to exact text and checks how strictly it is read back. Two tables
 * pair requests and responses with the line each must become, built from a few shared sample
 * values; the round-trip tests write a value, compare the text, then read that text again.
 * Separate tests cover lines that only the reader meets, the compiling of a filter's pattern, and
 * bytes that cannot be written as JSON.
 */
#include "core/hub/wire.hpp"

#include <gtest/gtest.h>

namespace korl_core::hub::wire {
namespace {

// The JSON for what port() returns, spliced into the expected response lines, so the two have to
// change together. JSON has no hexadecimal numbers: 0x303A there is 12346 here, and 0x1001 is
// 4097.
const std::string kPort =
    R"({"path":"/dev/ttyUSB0","usb":{"vid":12346,"pid":4097,"serial_number":"58CF0123"},)"
    R"("description":"Espressif USB JTAG/serial debug unit"})";

espflash::Port port() {
  espflash::Port p;
  p.path = "/dev/ttyUSB0";
  // An absent manufacturer or product leaves no key at all in kPort, unlike an absent usb, which
  // is written as null.
  p.usb = espflash::Usb{.vid = 0x303A,
                        .pid = 0x1001,
                        .serial_number = "58CF0123",
                        .manufacturer = std::nullopt,
                        .product = std::nullopt};
  p.description = "Espressif USB JTAG/serial debug unit";
  return p;
}

// The three empty members leave no keys in the JSON: line(7, "hello") is written with seq, ts,
// event and text alone. The time is fixed so that the expected text stays constant.
ring::Sequenced line(uint64_t seq, std::string text) {
  return ring::Sequenced{seq, 1700000000000, event::Line{std::move(text), {}, {}, {}}};
}

// The code 21 is the 0x15 of the raw text in decimal. The expected lines repeat these values
// literally, in the batch case and in the boot case.
ring::Sequenced boot() {
  return ring::Sequenced{
      9, 1700000000123,
      event::Boot{boot::BootReason::usb, 21, "rst:0x15 (USB_UART_CHIP_RESET),boot:0x8"}};
}

// In order: the elf path, the defmt flag and the root, as the expected JSON names them.
reader::Decoding decoding() { return {"/p/target/app", true, "/p"}; }

// The text must have its keys in the order the writer uses, since it is compared as a string and
// not as parsed JSON.
struct RequestCase {
  Request request;
  std::string json;
};

// Needs at least one case for each alternative of Request::Value, or the round-trip test fails.
// Kinds with optional parts appear with them set and with them absent, because the two are written
// differently.
std::vector<RequestCase> request_cases() {
  // Sets the optional parts of an attach; the case with a plain MonitorOptions{} shows the same
  // keys written as null or false instead of being left out.
  MonitorOptions monitor;
  monitor.baud = 921600;
  monitor.decoding = decoding();
  monitor.record = "/h/sessions/a.jsonl";
  monitor.reset = true;
  // The second extra argument holds a blank and must stay one array element, not be split in two.
  FlashOptions flash{.baud = std::nullopt, .extra = {"--release", "-p x"}, .holder = "korl run"};
  FlashOptions with_env = flash;
  with_env.baud = 460800;
  // Written as an array of NAME=value texts in the map's sorted order: A, EMPTY, PATH. A=x=y must
  // be split at its first equals sign to give back the value x=y, and EMPTY= must come back as a
  // variable with an empty value, not as a missing one.
  with_env.env = std::map<std::string, std::string>{
      {"PATH", "/home/b/.cargo/bin:/usr/bin"}, {"A", "x=y"}, {"EMPTY", ""}};
  Filtering filter{event::Level::warn, "app::net", "err(or)?", true};
  // Session 18446744073709551615 is the largest 64-bit unsigned value; a reader that went through
  // a double would round it and fail the comparison. A borrow with reads_lines false leaves the
  // key out, while a record without a path writes null.
  return {
      {{Request::Hello{"korl mcp", 5}}, R"({"request":"hello","client":"korl mcp","version":5})"},
      {{Request::Boards{}}, R"({"request":"boards"})"},
      {{Request::Attach{"58CF0123", monitor}},
       R"({"request":"attach","board":"58CF0123","options":{"baud":921600,"decoding":)"
       R"({"elf":"/p/target/app","defmt":true,"root":"/p"},"record":"/h/sessions/a.jsonl",)"
       R"("reset":true}})"},
      {{Request::Attach{"/dev/ttyUSB0", MonitorOptions{}}},
       R"({"request":"attach","board":"/dev/ttyUSB0","options":{"baud":null,"decoding":)"
       R"({"elf":null,"defmt":false,"root":null},"record":null,"reset":false}})"},
      {{Request::Detach{3}}, R"({"request":"detach","session":3})"},
      {{Request::Read{3, 120, 500, 5000, filter}},
       R"({"request":"read","session":3,"cursor":120,"max":500,"wait_ms":5000,"filter":)"
       R"({"min_level":"warn","module":"app::net","pattern":"err(or)?","since_boot":true}})"},
      {{Request::Read{1, 0, 1, 0, Filtering{}}},
       R"({"request":"read","session":1,"cursor":0,"max":1,"wait_ms":0,"filter":)"
       R"({"min_level":null,"module":null,"pattern":null,"since_boot":false}})"},
      {{Request::End{18446744073709551615u}},
       R"({"request":"end","session":18446744073709551615})"},
      {{Request::Write{"58CF0123", "72650d"}},
       R"({"request":"write","board":"58CF0123","hex":"72650d"})"},
      {{Request::Record{"58CF0123", "/h/r.jsonl", Since::boot}},
       R"({"request":"record","board":"58CF0123","path":"/h/r.jsonl","since":"boot"})"},
      {{Request::Record{"58CF0123", std::nullopt, Since::now}},
       R"({"request":"record","board":"58CF0123","path":null,"since":"now"})"},
      {{Request::Reset{"58CF0123", "korl monitor"}},
       R"({"request":"reset","board":"58CF0123","holder":"korl monitor"})"},
      {{Request::Flash{"58CF0123", "/p", flash}},
       R"({"request":"flash","board":"58CF0123","project":"/p","options":{"baud":null,)"
       R"("extra":["--release","-p x"],"holder":"korl run","env":null}})"},
      {{Request::Flash{"58CF0123", "/p", with_env}},
       R"({"request":"flash","board":"58CF0123","project":"/p","options":{"baud":460800,)"
       R"("extra":["--release","-p x"],"holder":"korl run","env":["A=x=y","EMPTY=",)"
       R"("PATH=/home/b/.cargo/bin:/usr/bin"]}})"},
      {{Request::Borrow{"58CF0123", "korl desktop"}},
       R"({"request":"borrow","board":"58CF0123","holder":"korl desktop"})"},
      {{Request::Borrow{"58CF0123", "korl erase", true}},
       R"({"request":"borrow","board":"58CF0123","holder":"korl erase","reads_lines":true})"},
      {{Request::Return{}}, R"({"request":"return"})"},
      {{Request::Lease{"58CF0123", "korl mcp"}},
       R"({"request":"lease","board":"58CF0123","holder":"korl mcp"})"},
      {{Request::Release{"58CF0123", "korl mcp"}},
       R"({"request":"release","board":"58CF0123","holder":"korl mcp"})"},
      {{Request::Holder{"58CF0123"}}, R"({"request":"holder","board":"58CF0123"})"},
      {{Request::LastBoot{"58CF0123"}}, R"({"request":"last_boot","board":"58CF0123"})"},
  };
}

// Checks each direction against the literal text rather than against the other, so a mistake made
// alike in writer and reader still shows.
TEST(WireTest, RequestsRoundTripThroughTheirExactJson) {
  // One flag for each alternative, set by variant index as its cases run. A request kind added
  // without a case keeps its flag false.
  std::vector<bool> kinds(std::variant_size_v<Request::Value>);
  for (const auto& c : request_cases()) {
    kinds[c.request.value.index()] = true;
    auto written = write_request(c.request);
    // Stops the test here, as the next line dereferences the result.
    ASSERT_TRUE(written) << c.json;
    EXPECT_EQ(*written, c.json);
    auto read = read_request(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error().debug();
    EXPECT_EQ(*read, c.request) << c.json;
  }
  // Names the kinds that no case covered.
  for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_TRUE(kinds[k]) << request_name(k);
}

// Needs at least one case for each alternative of Response::Value. Reworded protocol text has to
// be changed here too.
std::vector<std::pair<Response, std::string>> response_cases() {
  // A board with everything present, against the free one below, whose usb, lease and session are
  // all written as null.
  BoardState leased{board::BoardId("58CF0123"), port(), true, "korl desktop", 2};
  espflash::Port bare;
  bare.path = "/dev/ttyS0";
  bare.description = "";
  BoardState free{board::BoardId("/dev/ttyS0"), bare, false, std::nullopt, std::nullopt};
  // The sequence numbers 7 and 9 are not adjacent, so the numbers must be carried as given and not
  // counted up from the first. The 10 and 2 become next and dropped.
  ring::Batch batch{{line(7, "hello"), boot()}, 10, 2};
  // Absent values take two forms: lease, holder and boot are written as null, but handed_over,
  // ends_at and unread_from are left out when false or absent. The error case goes through the
  // real error's report(), so a change to that message breaks this table.
  return {
      {{Response::Hello{"korl desktop", 5}},
       R"({"response":"hello","server":"korl desktop","version":5})"},
      {{Response::Done{}}, R"({"response":"done"})"},
      {{Response::Boards{{leased, free}}},
       R"({"response":"boards","boards":[{"id":"58CF0123","port":)" + kPort +
           R"(,"connected":true,"lease":"korl desktop","session":2},{"id":"/dev/ttyS0","port":)"
           R"({"path":"/dev/ttyS0","usb":null,"description":""},"connected":false,"lease":null,)"
           R"("session":null}]})"},
      {{Response::Boards{}}, R"({"response":"boards","boards":[]})"},
      {{Response::Attached{Attached{4, true, 120, decoding()}}},
       R"({"response":"attached","attached":{"session":4,"joined":true,"start":120,)"
       R"("decoding":{"elf":"/p/target/app","defmt":true,"root":"/p"}}})"},
      {{Response::Batch{batch}},
       R"({"response":"batch","batch":{"events":[{"seq":7,"ts":1700000000000,"event":"line",)"
       R"("text":"hello"},{"seq":9,"ts":1700000000123,"event":"boot","reason":"usb","code":21,)"
       R"("raw":"rst:0x15 (USB_UART_CHIP_RESET),boot:0x8"}],"next":10,"dropped":2}})"},
      // The last batch of a session whose serving process handed its boards over.
      {{Response::Batch{ring::Batch{{}, 10, 0, true}}},
       R"({"response":"batch","batch":{"events":[],"next":10,"dropped":0,"handed_over":true}})"},
      // A batch read behind the end of a session whose board was handed over: where it ends.
      {{Response::Batch{ring::Batch{{}, 4, 0, false, 10}}},
       R"({"response":"batch","batch":{"events":[],"next":4,"dropped":0,"ends_at":10}})"},
      {{Response::Cursor{42}}, R"({"response":"cursor","cursor":42})"},
      {{Response::Ended{3, 40000}}, R"({"response":"ended","session":3,"ends_at":40000})"},
      {{Response::Ended{3, 40000, 1700000000123}},
       R"({"response":"ended","session":3,"ends_at":40000,"unread_from":1700000000123})"},
      {{Response::Line{"Flashing has completed!"}},
       R"({"response":"line","text":"Flashing has completed!"})"},
      {{Response::Written{espflash::Written{65536, 3, 4}}},
       R"({"response":"written","written":{"offset":65536,"done":3,"total":4}})"},
      {{Response::Borrowed{port()}}, R"({"response":"borrowed","port":)" + kPort + "}"},
      {{Response::Holder{"korl mcp"}}, R"({"response":"holder","holder":"korl mcp"})"},
      {{Response::Holder{}}, R"({"response":"holder","holder":null})"},
      {{Response::Boot{boot()}},
       R"({"response":"boot","boot":{"seq":9,"ts":1700000000123,"event":"boot","reason":"usb",)"
       R"("code":21,"raw":"rst:0x15 (USB_UART_CHIP_RESET),boot:0x8"}})"},
      {{Response::Boot{}}, R"({"response":"boot","boot":null})"},
      {{Response::Error{Error{error::BoardLeased{"58CF0123", "korl desktop"}}.report()}},
       R"({"response":"error","error":{"code":"board_leased","message":"58CF0123 is leased by )"
       R"(korl desktop. Wait for it to be released, or pick another board from `korl devices`."}})"},
  };
}

// Response has no equality operator, so what was read is checked by writing it again and comparing
// the text. A value lost in reading shows up as a missing or changed key.
TEST(WireTest, ResponsesRoundTripThroughTheirExactJson) {
  std::vector<bool> kinds(std::variant_size_v<Response::Value>);
  for (const auto& [response, json] : response_cases()) {
    kinds[response.value.index()] = true;
    auto written = write_response(response);
    ASSERT_TRUE(written) << json;
    EXPECT_EQ(*written, json);
    auto read = read_response(json);
    ASSERT_TRUE(read) << json << ": " << read.error().debug();
    auto again = write_response(*read);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, json);
    // A batch sent in pieces is the same line, wherever its events are split.
    if (const auto* b = std::get_if<Response::Batch>(&response.value)) {
      const auto& events = b->batch.events;
      // Runs up to and including the size, so both the first and the second piece are empty once.
      // For two events the splits are 0+2, 1+1 and 2+0.
      for (std::size_t split = 0; split <= events.size(); ++split) {
        const std::vector<ring::Sequenced> head(events.begin(), events.begin() + split);
        const std::vector<ring::Sequenced> rest(events.begin() + split, events.end());
        std::string pieced = batch_head();
        append_batch_events(pieced, head, false);
        // The flag tells whether events were already written, not whether a piece was. With split
        // 0 it is false, so no comma may come before the first event; with split 2 it is true but
        // the piece is empty, so nothing may be added.
        append_batch_events(pieced, rest, !head.empty());
        pieced += batch_tail(b->batch);
        EXPECT_EQ(pieced, json) << "split after " << split;
      }
    }
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_TRUE(kinds[k]) << response_name(k);
}

// Tests lines the writer does not produce. The first group must give the expected request in spite
// of reordered, unknown or missing optional keys and surrounding white space; the second must
// fail.
TEST(WireTest, ReadingIsLenientAboutOrderAndStrictAboutContent) {
  struct Case {
    std::string line;
    std::optional<Request> expected;  // nothing: a read error
  };
  // What an attach gives when only defmt and reset are sent. Those two are required: the cases
  // below that leave out reset or decoding are refused.
  MonitorOptions minimal;
  minimal.decoding.defmt = false;
  // In the first case the request key comes last, so the reader cannot rely on knowing the kind
  // before it meets the other keys. Among the errors, version 4294967296 is one more than a 32-bit
  // unsigned value can hold, a session must be a whole number from zero up, and an env entry needs
  // an equals sign with a name before it.
  const std::vector<Case> cases = {
      {R"({"version":5,"client":"korl run","request":"hello"})",
       Request{Request::Hello{"korl run", 5}}},
      {R"({"request":"boards","x":1})", Request{Request::Boards{}}},
      {"{\"request\":\"return\"}\r\n", Request{Request::Return{}}},
      {R"(  {"request":"holder","board":"b","holder":"ignored"}  )",
       Request{Request::Holder{"b"}}},
      {R"({"request":"record","board":"b"})",
       Request{Request::Record{"b", std::nullopt, Since::now}}},
      {R"({"request":"record","board":"b","path":null,"since":null})",
       Request{Request::Record{"b", std::nullopt, Since::now}}},
      {R"({"request":"attach","board":"b","options":{"decoding":{"defmt":false},"reset":false}})",
       Request{Request::Attach{"b", minimal}}},
      {R"({"request":"read","session":1,"cursor":0,"max":5,"wait_ms":10,"filter":{}})",
       Request{Request::Read{1, 0, 5, 10, Filtering{}}}},
      {R"({"request":"flash","board":"b","project":"/p","options":{"extra":[]}})",
       Request{Request::Flash{"b", "/p", FlashOptions{}}}},
      // Read errors.
      {R"({"request":"boards"}{"request":"boards"})", std::nullopt},
      {R"({"request":"boards"} x)", std::nullopt},
      {R"(["request","boards"])", std::nullopt},
      {R"({"board":"b"})", std::nullopt},
      {R"({"request":"dance"})", std::nullopt},
      {R"({"request":5})", std::nullopt},
      {R"({"request":"hello","request":"boards"})", std::nullopt},
      {R"({"request":"hello","client":"c","version":5,"client":"d"})", std::nullopt},
      {R"({"request":"hello","client":"c","version":4294967296})", std::nullopt},
      {R"({"request":"detach","session":-1})", std::nullopt},
      {R"({"request":"detach","session":1.5})", std::nullopt},
      {R"({"request":"read","session":1,"cursor":0,"max":5,"filter":{}})", std::nullopt},
      {R"({"request":"read","session":1,"cursor":0,"max":5,"wait_ms":1})", std::nullopt},
      {R"({"request":"read","session":1,"cursor":0,"max":5,"wait_ms":1,)"
       R"("filter":{"min_level":"loud"}})",
       std::nullopt},
      {R"({"request":"record","board":"b","path":"/r","since":"later"})", std::nullopt},
      {R"({"request":"attach","board":"b","options":{"decoding":{"defmt":false}}})",
       std::nullopt},
      {R"({"request":"attach","board":"b","options":{"reset":false}})", std::nullopt},
      {R"({"request":"flash","board":"b","project":"/p","options":{}})", std::nullopt},
      {R"({"request":"flash","board":"b","project":"/p","options":{"extra":[1]}})", std::nullopt},
      {R"({"request":"flash","board":"b","project":"/p","options":{"extra":[],"env":{"A":"b"}}})",
       std::nullopt},
      {R"({"request":"flash","board":"b","project":"/p","options":{"extra":[],"env":["A"]}})",
       std::nullopt},
      {R"({"request":"flash","board":"b","project":"/p","options":{"extra":[],"env":["=b"]}})",
       std::nullopt},
      {R"({"request":"lease","board":"b"})", std::nullopt},
      // Refused after a text too long to keep inline was read: LeakSanitizer sees it freed.
      {R"({"request":"hello","client":"a client longer than inline","version":-1})", std::nullopt},
      {R"({"request":"write","board":"a board longer than inline","hex":5})", std::nullopt},
      {R"({"request":"attach","board":"a board longer than inline","options":{}})", std::nullopt},
      {R"({"request":"reset","board":"a board longer than inline"})", std::nullopt},
      {"", std::nullopt},
      {"5e22222&", std::nullopt},
      {R"({"request":"detach","session":1e400})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_request(c.line);
    // A refused line has no value to compare, so the loop moves on to the next case.
    if (!c.expected) {
      EXPECT_FALSE(read) << c.line;
      continue;
    }
    ASSERT_TRUE(read) << c.line << ": " << read.error().debug();
    EXPECT_EQ(*read, *c.expected) << c.line;
  }
}

// The object breaks off after a comma. Only the position is looked for in the message, so the rest
// of its wording may change.
TEST(WireTest, ReadErrorsSayWhereTheFaultIs) {
  auto read = read_request("{\"request\":\"hello\",");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("line 1"), std::string::npos) << read.error().message();
}

TEST(WireTest, FilteringCompilesItsPattern) {
  // The doubled backslash is C++ escaping: the expression is temp=\d+, which needs a digit after
  // the equals sign. So temp=21 is found and temp=x is not.
  Filtering filtering{event::Level::info, "app", "temp=\\d+", false};
  auto filter = filtering.filter();
  ASSERT_TRUE(filter) << filter.error().debug();
  EXPECT_EQ(filter->module, "app");
  EXPECT_EQ(filter->min_level, event::Level::info);
  ASSERT_TRUE(filter->pattern);
  EXPECT_TRUE(filter->pattern->found_in("temp=21"));
  EXPECT_FALSE(filter->pattern->found_in("temp=x"));

  // An unclosed group does not compile. The error must be a BadPattern that carries the pattern as
  // the client sent it, along with some explanation.
  auto bad = Filtering{std::nullopt, std::nullopt, "(", true}.filter();
  ASSERT_FALSE(bad);
  const auto* pattern = bad.error().get<error::BadPattern>();
  ASSERT_TRUE(pattern) << bad.error().debug();
  EXPECT_EQ(pattern->pattern, "(");
  EXPECT_FALSE(pattern->message.empty());
}

TEST(WireTest, APathOrAVariableThatIsNotTextCannotBeWritten) {
  reader::Decoding d;
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, though a POSIX path may hold them.
  // Writing has to fail rather than send a changed path.
  d.elf = std::filesystem::path(std::string("/p/\xff\xfe"));
  auto written = write_response(Response{Response::Attached{Attached{1, false, 0, d}}});
  EXPECT_FALSE(written);

  FlashOptions options;
  // One bad byte at the end of an otherwise plain value is enough to refuse the whole request. The
  // message names the variable but does not show its value.
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/opt/\xff"}};
  auto request = write_request(Request{Request::Flash{"b", "/p", options}});
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(), "the environment variable PATH is not valid UTF-8 text");
}

}  // namespace
}  // namespace korl_core::hub::wire
