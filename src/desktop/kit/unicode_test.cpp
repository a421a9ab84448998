/*
 * Checks the UTF-8 steps, the white space property and lower-casing against tables of expected
 * values. Each sample text is walked forward, backward and by decode, and the three walks must
 * agree on where characters begin, malformed input included.
 */
#include "desktop/kit/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korl_desktop::unicode {
namespace {

// The characters of a text as the steps forward see them, and the steps back must agree.
std::vector<size_t> boundaries_forward(std::string_view text) {
  std::vector<size_t> out{0};
  // Ends only when a step reaches the text's size, so a step that did not advance would never let
  // the test finish.
  for (size_t i = 0; i < text.size();) out.push_back(i = next_boundary(text, i));
  return out;
}
std::vector<size_t> boundaries_backward(std::string_view text) {
  std::vector<size_t> out{text.size()};
  // Each boundary goes in at the front, so the list comes out ascending and compares directly with
  // the forward one.
  for (size_t i = text.size(); i > 0;) out.insert(out.begin(), i = previous_boundary(text, i));
  return out;
}

TEST(Utf8Steps, WellFormedCharactersAreOneStepAndStrayBytesOneEach) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<size_t> boundaries;
    std::vector<char32_t> chars;
  };
  // In the cut sequence E2 82 E2 82 AC, the third byte is no continuation, so the first two bytes
  // count singly and the whole character starts at 2.
  const Case cases[] = {
      {"ASCII, two, three and four bytes", "a\u00e9\u20ac\U0001F600", {0, 1, 3, 6, 10},
       {'a', 0xE9, 0x20AC, 0x1F600}},
      {"a lone continuation byte", "a\x80"
                                   "b",
       {0, 1, 2, 3}, {'a', 0xFFFD, 'b'}},
      {"an overlong form", "\xC0\x80", {0, 1, 2}, {0xFFFD, 0xFFFD}},
      {"a surrogate", "\xED\xA0\x80", {0, 1, 2, 3}, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {0, 1, 2, 3, 4}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"a cut sequence before a whole one", "\xE2\x82\xE2\x82\xAC", {0, 1, 2, 5},
       {0xFFFD, 0xFFFD, 0x20AC}},
      {"a whole one before stray continuations", "\xE2\x82\xAC\xAC\xAC", {0, 3, 4, 5},
       {0x20AC, 0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundaries_forward(c.text), c.boundaries) << c.what;
    EXPECT_EQ(boundaries_backward(c.text), c.boundaries) << c.what;
    std::vector<char32_t> chars;
    for (size_t i = 0; i < c.text.size(); i += decode(c.text, i).length)
      chars.push_back(decode(c.text, i).ch);
    EXPECT_EQ(chars, c.chars) << c.what;
  }
}

TEST(UnicodeProperties, WhiteSpaceAndFullLowerCase) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << uint32_t(c);
  // U+200B, the zero width space, lacks the White_Space property despite its name.
  for (char32_t c : {U'\u200b', U'_', U'x'}) EXPECT_FALSE(is_white_space(c)) << uint32_t(c);
  struct Case {
    char32_t ch;
    std::vector<char32_t> lower;
  };
  // The cases cover a mapping that grows to two characters (U+0130), capital sigma without its
  // word-final form, a character past U+FFFF, and one whose lower case is ASCII (U+212A).
  const Case cases[] = {{U'A', {U'a'}},
                        {U'a', {U'a'}},
                        {U'\u00c9', {U'\u00e9'}},
                        {U'\u0130', {U'i', U'\u0307'}},
                        {U'\u1e9e', {U'\u00df'}},
                        {U'\u03a3', {U'\u03c3'}},
                        {U'\U00010400', {U'\U00010428'}},
                        {U'\u212a', {U'k'}}};
  for (const auto& c : cases) {
    const auto l = lower(c.ch);
    // Only the first `size` entries belong to the mapping; the rest of the array is filler.
    EXPECT_EQ(std::vector<char32_t>(l.chars.begin(), l.chars.begin() + l.size), c.lower)
        << uint32_t(c.ch);
  }
  // Text is lowered character by character, multi-character mappings and all, and a stray byte
  // becomes the replacement character rather than vanishing.
  EXPECT_EQ(lower("\u00c9T\u00c9 \u0130 \U00010400x"), "\u00e9t\u00e9 i\u0307 \U00010428x");
  // The literal is split because B is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(lower("A\xff" "B"), "a\ufffd" "b");
}

}  // namespace
}  // namespace korl_desktop::unicode
