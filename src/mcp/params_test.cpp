/*
 * Runs argument records through `decode` from JSON text, checking refusals by their exact wording
 * and acceptances by comparing the whole record. Two tables drive the first tests: the `reason`
 * helper turns a refusal into its message, and `decodes_to` builds a check that holds the expected
 * record. The range test then takes its limits from the published tool schemas and feeds them back
 * to the decoders, so a schema and its check cannot drift apart unnoticed. The last test pins the
 * complete tool list to a stored file and tries lookups by name.
 */
#include "mcp/params.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "mcp/catalog.hpp"
#include "support/temp_home.hpp"

namespace {

using korl_mcp::params::Json;
namespace params = korl_mcp::params;

// The reason a tool's arguments are refused with, or "" when they decode.
template <typename R>
std::string reason(std::string_view tool, std::string_view arguments) {
  // The text goes through the JSON parser first, which throws on malformed input, so a typo in a
  // case shows up as an exception and not as a refusal reason.
  auto r = params::decode<R>(tool, Json::parse(arguments));
  if (r) return "";
  EXPECT_TRUE(r.error().is_error());
  // The summary is rebuilt from the message in the data, so the sentence and the structured error
  // must carry the same reason for each refused case.
  EXPECT_EQ(r.error().summary(),
            fmt::format("invalid arguments for {}: {}", tool,
                        r.error().data()["error"]["message"].template get<std::string>()));
  EXPECT_EQ(r.error().data()["error"]["code"], "invalid_arguments");
  return r.error().data()["error"]["message"].template get<std::string>();
}

// A plain function pointer is enough here, since `reason<R>` carries no state; naming R in each
// row lets cases for different records share one table.
struct Refusal {
  std::string (*decode)(std::string_view, std::string_view);
  const char* tool;
  const char* arguments;
  const char* reason;
};

// The wording follows the number of known fields: one is named alone, two are joined by "or", more
// become "one of" a list. A refused value is shown as the parser holds it, so `1e300` comes back
// as `1e+300`, while lists and objects are named by kind only.
TEST(Params, RefusedArgumentsNameTheFirstFault) {
  // A fraction of zero does not excuse a number from its range: `4294967296.0` is one past the
  // largest u32 and `-1.0` is below zero. Null is refused for a required field such as `job`, and
  // for the list `extra` even though that may be left out.
  const Refusal cases[] = {
      {reason<params::Nothing>, "chips", R"({"x": 1})", "unknown field `x`, there are no fields"},
      {reason<params::Setup>, "setup", R"({"chips": "all"})",
       "unknown field `chips`, expected `chip` or `wait_s`"},
      {reason<params::Dir>, "deps", R"({"Dir": "."})", "unknown field `Dir`, expected `dir`"},
      {reason<params::Board>, "reset", R"({"Port": "/dev/x"})",
       "unknown field `Port`, expected `port` or `dir`"},
      {reason<params::Run>, "run", R"({"foo": 1})",
       "unknown field `foo`, expected one of `dir`, `port`, `extra`, `until`, `expect`, "
       "`reject`, `timeout_s`, `wait_s`, `max_events`"},
      {reason<params::New>, "project_new", "{}", "missing field `name`"},
      {reason<params::Job>, "job_status", "{}", "missing field `job`"},
      {reason<params::JobWait>, "job_wait", R"({"wait_s": 1})", "missing field `job`"},
      {reason<params::MonitorWrite>, "monitor_write", "{}", "missing field `data`"},
      {reason<params::Job>, "job_cancel", R"({"job": 3})",
       "`job` must be a string, not `3`"},
      {reason<params::Job>, "job_status", R"({"job": null})",
       "`job` must be a string, not null"},
      {reason<params::Build>, "build", R"({"extra": null})",
       "`extra` must be a list of strings, not null"},
      {reason<params::Build>, "build", R"({"extra": "--release"})",
       "`extra` must be a list of strings, not the string \"--release\""},
      {reason<params::Build>, "build", R"({"extra": ["a", 1]})",
       "`extra` must be a list of strings, and holds `1`"},
      {reason<params::Build>, "build", R"({"wait_s": -1})",
       "`wait_s` must be a whole number of seconds, not `-1`"},
      {reason<params::Build>, "build", R"({"wait_s": 2.5})",
       "`wait_s` must be a whole number of seconds, not `2.5`"},
      {reason<params::Build>, "build", R"({"wait_s": -1.0})",
       "`wait_s` must be a whole number of seconds, not `-1.0`"},
      {reason<params::Build>, "build", R"({"wait_s": 1e300})",
       "`wait_s` must be a whole number of seconds, not `1e+300`"},
      {reason<params::Flash>, "flash", R"({"baud": 4294967296.0})",
       "`baud` must be a serial speed in baud, a whole number such as 115200, not `4294967296.0`"},
      {reason<params::Build>, "build", R"({"wait_s": "25"})",
       "`wait_s` must be a whole number of seconds, not the string \"25\""},
      {reason<params::Build>, "build", R"({"wait_s": true})",
       "`wait_s` must be a whole number of seconds, not `true`"},
      {reason<params::Flash>, "flash", R"({"baud": 4294967296})",
       "`baud` must be a serial speed in baud, a whole number such as 115200, not `4294967296`"},
      {reason<params::Flash>, "flash", R"({"baud": 0})",
       "`baud` must be a serial speed in baud, a whole number such as 115200, not `0`"},
      {reason<params::MonitorStart>, "monitor_start", R"({"baud": 0.0})",
       "`baud` must be a serial speed in baud, a whole number such as 115200, not `0.0`"},
      {reason<params::Run>, "run", R"({"max_events": -2})",
       "`max_events` must be a whole number of events, not `-2`"},
      {reason<params::MonitorStart>, "monitor_start", R"({"reset": "yes"})",
       "`reset` must be true or false, not the string \"yes\""},
      {reason<params::MonitorRead>, "monitor_read", R"({"since": "Boot"})",
       "`since` must be one of `boot`, `start`, `new`, not the string \"Boot\""},
      {reason<params::MonitorRead>, "monitor_read", R"({"since": 1})",
       "`since` must be one of `boot`, `start`, `new`, not `1`"},
      {reason<params::MonitorRead>, "monitor_read", R"({"since": {}})",
       "`since` must be one of `boot`, `start`, `new`, not an object"},
      {reason<params::MonitorRead>, "monitor_read", R"({"since": {"boot": null, "new": null}})",
       "`since` must be one of `boot`, `start`, `new`, not an object"},
      {reason<params::MonitorRead>, "monitor_read", R"({"level": "warning"})",
       "`level` must be one of `trace`, `debug`, `info`, `warn`, `error`, not the string "
       "\"warning\""},
      {reason<params::MonitorRead>, "monitor_read", R"({"level": [1]})",
       "`level` must be one of `trace`, `debug`, `info`, `warn`, `error`, not a list"},
      // The first member decides; required fields are looked at last.
      {reason<params::JobWait>, "job_wait", R"({"x": 1, "wait_s": "no"})",
       "unknown field `x`, expected `job` or `wait_s`"},
      {reason<params::JobWait>, "job_wait", R"({"wait_s": "no"})",
       "`wait_s` must be a whole number of seconds, not the string \"no\""},
      {reason<params::Nothing>, "doctor", "[]",
       "the arguments must be an object of named values, not a list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.tool, c.arguments), c.reason) << c.tool << " " << c.arguments;
  }
}

// Whether `arguments` decode for `tool` to exactly `expected`.
template <typename R>
std::function<bool(std::string_view, std::string_view)> decodes_to(R expected) {
  // The closure owns the expected record, so a row stays valid after the temporary it was built
  // from is gone.
  return [expected = std::move(expected)](std::string_view tool, std::string_view arguments) {
    auto r = params::decode<R>(tool, Json::parse(arguments));
    // The result is tested before it is dereferenced, so a refusal gives false. Comparing whole
    // records also catches a field that was filled without being sent.
    return r && *r == expected;
  };
}

// Unlike a refusal row, this needs `std::function`, because each check carries its own expected
// record.
struct Acceptance {
  const char* why;
  const char* tool;
  const char* arguments;
  std::function<bool(std::string_view, std::string_view)> decodes;
};

TEST(Params, AcceptedArgumentsKeepWhatWasSent) {
  const Acceptance cases[] = {
      {"every kind of field", "monitor_read",
       R"({"since": {"boot": null}, "level": "warn", "wait_s": null,
           "max_bytes": 18446744073709551615, "expect": ["a"]})",
       decodes_to([] {
         // `wait_s` is not set here on purpose: it was sent as null and must stay not given.
         // `since` was sent as an object with the single member `boot`, which counts the same as
         // the plain name.
         params::MonitorRead r;
         r.since = params::Since::boot;
         r.expect = {"a"};
         // This is 2^64 - 1, which a double cannot hold exactly, so a detour through floating
         // point would fail the comparison.
         r.max_bytes = 18446744073709551615ull;
         r.level = korl_core::event::Level::warn;
         return r;
       }())},
      {"no arguments at all read as an empty object", "build", "null", decodes_to(params::Build{})},
      {"null optional fields stay not given", "flash", R"({"baud": null, "dir": null})",
       decodes_to(params::Flash{})},
      {"the largest u32", "flash", R"({"baud": 4294967295})", decodes_to([] {
         params::Flash r;
         r.baud = 4294967295u;
         return r;
       }())},
      {"a member named twice keeps the last value", "job_status", R"({"job": 1, "job": "job-2"})",
       decodes_to(params::Job{"job-2"})},
      {"a whole number written with a fraction of zero", "flash",
       R"({"baud": 115200.0, "wait_s": 2.5e1})", decodes_to([] {
         params::Flash r;
         // `2.5e1` is 25, so an exponent is fine as long as the value is whole; the refused `2.5`
         // is not.
         r.baud = 115200;
         r.wait_s = 25;
         return r;
       }())},
      {"a wait beyond the longest is taken (the wait is cut, not the call)", "job_wait",
       R"({"job": "job-1", "wait_s": 75})", decodes_to(params::JobWait{"job-1", 75})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.decodes(c.tool, c.arguments)) << c.why << ": " << c.tool << " " << c.arguments;
  }
}

// What each schema publishes for a whole number is what the check takes: its maximum decodes and
// one more is refused (a wait is the exception: a longer one is taken and cut to the maximum).
TEST(Params, IntegerRangesOfTheSchemasAreTheChecks) {
  using Reason = std::string (*)(std::string_view, std::string_view);
  // Keyed by tool name. A tool whose schema gains a `maximum` needs a row here, or the lookup
  // below fails the test.
  const std::pair<const char*, Reason> decoders[] = {
      {"setup", reason<params::Setup>},
      {"erase", reason<params::Erase>},
      {"build", reason<params::Build>},
      {"flash", reason<params::Flash>},
      {"run", reason<params::Run>},
      {"monitor_start", reason<params::MonitorStart>},
      {"monitor_read", reason<params::MonitorRead>},
      {"monitor_write", reason<params::MonitorWrite>},
      {"monitor_stop", reason<params::MonitorStop>},
      {"job_wait", reason<params::JobWait>},
  };
  int checked = 0;
  for (const auto& tool : korl_mcp::catalog::tools()) {
    const Json& schema = tool["inputSchema"];
    if (!schema.contains("properties")) continue;
    for (const auto& [name, property] : schema["properties"].items()) {
      // Only fields that publish a maximum are range checked; the rest, such as strings and lists,
      // are passed over.
      if (!property.contains("maximum")) continue;
      SCOPED_TRACE(fmt::format("{}.{}", tool["name"].get<std::string>(), name));
      EXPECT_FALSE(property.contains("format"));
      // A serial speed of 0 is no speed: refused as the arguments' fault, before any port.
      const std::uint64_t minimum = name == "baud" ? 1 : 0;
      EXPECT_EQ(property["minimum"], minimum);
      auto decoder = std::find_if(std::begin(decoders), std::end(decoders),
                                  [&](const auto& d) { return tool["name"] == d.first; });
      // The assertion leaves the test at once, so the end iterator is never dereferenced below.
      ASSERT_NE(decoder, std::end(decoders));
      // Required fields are filled with "x" so that the number alone decides the outcome: for
      // `job_wait` this gives `{"job":"x","wait_s":50}`. Without them each call would be refused
      // for a missing field, and the checks that expect a refusal would pass for the wrong reason.
      auto arguments = [&](const Json& value) {
        Json a = Json::object();
        for (const auto& required : schema.value("required", Json::array())) a[required.get<std::string>()] = "x";
        a[name] = value;
        return a.dump();
      };
      std::uint64_t maximum = property["maximum"];
      EXPECT_EQ(decoder->second(decoder->first, arguments(maximum)), "");
      EXPECT_EQ(decoder->second(decoder->first, arguments(minimum)), "");
      // The subtraction is signed so that a minimum of 0 gives -1; unsigned, it would wrap to the
      // largest u64. For `baud` the value tried is 0.
      EXPECT_NE(decoder->second(decoder->first, arguments(static_cast<std::int64_t>(minimum) - 1)),
                "");
      if (name == "wait_s") {
        EXPECT_EQ(maximum, params::kMaxWait);
        // With a maximum of 50 this sends 51 and shows only that it decodes; the cut itself is not
        // exercised here.
        EXPECT_EQ(decoder->second(decoder->first, arguments(maximum + 1)), "");
      } else {
        // One past the largest u64 is written as a floating point number.
        Json past = maximum == UINT64_MAX ? Json(18446744073709551616.0) : Json(maximum + 1);
        EXPECT_NE(decoder->second(decoder->first, arguments(past)), "");
      }
      ++checked;
    }
  }
  // Keeps the test from passing on nothing, should the schemas stop publishing `maximum`.
  EXPECT_GT(checked, 10);
}

// The tool list agents see, every schema in it, byte for byte.
TEST(Params, ToolCatalogueMatchesTheGoldenFile) {
  auto golden =
      korl_test::read_file(std::filesystem::path(KORL_SOURCE_DIR) / "src/mcp/testdata/tools.json");
  // Parsing and dumping the stored text drops its whitespace, so the file may be indented. Member
  // order still counts, because the ordered JSON type keeps it and the comparison is between
  // strings.
  EXPECT_EQ(korl_mcp::catalog::tools().dump(), Json::parse(golden).dump());
  EXPECT_EQ(korl_mcp::catalog::tools(), korl_mcp::catalog::tools());
  EXPECT_TRUE(korl_mcp::catalog::find("job_cancel"));
  // Lookup is by exact name: a capital letter is enough to miss, and an empty name finds nothing.
  EXPECT_FALSE(korl_mcp::catalog::find("Doctor"));
  EXPECT_FALSE(korl_mcp::catalog::find(""));
}

}  // namespace
