#include "desktop/kit/fuzzy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "desktop/kit/unicode.hpp"

namespace korl_desktop::fuzzy {

void PrintTo(const Match& m, std::ostream* os) {
  *os << "{index " << m.index << ", score " << m.score << ", positions";
  for (size_t p : m.positions) *os << ' ' << p;
  *os << '}';
}

namespace {

std::vector<Match> ranked(std::string_view query, std::vector<std::string> candidates) {
  return rank(query, std::span<const std::string>(candidates));
}

const std::vector<std::string> kWorked = {"fob", "FooBar", "bf", "foo_bar", "afb", "fb"};
// Best first: a lower-to-upper start, then two of 88 ordered by length, then a gap, then a late
// start; "bf" holds the letters the wrong way round.
const std::vector<Match> kWorkedRanking = {
    {{0, 3}, 1, 89}, {{0, 1}, 5, 88}, {{0, 4}, 3, 88}, {{0, 2}, 0, 58}, {{1, 2}, 4, 55}};

TEST(FuzzyRank, RanksTheWorkedExampleWhateverTheQuerysCaseOrSpaces) {
  // White space anywhere in the query is no part of it, the ideographic space included.
  for (const char* query : {"fb", "FB", "Fb", "f b", " f\tb ", "f\u3000b", "\u00a0fb"})
    EXPECT_EQ(ranked(query, kWorked), kWorkedRanking) << query;
}

TEST(FuzzyRank, AQueryOfWhiteSpaceReturnsEveryCandidateInOrder) {
  const std::vector<Match> all = {{{}, 0, 0}, {{}, 1, 0}, {{}, 2, 0}};
  for (const char* query : {"", " ", "\t\r\n", "\u2028\u205f\u3000\u0085"})
    EXPECT_EQ(ranked(query, {"b", "", "a"}), all) << query;
}

TEST(FuzzyRank, Cases) {
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> candidates;
    std::vector<Match> expected;
  };
  const Case cases[] = {
      {"the candidate's case counts only through the lower-to-upper start",
       "fb",
       {"fb", "fB"},
       {{{0, 1}, 1, 120}, {{0, 1}, 0, 88}}},
      {"a query longer than the candidate, or an empty candidate, never matches",
       "abc",
       {"ab", "", "a_b_c"},
       {{{0, 2, 4}, 2, 48 + (16 + 32 - 6) * 2}}},
      {"equal scores and lengths keep the list's order", "x", {"x-1", "x-2"}, {{{0}, 0, 48}, {{0}, 1, 48}}},
      {"the leading gap stops growing at eight characters",
       "b",
       {"--------b", "--------------------b"},
       {{{8}, 0, 40}, {{20}, 1, 40}}},
      {"positions are byte offsets; the leading gap counts characters",
       "fb",
       {"éfb"},
       {{{2, 3}, 0, 15 + 24 + 16}}},
      {"an emoji is one character of four bytes",
       "ok",
       {"\U0001F600ok"},
       {{{4, 5}, 0, 16 + 32 - 1 + 24 + 16}}},
      {"of two ends of equal score the leftmost", "b", {"xxxxxxxxx-b-b"}, {{{10}, 0, 40}}},
      {"within a gap of equal value the leftmost predecessor",
       "ab",
       {"a-a--b-b"},
       {{{0, 5}, 0, 48 - 6 - 3 + 16 + 32}}},
      {"a consecutive predecessor wins over a gap of equal value",
       "ab",
       {"axxxxxxxxxxab"},
       {{{11, 12}, 0, 8 + 24 + 16}}},
      {"case is folded beyond ASCII", "ÉΣ", {"éσ"}, {{{0, 2}, 0, 48 + 24 + 16}}},
      {"the full lower-case mapping: capital sharp s folds to ß", "\u1E9E", {"ß"}, {{{0}, 0, 48}}},
      {"a mapping of two characters matches only the same two", "i", {"\u0130"}, {}},
      {"the same capital dotted I matches itself", "\u0130", {"\u0130"}, {{{0}, 0, 48}}},
      {"final sigma is a letter of its own", "Σ", {"ς"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranked(c.query, c.candidates), c.expected) << c.what;
}

TEST(FuzzyAlign, AnswersTheScoreAndPositionsOfTheBestPlacement) {
  const std::u32string fb = U"fb";
  auto best = align(fb, "foo_bar");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, 88);
  EXPECT_EQ(best->second, (std::vector<size_t>{0, 4}));
  EXPECT_FALSE(align(fb, "bf"));
  // Long candidates with many gaps score below zero and still match.
  const std::u32string spread = U"abcd";
  auto low = align(spread, "xxxxxxxxxa" + std::string(30, 'x') + "b" + std::string(30, 'x') +
                               "c" + std::string(30, 'x') + "d");
  ASSERT_TRUE(low);
  EXPECT_LT(low->first, 0);
}

TEST(FuzzyBonus, WordStartsByUnicodeProperties) {
  struct Case {
    const char* text;
    size_t column;
    std::int32_t bonus;
  };
  const Case cases[] = {
      {"ab", 0, 32},              // the first character
      {"a-1", 2, 32},             // a digit after a hyphen
      {"a b", 2, 32},             // a letter after a space
      {"a_b", 2, 32},             // after an underscore
      {"1a", 1, 0},               // a letter after a digit
      {"aB", 1, 32},              // lower then upper
      {"AB", 1, 0},               // upper then upper
      {"éÉ", 1, 32},              // lower then upper beyond ASCII
      {"中a", 1, 0},              // an ideograph is alphabetic
      {"-\u216B", 1, 32},         // a Roman numeral (Nl) after a hyphen
      {".\u0663", 1, 32},         // an Arabic-Indic digit (Nd) after a full stop
      {"x\u00BD", 1, 0},          // a vulgar fraction (No) after a letter
      {"\u00B7\u00BD", 1, 32},    // and after a middle dot
      {"ab", 2, 0},               // past the end
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, char32_t>> chars;
    std::string_view t = c.text;
    for (size_t i = 0; i < t.size();) {
      auto d = unicode::decode(t, i);
      chars.emplace_back(i, d.ch);
      i += d.length;
    }
    EXPECT_EQ(bonus(chars, c.column), c.bonus) << c.text << " at " << c.column;
  }
}

}  // namespace
}  // namespace korl_desktop::fuzzy
