/*
 * Tests the path from a firmware file and an encoded payload to the finished log line. DefmtFrames
 * builds and loads one firmware for its whole suite: the fixed entries come first, then one
 * defmt_info entry per grammar case, so an entry's position in that list gives its wire index. The
 * DefmtFirmwares tests build their own files, because they depend on a timestamp, on missing debug
 * information or on a load that fails. A payload starts with the entry index and then carries the
 * arguments in wire order.
 */
#include "core/firmware/defmt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/defmt_encoder.hpp"
#include "support/temp_home.hpp"

namespace korl_core::defmt {
namespace {

using korl_test::DefmtEntry;
using korl_test::DefmtFirmware;
using korl_test::DefmtPayload;
using ::testing::HasSubstr;

// args appends the argument bytes that the format expects, and want is the rendered text.
struct GrammarCase {
  std::string format;
  std::function<void(DefmtPayload&)> args;
  std::string want;
};

class DefmtFrames : public ::testing::Test {
 protected:
  // Entries other than the grammar cases, by their position in the table.
  enum Fixed : size_t {
    // The order must match fixed_entries, since these names serve as positions in that list.
    warn_line,
    println_line,
    point,
    option,
    interned,
    error_line,
    net_line,
    // The number of fixed entries, and so the position of the first grammar case.
    fixed_count
  };

  static std::vector<DefmtEntry> fixed_entries() {
    // Doubled braces in the Point entry stand for literal ones. The option entry lists its
    // variants separated by '|', and a discriminant byte on the wire picks one: 0 for None, 1 for
    // Some.
    return {
        {"defmt_warn", "temperature {=u8} too high", "app", "src/main.rs", 42},
        {"defmt_println", "plain {=str}", "app", "src/main.rs", 50},
        {"defmt_derived", "Point {{ x: {=i32}, y: {=i32} }}", "app", "src/geometry.rs", 7},
        {"defmt_derived", "None|Some({=u8})", "core::option", "src/option.rs", 3},
        {"defmt_str", "interned text", "app", "src/main.rs", 60},
        {"defmt_error", "line one\nline two", "app", "src/main.rs", 70},
        {"defmt_debug", "connected to {=str}", "app::net", "src/net/wifi.rs", 12},
    };
  }

  static uint16_t index_of(size_t entry) { return DefmtFirmware::index(entry); }

  // Setup and the tests call this separately and rely on getting the same order.
  // MalformedFramesGiveNothing also addresses cases by position, so a case inserted before the end
  // shifts the numbers used there.
  static std::vector<GrammarCase> grammar() {
    // The lambdas below capture these indices by value because they run after this function has
    // returned.
    const uint16_t point_index = index_of(point);
    const uint16_t option_index = index_of(option);
    const uint16_t interned_index = index_of(interned);
    // Some expectations need arithmetic. The u128 arrives low half first, so 0 and 1 make 2^64.
    // isize and usize travel as four bytes. An i8 of -1 in hex shows all 128 bits, hence 32 times
    // f. Zero padding counts the prefix and the sign: #010x gives 0x000000ff and 05 gives -0042.
    // Of 0xA5, bits 0..4 are 5 and bits 4..8 are 1010, while the range 8..16 is sent as just the
    // one byte 0xBE. 3723004 ms is 1 h, 2 min and 3.004 s.
    return {
        {"{=u8} {=u16} {=u32} {=u64}",
         [](DefmtPayload& p) { p.u8(255).u16(65535).u32(4294967295u).u64(UINT64_MAX); },
         "255 65535 4294967295 18446744073709551615"},
        {"{=i8} {=i16} {=i32} {=i64} {=isize} {=usize}",
         [](DefmtPayload& p) { p.i8(-1).i16(-300).i32(-70000).i64(-5).i32(-9).u32(9); },
         "-1 -300 -70000 -5 -9 9"},
        {"{=u128} {=i128}",
         [](DefmtPayload& p) { p.u64(0).u64(1).u64(UINT64_MAX).u64(UINT64_MAX); },
         "18446744073709551616 -1"},
        {"{=u8:x} {=u16:#x} {=u32:X} {=u32:#010x} {=i8:x}",
         [](DefmtPayload& p) { p.u8(0xab).u16(0x1f).u32(0xbeef).u32(0xff).i8(-1); },
         "ab 0x1f BEEF 0x000000ff ffffffffffffffffffffffffffffffff"},
        {"{=u8:b} {=u8:#b} {=u8:08b} {=u16:o} {=u16:#o}",
         [](DefmtPayload& p) { p.u8(5).u8(5).u8(5).u16(8).u16(8); }, "101 0b101 00000101 10 0o10"},
        {"{=i16:05} {=u8:03}", [](DefmtPayload& p) { p.i16(-42).u8(7); }, "-0042 007"},
        {"{=bool} {=bool}", [](DefmtPayload& p) { p.boolean(true).boolean(false); }, "true false"},
        {"name={=str} debug={=str:?}", [](DefmtPayload& p) { p.str("korl").str("a\"b\n"); },
         "name=korl debug=\"a\\\"b\\n\""},
        {"{=istr}!", [interned_index](DefmtPayload& p) { p.u16(interned_index); },
         "interned text!"},
        {"{=char}{=char}", [](DefmtPayload& p) { p.u32(0xe9).u32('!'); }, "\xc3\xa9!"},
        {"{=f32} {=f32} {=f64}", [](DefmtPayload& p) { p.f32(1.5f).f32(2.0f).f64(0.1); },
         "1.5 2.0 0.1"},
        {"{=[u8]} {=[u8]:x} {=[u8; 3]:#04x}",
         [](DefmtPayload& p) {
           // A [u8] slice is preceded by its length as a u32; the [u8; 3] array is not, as its
           // length stands in the format string.
           p.u32(3).raw("\x01\x02\x03").u32(2).raw("\x0a\xff").raw("\x01\x02\x03");
         },
         "[1, 2, 3] [a, ff] [0x01, 0x02, 0x03]"},
        {"{=[u8]:a}", [](DefmtPayload& p) { p.u32(4).raw("hi\n\x01"); }, "b\"hi\\n\\x01\""},
        {"{0=0..4} {0=4..8:b} {1=8..16:x}", [](DefmtPayload& p) { p.u8(0xA5).u8(0xBE); },
         "5 1010 be"},
        {"p={=?}", [point_index](DefmtPayload& p) { p.u16(point_index).i32(1).i32(-2); },
         "p=Point { x: 1, y: -2 }"},
        {"a={=?} b={=?}",
         [option_index](DefmtPayload& p) {
           // Each {=?} brings its own entry index, then the discriminant and the variant's fields.
           // The {=[?]} case below sends a single index for both of its elements instead.
           p.u16(option_index).u8(1).u8(7).u16(option_index).u8(0);
         },
         "a=Some(7) b=None"},
        {"{=[?]}",
         [point_index](DefmtPayload& p) { p.u32(2).u16(point_index).i32(1).i32(2).i32(3).i32(4); },
         "[Point { x: 1, y: 2 }, Point { x: 3, y: 4 }]"},
        {"{=[?; 2]}", [option_index](DefmtPayload& p) { p.u16(option_index).u8(0).u8(1).u8(9); },
         "[None, Some(9)]"},
        {"{0=u8} and {0=u8} then {1=u16}", [](DefmtPayload& p) { p.u8(7).u16(300); },
         "7 and 7 then 300"},
        {"{{literal}} {=u8}", [](DefmtPayload& p) { p.u8(5); }, "{literal} 5"},
        {"{=u32:us} {=u32:ms} {=u64:tms}",
         [](DefmtPayload& p) { p.u32(1500000).u32(1500).u64(3723004); },
         "1.500000 1.500 01:02:03.004"},
        {"{=__internal_Display}|{=__internal_Debug}",
         [](DefmtPayload& p) { p.raw("shown").u8(0xFF).raw("dbg").u8(0xFF); }, "shown|dbg"},
    };
  }

  // Runs once before the suite's first test, which is why the shared objects are static pointers.
  // If loading fails, the ASSERT returns before frames_ is set.
  static void SetUpTestSuite() {
    dir_ = new korl_test::TempDir();
    std::vector<DefmtEntry> entries = fixed_entries();
    // Appending after the fixed entries puts grammar case i at position fixed_count + i.
    for (const GrammarCase& c : grammar()) entries.push_back({"defmt_info", c.format});
    firmware_ = new DefmtFirmware(DefmtFirmware::build(dir_->path(), entries));
    auto loaded = Frames::load(firmware_->elf);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    frames_ = new Frames(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete frames_;
    delete firmware_;
    delete dir_;
  }

  static std::optional<event::Line> decode(const DefmtPayload& p,
                                           const std::optional<std::filesystem::path>& root) {
    // Exactly what the Delimiter hands out: the rzCOBS bytes between the markers.
    std::vector<uint8_t> wire = korl_test::defmt_wire(p.bytes());
    // Drops the two bytes of the start marker and the one-byte terminator, three in all: a wire of
    // 10 bytes gives the 7 from offset 2 on.
    return frames_->decode(std::span(wire).subspan(2, wire.size() - 3), root);
  }

  static inline korl_test::TempDir* dir_ = nullptr;
  static inline DefmtFirmware* firmware_ = nullptr;
  static inline Frames* frames_ = nullptr;
};

TEST_F(DefmtFrames, WarnFrameBecomesLineWithLevelModuleAndLocation) {
  DefmtPayload p(index_of(warn_line));
  p.u8(91);
  auto line = decode(p, firmware_->root);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            (event::Line{"temperature 91 too high", event::Level::warn, "app", "src/main.rs:42"}));

  // Outside the project folder the source path is shown in full.
  auto elsewhere = decode(p, std::filesystem::path("/somewhere/else"));
  ASSERT_TRUE(elsewhere.has_value());
  // A file that is not below the given root cannot be shortened, so the path keeps the firmware's
  // own root.
  EXPECT_EQ(elsewhere->location, (firmware_->root / "src/main.rs").string() + ":42");
}

TEST_F(DefmtFrames, LevelsModulesAndMessagesOfOtherStatements) {
  struct Case {
    size_t entry;
    std::function<void(DefmtPayload&)> args;
    event::Line want;
  };
  // defmt_println carries no level, so its line is expected with nullopt there. The net entry
  // shows that a nested module path and a source subfolder come through whole.
  const std::vector<Case> cases = {
      {println_line,
       [](DefmtPayload& p) { p.str("text"); },
       {"plain text", std::nullopt, "app", "src/main.rs:50"}},
      {error_line,
       [](DefmtPayload&) {},
       {"line one\nline two", event::Level::error, "app", "src/main.rs:70"}},
      {net_line,
       [](DefmtPayload& p) { p.str("ap-1"); },
       {"connected to ap-1", event::Level::debug, "app::net", "src/net/wifi.rs:12"}},
  };
  for (const Case& c : cases) {
    DefmtPayload p(index_of(c.entry));
    c.args(p);
    EXPECT_EQ(decode(p, firmware_->root), c.want) << c.want.text;
  }
}

TEST_F(DefmtFrames, FormatsEveryKindOfArgument) {
  std::vector<GrammarCase> cases = grammar();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Relies on grammar() giving the order used in setup; a mismatch would pair these arguments
    // with another case's format.
    DefmtPayload p(index_of(fixed_count + i));
    cases[i].args(p);
    auto line = decode(p, firmware_->root);
    ASSERT_TRUE(line.has_value()) << cases[i].format;
    EXPECT_EQ(line->text, cases[i].want) << cases[i].format;
    EXPECT_EQ(line->level, event::Level::info);
  }
}

// Apart from the unknown index, the payloads name a real entry and break one thing about its
// arguments, so a nullopt points at that check.
TEST_F(DefmtFrames, MalformedFramesGiveNothing) {
  const uint16_t point_index = index_of(point);
  const uint16_t warn_index = index_of(warn_line);
  const size_t u32_case = fixed_count + 0;  // "{=u8} {=u16} {=u32} {=u64}"
  // These offsets count from zero in the list that grammar() returns: 6 is the bool pair, 7 the
  // two strings, 14 the single {=?}, 15 the two options.
  const size_t bool_case = fixed_count + 6;
  const size_t str_case = fixed_count + 7;
  const size_t format_case = fixed_count + 14;
  const size_t option_case = fixed_count + 15;
  struct Case {
    std::string name;
    DefmtPayload payload;
  };
  std::vector<Case> cases;
  cases.push_back({"index outside the table", DefmtPayload(999)});
  cases.push_back({"truncated arguments", DefmtPayload(index_of(u32_case))});
  // Five bytes in total: the u8 and the u16 use three, leaving two where the u32 needs four.
  cases.back().payload.u8(1).u16(2).u16(3);
  cases.push_back({"a bool that is neither 0 nor 1", DefmtPayload(index_of(bool_case))});
  cases.back().payload.u8(2).u8(0);
  cases.push_back({"a string that is not UTF-8", DefmtPayload(index_of(str_case))});
  // 0xFF and 0xFE never occur in UTF-8. The second string is intact, so the first one alone must
  // cause the failure.
  cases.back().payload.str("\xff\xfe").str("x");
  cases.push_back({"a string longer than the frame", DefmtPayload(index_of(str_case))});
  // The length claims 1000 bytes while three follow.
  cases.back().payload.u32(1000).raw("abc");
  cases.push_back({"a nested value naming a log statement", DefmtPayload(index_of(format_case))});
  // The index exists and its u8 argument is supplied, so what remains wrong is that the entry is a
  // log statement and not a nested type.
  cases.back().payload.u16(warn_index).u8(1);
  cases.push_back({"an enum discriminant past its variants", DefmtPayload(index_of(option_case))});
  // The entry has two variants, so 5 picks none. The second option is complete and would decode.
  cases.back().payload.u16(index_of(option)).u8(5).u8(1).u16(index_of(option)).u8(0);
  cases.push_back({"a nested value naming no entry", DefmtPayload(index_of(format_case))});
  cases.back().payload.u16(4000).i32(1).i32(2);
  cases.push_back(
      {"a slice claiming more elements than it carries", DefmtPayload(index_of(fixed_count + 16))});
  // Entry fixed_count + 16 is "{=[?]}". The count of 100000 exceeds kMaxArgs (65536) as well as
  // the single Point that follows.
  cases.back().payload.u32(100000).u16(point_index).i32(1).i32(2);
  for (const Case& c : cases) EXPECT_EQ(decode(c.payload, firmware_->root), std::nullopt) << c.name;

  // Bytes that are not rzCOBS, and empty frames, decode to nothing either.
  const std::vector<std::vector<uint8_t>> raw = {{}, {0x05}, {0x81, 0x01}, {0xFF, 0x01}};
  // These bytes go straight to Frames::decode, as the decode helper would encode them into a
  // proper frame first.
  for (const auto& bytes : raw) EXPECT_EQ(frames_->decode(bytes, std::nullopt), std::nullopt);
}

TEST(DefmtFirmwares, FrameOfAnotherBuildGivesNothing) {
  korl_test::TempDir dir;
  auto fw = DefmtFirmware::build(dir.path(), {{"defmt_info", "only {=u32}"}});
  auto frames = Frames::load(fw.elf);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  // Index 5 exists in a bigger build; this one has a single entry.
  DefmtPayload other(5);
  // The argument itself would satisfy a format with one small integer, so the index has to be the
  // reason for the nullopt.
  other.u8(1);
  std::vector<uint8_t> wire = korl_test::defmt_wire(other.bytes());
  EXPECT_EQ(frames->decode(std::span(wire).subspan(2, wire.size() - 3), std::nullopt),
            std::nullopt);
  // And a frame of this build decodes (the table itself is fine).
  DefmtPayload mine(DefmtFirmware::index(0));
  // Guards against passing for the wrong reason: if the table were broken, the first check would
  // succeed anyway.
  mine.u32(77);
  wire = korl_test::defmt_wire(mine.bytes());
  auto line = frames->decode(std::span(wire).subspan(2, wire.size() - 3), std::nullopt);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "only 77");
}

TEST(DefmtFirmwares, TimestampIsDecodedButNotShown) {
  korl_test::TempDir dir;
  auto fw = DefmtFirmware::build(
      dir.path(),
      {{"defmt_timestamp", "{=u64:us}"}, {"defmt_info", "tick {=u8}", "app", "src/main.rs", 9}});
  auto frames = Frames::load(fw.elf);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  // The timestamp entry takes position 0, so the log statement is at 1.
  DefmtPayload p(DefmtFirmware::index(1));
  // The timestamp comes before the statement's own argument. If decode did not consume it, the u8
  // would be its lowest byte and the text would read "tick 21" (123456789 is 0x075BCD15).
  p.u64(123456789).u8(4);
  std::vector<uint8_t> wire = korl_test::defmt_wire(p.bytes());
  auto line = frames->decode(std::span(wire).subspan(2, wire.size() - 3), fw.root);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, (event::Line{"tick 4", event::Level::info, "app", "src/main.rs:9"}));
}

TEST(DefmtFirmwares, WithoutDebugInformationFramesHaveNoLocation) {
  korl_test::TempDir dir;
  korl_test::DefmtOptions options;
  options.debug_info = false;
  auto fw = DefmtFirmware::build(dir.path(), {{"defmt_warn", "hot"}}, options);
  auto frames = Frames::load(fw.elf);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  EXPECT_FALSE(frames->has_locations());
  DefmtPayload p(DefmtFirmware::index(0));
  std::vector<uint8_t> wire = korl_test::defmt_wire(p.bytes());
  auto line = frames->decode(std::span(wire).subspan(2, wire.size() - 3), fw.root);
  // The level comes from the entry's tag and survives. Module and location are set together from
  // the debug information, so both are absent.
  EXPECT_EQ(line, (event::Line{"hot", event::Level::warn, std::nullopt, std::nullopt}));
}

// The files fail for different reasons, and the messages must name the path concerned.
TEST(DefmtFirmwares, LoadFailuresSayWhatIsWrong) {
  korl_test::TempDir dir;
  korl_test::DefmtOptions raw;
  raw.encoding = "raw";
  auto raw_fw = DefmtFirmware::build(dir.path() / "raw", {{"defmt_info", "x"}}, raw);
  korl_test::DefmtOptions unversioned;
  unversioned.version = false;
  auto unversioned_fw =
      DefmtFirmware::build(dir.path() / "unversioned", {{"defmt_info", "x"}}, unversioned);
  // Unlike the text file below, this file gets the plain "no defmt data" message and not the
  // "could not read" one.
  const auto no_defmt = std::filesystem::path(KORL_TEST_FIXTURE_DIR) / "riscv.elf";
  const auto missing = dir.path() / "missing.elf";
  const auto not_elf = dir.write("notes.txt", "hello");

  struct Case {
    std::filesystem::path elf;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {missing, "could not read " + missing.string() + ": "},
      {no_defmt, no_defmt.string() + " has no defmt data"},
      {raw_fw.elf,
       raw_fw.elf.string() +
           " uses the Raw defmt encoding; only rzcobs frames can share a port with text"},
      {unversioned_fw.elf,
       "could not read the defmt data in " + unversioned_fw.elf.string() + ": "},
      {not_elf, "could not read the defmt data in " + not_elf.string() + ": "},
  };
  for (const Case& c : cases) {
    auto frames = Frames::load(c.elf);
    ASSERT_FALSE(frames.has_value()) << c.elf;
    // Only the start is compared, because some messages go on after the colon with details that
    // are not fixed here.
    EXPECT_THAT(frames.error(), ::testing::StartsWith(c.want_prefix));
  }
  // This message has no such tail, so it is compared in full.
  EXPECT_EQ(Frames::load(no_defmt).error(), no_defmt.string() + " has no defmt data");
}

}  // namespace
}  // namespace korl_core::defmt
