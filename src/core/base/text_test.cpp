/*
 * Runs the text helpers over tables of inputs and expected results, where a failing row is
 * reported with its label, key or value. The decoding rows hold lossy_utf8, is_valid_utf8 and
 * assign_lossy_utf8 to one shared answer, and the TOML rows go out through korl's writers and back
 * in through toml++. The terminal tables follow the layers of the helpers: printable removes what
 * a terminal acts on, isolated adds codes for direction characters, and in_sentence adds codes for
 * line breaks.
 */
#include "core/base/text.hpp"

#include <string>

#include <gtest/gtest.h>

// Both macros must stand before the toml++ include. With TOML_HEADER_ONLY at 0 the header leaves
// the parser's definitions to a part compiled elsewhere, which the test has to be linked with.
#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

namespace korl_core::text {
namespace {
using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // The number of R in a row follows from how far each sequence could still have become a
  // character. E2 82 is a good start cut short by "A", so the two bytes give one R; after E0 the
  // byte 80 is already out of range, so E0, 80 and AF give one each. Literals are split after some
  // hex escapes because a following letter such as "A" would be read as another hex digit.
  const Case cases[] = {
      {"valid text stays", "a é € 😀"s, "a é € 😀"s},
      {"lone continuation bytes", "\x80\x80"s, R + R},
      {"overlong lead never starts a sequence", "\xC0\xAF"s, R + R},
      {"E0 needs A0..BF next", "\xE0\x80\xAF"s, R + R + R},
      {"surrogates are invalid", "\xED\xA0\x80"s, R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80"s, R + R + R + R},
      {"F5 and above", "\xF5x"s, R + "x"},
      {"truncated three-byte sequence is one",
       "\xE2\x82"
       "A"s,
       R + "A"},
      {"truncated four-byte sequence is one", "\xF0\x9F\x98x"s, R + "x"},
      {"truncated at the end", "ok\xE2\x82"s, "ok" + R},
      {"between valid text",
       "a\xFF"
       "b\xC3"s,
       "a" + R + "b" + R},
      {"NUL is valid", "a\0b"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lossy_utf8(c.in), c.want);
    // Decoding changes a text only when something in it was invalid, so comparing input and
    // expected output also gives the answer expected of is_valid_utf8.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
    // Written into storage that held a longer text before, as a board's reader reuses it.
    std::string reused = "an earlier line, longer than any of these cases";
    assign_lossy_utf8(reused, c.in);
    EXPECT_EQ(reused, c.want);
  }
}

// toml++ is an independent reader: whatever we write must read back as the same text.
TEST(Text, TomlStringsAndKeysReadBackExactly) {
  // Built byte by byte because the text starts with NUL, where a plain C string literal would
  // already end.
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += '\x7F';
  const std::string values[] = {"",
                                "plain",
                                "quote \" and back\\slash",
                                "\\\"",
                                "tab\tnew\nline\r",
                                every_control,
                                "é € 😀",
                                "'single' # not a comment"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // One line tests both writers, with the same text as key and as value; the empty text goes
    // under the key "k" instead.
    std::string doc = toml_key(v.empty() ? "k" : v) + " = " + toml_string(v) + "\n";
    try {
      toml::table parsed = toml::parse(doc);
      // A key that did not read back gives an empty optional, which differs from v and fails the
      // check without being dereferenced.
      EXPECT_EQ(parsed[v.empty() ? "k" : v].value<std::string>(), v) << doc;
    } catch (const toml::parse_error& e) {
      // Caught here so that a value toml++ rejects fails with its document shown and the loop goes
      // on to the next one.
      ADD_FAILURE() << doc << e.description();
    }
  }
  // Reading back accepts whichever valid escape was chosen, so these two lines pin the exact
  // spelling: the short form for a line feed, four hex digits for U+0001 and DEL.
  EXPECT_EQ(toml_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(toml_string("\x01\n\x7F"), R"("\u0001\n\u007F")");
}

TEST(Text, TomlKeysAreBareOnlyWhenAllowed) {
  struct Case {
    std::string key, want;
  };
  // The quotes around "a.b" matter most: left bare, TOML would read it as key b inside a table a.
  const Case cases[] = {
      {"esp32-c3_devkit9", "esp32-c3_devkit9"},
      {"", "\"\""},
      {"a.b", "\"a.b\""},
      {"a b", "\"a b\""},
      {"é", "\"é\""},
      {"a\"b", R"("a\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_key(c.key), c.want) << c.key;
}

TEST(Text, TrimAndAsciiCase) {
  // The space between x and y stays, since trimming works on the ends alone.
  EXPECT_EQ(trim(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(iequals_ascii("ESP32-C3", "esp32-c3"));
  EXPECT_FALSE(iequals_ascii("esp32", "esp32-c3"));
  EXPECT_FALSE(iequals_ascii("É", "é"));  // ASCII only
  EXPECT_EQ(to_lower_ascii("AbC-É"), "abc-É");
}

TEST(Text, PrintableDropsEverythingATerminalWouldActOn) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text and Unicode stay", "korl 0.2.0 \u00e9\u4e2d", "korl 0.2.0 \u00e9\u4e2d"},
      {"colour and erase (CSI)", "\x1b[31mred\x1b[0m \x1b[2J\x1b[?25l!", "red !"},
      {"window title (OSC, BEL)",
       "a\x1b]0;owned\x07"
       "b",
       "ab"},
      {"hyperlink (OSC, ST)", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"unterminated string swallows the rest", "ok\x1b]0;title", "ok"},
      {"two-byte escapes",
       "a\x1b"
       "7b\x1b"
       "c\x1b(Bc",
       "abc"},
      {"ESC at the end", "end\x1b", "end"},
      {"C0 controls and DEL",
       "a\tb\nc\rd\x08"
       "e"
       "\x00"
       "f\x7f"
       "g"s,
       "abcdefg"},
      {"C1 CSI and OSC", "x\u009b31my\u009d0;t\u009cz", "xyz"},
      {"other C1 controls", "a\u0085b\u0084c", "abc"},
      {"raw C1 bytes are invalid UTF-8, so replaced",
       "a\x9b"
       "31mb",
       "a" + R + "31mb"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.what;
}

// A name stands in a row of other text: a right-to-left override in it would reverse the rest of
// the row, a pop of an isolate would end the one it is shown in.
TEST(Text, IsolatedNamesKeepTheirDirectionToThemselves) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  // Right-to-left letters bring the isolate, direction characters alone do not: "bench", U+202E,
  // "3cl" comes back without one, its override spelled out. In the Arabic row both happen, so the
  // only direction characters left in the result are the pair around it.
  const Case cases[] = {
      {"plain names stay", "lab-c3", "lab-c3"},
      {"left-to-right scripts stay", "\u00e9t\u00e9 \u4e2d", "\u00e9t\u00e9 \u4e2d"},
      {"right-to-left override shown", "bench\u202e3cl", "bench<U+202E>3cl"},
      {"every direction control shown", "\u061c\u200e\u200f\u202a\u202b\u202c\u202d",
       "<U+061C><U+200E><U+200F><U+202A><U+202B><U+202C><U+202D>"},
      {"isolates shown, so none ends ours", "a\u2066\u2067\u2068\u2069b",
       "a<U+2066><U+2067><U+2068><U+2069>b"},
      {"line and paragraph separators shown", "a\u2028b\u2029", "a<U+2028>b<U+2029>"},
      {"right-to-left letters isolated", "\u05dc\u05d5\u05d7 3",
       "\u2068\u05dc\u05d5\u05d7 3\u2069"},
      {"Arabic with an override", "\u0644\u202ex", "\u2068\u0644<U+202E>x\u2069"},
      {"printable first", "a\x1b]0;t\x07\u202eb", "a<U+202E>b"},
      {"colours dropped, conceal too", "lab\x1b[8m\x1b[31mx", "labx"},
  };
  for (const auto& c : cases) EXPECT_EQ(isolated(c.in), c.want) << c.what;
}

// A line break of a user's argument in a sentence would make the rest of it look like a line of
// korl's own.
TEST(Text, ValuesInSentencesShowTheirLineBreaks) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  // In the second row the window title has no end of its own. It is dropped up to the line feed,
  // which is shown as its code, and the "b" after it survives.
  const Case cases[] = {
      {"line breaks shown", "/dev/tty\nUSB0\r\x0b\x0c",
       "/dev/tty<U+000A>USB0<U+000D><U+000B><U+000C>"},
      {"a line break in an escape sequence ends it", "a\x1b]0;t\nb", "a<U+000A>b"},
      {"isolated as well", "\u202eb\x1b[8m\n", "<U+202E>b<U+000A>"},
      {"plain values stay", "/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const auto& c : cases) EXPECT_EQ(in_sentence(c.in), c.want) << c.what;
}

TEST(Text, CountsAreGroupedInThousands) {
  // The rows sit on both sides of a group's edge: 999 has no comma, 1000 gets its first, and
  // 100000 must not begin with one. The last is the largest 64-bit count, 20 digits as one group
  // of two and six of three.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},           {7, "7"},           {999, "999"},
      {1000, "1,000"},    {22728, "22,728"},  {100000, "100,000"},
      {1234567, "1,234,567"}, {18446744073709551615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, want] : cases) EXPECT_EQ(thousands(count), want) << count;
}

}  // namespace
}  // namespace korl_core::text
