/*
 * Pins down the parsing and comparison rules with tables of inputs and expected results. The odd
 * inputs matter most, since the parsers answer them with nullopt or 0 instead of an error.
 */
#include "core/release/manifest.hpp"

#include <gtest/gtest.h>

namespace korl_core::manifest {
namespace {

TEST(Manifest, FieldReadsTheFirstLineOfTheKey) {
  // The repeated "version" shows that the first line wins, "Version" that case counts, the url
  // that only the first "=" splits, and the "size" line that Unicode spaces are trimmed too.
  const std::string answer =
      "no equals sign here\n"
      "  version =  1.4.0 \r\n"
      "notes_url=\n"
      "url=https://example.invalid/get?file=korl.tar.gz&v=2\n"
      "Version=9.9.9\n"
      "version=2.0.0\n"
      "\u00a0size\u3000= 12\u2003\n"
      "last=no line break";
  struct Case {
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"version", "1.4.0"},
      {"notes_url", ""},  // present and empty
      {"url", "https://example.invalid/get?file=korl.tar.gz&v=2"},
      {"Version", "9.9.9"},
      {"size", "12"},
      {"last", "no line break"},
      {"no equals sign here", std::nullopt},
      {"sha256", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(field(answer, c.key), c.want) << c.key;
  EXPECT_EQ(field("", "version"), std::nullopt);
  // Without a line feed the carriage return is not taken off as a line ending; trimming the value
  // removes it.
  EXPECT_EQ(field("a=1\r", "a"), "1");
}

TEST(Manifest, NumbersTakeAnOptionalPlusAndFit64Bits) {
  // The two long numbers are the largest 64-bit value and the one after it.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"12", 12},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"12kB", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_u64(text), want) << '"' << text << '"';
}

TEST(Manifest, SplitVersionCutsTheSuffixAndCountsOddPartsAsZero) {
  EXPECT_EQ(split_version(" vv1.2.3-rc.1 "), (SplitVersion{{1, 2, 3}, true}));
  EXPECT_EQ(split_version("1.0+build.5"), (SplitVersion{{1, 0}, true}));
  EXPECT_EQ(split_version("V1.2"), (SplitVersion{{0, 2}, false}));  // only a lower-case v goes
  // The empty part, the "x" and the twenty-digit number, too large for 64 bits, become 0 without
  // shifting the others.
  EXPECT_EQ(split_version("1..x.99999999999999999999"), (SplitVersion{{1, 0, 0, 0}, false}));
  EXPECT_EQ(split_version(""), (SplitVersion{{0}, false}));
}

TEST(Manifest, IsNewerComparesNumbersThenReleaseOverPreRelease) {
  struct Case {
    std::string candidate, current;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.0", "0.1.1", true},      {"0.1.1", "0.1.1", false},
      {"v0.1.2", "0.1.1", true},     {"1.0", "1.0.0", false},
      {"10.0.0", "9.9.9", true},     {"0.1.1", "0.1.1-beta.2", true},
      {"0.1.1-rc1", "0.1.1", false}, {"0.2.0-rc1", "0.2.0-rc2", false},
      {"1.x", "1.0", false},         {"0.1.0", "0.1.1", false},
      {"0.1.1.1", "0.1.1", true},    {"0.2.0-rc1", "0.1.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace korl_core::manifest
