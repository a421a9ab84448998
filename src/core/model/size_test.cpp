/*
 * Tests the footprint measurement from raw bytes up to the finished Size. Two prepared ELF files
 * are measured against each target's address windows, and damaged or unsuitable input must fail
 * with an exact message. Temporary project folders then show how espflash.toml, the flash size and
 * partition tables decide the app partition. The table parsers and parse_size are also tested
 * directly, with input that sits on the edge of being accepted.
 */
#include "core/model/size.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/firmware_fixture.hpp"
#include "support/temp_home.hpp"

namespace korl_core::size {
namespace {

namespace fs = std::filesystem;

// size.S: 0x100 bytes of code at 0x42000020, 0x40 of data at 0x40800000 (stored in the image),
// 0x80 of zeroed data at 0x40800040, a 0x400 stack at 0x408000c0, 0x20 bytes that are not
// allocated.
constexpr uint64_t kCode = 0x100, kData = 0x40, kZeroed = 0x80;

TEST(Measure, CountsSectionsByTheTargetsFlashWindows) {
  struct Case {
    std::string target;
    uint64_t ram;
    const char* why;
  };
  // The same sections fall differently for each target. The second esp32 window runs from
  // 0x400C2000 to 0x40C00000 and so takes in the data at 0x40800000, which leaves just the 0x100
  // bytes of code as RAM. For esp32s2 neither code nor data lies in a window, which makes 0x100 +
  // 0x40 + 0x80 = 0x1C0.
  const Case cases[] = {
      {"riscv32imac-unknown-none-elf", kData + kZeroed, "code in flash; the stack is not counted"},
      {"riscv32imc-unknown-none-elf", kData + kZeroed, "code in the second window"},
      {"xtensa-esp32s3-none-elf", kData + kZeroed, "the same windows for code"},
      {"xtensa-esp32-none-elf", kCode, "its second window covers the RAM addresses, not the code"},
      {"xtensa-esp32s2-none-elf", kCode + kData + kZeroed,
       "0x40800000 is where its window ends, and ends are outside"},
  };
  // Both files must give the same numbers for a target.
  for (const char* file : {"size.elf", "size64.elf"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + " " + c.target + ": " + c.why);
      auto measured = measure(korl_test::read_file(korl_test::fixture(file)), c.target);
      ASSERT_TRUE(measured) << measured.error();
      // Does not depend on the target, since stored bytes count wherever they are loaded: 0x100 +
      // 0x40 = 0x140.
      EXPECT_EQ(measured->first, kCode + kData) << "everything stored in the file";
      EXPECT_EQ(measured->second, c.ram);
    }
  }
}

TEST(Measure, RefusesWhatItCannotMeasure) {
  // measure takes its bytes by value, so this string stays whole for the cut further down.
  std::string elf = korl_test::read_file(korl_test::fixture("size.elf"));
  EXPECT_EQ(measure(elf, "x86_64-unknown-linux-gnu").error(),
            "no memory map for x86_64-unknown-linux-gnu");
  // Uses a known target, because an unknown one would be reported before the format is looked at.
  EXPECT_EQ(measure("just some text\n", "riscv32imac-unknown-none-elf").error(), "not an ELF file");
  // Cut off before its section headers: no sections would read as an empty image.
  EXPECT_EQ(measure(elf.substr(0, 0x200), "riscv32imac-unknown-none-elf").error(),
            "the section headers lie beyond the end of the file");
}

TEST(ReadSize, NamesTheFileInItsFailures) {
  korl_test::TempDir dir;
  fs::path missing = dir / "missing.elf";
  // The path is part of the message, and the reason is the system's own text for a missing file.
  auto unread = read(missing, "riscv32imac-unknown-none-elf", dir.path());
  EXPECT_EQ(unread.error(), "could not read " + missing.string() + ": No such file or directory");

  fs::path firmware = korl_test::fixture("size.elf");
  auto unsized = read(firmware, "thumbv7em-none-eabihf", dir.path());
  EXPECT_EQ(unsized.error(),
            "could not size " + firmware.string() + ": no memory map for thumbv7em-none-eabihf");

  // Written after the two failing calls, which end before the project's settings are consulted.
  dir.write("espflash.toml", "[flash]\nsize = \"8MB\"\n");
  auto sized = read(firmware, "riscv32imac-unknown-none-elf", dir.path());
  ASSERT_TRUE(sized) << sized.error();
  // The partition is 8 MiB less the first 64 KiB: 8388608 - 65536 = 8323072.
  EXPECT_EQ(*sized, (Size{kCode + kData, kData + kZeroed, 8323072}));
}

TEST(AppPartition, ComesFromTheFlashSizeOrThePartitionTable) {
  const std::string csv =
      "# Name, Type, SubType, Offset, Size, Flags\n"
      "\n"
      "nvs,      data, nvs,     0x9000,  0x6000,\n"
      "factory,  app,  factory, 0x10000, 1M,\n";
  const std::string ota =
      "nvs, data, nvs, 0x9000, 0x4000\n"
      "ota_0, app, ota_0, 0x10000, 0x180000\n"
      "ota_1, app, ota_1, 0x190000, 0x200000\n";
  struct Case {
    const char* what;
    // Without a value no file is written at all, which is a different case from a file that lacks
    // the key.
    std::optional<std::string> config;  // espflash.toml
    std::optional<uint64_t> want;
  };
  // 4128768 is the default as well as the result for 4MB, so the first cases and the size that
  // does not parse agree with it. Tables are told apart by their sizes: parts.csv leads to 1M,
  // ota.csv to 0x180000 through its first app entry, or to 0x200000 when ota_1 is asked for.
  const Case cases[] = {
      {"no espflash.toml", std::nullopt, 4128768},
      {"no flash table", "[connection]\nserial = \"/dev/ttyUSB0\"\n", 4128768},
      {"4MB", "[flash]\nsize = \"4MB\"\n", 4128768},
      {"8MB", "[flash]\nsize = \"8MB\"\n", 8323072},
      {"16M is capped", "[flash]\nsize = \"16M\"\n", 16384000},
      {"32K leaves nothing", "[flash]\nsize = \"32K\"\n", 0},
      {"a size that does not parse", "[flash]\nsize = \"big\"\n", 4128768},
      {"CSV table in [idf]", "[idf]\npartition_table = \"parts.csv\"\n", 1048576},
      {"[idf_format_args] wins over [idf]",
       "[idf]\npartition_table = \"parts.csv\"\n[idf_format_args]\npartition_table = \"ota.csv\"\n",
       0x180000},
      {"the flash size plays no part beside a table",
       "[flash]\nsize = \"16MB\"\n[idf]\npartition_table = \"ota.csv\"\n", 0x180000},
      {"the wanted partition",
       "[idf]\npartition_table = \"ota.csv\"\ntarget_app_partition = \"ota_1\"\n", 0x200000},
      {"the wanted partition from [idf] with the table from [idf_format_args]",
       "[idf_format_args]\npartition_table = \"ota.csv\"\n[idf]\ntarget_app_partition = "
       "\"ota_1\"\n",
       0x200000},
      {"a wanted partition that is not there",
       "[idf]\npartition_table = \"ota.csv\"\ntarget_app_partition = \"ota_2\"\n", std::nullopt},
      {"a table file that is not there", "[idf]\npartition_table = \"gone.csv\"\n", std::nullopt},
      {"a table without an app", "[idf]\npartition_table = \"data.csv\"\n", std::nullopt},
      {"a binary table", "[idf]\npartition_table = \"parts.bin\"\n", 0x100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps one case's espflash.toml from reaching the next.
    korl_test::TempDir dir;
    // The tables are there in every case, so the settings alone decide the outcome; "gone.csv" is
    // deliberately never written.
    dir.write("parts.csv", csv);
    dir.write("ota.csv", ota);
    dir.write("data.csv", "nvs, data, nvs, 0x9000, 0x4000\n");
    // Built with an explicit length because the entry is full of zero bytes. Type 0 at offset 2
    // marks an application, and the name starts at offset 12 with zeros as its padding.
    std::string entry(32, '\0');
    entry[0] = '\xAA', entry[1] = '\x50', entry[2] = 0;
    entry[8] = 0, entry[9] = 0, entry[10] = 0x10;  // 0x100000, little-endian
    entry.replace(12, 7, "factory");
    dir.write("parts.bin", entry);
    if (c.config) dir.write("espflash.toml", *c.config);
    EXPECT_EQ(app_partition(dir.path()), c.want);
  }
}

TEST(AppPartition, AnAbsoluteTableNameStandsForItself) {
  korl_test::TempDir dir;
  fs::path table = dir.write("elsewhere/parts.csv", "factory, app, factory, 0x10000, 0x300000\n");
  // The folder holds no table of its own. Joining a path with an absolute one yields the absolute
  // one, so the file next door is found.
  dir.write("project/espflash.toml", "[idf]\npartition_table = \"" + table.string() + "\"\n");
  EXPECT_EQ(app_partition(dir / "project"), 0x300000u);
}

TEST(CsvTable, KeepsWellFormedLinesInFileOrder) {
  // "short" has four fields and "bad" a size that does not parse, so both are dropped. "Upper"
  // stays but is no app, because the type is compared exactly. Carriage returns, blanks around
  // fields and quotes round a size are removed, and the last line needs no line break.
  auto table = csv_table(
      "  # a comment\r\n"
      "nvs, data, nvs, 0x9000, 24K\r\n"
      "short, app, factory, 0x10000\n"
      "bad, app, factory, 0x10000, lots\n"
      "Upper, App, factory, 0x10000, 1M\n"
      " factory , app , factory , 0x10000 , \"2M\" , encrypted\n"
      "last, app, ota_0, 0x300000, 0x1000");
  const std::vector<Partition> want = {
      {"nvs", 24 * 1024, false},
      {"Upper", 1 << 20, false},
      {"factory", 2 << 20, true},
      {"last", 0x1000, true},
  };
  EXPECT_EQ(table, want);
}

TEST(BinaryTable, EndsAtTheFirstEntryWithoutTheMagic) {
  auto entry = [](uint8_t type, uint32_t size, std::string name) {
    // Filled with 0xFF so that the bytes the parser does not use, the offset and the flags, hold
    // something conspicuous that must not leak into the result.
    std::string e(32, '\xff');
    e[0] = '\xAA', e[1] = '\x50', e[2] = static_cast<char>(type), e[3] = 0x10;
    for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    // Pads a short name with zeros to the full 16 bytes, which the parser strips again.
    name.resize(16, '\0');
    e.replace(12, 16, name);
    return e;
  };
  std::string end(32, '\xff');
  // Any first two bytes other than AA 50 end the table, so "hidden" is not reached although it is
  // well formed.
  end[0] = '\xEB', end[1] = '\xEB';
  std::string bytes =
      entry(1, 0x6000, "nvs") + entry(0, 0x300000, "factory") + end + entry(0, 0x1000, "hidden");
  const std::vector<Partition> two = {{"nvs", 0x6000, false}, {"factory", 0x300000, true}};
  EXPECT_EQ(binary_table(bytes), two);

  // A name of all 16 bytes has no terminator; invalid UTF-8 is replaced; a short rest is ignored.
  std::string full = entry(0, 0xFFFFFFFF, "abcdefghijklmnop") + entry(0, 1, "caf\xe9") + "\xAA\x50";
  // The trailing zeros go before the UTF-8 repair, so the lone E9 stands at the end of the name
  // and becomes one replacement character. The two bytes left over do carry the magic but are too
  // few for an entry.
  const std::vector<Partition> named = {{"abcdefghijklmnop", 0xFFFFFFFF, true},
                                        {"caf\xEF\xBF\xBD", 1, true}};
  EXPECT_EQ(binary_table(full), named);
  EXPECT_TRUE(binary_table("").empty());
}

TEST(ParseSize, ReadsUnitsHexAndQuotes) {
  // The plus sign is taken off after the "0x" prefix, so "0x+10" reads as 16. "4 M B" ends in none
  // of the known suffixes and fails as a number, and "M" leaves no digits at all. 17592186044416M
  // is 2^44 * 2^20 = 2^64, one more than fits.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"4M", 4194304},
      {"4m", 4194304},
      {"4 MB", 4194304},
      {"0x400000", 4194304},
      {"\"4MB\"", 4194304},
      {"  4mb  ", 4194304},
      {"0X40", 64},
      {"0x+10", 16},
      {"+8K", 8192},
      {"8kb", 8192},
      {"123", 123},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"4MiB", std::nullopt},
      {"-1", std::nullopt},
      {"0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"17592186044416M", std::nullopt},  // 2^44 MiB is past 64 bits
      {"M", std::nullopt},
      {"", std::nullopt},
      {"4 M B", std::nullopt},
      {"1.5M", std::nullopt},
  };
  // The quotes in the message make blanks and the empty text visible.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_size(text), want) << "'" << text << "'";
}

}  // namespace
}  // namespace korl_core::size
