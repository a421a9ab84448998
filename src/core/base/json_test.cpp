#include "core/base/json.hpp"
#include "core/base/json_writer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korl_core::json {
namespace {

// A text and what parsing it gives.
struct ParseCase {
  std::string text;
  std::string error;  // empty: parses
};

void expect_parse(const ParseCase& c) {
  SCOPED_TRACE(c.text.substr(0, 40));
  auto r = parse_strict(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().debug();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Json, ParseStrictRejectsKeysGivenTwiceAtAnyDepth) {
  const ParseCase cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"(  [{"a":1},{"a":2}]  )", ""},  // the same key in sibling objects is fine
      {R"({"a":{"a":1}})", ""},
      {R"({"a":1,"a":1})", "duplicate key `a`"},
      {R"({"x":[{"k":1,"y":{"k":2},"k":3}]})", "duplicate key `k`"},
      {R"({"a":1} x)", "not valid JSON"},
      {R"({"a":})", "not valid JSON"},
      {"", "not valid JSON"},
  };
  for (const auto& c : cases) expect_parse(c);
}

TEST(Json, NestingDeeperThanAnyRecordIsRefusedBeforeParsing) {
  auto nested = [](int depth, std::string_view inside = "") {
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
  };
  const ParseCase cases[] = {
      {nested(512), ""},
      {nested(513), "nested deeper than 512 levels"},
      {nested(1'000'000), "nested deeper than 512 levels"},
      // Brackets inside strings, escaped quotes included, are text.
      {R"(["\")" + std::string(600, '[') + R"("])", ""},
      {"[" + std::string(R"(")") + std::string(600, '{') + R"("])", ""},
      {std::string(300, '{') + std::string(300, '}'), "not valid JSON"},
  };
  for (const auto& c : cases) expect_parse(c);
}

TEST(Json, IntegersAreCheckedAgainstTheirWidth) {
  auto j = parse_strict(
      R"({"u8max":255,"u8over":256,"neg":-1,"i8min":-128,"i8under":-129,
          "u64max":18446744073709551615,"i64min":-9223372036854775808,
          "frac":1.5,"text":"1","flag":true})");
  ASSERT_TRUE(j);
  auto r = *ObjectReader::of(*j, "probe");
  EXPECT_EQ(r.integer<uint8_t>("u8max"), uint8_t{255});
  EXPECT_EQ(r.integer<int8_t>("i8min"), int8_t{-128});
  EXPECT_EQ(r.integer<uint64_t>("u64max"), UINT64_MAX);
  EXPECT_EQ(r.integer<int64_t>("i64min"), INT64_MIN);
  for (const char* key : {"u8over", "neg"}) {
    auto v = r.integer<uint8_t>(key);
    ASSERT_FALSE(v) << key;
    EXPECT_EQ(v.error().message(), fmt::format("`{}` of probe is out of range", key));
  }
  EXPECT_FALSE(r.integer<int8_t>("i8under"));
  EXPECT_FALSE(r.integer<int64_t>("u64max"));
  EXPECT_FALSE(r.integer<uint32_t>("neg"));
  for (const char* key : {"frac", "text", "flag"}) {
    auto v = r.integer<uint32_t>(key);
    ASSERT_FALSE(v) << key;
    EXPECT_EQ(v.error().message(), fmt::format("`{}` of probe must be an integer", key));
  }
}

TEST(Json, MissingAndNullAreAbsentForOptionalsAndErrorsForRequired) {
  auto j = parse_strict(R"({"name":"x","gone":null,"flag":false,"wrong":5})");
  ASSERT_TRUE(j);
  auto r = *ObjectReader::of(*j, "record");
  EXPECT_TRUE(r.has("gone"));
  EXPECT_FALSE(r.present("gone"));
  EXPECT_FALSE(r.has("missing"));

  EXPECT_EQ(r.text("name"), "x");
  for (const char* key : {"gone", "missing"}) {
    EXPECT_EQ(r.text(key).error().message(), fmt::format("record has no `{}`", key));
    EXPECT_EQ(r.opt_text(key).value(), std::nullopt);
    EXPECT_EQ(r.opt_boolean(key).value(), std::nullopt);
    EXPECT_EQ(r.opt_integer<uint32_t>(key).value(), std::nullopt);
    EXPECT_FALSE(r.integer<uint32_t>(key));
  }
  EXPECT_EQ(r.boolean("flag").value(), false);
  EXPECT_EQ(r.opt_text("name").value(), "x");
  EXPECT_EQ(r.opt_text("wrong").error().message(), "`wrong` of record must be a string");
  EXPECT_EQ(r.opt_boolean("wrong").error().message(), "`wrong` of record must be true or false");
  EXPECT_EQ(ObjectReader::of(Json::array(), "record").error().message(),
            "record is not a JSON object");
}

TEST(Json, WritersReplaceInvalidUtf8AndKeepKeyOrder) {
  Json j;
  j["z"] = "bad \xFF";
  j["a"] = 1;
  EXPECT_EQ(compact(j), "{\"z\":\"bad \xEF\xBF\xBD\",\"a\":1}");
  EXPECT_EQ(pretty(j), "{\n  \"z\": \"bad \xEF\xBF\xBD\",\n  \"a\": 1\n}");
}

// JSON allows DEL and the C1 controls raw, and a terminal may act on them (C1 CSI opens a control
// sequence): every writer escapes them as it escapes the other control characters.
TEST(Json, WritersEscapeEveryControlCharacter) {
  const std::string text =
      "a\x7F"
      "b\xC2\x9B"
      "2Jc\xC2\x85\xC2\xA0\xC3\xA9\x1B";
  const std::string escaped = "a\\u007fb\\u009b2Jc\\u0085\xC2\xA0\xC3\xA9\\u001b";
  Json j;
  j["t"] = text;
  EXPECT_EQ(compact(j), "{\"t\":\"" + escaped + "\"}");
  EXPECT_EQ(pretty(j), "{\n  \"t\": \"" + escaped + "\"\n}");
  std::string written;
  append_string(written, text);
  EXPECT_EQ(written, "\"" + escaped + "\"");
  // Long enough for the word-at-a-time pass, with DEL in the middle of a word.
  written.clear();
  append_string(written,
                "0123\x7F"
                "5678901234567");
  EXPECT_EQ(written, "\"0123\\u007f5678901234567\"");
  EXPECT_FALSE(
      is_verbatim("0123\x7F"
                  "5678901234567"));
  EXPECT_EQ(parse_strict(compact(j))->at("t"), text);
}

// Plain text is passed over many bytes at a time; a byte that needs a look of its own is found
// wherever it lies in a long line: at a word's first or last byte, in the tail, after a run.
TEST(Json, EveryPlaceInALongLineIsLookedAt) {
  struct Case {
    std::string byte;
    std::string written;  // what append_string writes for it
    bool verbatim;
  };
  const Case cases[] = {
      {"\"", "\\\"", false},          {"\\", "\\\\", false},
      {"\n", "\\n", false},           {std::string(1, '\0'), "\\u0000", false},
      {"\x1F", "\\u001f", false},     {"\x7F", "\\u007f", false},
      {"\xC2\x85", "\\u0085", false}, {"\xC3\xA9", "\xC3\xA9", false},
      {"\xFF", "\xEF\xBF\xBD", false},
      {" ", " ", true},               {"~", "~", true},
  };
  const std::string plain = "The quick brown fox jumps over the lazy dog, 0123456789";
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + c.byte + plain.substr(at);
      std::string written;
      append_string(written, text);
      EXPECT_EQ(written, "\"" + plain.substr(0, at) + c.written + plain.substr(at) + "\"")
          << "at " << at;
      EXPECT_EQ(is_verbatim(text), c.verbatim) << "at " << at;
    }
  }
}

// The copy that looks as it goes sees every byte of a text of any length, short ones included,
// and copies them all whether or not they are plain.
TEST(Json, CopyingLooksAtEveryByte) {
  const std::string plain = "The quick brown fox jumps over the lazy dog, 0123456789";
  for (const std::string byte : {"\"", "\x1B", "\x7F", "\xC3", " "}) {
    for (std::size_t size = 1; size <= plain.size(); ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text = plain.substr(0, size);
        text.replace(at, 1, byte);
        std::string copy(text.size(), '\0');
        EXPECT_EQ(copy_verbatim(copy.data(), text), is_verbatim(text))
            << "size " << size << " at " << at;
        EXPECT_EQ(copy, text) << "size " << size << " at " << at;
      }
    }
  }
  std::string empty;
  EXPECT_TRUE(copy_verbatim(empty.data(), ""));
}

}  // namespace
}  // namespace korl_core::json
