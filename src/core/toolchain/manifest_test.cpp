/*
 * Checks the answer parsing and the version comparison on literal texts, with no network or files
 * involved. The tests climb from single lookups and numbers, through version splitting and
 * ordering, to whole release and tools answers. Most are tables of input and expected result, and
 * the failing input is streamed into the message so that a broken row can be told from its
 * neighbours.
 */
#include "core/toolchain/manifest.hpp"

#include <gtest/gtest.h>

namespace korl_core::manifest {
namespace {

TEST(Manifest, FieldReadsTheFirstLineOfTheKey) {
  // Each line covers one rule: no "=" at all, blanks around key and value with a CR before the
  // break, an empty value, a second "=" inside a value, a key differing only in case, a repeated
  // key, Unicode spaces, and a last line without a break.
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
  // No line break follows this CR, so it is not dropped as part of one; the trimming of the value
  // removes it.
  EXPECT_EQ(field("a=1\r", "a"), "1");
}

TEST(Manifest, NumbersTakeAnOptionalPlusAndFit64Bits) {
  // The two long numbers are 2^64 - 1, the largest that fits, and the one after it. "++1" fails
  // because one plus at most is dropped, and " 1" because read_u64 does no trimming itself; values
  // from `field` arrive already trimmed.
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
  // Four parts: 1, an empty one, "x", and a number too large for 64 bits. The last three each
  // become 0 and keep their position.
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

// A version text with trailing or stray text comes from a broken answer or cache: it must never
// be offered as an update, however large its numbers.
TEST(Manifest, IsNewerNeverTakesACandidateWithStrayText) {
  struct Case {
    std::string candidate, current;
    bool newer;
  };
  // Nearly every rejected candidate has numbers that would win if it were only split, so it is the
  // well-formedness check that turns it down. "+2.0" fails because the cut at "+" leaves no number
  // before the suffix, and "2.0.0-" because nothing follows the dash.
  const Case cases[] = {
      {"1.2.3garbage", "1.2.2", false},
      {"2.0.0garbage", "1.0.0", false},
      {"2.0.0 beta", "1.0", false},
      {"2.0.0.", "1.0", false},
      {"2..0", "1.0", false},
      {".2", "1.0", false},
      {"+2.0", "1.0", false},
      {"2.0.0-", "1.0", false},
      {"2.0.0-rc\x1b[31m", "1.0", false},
      {"2.0.0-rc 1", "1.0", false},
      {"2.0\n1.0", "1.0", false},
      {"99999999999999999999", "1.0", false},
      {"", "0.0.1-rc1", false},
      {"v", "0-rc", false},
      {"2.x", "1.0", false},
      // Well-formed versions still compare as before.
      {" v2.0.0-rc.1+build-5 ", "1.0", true},
      {"1.0.0+build", "1.0.0-rc1", false},
      {"1.0.1", "1.0.0garbage", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

// Flattens a result to text so that one table can hold successes and failures. An error of another
// kind yields its debug text, which then shows up in the failed comparison.
std::string manifest_text(const Result<void>& r) {
  if (r) return "(ok)";
  if (auto* m = r.error().get<error::Manifest>()) return m->value;
  return r.error().debug();
}

TEST(Manifest, StatusLinesRefuseAnswersAndARefusalWins) {
  // The refusal text keeps its own "=", since only the first one splits the line. With 200 and
  // then 500 the first status line decides. An empty status is present and differs from "200", so
  // it is refused with nothing after "HTTP".
  const std::pair<std::string, std::string> cases[] = {
      {"nothing here\nhttp_status=200\n", "(ok)"},
      {"version=1\n", "(ok)"},
      {"body\nhttp_status=404\n", "the release API answered HTTP 404"},
      {"error=product unknown = cli2\nhttp_status=404\n", "product unknown = cli2"},
      {"version=1\nhttp_status=200\nhttp_status=500\n", "(ok)"},
      {"http_status=\n", "the release API answered HTTP "},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(manifest_text(check_status(text)), want) << text;
}

TEST(Manifest, ReleaseAnswerReadsVersionNotesAndAnOptionalArtifact) {
  auto full = parse_release(
      "version = 0.2.0\nnotes_url=\nfile=korl.tar.gz\nurl=http://h/get?f=a=b\n"
      "sha256=AB\nsize=+12\nsignature_url=http://h/korl.tar.gz.minisig\nhttp_status=200\n");
  ASSERT_TRUE(full) << full.error().debug();
  // "+12" arrives as the number 12, the empty notes_url as a present empty string, and the url
  // keeps its later "=" signs.
  EXPECT_EQ(*full, (Release{"0.2.0", "",
                            fetch::Artifact{"korl.tar.gz", "http://h/get?f=a=b", "AB", 12,
                                            "http://h/korl.tar.gz.minisig"}}));
  // Without sha256 the artifact is dropped as a whole, yet the version alone still makes a valid
  // release.
  auto no_sha = parse_release("version=0.2.0\nfile=a\nurl=b\n");
  ASSERT_TRUE(no_sha);
  EXPECT_EQ(no_sha->artifact, std::nullopt);
  for (std::string size : {"12kB", "-1", "", "+"}) {
    auto odd = artifact("file=a\nurl=b\nsha256=c\nsize=" + size + "\n", "");
    ASSERT_TRUE(odd) << size;
    EXPECT_EQ(odd->size, std::nullopt) << size;
  }
  auto none = parse_release("no equals\nhttp_status=200\n");
  ASSERT_FALSE(none);
  // message() puts a general prefix before the Manifest text, whereas the other tests compare the
  // bare value.
  EXPECT_EQ(none.error().message(),
            "unexpected answer from the release API: the response had no version");
}

TEST(Manifest, ToolsManifestListsEachToolWithItsArtifact) {
  const std::string espflash =
      "espflash.version=3.3.0\nespflash.file=espflash.tar.gz\nespflash.url=http://h/e\n"
      "espflash.sha256=aa\nespflash.size=100\nespflash.signature_url=http://h/e.sig\n";
  auto one = parse_tools(espflash + "unrelated=1\nhttp_status=200\n");
  ASSERT_TRUE(one) << one.error().debug();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at("espflash"),
            (ToolRelease{"3.3.0", {"espflash.tar.gz", "http://h/e", "aa", 100, "http://h/e.sig"}}));

  // The repeated espflash version replaces the entry made from the first, so two tools result and
  // not three. espup has neither size nor signature_url, which are optional.
  auto twice = parse_tools(espflash +
                           "espflash.version=4.0\nespup.version=0.1\nespup.file=u\n"
                           "espup.url=v\nespup.sha256=w\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("espflash").version, "4.0");
  std::vector<std::string> names;
  for (const auto& [name, release] : *twice) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"espflash", "espup"}));

  // One incomplete tool fails the whole manifest, even after a complete one. "tool.espflash" has
  // no "version" after its first dot, so it names no tool and the result counts as empty. The 502
  // is reported although a usable tool precedes it, because the status is checked first.
  const std::pair<std::string, std::string> failures[] = {
      {espflash + "cargo-espflash.version=3.3.0\n",
       "the tools manifest lists cargo-espflash without an artifact"},
      {"tool.espflash=3.3.0\ntool.espup=0.1\n", "the tools manifest is empty"},
      {"", "the tools manifest is empty"},
      {espflash + "http_status=502\n", "the release API answered HTTP 502"},
  };
  for (const auto& [text, want] : failures) {
    auto r = parse_tools(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), ErrorCode::Manifest);
    EXPECT_EQ(r.error().get<error::Manifest>()->value, want);
  }
}

}  // namespace
}  // namespace korl_core::manifest
