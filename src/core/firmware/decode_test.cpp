/*
 * Feeds byte strings, whole or cut at chosen and random places, through a fresh decoder and checks
 * the events it appends. Most expectations are built by small helpers and compared as JSON lines,
 * so a mismatch prints readable text and the order of events counts as much as their content. The
 * later tests add a generated defmt firmware, whose frames are mixed with plain text in one
 * stream. Two things matter throughout: one decoder must see the chunks of a stream in order, and
 * what is still pending appears only after a tick.
 */
#include "core/firmware/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "core/firmware/undecoded.hpp"
#include "support/defmt_encoder.hpp"
#include "support/firmware_fixture.hpp"
#include "support/temp_home.hpp"

namespace korl_core::decode {
namespace {

using boot::BootReason;
using event::Event;
using korl_test::DefmtFirmware;
using korl_test::DefmtPayload;

// Events as their JSON lines: comparisons then print readably.
std::vector<std::string> json_of(const Events& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(event::to_json(e));
  return out;
}
// Lets a test write its expected events in braces. The list is copied into a vector, so the other
// overload does the work.
std::vector<std::string> json_of(std::initializer_list<Event> events) {
  return json_of(Events(events));
}

// The event expected for plain text: no level, module or location, which only lines from defmt
// frames carry here. It also lacks what the decoder found out about plainness, which does not
// disturb a comparison made on JSON.
Event line(std::string text) {
  return event::Line{std::move(text), {}, {}, {}};
}
// Builds one frame per address with nothing but the address in it, the same shape `resolve` gives
// when the decoder has no symbols.
Event bare_frames_panic(std::string message, std::vector<uint64_t> addresses) {
  std::vector<event::Frame> frames;
  for (uint64_t a : addresses) frames.push_back({a, {}, {}, {}});
  return event::Panic{std::move(message), std::move(frames)};
}

// A decoder without firmware, fed the chunks in order.
Events decode_text(const std::vector<std::string>& chunks, bool tick = false) {
  // The constructor writes to the same list as the chunks, so a set-up warning would show up in
  // the comparison. With no ELF and defmt off there is none.
  Events out;
  Decoder d(std::nullopt, false, std::nullopt, out);
  for (const std::string& c : chunks) d.feed(c, out);
  // Without the tick, a line that lacks its newline and a panic block still open stay inside the
  // decoder and are lost with it. Cases that expect no events depend on that.
  if (tick) d.tick(out);
  return out;
}

using korl_test::fixture;
using korl_test::symbol_listing;

// Pads to at least eight digits, the form addresses have in a backtrace: 0x2a becomes
// "0x0000002a". The cast matches the argument to %llx, since uint64_t is not the same type on
// every platform. The buffer has room for 13 digits and the ending zero.
std::string hex8(uint64_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(a));
  return buf;
}

// Opens a panic block. Its first character matters as well: on a line found plain, with no block
// open, the decoder hands the line to the tracker only if the first character after any white
// space is '='.
const std::string kMarker = "====================== PANIC ======================";

TEST(DecoderLines, AssemblesLinesFromAnyCut) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool tick;
    std::vector<std::string> lines;
  };
  // The zero-byte case gives its length, because a string built from the bare literal would stop
  // at the zero. The literal with the invalid byte is split in two, because the hex escape would
  // otherwise take the following "b" as another digit.
  std::vector<Case> cases = {
      {"crlf", {"word\r\n"}, false, {"word"}},
      {"two carriage returns", {"word\r\r\n"}, false, {"word"}},
      {"inner carriage return stays", {"a\rb\n"}, false, {"a\rb"}},
      {"lone carriage return ends nothing", {"a\rb"}, false, {}},
      {"empty line", {"\n"}, false, {""}},
      {"newline in its own chunk", {"hello", "\n"}, false, {"hello"}},
      {"character split across chunks", {"caf\xC3", "\xA9\n"}, false, {"caf\xC3\xA9"}},
      {"invalid UTF-8 replaced",
       {"a\xFF"
        "b\n"},
       false,
       {"a\xEF\xBF\xBD"
        "b"}},
      {"zero byte kept", {std::string("a\0b\n", 4)}, false, {std::string("a\0b", 3)}},
      {"partial line waits", {"ab"}, false, {}},
      {"tick shows the partial line", {"ab"}, true, {"ab"}},
      {"several lines in one chunk", {"one\ntwo\r\nthree"}, true, {"one", "two", "three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events want;
    for (const std::string& l : c.lines) want.push_back(line(l));
    EXPECT_EQ(json_of(decode_text(c.chunks, c.tick)), json_of(want));
  }
}

// A tick completes the partial line, so bytes that arrive later start a new one: "ab", silence,
// "c" and a newline give two lines, never "abc".
TEST(DecoderLines, TickDoesNotJoinWithTheNextLine) {
  Events out;
  Decoder d(std::nullopt, false, std::nullopt, out);
  d.feed("ab", out);
  d.tick(out);
  d.tick(out);  // nothing pending: nothing more
  d.feed("c\n", out);
  EXPECT_EQ(json_of(out), json_of({line("ab"), line("c")}));
}

// The decoder tells the ring and the JSON writer which lines need no escaping: a line it wrongly
// calls plain would reach JSON with its quotes, controls or invalid bytes raw.
TEST(DecoderLines, WhatItFindsPlainWritesTheSameJsonAsTheTextAlone) {
  struct Case {
    const char* name;
    std::string raw;  // as the board sends it, newline included
    // Whether the text, once its ending is removed, can stand in JSON exactly as it is. The
    // carriage return and newline at the end do not count against it, but a carriage return inside
    // does.
    bool plain;
  };
  const std::vector<Case> cases = {
      {"ascii", "I (312) app: ready\r\n", true},
      {"empty", "\n", true},
      {"quote and backslash", "say \"hi\" C:\\x\n", false},
      {"tab and escape", "a\tb \x1B[31mred\n", false},
      {"delete", "a\x7F\n", false},
      {"carriage return inside", "a\rb\n", false},
      {"two-byte character", "caf\xC3\xA9\n", false},
      {"C1 control", "a\xC2\x9B" "2Jb\n", false},
      {"invalid bytes", "a\xFF\xC3(b\n", false},
      {"long", std::string(300, 'x') + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole in one chunk, as a board's lines nearly always arrive, and cut in two.
    for (size_t cut : {c.raw.size(), c.raw.size() / 2}) {
      const Events out = decode_text({c.raw.substr(0, cut), c.raw.substr(cut)});
      ASSERT_EQ(out.size(), 1u);
      const auto& decoded = std::get<event::Line>(out[0]);
      // Carries the text alone, without the size the decoder noted, so its answer and its JSON
      // must come from looking at the text itself. That makes it the yardstick for the decoded
      // line.
      const event::Line alone{decoded.text, {}, {}, {}};
      EXPECT_EQ(decoded.plain(), c.plain);
      EXPECT_EQ(alone.plain(), c.plain);
      std::string got, want;
      // The 7 is only a timestamp; both lines need the same one for their JSON to be equal.
      event::write_json(got, 7, out[0]);
      event::write_json(want, 7, alone);
      EXPECT_EQ(got, want);
    }
  }

  // What it found no longer holds once the text has grown by something JSON escapes.
  Events out = decode_text({"plain\n"});
  // A reference, not a copy: the text must grow inside `out[0]`, which is what gets written as
  // JSON below.
  auto& grown = std::get<event::Line>(out[0]);
  ASSERT_TRUE(grown.plain());
  // Appends a quote and a control character. The noted plain size is still 5 while the text is now
  // 7 bytes long, so the note covers only part of the line and must not be believed for the whole.
  grown.text += "\"\x01";
  EXPECT_FALSE(grown.plain());
  std::string json;
  event::write_json(json, 1, out[0]);
  EXPECT_EQ(json, R"({"ts":1,"event":"line","text":"plain\"\u0001"})");
}

TEST(DecoderLines, NoiseWithoutLineBreaksIsCutAtTheCap) {
  const size_t cap = Lines::kMaxLine;
  std::string noise(cap + 10, 'x');
  // The first chunk leaves 1000 bytes in the buffer. The second brings cap - 990 more, of which
  // cap - 1000 fill the buffer and push out one line. The last 10 bytes wait for a newline or a
  // tick, so there is one event and not two.
  Events out = decode_text({noise.substr(0, 1000), noise.substr(1000)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<event::Line>(out[0]).text, std::string(cap, 'x'));

  // Exactly a full buffer followed by its newline is one line, not a line and an empty one.
  EXPECT_EQ(json_of(decode_text({std::string(cap, 'y') + "\n"})),
            json_of({line(std::string(cap, 'y'))}));

  // A character that straddles the cap moves whole to the next line.
  std::string straddle = std::string(cap - 1, 'z') + "\xE2\x82\xAC" + "tail\n";
  out = decode_text({straddle});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<event::Line>(out[0]).text, std::string(cap - 1, 'z'));
  EXPECT_EQ(std::get<event::Line>(out[1]).text,
            "\xE2\x82\xAC"
            "tail");

  // A flood without any newline never holds more than the cap.
  Events flood;
  Decoder d(std::nullopt, false, std::nullopt, flood);
  std::string chunk(4096, 'n');
  // Sixteen chunks of 4096 bytes fill the buffer exactly, and it is handed out only when the next
  // chunk needs room. Lines therefore come at chunks 17, 33, 49 and 65; with 64 chunks there would
  // be three, not four.
  for (int i = 0; i < 65; ++i) d.feed(chunk, flood);  // 4.06 buffers' worth
  EXPECT_EQ(flood.size(), 4u);
  for (const Event& e : flood) EXPECT_EQ(std::get<event::Line>(e).text.size(), cap);
}

// The same reset code can mean different things to the two ROM generations, so the latest greeting
// decides how it is read. Code 0x15, which is 21, is a USB reset after "ESP-ROM:" and unknown
// after "ets ". Before any greeting the decoder assumes the newer ROM.
TEST(DecoderBoot, ResetLinesFollowTheLastGreeting) {
  const std::string reset = "rst:0x15 (USB_UART_CHIP_RESET),boot:0x8 (SPI_FAST_FLASH_BOOT)";
  struct Case {
    const char* name;
    std::string before;
    Event boot;
  };
  std::vector<Case> cases = {
      {"no greeting yet", "", event::Boot{BootReason::usb, 21, reset}},
      {"newer ROM", "ESP-ROM:esp32c3-api1-20210207\n", event::Boot{BootReason::usb, 21, reset}},
      {"older ROM", "ets Jul 29 2019 12:21:46\n", event::Boot{BootReason::unknown, 21, reset}},
      {"older then newer", "ets Jul 29 2019\n  ESP-ROM:esp32s3\n",
       event::Boot{BootReason::usb, 21, reset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indentation and a trailing space surround the reset line to show two treatments: the boot
    // event holds the trimmed text, while the line event keeps both and loses only its carriage
    // return.
    Events out = decode_text({c.before + "  " + reset + " \r\n"});
    // A greeting adds line events of its own in front, so the pair to check is counted from the
    // end.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(json_of({out[out.size() - 2], out.back()}),
              json_of({c.boot, line("  " + reset + " ")}));
  }
}

// Both resets carry code 0xc, which is 12, a software reset. The first follows a crash and is
// reported as a panic boot; it also clears the crash mark, so the second is reported as what it
// is. Without the clearing, every later software reset would look like a panic.
TEST(DecoderCrash, PanicBeforeAResetMakesItAPanicBootForOneBoot) {
  std::string text = "ESP-ROM:esp32c3-api1-20210207\n" + kMarker +
                     "\npanicked at src/main.rs:10:5:\nboom\n\nBacktrace:\n\n0x42001a2c\n"
                     "0x42001c10\nrst:0xc (SW_CPU_RESET),boot:0xc\nrst:0xc (SW_CPU_RESET)\n";
  Events out = decode_text({text});
  Events crash_and_boots;
  for (const Event& e : out) {
    if (!std::holds_alternative<event::Line>(e)) crash_and_boots.push_back(e);
  }
  EXPECT_EQ(
      json_of(crash_and_boots),
      json_of({bare_frames_panic("panicked at src/main.rs:10:5:\nboom", {0x42001a2c, 0x42001c10}),
               event::Boot{BootReason::panic, 12, "rst:0xc (SW_CPU_RESET),boot:0xc"},
               event::Boot{BootReason::software, 12, "rst:0xc (SW_CPU_RESET)"}}));
  // The crash event and the boot come just before the reset line that ended the block.
  ASSERT_GE(out.size(), 5u);
  // The last five events are the panic, the boot, its reset line, the second boot and its line.
  // The tracker sees a line before the reset parser does, so the crash is already marked when the
  // very line that ends the block is read as a reset.
  EXPECT_TRUE(std::holds_alternative<event::Panic>(out[out.size() - 5]));
  EXPECT_EQ(event::to_json(out[out.size() - 3]),
            event::to_json(line("rst:0xc (SW_CPU_RESET),boot:0xc")));
}

TEST(DecoderCrash, ABlockFollowedBySilenceComesOutAtTheTick) {
  Events out;
  Decoder d(std::nullopt, false, std::nullopt, out);
  // The block has an address but no line after it that would end it, so the tracker still holds
  // it: more addresses could follow.
  d.feed(kMarker + "\nboom\nBacktrace:\n0x42001a2c\n", out);
  EXPECT_EQ(out.size(), 4u);  // the four lines, no crash yet
  d.tick(out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(event::to_json(out.back()), event::to_json(bare_frames_panic("boom", {0x42001a2c})));
}

// The marker opens a block however the line that holds it came: plain or not, indented, coloured,
// cut across reads, or as a line of its own kind (a defmt frame's) that nobody found plain.
TEST(DecoderCrash, TheMarkerOpensABlockInEveryForm) {
  // The empty line does not end the block; "after" does. That gives six lines and one panic, with
  // the panic at index 5, just before the line that ended the block.
  const std::string rest = "boom\nBacktrace:\n0x42001a2c\n\nafter\n";
  const Event panic = bare_frames_panic("boom", {0x42001a2c});
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  };
  // The cases reach the tracker by different routes. A plain line, indented or not, gets there
  // through its first '='. The tab, the no-break space and the colour codes make a line not plain,
  // and such a line goes to the tracker whatever it starts with.
  const std::vector<Case> cases = {
      {"plain", {kMarker + "\r\n" + rest}},
      {"indented", {"   " + kMarker + "\n" + rest}},
      {"after a tab", {"\t" + kMarker + "\n" + rest}},
      {"after a no-break space", {"\xC2\xA0" + kMarker + "\n" + rest}},
      {"coloured", {"\x1b[31m" + kMarker + "\x1b[0m\n" + rest}},
      {"cut across reads", {"  ====", kMarker.substr(4) + "\n" + rest}},
      {"cut before its first letter", {"  ", kMarker + "\n" + rest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events out = decode_text(c.chunks);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(event::to_json(out[5]), event::to_json(panic));
  }
  // A line that did not come through the text decoder, never found plain.
  Signals signals;
  Events out;
  for (const std::string& text : {kMarker, std::string("boom"), std::string("Backtrace:"),
                                  std::string("0x42001a2c"), std::string("after")}) {
    push_event(signals, nullptr, std::nullopt, line(text), out);
  }
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(event::to_json(out[4]), event::to_json(panic));
}

// The program counter comes from the register dump and leads the frames; wherever the backtrace
// repeats it, the repeat is dropped. In the first case the backtrace holds 0x4200062a twice, yet
// it appears once, at the front, and the other two addresses keep their order.
TEST(DecoderCrash, ExceptionsListTheProgramCounterOnceAndFirst) {
  struct Case {
    const char* name;
    std::string block;
    Event want;
  };
  // The Xtensa backtrace pairs two addresses with a colon, and both become frames. A zero fault
  // address is kept for an access fault but left out for a breakpoint, where it says nothing.
  std::vector<Case> cases = {
      {"risc-v",
       "Exception 'Load access fault' mepc=0x4200062a, mtval=0x00000000\nBacktrace:\n"
       "0x42000100\n0x4200062a\n0x42000200\n0x4200062a\n",
       event::Exception{
           "Load access fault",
           0,
           {{0x4200062a, {}, {}, {}}, {0x42000100, {}, {}, {}}, {0x42000200, {}, {}, {}}}}},
      {"xtensa",
       "Exception occurred on 0 'LoadProhibited'\nPC=0x42002b6d PS=0x00060530\n"
       "EXCVADDR=0x00000000\nBacktrace:\n0x42002b6d:0x3fc98f50 0x42002d10:0x3fc98f70\n",
       event::Exception{"LoadProhibited",
                        0,
                        {{0x42002b6d, {}, {}, {}},
                         {0x3fc98f50, {}, {}, {}},
                         {0x42002d10, {}, {}, {}},
                         {0x3fc98f70, {}, {}, {}}}}},
      {"no faulting address",
       "Exception 'Breakpoint' mepc=0x42000010, mtval=0x00000000\nBacktrace:\n0x42000020\n",
       event::Exception{"Breakpoint", {}, {{0x42000010, {}, {}, {}}, {0x42000020, {}, {}, {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is the end of the input, so the tick has to bring it out. The tracker is flushed
    // after the partial line is shown, which makes the exception the last event.
    Events out = decode_text({kMarker + "\n" + c.block}, /*tick=*/true);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(event::to_json(out.back()), event::to_json(c.want));
  }
}

// Addresses are looked up by symbol name in the listing that belongs to the fixture instead of
// being written out, so the test does not depend on where the functions lie in the ELF.
TEST(DecoderCrash, FramesResolveAgainstTheFirmware) {
  auto listing = symbol_listing("riscv.nm");
  uint64_t inlined = listing.at("korl_inlined_here");
  uint64_t panic = listing.at("korl_panic");
  Events out;
  Decoder d(fixture("riscv.elf"), false, std::filesystem::path("/firmware"), out);
  EXPECT_TRUE(out.empty());  // symbols loaded, no warning
  d.feed(kMarker + "\nvalue out of range\nBacktrace:\n" + hex8(inlined) + "\n" + hex8(panic) + "\n",
         out);
  d.tick(out);
  ASSERT_FALSE(out.empty());
  const auto* p = std::get_if<event::Panic>(&out.back());
  ASSERT_NE(p, nullptr);
  // Two addresses give three frames. The first lies in code inlined into another function, so it
  // yields the inlined function and then the one that contains it.
  ASSERT_EQ(p->frames.size(), 3u);  // the inlined call adds a frame
  EXPECT_EQ(p->frames[0].function, "scale");
  EXPECT_EQ(p->frames[1].function, "compute(int)");
  EXPECT_EQ(p->frames[1].file, "crash.cpp");
  EXPECT_EQ(p->frames[2].function, "korl_panic");
  EXPECT_EQ(p->frames[2].address, panic);
}

// Inputs that cannot be used must not stop the decoder: each problem becomes a warning and the
// decoder carries on without that input. A missing file gives two warnings, since the ELF is read
// once for the defmt table and once for the symbols, in that order.
TEST(DecoderSetup, ProblemsWithTheInputsBecomeWarnings) {
  korl_test::TempDir dir;
  auto missing = dir.path() / "missing.elf";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> elf;
    bool defmt;
    std::vector<std::string> warnings;  // prefixes and suffixes, "..." between
    bool defmt_on;
  };
  std::vector<Case> cases = {
      {"defmt without a binary",
       std::nullopt,
       true,
       {"this project logs with defmt but has no release binary to decode the frames with; run "
        "`korl build`, or pass --dir. Showing raw bytes."},
       false},
      {"nothing asked", std::nullopt, false, {}, false},
      {"missing binary",
       missing,
       true,
       {"could not read " + missing.string() + ": .... Showing raw bytes.",
        "could not read the symbols in " + missing.string() +
            ": .... Backtraces will not be "
            "resolved."},
       false},
      {"binary without defmt data",
       fixture("riscv.elf"),
       true,
       {fixture("riscv.elf").string() + " has no defmt data. Showing raw bytes."},
       false},
      {"symbols only", fixture("riscv.elf"), false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events out;
    // No root is passed, which selects the wording that suggests --dir instead of the one that
    // names a project folder.
    Decoder d(c.elf, c.defmt, std::nullopt, out);
    EXPECT_EQ(d.decoding_defmt(), c.defmt_on);
    ASSERT_EQ(out.size(), c.warnings.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const auto* w = std::get_if<event::Warning>(&out[i]);
      ASSERT_NE(w, nullptr);
      // Splits the expected text at the first three dots, so the system's own error wording can
      // vary. Where four dots stand in a row the fourth belongs to the suffix: ": .... Showing"
      // must end in ". Showing".
      auto dots = c.warnings[i].find("...");
      if (dots == std::string::npos) {
        EXPECT_EQ(w->message, c.warnings[i]);
      } else {
        EXPECT_THAT(w->message, ::testing::StartsWith(c.warnings[i].substr(0, dots)));
        EXPECT_THAT(w->message, ::testing::EndsWith(c.warnings[i].substr(dots + 3)));
      }
    }
  }
}

// Copies by iterators, because a frame on the wire contains zero bytes that a C string would be
// cut at.
std::string wire(const DefmtPayload& p) {
  auto bytes = korl_test::defmt_wire(p.bytes());
  return {bytes.begin(), bytes.end()};
}

// How the warnings among `events` read back as undecoded frames' words, in order.
std::vector<Undecoded> warning_kinds(const Events& events) {
  std::vector<Undecoded> kinds;
  for (const Event& e : events) {
    if (const auto* w = std::get_if<event::Warning>(&e)) kinds.push_back(undecoded(*w));
  }
  return kinds;
}

// One generated firmware serves the whole suite, and the tests only read it. Entry 0 is a warning
// that takes a byte, entry 1 a print that takes a string; the helpers and the transcript refer to
// them by these positions, so new entries belong at the end.
class DecoderDefmt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new korl_test::TempDir();
    firmware_ = new DefmtFirmware(DefmtFirmware::build(
        dir_->path(), {{"defmt_warn", "temperature {=u8} too high", "app", "src/main.rs", 42},
                       {"defmt_println", "plain {=str}", "app", "src/main.rs", 50}}));
  }
  // The firmware goes before the folder it was built in, the reverse of the order in which they
  // were made.
  static void TearDownTestSuite() {
    delete firmware_;
    delete dir_;
  }
  static std::string hot(uint8_t t) { return wire(DefmtPayload(DefmtFirmware::index(0)).u8(t)); }
  // What frame 0 must decode to. Level, module and location come from the firmware's table, not
  // from the wire, so these values have to match the entry given to `build`.
  static Event hot_line(uint8_t t) {
    return event::Line{"temperature " + std::to_string(t) + " too high", event::Level::warn, "app",
                       "src/main.rs:42"};
  }

  static korl_test::TempDir* dir_;
  static DefmtFirmware* firmware_;
};
korl_test::TempDir* DecoderDefmt::dir_ = nullptr;
DefmtFirmware* DecoderDefmt::firmware_ = nullptr;

TEST_F(DecoderDefmt, FramesBecomeLinesBesideText) {
  Events out;
  Decoder d(firmware_->elf, true, firmware_->root, out);
  ASSERT_TRUE(out.empty()) << json_of(out)[0];
  ASSERT_TRUE(d.decoding_defmt());
  // A frame inside a partial text line leaves the line partial around it.
  d.feed("boot ok\npar" + hot(90) + "tial\n" + hot(91), out);
  EXPECT_EQ(json_of(out), json_of({line("boot ok"), hot_line(90), line("partial"), hot_line(91)}));
}

TEST_F(DecoderDefmt, AFrameThatDoesNotDecodeTurnsDefmtOffForGood) {
  Events out;
  Decoder d(firmware_->elf, true, firmware_->root, out);
  std::string foreign = wire(DefmtPayload(999).u8(1));  // an index this firmware does not have
  // Everything is one chunk on purpose: the table is dropped only after the whole chunk has been
  // worked through, so `hot(2)` still decodes after the foreign frame. The last three bytes begin
  // another frame, which must survive the change and be completed by the next chunk.
  d.feed(hot(1) + foreign + "\n" + hot(2) + "\n" + hot(3).substr(0, 3), out);
  std::string warning = "a defmt frame did not decode against " + firmware_->elf.string() +
                        "; the board may be running a different build. Showing raw bytes from "
                        "here on.";
  auto row = [](const std::string& frame) {
    // Three bytes of the wire form are framing, the two-byte start marker and the closing zero,
    // and the reported size leaves them out.
    return event::Warning{"a defmt frame (" + std::to_string(frame.size() - 3) +
                          " bytes) did not decode against the firmware"};
  };
  // The foreign frame gets its row where it stood, while the warning about the mismatch follows at
  // the end of the chunk. The two empty lines are the newlines sent after the frames.
  EXPECT_EQ(json_of(out), json_of({hot_line(1), row(foreign), line(""), hot_line(2), line(""),
                                   event::Warning{warning}}));
  EXPECT_FALSE(d.decoding_defmt());
  // The mismatch's own warning explains it; the rows are tallied as frames.
  EXPECT_EQ(warning_kinds(out), (std::vector<Undecoded>{Undecoded::AgainstFirmware, Undecoded::None}));
  // Later frames are still told apart from the text around them, one row each.
  out.clear();
  // The table is gone by now, yet the row still speaks of the firmware it did not match, because
  // the decoder remembers the mismatch. The wording for a missing firmware would mislead here.
  d.feed(hot(3).substr(3) + "after\n", out);
  EXPECT_EQ(json_of(out), json_of({row(hot(3)), line("after")}));
}

// A board page with no project, or `korl monitor` in a folder that is no built defmt project,
// has no table to read frames with: each frame is one row saying so, never replacement
// characters glued to the next line. The hint says what the folder lacks, and that the project
// whose korl.toml names the board is the one that decodes its frames.
TEST_F(DecoderDefmt, FramesWithoutTheFirmwareAreOneRowEachNotText) {
  korl_test::TempDir folders;
  const std::filesystem::path empty = folders / "empty";
  std::filesystem::create_directories(empty);
  const std::filesystem::path unbuilt =
      folders.write("unbuilt/Cargo.toml", "[package]\nname = \"app\"\n").parent_path();
  const std::filesystem::path built =
      folders.write("built/Cargo.toml", "[package]\nname = \"app\"\n").parent_path();
  // The same size rule as above with the other ending: here no firmware was loaded, so nothing can
  // be said about a mismatch.
  auto row = [](const std::string& frame) {
    return event::Warning{"a defmt frame (" + std::to_string(frame.size() - 3) +
                          " bytes) could not be decoded without the firmware"};
  };
  const std::string noise = std::string("\xFF\x00x\x00", 4);  // the framing, but no rzCOBS frame
  const std::string noise_line = std::string("\xEF\xBF\xBD\x00x\x00", 6) + "z";
  // Puts a frame inside a line, one between lines and a false frame before text, so each way of
  // telling frames and text apart is used in one stream.
  const std::string stream =
      "boot ok\npar" + hot(1) + "tial\n" + hot(2) + "INFO - sample 3\n" + noise + "z\n";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> elf;
    bool defmt;
    std::optional<std::filesystem::path> root;
    std::optional<std::string> hint;  // none: the set-up warning has already said what to do
    Lacking lacking = Lacking::Folder;  // what the hint reads back as lacking
  };
  // The first four cases differ in what the folder lacks, and each has its own hint. In the last,
  // the set-up already warned about the missing build, so the frames get their rows and no hint.
  const std::vector<Case> cases = {
      {"no project", std::nullopt, false, std::nullopt,
       "defmt frames are decoded with the firmware of the project whose korl.toml names this "
       "board: open or run that project, or in a terminal pass its folder with --dir",
       Lacking::Folder},
      {"a folder without Cargo.toml", std::nullopt, false, empty,
       "defmt frames are decoded with the firmware of the project whose korl.toml names this "
       "board, and " + empty.string() +
           " holds no project (it has no Cargo.toml): pass that project's folder with --dir",
       Lacking::Project},
      {"a project not built", std::nullopt, false, unbuilt,
       "defmt frames are decoded with the firmware that sent them, and " + unbuilt.string() +
           " has no built firmware: run `korl build` there, or use the project whose korl.toml "
           "names this board",
       Lacking::Firmware},
      {"a project built without defmt", firmware_->elf, false, built,
       "defmt frames are decoded with the firmware that sent them, and the firmware built in " +
           built.string() +
           " does not log with defmt: the board runs another one, that of the project whose "
           "korl.toml names this board",
       Lacking::Defmt},
      {"a defmt project not built", std::nullopt, true, unbuilt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A view that is not a terminal reads back what the decoder lacked, and where.
    if (c.hint) {
      EXPECT_EQ(hint_of(*c.hint), (Hint{c.lacking, c.root ? c.root->string() : ""}));
    }
    Events want = {line("boot ok"), row(hot(1))};
    // The hint follows the first row only. The decoder empties it once said, so the second frame
    // has a row and nothing more.
    if (c.hint) want.push_back(event::Warning{*c.hint});
    for (Event e : Events{line("partial"), row(hot(2)), line("INFO - sample 3"), line(noise_line)}) {
      want.push_back(std::move(e));
    }
    // Whole, byte by byte, and five bytes at a time: the small cuts also split the start marker
    // and the frames themselves.
    for (size_t cut : {stream.size(), size_t{1}, size_t{5}}) {
      SCOPED_TRACE(cut);
      Events out;
      Decoder d(c.elf, c.defmt, c.root, out);
      // Removes set-up warnings before anything is fed, so that every warning left in the list
      // comes from the stream.
      out.erase(std::remove_if(out.begin(), out.end(),
                               [](const Event& e) { return std::holds_alternative<event::Warning>(e); }),
                out.end());
      for (size_t at = 0; at < stream.size(); at += cut) {
        d.feed(std::string_view(stream).substr(at, cut), out);
      }
      d.tick(out);
      // Text cut into pieces comes out as the same lines; noise is text as before.
      EXPECT_EQ(json_of(out), json_of(want));
      // The desktop tallies these warnings by their words alone.
      std::vector<Undecoded> tallied = {Undecoded::WithoutFirmware};
      if (c.hint) tallied.push_back(Undecoded::Hint);
      tallied.push_back(Undecoded::WithoutFirmware);
      EXPECT_EQ(warning_kinds(out), tallied);
    }
  }
}

// A start marker that never ends without a table (noise at the wrong speed) holds nothing back
// once the port falls silent.
TEST(DecoderLines, AStartMarkerWithoutAnEndShowsAsTextWhenThePortFallsSilent) {
  const std::string stream = std::string("\xFF\x00", 2) + "ready\nlast words";
  EXPECT_EQ(json_of(decode_text({stream}, true)),
            json_of({line(std::string("\xEF\xBF\xBD\x00", 4) + "ready"), line("last words")}));
}

// ---- transcripts: any cut of the stream decodes to the same events ----

std::string c3_transcript() {
  // Two other lines stand between the last address and the reset, so the crash must stay marked
  // until a reset line comes. The final line has no newline and appears only through the tick.
  return "ESP-ROM:esp32c3-api1-20210207\r\n"
         "Build:Feb  7 2021\r\n"
         "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)\r\n"
         "SPIWP:0xee\r\n"
         "mode:DIO, clock div:1\r\n"
         "load:0x3fcd5820,len:0x1714\r\n"
         "entry 0x403cc710\r\n"
         "\x1b[32mINFO \x1b[0m - esp-wifi: starting \xE2\x9C\x93\r\n"
         "[DEBUG] heap free: 245760\r\n"
         "WARN - sensor timeout, retrying\r\n" +
         kMarker +
         "\r\n"
         "panicked at src/main.rs:10:5:\r\n"
         "index out of bounds\r\n"
         "\r\n"
         "Backtrace:\r\n"
         "\r\n"
         "0x42001a2c\r\n"
         "0x42001c10\r\n"
         "0x42000f00\r\n"
         "ESP-ROM:esp32c3-api1-20210207\r\n"
         "Build:Feb  7 2021\r\n"
         "rst:0x3 (RTC_SW_SYS_RST),boot:0xc (SPI_FAST_FLASH_BOOT)\r\n"
         "Saved PC:0x40380b9a\r\n"
         "INFO - back up";
}

std::string esp32_transcript() {
  // After the reset that follows the crash comes a watchdog reset, which must keep its own reason.
  // The last line holds bytes that are not valid UTF-8, so random cuts also fall around replaced
  // characters.
  return "ets Jul 29 2019 12:21:46\n\n"
         "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"
         "configsip: 0, SPIWP:0xee\n"
         "I (31) boot: ESP-IDF v5.1 2nd stage bootloader\n"
         "ERROR something odd\n" +
         kMarker +
         "\n"
         "Exception occurred on 0 'LoadProhibited'\n"
         "PC=0x400d1f3a PS=0x00060530 A0=0x800d2b6c\n"
         "EXCVADDR=0x00000000\n"
         "Backtrace:\n"
         "0x400d1f3a:0x3ffb1f50 0x400d2b6c:0x3ffb1f70\n"
         "ets Jul 29 2019 12:21:46\n"
         "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"
         "rst:0x10 (RTCWDT_RTC_RESET)\n"
         "\xFF\xFE garbage \xC3\n";
}

// With a generator the stream is cut into pieces of 1 to 40 bytes; with null it goes in as one
// piece. The firmware, if given, supplies both the ELF and the root and turns defmt on.
Events decode_in_chunks(const std::string& stream, const std::optional<DefmtFirmware>& fw,
                        std::mt19937* rng) {
  Events out;
  Decoder d(fw ? std::optional(fw->elf) : std::nullopt, fw.has_value(),
            fw ? std::optional(fw->root) : std::nullopt, out);
  size_t at = 0;
  while (at < stream.size()) {
    size_t n = rng ? std::uniform_int_distribution<size_t>(1, 40)(*rng) : stream.size();
    n = std::min(n, stream.size() - at);
    d.feed(std::string_view(stream).substr(at, n), out);
    at += n;
  }
  // One tick, after the last piece. A tick between pieces would end partial lines early and make
  // the result depend on the cuts.
  d.tick(out);
  return out;
}

// Checks the uncut stream's events other than lines against `notable`, then requires every random
// cut to give exactly the same full list, lines included. The first check keeps the second from
// passing on output that is the same everywhere but wrong.
void expect_chunk_invariant(const std::string& stream, const std::optional<DefmtFirmware>& fw,
                            const std::vector<std::string>& notable) {
  Events whole = decode_in_chunks(stream, fw, nullptr);
  std::vector<std::string> kinds;
  for (const Event& e : whole) {
    if (!std::holds_alternative<event::Line>(e)) kinds.push_back(event::to_json(e));
  }
  EXPECT_EQ(kinds, notable);
  // Fixed seeds make a failure repeatable, and the message names the seed whose cuts caused it.
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    std::mt19937 rng(seed);
    ASSERT_EQ(json_of(decode_in_chunks(stream, fw, &rng)), json_of(whole)) << "seed " << seed;
  }
}

TEST(DecoderTranscripts, NewerRomBootLogsPanicAndReboot) {
  expect_chunk_invariant(
      c3_transcript(), std::nullopt,
      {event::to_json(event::Boot{BootReason::power_on, 1,
                                  "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)"}),
       event::to_json(bare_frames_panic("panicked at src/main.rs:10:5:\nindex out of bounds",
                                        {0x42001a2c, 0x42001c10, 0x42000f00})),
       event::to_json(event::Boot{BootReason::panic, 3,
                                  "rst:0x3 (RTC_SW_SYS_RST),boot:0xc (SPI_FAST_FLASH_BOOT)"})});
}

TEST(DecoderTranscripts, OlderRomBootExceptionAndReboot) {
  expect_chunk_invariant(
      esp32_transcript(), std::nullopt,
      {event::to_json(event::Boot{BootReason::power_on, 1,
                                  "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)"}),
       event::to_json(event::Exception{"LoadProhibited",
                                       0,
                                       {{0x400d1f3a, {}, {}, {}},
                                        {0x3ffb1f50, {}, {}, {}},
                                        {0x400d2b6c, {}, {}, {}},
                                        {0x3ffb1f70, {}, {}, {}}}}),
       event::to_json(event::Boot{BootReason::panic, 12,
                                  "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)"}),
       event::to_json(event::Boot{BootReason::watchdog, 16, "rst:0x10 (RTCWDT_RTC_RESET)"})});
}

TEST_F(DecoderDefmt, TranscriptOfFramesAndTextDecodesTheSameInAnyCut) {
  // The string argument contains a newline, yet its frame stays one event, because decoded frames
  // do not pass through the line splitter. The lone 0xFF before "tail" is not followed by a zero,
  // so it is no start marker and becomes a replacement character in the text.
  std::string stream = "ESP-ROM:esp32c3-api1-20210207\r\nrst:0x15 (USB_UART_CHIP_RESET)\r\n" +
                       hot(20) + "text between\r\n" + hot(21) + hot(22) +
                       wire(DefmtPayload(DefmtFirmware::index(1)).str("hi\nthere")) + "\xFF" +
                       "tail\n" + kMarker + "\nboom\nBacktrace:\n0x42001a2c\n";
  Events whole = decode_in_chunks(stream, *firmware_, nullptr);
  // Spelled out in full because the helper below names only the events that are not lines; the
  // order of decoded frames among the text is checked here. The panic comes last, brought out by
  // the tick.
  EXPECT_EQ(json_of(whole),
            json_of({line("ESP-ROM:esp32c3-api1-20210207"),
                     event::Boot{BootReason::usb, 21, "rst:0x15 (USB_UART_CHIP_RESET)"},
                     line("rst:0x15 (USB_UART_CHIP_RESET)"), hot_line(20), line("text between"),
                     hot_line(21), hot_line(22),
                     event::Line{"plain hi\nthere", {}, "app", "src/main.rs:50"},
                     line("\xEF\xBF\xBDtail"), line(kMarker), line("boom"), line("Backtrace:"),
                     line("0x42001a2c"), bare_frames_panic("boom", {0x42001a2c})}));
  expect_chunk_invariant(
      stream, *firmware_,
      {event::to_json(event::Boot{BootReason::usb, 21, "rst:0x15 (USB_UART_CHIP_RESET)"}),
       event::to_json(bare_frames_panic("boom", {0x42001a2c}))});
}

}  // namespace
}  // namespace korl_core::decode
