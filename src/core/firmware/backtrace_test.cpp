/*
 * Drives the panic-block collector, the text parsers and the ELF address lookup through their
 * public functions. The parser tests loop over tables of input and expected value, and stream the
 * input into the failure text so that a failing row can be found. The collector tests push lines
 * through one helper and call flush for a block that no later line has ended. The symbol tests
 * load a fixture ELF file, look up an address by symbol name in a listing, and compare source
 * lines with markers found in the fixture source, so rebuilt fixtures need no new numbers here.
 */
#include "core/firmware/backtrace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/firmware_fixture.hpp"
#include "support/temp_home.hpp"

namespace korl_core::backtrace {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// MarkerRecognition wraps this in colour codes and spaces to test the clean-up, so keep it free of
// both.
const std::string kMarker = "====================== PANIC ======================";

// Does not flush: a block still open after the last line is missing from the result and stays in
// `t` for the caller to flush.
std::vector<Panicked> feed_all(Tracker& t, const std::vector<std::string>& lines) {
  std::vector<Panicked> out;
  for (const std::string& line : lines) {
    if (auto p = t.feed(line)) out.push_back(*p);
  }
  return out;
}

TEST(WithoutAnsi, RemovesControlSequencesAndLoneEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The rows ending in "m" and "K" show that the final byte of a sequence may vary. The last row
  // also checks that the two bytes of a UTF-8 letter pass through untouched.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32mbold green\x1b[m!", "bold green!"},
      {"a\x1b[", "a"},              // unterminated sequence drops the rest
      {"a\x1b[12;3", "a"},          // no final byte
      {"a\x1bXb", "aXb"},           // ESC + other char drops the ESC alone
      {"a\x1b\x1b[0mb", "ab"},      // the second ESC is judged on its own
      {"end\x1b", "end"},           // trailing ESC
      {"\x1b[2Kcaf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_ansi(c.in), c.out) << c.in;
}

// "boot" comes before the marker and is ignored. The empty line after "Backtrace:" neither ends
// the block nor adds to it; the ESP-ROM line, which holds no address, ends it and appears nowhere
// in the result.
TEST(Tracker, CollectsBlockEndedByLineWithoutAddress) {
  Tracker t;
  auto got = feed_all(t, {"boot", kMarker, "panicked at src/main.rs:10:5:", "boom", "Backtrace:",
                          "", "0x42001a2c", "0x42001c10", "ESP-ROM:esp32c3-api1-20210207"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "panicked at src/main.rs:10:5:\nboom");
  EXPECT_THAT(got[0].addresses, ElementsAre(0x42001a2cu, 0x42001c10u));
  EXPECT_EQ(t.flush(), std::nullopt);
}

TEST(Tracker, FlushEndsBlockOnlyAfterBacktraceBegan) {
  Tracker pending;
  // No line follows the address, so feed cannot yet know that the backtrace is complete; flush has
  // to hand the block out.
  EXPECT_TRUE(feed_all(pending, {kMarker, "boom", "Backtrace:", "0x42001a2c"}).empty());
  auto flushed = pending.flush();
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(flushed->message, "boom");
  EXPECT_THAT(flushed->addresses, ElementsAre(0x42001a2cu));

  Tracker no_backtrace;
  EXPECT_TRUE(feed_all(no_backtrace, {kMarker, "boom", "more"}).empty());
  EXPECT_EQ(no_backtrace.flush(), std::nullopt);
  // The tracker is idle again: address lines alone start nothing.
  EXPECT_TRUE(feed_all(no_backtrace, {"Backtrace:", "0x42001a2c", "x"}).empty());
  // Had "Backtrace:" opened a block, the "x" line above would have finished it, or this flush
  // would return it.
  EXPECT_EQ(no_backtrace.flush(), std::nullopt);
}

// The first loop gives 51 message lines, one over the limit, so the block is dropped. The
// backtrace lines after it then reach an idle tracker and produce nothing, not even on flush.
TEST(Tracker, AbandonsBlockAtFiftyFirstMessageLine) {
  Tracker t;
  std::vector<std::string> lines = {kMarker};
  for (int i = 0; i < 51; ++i) lines.push_back("line " + std::to_string(i));
  lines.insert(lines.end(), {"Backtrace:", "0x42001a2c", "after"});
  EXPECT_TRUE(feed_all(t, lines).empty());
  EXPECT_EQ(t.flush(), std::nullopt);

  // Fifty lines are still a block.
  Tracker fifty;
  std::vector<std::string> ok = {kMarker};
  for (int i = 0; i < 50; ++i) ok.push_back("line " + std::to_string(i));
  ok.insert(ok.end(), {"Backtrace:", "0x42001a2c", "after"});
  auto got = feed_all(fifty, ok);
  ASSERT_EQ(got.size(), 1u);
  // Fifty lines joined by "\n" hold 49 separators, which shows that no line was lost at the limit.
  EXPECT_EQ(std::count(got[0].message.begin(), got[0].message.end(), '\n'), 49);
}

TEST(Tracker, MarkerRecognition) {
  struct Case {
    std::string marker;
    bool starts;
  };
  const std::vector<Case> cases = {
      {kMarker, true},
      {"\x1b[31m" + kMarker + "\x1b[0m", true},
      {"   " + kMarker + "  ", true},
      {"== PANIC ==", false},
      {"====================== panic ======================", false},
      {"x ==== PANIC", false},
  };
  for (const Case& c : cases) {
    // A fresh tracker per row keeps a block opened by one marker from leaking into the next. The
    // lines fed after the marker form a complete block, so the result size alone tells whether the
    // marker was accepted.
    Tracker t;
    auto got = feed_all(t, {c.marker, "msg", "Backtrace:", "0x40000000", "end"});
    EXPECT_EQ(got.size(), c.starts ? 1u : 0u) << c.marker;
  }
}

// Only a bare "Backtrace:" line switches from message to addresses. The earlier line stays text,
// and its 0x42001a2c must not show up among the addresses.
TEST(Tracker, BacktraceWithAddressOnSameLineIsAMessageLine) {
  Tracker t;
  auto got = feed_all(t, {kMarker, "Backtrace: 0x42001a2c", "Backtrace:", "0x42001c10", "end"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "Backtrace: 0x42001a2c");
  EXPECT_THAT(got[0].addresses, ElementsAre(0x42001c10u));
}

// The second marker does two jobs: holding no address, it ends the first block, and it must also
// open the next one, or "second" would be lost. Nothing ends that second block, so it comes from
// flush.
TEST(Tracker, BackToBackBlocksAreBothCollected) {
  Tracker t;
  auto got = feed_all(t, {kMarker, "first", "Backtrace:", "0x40000001", kMarker, "second",
                          "Backtrace:", "0x40000002"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "first");
  auto second = t.flush();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message, "second");
  EXPECT_THAT(second->addresses, ElementsAre(0x40000002u));
}

TEST(Addresses, PicksEightDigitHexTokens) {
  struct Case {
    std::string line;
    std::vector<uint64_t> want;
  };
  // A colon separates tokens, so both halves of a pair are returned, but "+" does not, so
  // "+0x42001a2c" is one token that fails to start with "0x". The NBSP row is split into two
  // literals because a hex escape would otherwise swallow the "0" that follows it.
  const std::vector<Case> cases = {
      {"0x42001a2c", {0x42001a2c}},
      {"Backtrace: 0x42001a2c:0x3fc8f0d0 0x42001c10:0x3fc8f0f0",
       {0x42001a2c, 0x3fc8f0d0, 0x42001c10, 0x3fc8f0f0}},
      {"0X4200ABCD", {0x4200abcd}},
      {"0x4200 0x4200:0x1", {}},
      {"0x4200000 0x420000000", {}},  // seven and nine digits
      {"+0x42001a2c", {}},
      {"0x4200g000", {}},
      {"\t0x40000000\xc2\xa0" "0x40000004", {0x40000000, 0x40000004}},  // NBSP separates
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(addresses(c.line), c.want) << c.line;
}

TEST(RegisterValue, ReadsFirstQualifyingOccurrence) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<uint64_t> want;
  };
  // Zero is a value and differs from nullopt. Only a lower-case "0x" selects hex: "0X10" is read
  // as decimal and stops at the "X", giving 0, while "12,A1" stops at the comma and gives 12. A
  // number too large for 64 bits gives nothing instead of wrapping.
  const std::vector<Case> cases = {
      {"mepc=0x4200062a mtval=0x00000000", "mtval", 0},
      {"mepc=0x4200062a mtval=0x00000000", "mepc", 0x4200062a},
      {"PC: 0x40081234", "PC", 0x40081234},
      {"PC:   0x40081234", "PC", 0x40081234},
      {"PC=", "PC", std::nullopt},
      {"PC=0X10", "PC", 0},
      {"EPC1=0x42 PC=0x7", "PC", 0x7},     // EPC1 is preceded by a letter
      {"PC1=0x42", "PC", std::nullopt},    // followed by a digit
      {"_PC=0x1 PC=0x2", "PC", 0x2},
      {"A0=12,A1=3", "A0", 12},
      {"PC=x PC=0x5", "PC", std::nullopt},  // only the first qualifying occurrence counts
      {"PC=0x1ffffffffffffffff", "PC", std::nullopt},
      {"PC=18446744073709551615", "PC", UINT64_MAX},
      {"pc=0x1", "PC", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(register_value(c.text, c.name), c.want) << c.text << " / " << c.name;
  }
}

TEST(ExceptionDump, ReadsRiscvAndXtensaDumps) {
  struct Case {
    std::string message;
    std::optional<Exception> want;
  };
  // Shared by two rows that differ only in the kind: LoadProhibited must report the EXCVADDR
  // value, here address 0, and IllegalInstruction must leave it out.
  const std::string xtensa_tail =
      "\nContext\nPC=0x42002b6d       PS=0x00060030\nEXCVADDR=0x00000000  LBEG=0x40056f5c";
  // The RISC-V rows make the same point with mtval: 0 is a real faulting address for a load fault
  // and is absent for a breakpoint. The dump may start after other text, and a kind without its
  // closing quote yields nothing even though a well-formed headline follows.
  const std::vector<Case> cases = {
      {"Exception 'Load access fault' mepc=0x4200062a, mtval=0x00000000",
       Exception{"Load access fault", 0, 0x4200062a}},
      {"  Exception 'Breakpoint' mepc=0x4200062a, mtval=0x00000000",
       Exception{"Breakpoint", std::nullopt, 0x4200062a}},
      {"first\r\nException 'Store/AMO address misaligned' mepc=0x42000010 mtval=0x3fc80001",
       Exception{"Store/AMO address misaligned", 0x3fc80001, 0x42000010}},
      {"Exception 'Load access fault mepc=0x1\nException occurred on core 0 'LoadProhibited'",
       std::nullopt},
      {"Exception occurred on core 0 'LoadProhibited'" + xtensa_tail,
       Exception{"LoadProhibited", 0, 0x42002b6d}},
      {"Exception occurred on core 0 'IllegalInstruction'" + xtensa_tail,
       Exception{"IllegalInstruction", std::nullopt, 0x42002b6d}},
      {"Exception occurred on core 1 'InstrFetchProhibited'\nPC=0x40000001",
       Exception{"InstrFetchProhibited", std::nullopt, 0x40000001}},
      {"Exception occurred on core 0 LoadProhibited", std::nullopt},
      {"panicked at src/main.rs:1:1:\nboom", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(exception(c.message), c.want) << c.message;
}

TEST(Relative, StripsProjectFolderOnWholeComponents) {
  struct Case {
    std::string file;
    std::optional<std::filesystem::path> root;
    std::string want;
  };
  // "/home/u/blinker" begins with the root's text but is a different folder, so it stays whole. A
  // trailing slash on the root changes nothing, and a file equal to the root is kept because
  // stripping it would leave no name.
  const std::vector<Case> cases = {
      {"/home/u/blink/src/main.rs", "/home/u/blink", "src/main.rs"},
      {"/home/u/blink/src/bin/main.rs", "/home/u/blink/", "src/bin/main.rs"},
      {"/home/u/blinker/src/main.rs", "/home/u/blink", "/home/u/blinker/src/main.rs"},
      {"/home/u/blink/src/main.rs", std::nullopt, "/home/u/blink/src/main.rs"},
      {"/rustc/abc/library/core/src/panicking.rs", "/home/u/blink",
       "/rustc/abc/library/core/src/panicking.rs"},
      {"/home/u/blink", "/home/u/blink", "/home/u/blink"},
  };
  for (const Case& c : cases) EXPECT_EQ(relative(c.file, c.root), c.want) << c.file;
}

// ---- symbol resolution against the cross-compiled fixtures ----

using korl_test::fixture;
using korl_test::symbol_listing;

// The line of the fixture source that carries "@marker".
uint32_t marker_line(const std::string& marker) {
  auto source = std::filesystem::path(KORL_TEST_DATA_DIR).parent_path() / "fixtures/crash.cpp";
  std::istringstream in(korl_test::read_file(source));
  std::string line;
  // Counts from 1 to match the line numbers in the frames. The search is for a substring and the
  // first hit wins, so a marker name that begins another one could find the wrong line.
  for (uint32_t n = 1; std::getline(in, line); ++n) {
    if (line.find("@" + marker) != std::string::npos) return n;
  }
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here and the caller goes on with 0.
  ADD_FAILURE() << "no marker " << marker;
  return 0;
}

// An ELF file and the symbol listing that gives its addresses. Two rows share one listing, which
// holds only while both files place their symbols at the same addresses.
struct Firmware {
  std::string elf;
  std::string listing;
};

class SymbolsForArch : public ::testing::TestWithParam<Firmware> {};

TEST_P(SymbolsForArch, InlinedAddressGivesInlinedFrameThenCaller) {
  auto symbols = Symbols::load(fixture(GetParam().elf));
  ASSERT_TRUE(symbols.has_value()) << symbols.error();
  uint64_t address = symbol_listing(GetParam().listing).at("korl_inlined_here");

  auto frames = symbols->resolve(address, std::filesystem::path("/firmware"));
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].address, address);
  // A static function has no linkage name to demangle: the DWARF name stands.
  EXPECT_EQ(frames[0].function, "scale");
  EXPECT_EQ(frames[0].file, "crash.cpp");
  ASSERT_TRUE(frames[0].line.has_value());
  // The label may fall on any line of the inlined body, so the markers around it give bounds; the
  // caller's line is exact.
  EXPECT_GT(*frames[0].line, marker_line("scale-begin"));
  EXPECT_LT(*frames[0].line, marker_line("scale-end"));
  EXPECT_EQ(frames[1].address, address);
  EXPECT_EQ(frames[1].function, "compute(int)");
  EXPECT_EQ(frames[1].file, "crash.cpp");
  EXPECT_EQ(frames[1].line, marker_line("call"));

  // Outside the project folder the path stays whole.
  auto unrooted = symbols->resolve(address, std::nullopt);
  ASSERT_GE(unrooted.size(), 2u);
  EXPECT_EQ(unrooted[1].file, "/firmware/crash.cpp");
}

// Resolving covers inlined calls at the one address, not the call stack, so a function with
// nothing inlined there gives a single frame without its caller.
TEST_P(SymbolsForArch, PlainFunctionAddressGivesOneFrame) {
  auto symbols = Symbols::load(fixture(GetParam().elf));
  ASSERT_TRUE(symbols.has_value()) << symbols.error();
  uint64_t address = symbol_listing(GetParam().listing).at("korl_panic");
  auto frames = symbols->resolve(address, std::filesystem::path("/firmware"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].function, "korl_panic");
  EXPECT_EQ(frames[0].file, "crash.cpp");
  EXPECT_TRUE(frames[0].line.has_value());
}

// The copy without .debug_aranges resolves like its original (units are then found by scanning).
INSTANTIATE_TEST_SUITE_P(Fixtures, SymbolsForArch,
                         ::testing::Values(Firmware{"riscv.elf", "riscv.nm"},
                                           Firmware{"riscv-noaranges.elf", "riscv.nm"},
                                           Firmware{"xtensa.elf", "xtensa.nm"}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "riscv-noaranges.elf" becomes "riscvnoaranges".
                           std::string name = info.param.elf.substr(0, info.param.elf.find('.'));
                           std::erase(name, '-');
                           return name;
                         });

TEST(Symbols, FallsBackToSymbolTableWithoutDebugInformation) {
  auto symbols = Symbols::load(fixture("riscv.elf"));
  ASSERT_TRUE(symbols.has_value()) << symbols.error();
  auto listing = symbol_listing("riscv.nm");
  struct Case {
    uint64_t address;
    std::optional<std::string> function;
  };
  // The "+ 2" rows look inside a symbol, not at its start. Both Rust mangling styles must lose
  // their hash or crate identifier.
  const std::vector<Case> cases = {
      {listing.at("_ZN4core9panicking5panic17h0123456789abcdefE") + 2, "core::panicking::panic"},
      {listing.at("_RNvCs4Cv8Wi1oAIB_7mycrate4main"), "mycrate::main"},
      {listing.at("korl_local_block") + 2, std::nullopt},  // covered only by a .L label
      {0x10, std::nullopt},                                // outside every symbol
  };
  for (const Case& c : cases) {
    auto frames = symbols->resolve(c.address, std::filesystem::path("/firmware"));
    ASSERT_EQ(frames.size(), 1u) << std::hex << c.address;
    // Comparing whole frames also checks that file and line are empty. The extra parentheses keep
    // the macro from splitting its argument at the commas inside the braces.
    EXPECT_EQ(frames[0], (event::Frame{c.address, c.function, std::nullopt, std::nullopt}));
  }
}

TEST(Symbols, LoadFailuresNameTheFile) {
  korl_test::TempDir dir;
  auto missing = dir.path() / "missing.elf";
  auto text = dir.path() / "notes.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before load
  // opens it.
  std::ofstream(text) << "not an ELF file at all\n";
  for (const auto& path : {missing, text}) {
    auto symbols = Symbols::load(path);
    ASSERT_FALSE(symbols.has_value()) << path;
    // Only the prefix is compared, since the reason after it may differ between a missing file and
    // one that is not ELF.
    EXPECT_THAT(symbols.error(),
                ::testing::StartsWith("could not read the symbols in " + path.string() + ": "));
  }
}

}  // namespace
}  // namespace korl_core::backtrace
