/*
 * Turns the JSON arguments of a tool call into typed records and publishes the JSON Schema of the
 * same arguments, both from one table of fields for each record. `decode` runs `check` over the
 * table, which refuses unknown, missing and mistyped members and returns a normalised object;
 * `Record<R>::from` then reads that object without checking again, so the kinds in a table and the
 * readers in `from` must agree. A refusal travels up as a plain string until `decode` wraps it in
 * an error reply. `input_schema` walks the same table, so a field added there shows up in the
 * schema and in the check together.
 */
#include "mcp/params.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/echo.hpp"

namespace korl_mcp::params {

namespace {

// OptWait is a u64 whose schema publishes the longest wait a call makes (kMaxWait); a longer
// wait is accepted and waits that long.
enum class Kind {
  // The only kind that must be given. A new kind needs a case in words_of, read_value and
  // property: without one, read_value lets the value through unchecked and property publishes no
  // type.
  Text,
  // For the kinds that begin with Opt, a null counts as not given.
  OptText,
  // May be left out but reaches the record as an empty list, so `from` does not meet a missing
  // one. A null is refused.
  TextList,
  OptU64,
  // Held to 32 bits and refused at zero.
  OptBaud,
  // Held to what std::size_t can hold, the type it is read into.
  OptCount,
  OptWait,
  OptFlag,
  // This kind and the next take one name of a fixed list, and their schemas refer to a shared
  // definition that schema() adds.
  OptSince,
  OptLevel
};

// One argument of a tool. The views do not own their text, so they must point at string literals
// or other text that lives as long as the process.
struct Field {
  std::string_view name;
  Kind kind;
  std::string_view description;
  // What the value must be, in the words of a refusal ("a whole number of seconds"); empty: the
  // kind's own words.
  std::string_view words = {};
};

// Ties a table to its title in the schema. The span only refers to the table, which therefore has
// to be a constant at namespace scope.
struct Spec {
  std::string_view title;
  std::span<const Field> fields;
};

// Descriptions that several tables share. They go into the schema and take no part in the checks,
// so a default or limit named in them has to be changed together with the code that applies it.
constexpr std::string_view kDir =
    "Project directory (the one with Cargo.toml). Relative paths and the default are the "
    "directory `korl mcp` was started in.";
constexpr std::string_view kPort =
    "Board to use: a serial port such as /dev/cu.usbmodem101, a board id from devices, or a name "
    "given with `korl boards name`. Omit it when the project binds a board in korl.toml, pins a "
    "port in espflash_ports.toml, or exactly one board is attached.";
constexpr std::string_view kWait =
    "Seconds to wait for the result (default 25, at most 50). If the work is not done by then "
    "the call returns {job, state: \"running\"} and keeps going; continue with job_wait.";
constexpr std::string_view kFlashExtra = "Extra arguments for cargo espflash flash.";
constexpr std::string_view kExpect =
    "Regexes that must match log lines in this order; the call succeeds once the last one "
    "matches. `until` is a one-pattern shorthand that goes first.";
constexpr std::string_view kReject =
    "Regexes that must not match any log line or panic message; the first match stops the read "
    "and fails it, for example `panicked|Guru`.";
constexpr std::string_view kSession =
    "Monitor session from monitor_start or run. Optional when exactly one session is open.";
constexpr std::string_view kJob = "Job id returned by a long tool, for example `job-3`.";

// These phrases stand after "must be" in a refusal, so they have to read on from there.
constexpr std::string_view kSecondsWords = "a whole number of seconds";
constexpr std::string_view kEventsWords = "a whole number of events";
constexpr std::string_view kSessionWords =
    "a whole number, the session that monitor_start or run gave";

// In each table the names must be the keys that the record's `from` asks for. A mistyped name
// fails quietly for an optional field, which then reads as not given, while a text list's reader
// throws when its key is missing.
constexpr std::array<Field, 2> kSetup = {{
    {"chip", Kind::OptText,
     "Chips to set up, comma-separated, or `all`. Default: every RISC-V chip. Xtensa chips "
     "(esp32, esp32s2, esp32s3) also install Espressif's Rust fork, about 1 GB."},
    {"wait_s", Kind::OptWait, kWait},
}};
constexpr std::array<Field, 1> kBoardCatalog = {{
    {"board", Kind::OptText,
     "Board id, for example xiao-esp32c6. Omit it to list every board korl knows."},
}};
constexpr std::array<Field, 2> kBoard = {{
    {"port", Kind::OptText, kPort},
    {"dir", Kind::OptText, kDir},
}};
constexpr std::array<Field, 3> kErase = {{
    {"port", Kind::OptText, kPort},
    {"dir", Kind::OptText, kDir},
    {"wait_s", Kind::OptWait, kWait},
}};
// `name` is the only required field here; `options` arrives as an empty list when left out.
constexpr std::array<Field, 7> kNew = {{
    {"name", Kind::Text, "Project name; the project is created in <dir>/<name>."},
    {"dir", Kind::OptText,
     "Directory to create the project in. Default: the directory `korl mcp` was started in."},
    {"chip", Kind::OptText, "Chip id from the chips tool. Default esp32c6, or the board's chip."},
    {"board", Kind::OptText,
     "Board id from board_catalog; selects the chip and records the board's pins in AGENTS.md."},
    {"port", Kind::OptText, "Serial port to pin in espflash_ports.toml."},
    {"board_id", Kind::OptText,
     "Board id (from devices) to bind in the project's korl.toml. Agents may only flash, reset "
     "or erase boards a project binds, so pass the attached board's id."},
    {"options", Kind::TextList,
     "esp-generate options such as wifi, embassy, alloc, defmt, esp-backtrace. `log` is on "
     "unless defmt is chosen."},
}};
constexpr std::array<Field, 1> kDirFields = {{
    {"dir", Kind::OptText, kDir},
}};
constexpr std::array<Field, 2> kContext = {{
    {"dir", Kind::OptText, kDir},
    {"board", Kind::OptText, "Board id from board_catalog when the project does not record one."},
}};
constexpr std::array<Field, 3> kBuild = {{
    {"dir", Kind::OptText, kDir},
    {"extra", Kind::TextList,
     "Extra arguments for cargo build, for example [\"--features\", \"wifi\"]."},
    {"wait_s", Kind::OptWait, kWait},
}};
constexpr std::array<Field, 5> kFlash = {{
    {"dir", Kind::OptText, kDir},
    {"port", Kind::OptText, kPort},
    {"baud", Kind::OptBaud,
     "Bootloader connection speed for flashing. korl retries at 115200 by itself when the board "
     "does not answer."},
    {"extra", Kind::TextList, kFlashExtra},
    {"wait_s", Kind::OptWait, kWait},
}};
// `timeout_s` is a plain OptU64 with words of its own and not an OptWait, so its schema does not
// carry the kMaxWait limit that `wait_s` has.
constexpr std::array<Field, 9> kRun = {{
    {"dir", Kind::OptText, kDir},
    {"port", Kind::OptText, kPort},
    {"extra", Kind::TextList, kFlashExtra},
    {"until", Kind::OptText,
     "Regex; the run succeeds once a log line matches it, for example `Hello world!`."},
    {"expect", Kind::TextList, kExpect},
    {"reject", Kind::TextList, kReject},
    {"timeout_s", Kind::OptU64,
     "Seconds to watch the log after flashing: until every expected pattern matched (default "
     "30), or with nothing expected how long to collect the boot log (default 5).",
     kSecondsWords},
    {"wait_s", Kind::OptWait, kWait},
    {"max_events", Kind::OptCount, "Most events to return (default 200).", kEventsWords},
}};
constexpr std::array<Field, 5> kMonitorStart = {{
    {"port", Kind::OptText, kPort},
    {"dir", Kind::OptText,
     "Project directory; its release binary decodes defmt frames and symbolizes backtraces. "
     "Default: the directory `korl mcp` was started in, when it is a project."},
    {"baud", Kind::OptBaud, "Serial speed (default 115200, or MONITOR_BAUD)."},
    {"reset", Kind::OptFlag,
     "Reset the board so the log starts at boot (default true). When the session is already "
     "open, the reset needs the project's policy to list the board, as the reset tool does."},
    {"replay", Kind::OptText,
     "Play back a recording made with `korl monitor --record` instead of opening a port."},
}};
// `session` and `cursor` are both whole numbers, and their own words tell a caller who mixed them
// up where each value comes from.
constexpr std::array<Field, 12> kMonitorRead = {{
    {"session", Kind::OptU64, kSession, kSessionWords},
    {"since", Kind::OptSince,
     "`new` (default): what arrived since the last read; `boot`: everything since the board "
     "last booted; `start`: everything still buffered."},
    {"cursor", Kind::OptU64, "Read from this cursor (the `next` of an earlier read) instead.",
     "a whole number, the `next` of an earlier read"},
    {"until", Kind::OptText, "Regex; keep reading until a line matches or wait_s runs out."},
    {"expect", Kind::TextList, kExpect},
    {"reject", Kind::TextList, kReject},
    {"wait_s", Kind::OptWait,
     "Seconds to wait for output, at most 50: until the expected patterns match or a rejected "
     "one appears (default 25), or for the first new event (default 2)."},
    {"max_events", Kind::OptCount,
     "Most events to return (default 200). Repeated lines count once.", kEventsWords},
    {"max_bytes", Kind::OptCount, "Most bytes of log text to return (default 16384).",
     "a whole number of bytes"},
    {"level", Kind::OptLevel,
     "Drop log lines below this level. Panics, resets and warnings always pass."},
    {"module", Kind::OptText, "Keep only lines whose defmt module starts with this text."},
    {"pattern", Kind::OptText, "Keep only lines matching this regex."},
}};
constexpr std::array<Field, 3> kMonitorWrite = {{
    {"session", Kind::OptU64, kSession, kSessionWords},
    {"data", Kind::Text, "Text to send to the board's serial input."},
    {"newline", Kind::OptFlag, "Append a newline (default true)."},
}};
constexpr std::array<Field, 1> kMonitorStop = {{
    {"session", Kind::OptU64, kSession, kSessionWords},
}};
constexpr std::array<Field, 1> kJobFields = {{
    {"job", Kind::Text, kJob},
}};
constexpr std::array<Field, 2> kJobWait = {{
    {"job", Kind::Text, kJob},
    {"wait_s", Kind::OptWait, kWait},
}};

// The order here is the order in refusals and in the schema. `Record<MonitorRead>::from` tells
// only `boot` and `start` apart and takes anything else as new, so a name added here needs a
// branch there too.
constexpr std::array<std::string_view, 3> kSinceNames = {"boot", "start", "new"};
// `from` hands the accepted name to `Level::named`, so the two sets of names have to stay in step.
constexpr std::array<std::string_view, 5> kLevelNames = {"trace", "debug", "info", "warn", "error"};

// A value as a refusal names it: its kind, and the value itself when it is short to say.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("`{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return fmt::format("`{}`", v.dump());
    case Json::value_t::string:
      // Wrapping the text in Json again and dumping it adds the quotes and escapes. The `replace`
      // handler puts a substitute character for bytes that are not UTF-8, where the default
      // handler would throw in the middle of a refusal.
      return "the string " + Json(echoed(v.get_ref<const std::string&>()))
                                 .dump(-1, ' ', false, Json::error_handler_t::replace);
    // Lists and objects are named by kind only, so that a large one does not swell the message.
    case Json::value_t::array:
      return "a list";
    default:
      return "an object";
  }
}

// Gives, for instance, `boot`, `start`, `new` with each name in backquotes; no names give an empty
// string.
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// What a field's value must be, in the words of its refusal.
std::string words_of(const Field& f) {
  // A field's own words win over those of its kind.
  if (!f.words.empty()) return std::string(f.words);
  switch (f.kind) {
    case Kind::Text:
    case Kind::OptText:
      return "a string";
    case Kind::TextList:
      return "a list of strings";
    case Kind::OptU64:
    case Kind::OptCount:
      return "a whole number";
    case Kind::OptWait:
      return "a whole number of seconds";
    case Kind::OptBaud:
      return "a serial speed in baud, a whole number such as 115200";
    case Kind::OptFlag:
      return "true or false";
    case Kind::OptSince:
      return "one of " + quoted_list(kSinceNames);
    case Kind::OptLevel:
      return "one of " + quoted_list(kLevelNames);
  }
  return "";
}

// The refusal of a value that is not what the field takes, naming the field: an agent that sent
// several numbers learns which one to mend.
std::string refused(const Field& f, const Json& v) {
  // A `wait_s` of -5 gives: `wait_s` must be a whole number of seconds, not `-5`.
  return fmt::format("`{}` must be {}, not {}", f.name, words_of(f), describe(v));
}

// An enumeration value: its name as a string, or a map of that one name to null.
std::expected<std::string, std::string> enumeration(const Field& f, const Json& v,
                                                    std::span<const std::string_view> names) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The map form: {"boot": null} is read as the name boot.
    name = v.begin().key();
  } else {
    return std::unexpected(refused(f, v));
  }
  for (auto n : names) {
    if (n == name) return name;
  }
  // The name was readable but is not in the list. It is refused as a string even when it came as a
  // map, so that the message shows the name and not just "an object".
  return std::unexpected(refused(f, Json(name)));
}

// A whole number within [0, max]. A number written with a fraction of zero (25.0) is whole, as
// JSON Schema's integer type counts it.
std::expected<Json, std::string> whole(const Field& f, const Json& v, std::uint64_t max) {
  if (v.is_number_float()) {
    // 25.0 comes back as 25, and 25.5 is refused because truncating changes it. The order of the
    // tests matters: converting a double outside the range of a u64 is undefined, so the cast may
    // run only after the tests before it have ruled that out.
    double d = v.get<double>();
    // 2^64 is the first double past every u64; the comparison is exact.
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0 ||
        static_cast<std::uint64_t>(d) > max) {
      return std::unexpected(refused(f, v));
    }
    return Json(static_cast<std::uint64_t>(d));
  }
  // Asked before is_number_integer, which is true for unsigned numbers as well. Taken as signed, a
  // value above the int64 maximum would turn negative and be refused.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return std::unexpected(refused(f, v));
    return v;
  }
  if (v.is_number_integer()) {
    // The sign is tested before the cast, since -1 as a u64 would be the largest value there is.
    // What passes is stored as unsigned, like the results of the other branches, so `number` can
    // read them all as a u64.
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(refused(f, v));
    return Json(static_cast<std::uint64_t>(n));
  }
  return std::unexpected(refused(f, v));
}

// The value as the record keeps it; null for an optional field sent as null.
std::expected<Json, std::string> read_value(const Field& f, const Json& v) {
  // A null for Text or TextList falls through to the type checks below and is refused there. For
  // the other kinds the null returned here makes `check` leave the member out.
  if (v.is_null() && f.kind != Kind::Text && f.kind != Kind::TextList) return Json();
  switch (f.kind) {
    case Kind::Text:
    case Kind::OptText:
      if (!v.is_string()) return std::unexpected(refused(f, v));
      return v;
    case Kind::TextList:
      if (!v.is_array()) return std::unexpected(refused(f, v));
      // Every item is looked at because `texts` later converts the whole list to strings and would
      // throw on anything else. An empty list passes. A 7 in `extra` gives: `extra` must be a list
      // of strings, and holds `7`.
      for (const auto& item : v) {
        if (!item.is_string()) {
          return std::unexpected(
              fmt::format("`{}` must be {}, and holds {}", f.name, words_of(f), describe(item)));
        }
      }
      return v;
    case Kind::OptU64:
    case Kind::OptWait:
      return whole(f, v, std::numeric_limits<std::uint64_t>::max());
    case Kind::OptBaud: {
      // The 32-bit limit keeps the cast to uint32_t in `number` from losing digits: 4294967296
      // would become 0, and is refused here.
      auto speed = whole(f, v, std::numeric_limits<std::uint32_t>::max());
      // Zero is a whole number to `whole`, so it is refused separately; the schema says the same
      // with a minimum of 1.
      if (speed && *speed == 0) return std::unexpected(refused(f, v));
      return speed;
    }
    case Kind::OptCount:
      // The limit is that of the type that `from` casts to, so the value survives the cast.
      return whole(f, v, std::numeric_limits<std::size_t>::max());
    case Kind::OptFlag:
      if (!v.is_boolean()) return std::unexpected(refused(f, v));
      return v;
    case Kind::OptSince:
      // Whether the name came as a string or as a map, it is kept as a string, which is what
      // `text` reads later.
      return enumeration(f, v, kSinceNames);
    case Kind::OptLevel:
      return enumeration(f, v, kLevelNames);
  }
  return v;
}

// The wording follows the number of fields. An unknown member for monitor_stop ends with: expected
// `session`; for job_wait it ends with: expected `job` or `wait_s`; from three fields on, all of
// them are listed.
std::string expected_fields(std::span<const Field> fields) {
  if (fields.empty()) return "there are no fields";
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.name);
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  return "expected one of " + quoted_list(names);
}

// The accepted members, by field name; fields not given are missing, and text lists are [].
std::expected<Json, std::string> check(const Spec& spec, const Json& arguments) {
  Json given = Json::object();
  // A call without arguments counts as an empty object, so a required field is still reported as
  // missing. The second call does not come back here, as an object is not null.
  if (arguments.is_null()) return check(spec, Json::object());
  if (!arguments.is_object()) {
    return std::unexpected(fmt::format(
        "the arguments must be an object of named values, not {}", describe(arguments)));
  }
  // The given members are checked before the missing ones are looked for, and the first fault ends
  // the check. A misspelt required field is therefore reported as unknown, with the right names
  // listed, and not as missing.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const Field* field = nullptr;
    for (const auto& f : spec.fields) {
      if (f.name == it.key()) field = &f;
    }
    if (field == nullptr) {
      // The key is the caller's own text, so it goes through `echoed` before it is repeated.
      return std::unexpected(
          fmt::format("unknown field `{}`, {}", echoed(it.key()), expected_fields(spec.fields)));
    }
    auto value = read_value(*field, it.value());
    if (!value) return std::unexpected(value.error());
    // Leaving a null out makes "sent as null" and "not sent" the same thing for the readers.
    if (!value->is_null()) given[it.key()] = std::move(*value);
  }
  // After this pass, each Text field is present and each TextList is at least an empty list. The
  // dereferences and the `at` in the readers rest on that.
  for (const auto& f : spec.fields) {
    if (f.kind == Kind::Text && !given.contains(f.name)) {
      return std::unexpected(fmt::format("missing field `{}`", f.name));
    }
    if (f.kind == Kind::TextList && !given.contains(f.name)) given[f.name] = Json::array();
  }
  return given;
}

Json enum_schema(std::span<const std::string_view> names) {
  Json values = Json::array();
  for (auto n : names) values.push_back(n);
  return Json{{"type", "string"}, {"enum", std::move(values)}};
}

// An optional whole number with the range its check accepts (standard keywords only: a schema
// validator refuses formats it does not know).
Json integer(std::uint64_t maximum, std::uint64_t minimum = 0) {
  // `null` stands beside the integer type because read_value accepts a null for the optional
  // kinds.
  return Json{{"type", {"integer", "null"}}, {"minimum", minimum}, {"maximum", maximum}};
}

// The schema of one field. It should admit what read_value accepts for the same kind, so the two
// switches are to be changed together; OptWait is the case where they differ on purpose.
Json property(const Field& f) {
  Json p;
  switch (f.kind) {
    case Kind::Text:
      p = {{"type", "string"}};
      break;
    case Kind::OptText:
      p = {{"type", {"string", "null"}}};
      break;
    case Kind::TextList:
      p = {{"type", "array"}, {"items", {{"type", "string"}}}};
      break;
    case Kind::OptU64:
      p = integer(std::numeric_limits<std::uint64_t>::max());
      break;
    case Kind::OptBaud:
      p = integer(std::numeric_limits<std::uint32_t>::max(), 1);
      break;
    case Kind::OptCount:
      p = integer(std::numeric_limits<std::size_t>::max());
      break;
    case Kind::OptWait:
      // Publishes the longest wait as the maximum, although read_value takes any u64.
      p = integer(kMaxWait);
      break;
    case Kind::OptFlag:
      p = {{"type", {"boolean", "null"}}};
      break;
    case Kind::OptSince:
      // The null is a separate branch so that the shared definition can hold the names alone. The
      // reference resolves only because schema() adds `Since` for a table with this kind; the same
      // holds for `Level`.
      p = {{"anyOf", {{{"$ref", "#/$defs/Since"}}, {{"type", "null"}}}}};
      break;
    case Kind::OptLevel:
      p = {{"anyOf", {{{"$ref", "#/$defs/Level"}}, {{"type", "null"}}}}};
      break;
  }
  p["description"] = f.description;
  // Tells a client that the list may be left out and what that means, matching the empty list that
  // `check` fills in.
  if (f.kind == Kind::TextList) p["default"] = Json::array();
  return p;
}

// Forbidding additional properties says in the schema what `check` does with an unknown field.
Json schema(const Spec& spec) {
  Json doc = {{"type", "object"}, {"additionalProperties", false}};
  Json properties = Json::object();
  Json required = Json::array();
  Json defs = Json::object();
  for (const auto& f : spec.fields) {
    properties[f.name] = property(f);
    // A TextList is not listed as required, since `check` supplies an empty one.
    if (f.kind == Kind::Text) required.push_back(f.name);
    if (f.kind == Kind::OptSince) defs["Since"] = enum_schema(kSinceNames);
    if (f.kind == Kind::OptLevel) defs["Level"] = enum_schema(kLevelNames);
  }
  // Members that would be empty are left out. For Nothing, the document holds only its type, the
  // ban on additional properties, the title and the dialect.
  if (!properties.empty()) doc["properties"] = std::move(properties);
  if (!required.empty()) doc["required"] = std::move(required);
  doc["title"] = spec.title;
  doc["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  if (!defs.empty()) doc["$defs"] = std::move(defs);
  return doc;
}

// Readers of the checked members.
Text text(const Json& j, const char* key) {
  // Missing is the only case to handle here: `check` has dropped the nulls and made sure that what
  // remains is a string.
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return it->get<std::string>();
}
Texts texts(const Json& j, const char* key) {
  // `at` throws on a missing key, so the key must belong to a TextList field of the record's
  // table.
  return j.at(key).get<Texts>();
}
// The cast does not check its range. T has to fit the kind in the table: uint32_t for OptBaud,
// std::size_t for OptCount and uint64_t for OptU64 and OptWait.
template <typename T>
std::optional<T> number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return static_cast<T>(it->get<std::uint64_t>());
}
// An empty result keeps "not given" apart from false, which matters because fields such as
// `newline` and `reset` are described as true by default.
std::optional<bool> flag(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return it->get<bool>();
}

// Declared without a body, so using a record that has no table stops at compile time.
template <typename R>
struct Record;

// Binds a record type to its table and declares its `from`, which is defined further down. The
// type's name becomes the title in the schema, so renaming the type changes what clients see.
#define KORL_RECORD(Type, Fields)              \
  template <>                                  \
  struct Record<Type> {                        \
    static constexpr Spec spec{#Type, Fields}; \
    static Type from(const Json& j);           \
  };

// With an empty table every member is refused, with the message that there are no fields.
constexpr std::array<Field, 0> kNothing = {};
KORL_RECORD(Nothing, kNothing)
KORL_RECORD(Setup, kSetup)
KORL_RECORD(BoardCatalog, kBoardCatalog)
KORL_RECORD(Board, kBoard)
KORL_RECORD(Erase, kErase)
KORL_RECORD(New, kNew)
KORL_RECORD(Dir, kDirFields)
KORL_RECORD(Context, kContext)
KORL_RECORD(Build, kBuild)
KORL_RECORD(Flash, kFlash)
KORL_RECORD(Run, kRun)
KORL_RECORD(MonitorStart, kMonitorStart)
KORL_RECORD(MonitorRead, kMonitorRead)
KORL_RECORD(MonitorWrite, kMonitorWrite)
KORL_RECORD(MonitorStop, kMonitorStop)
KORL_RECORD(Job, kJobFields)
KORL_RECORD(JobWait, kJobWait)
#undef KORL_RECORD

Nothing Record<Nothing>::from(const Json&) {
  return {};
}
Setup Record<Setup>::from(const Json& j) {
  // These brace lists fill the record by position. They must follow the order of its members and
  // not that of the table: two neighbours of the same type that change places still compile and
  // swap their values.
  return {text(j, "chip"), number<std::uint64_t>(j, "wait_s")};
}
BoardCatalog Record<BoardCatalog>::from(const Json& j) {
  return {text(j, "board")};
}
Board Record<Board>::from(const Json& j) {
  return {text(j, "port"), text(j, "dir")};
}
Erase Record<Erase>::from(const Json& j) {
  return {text(j, "port"), text(j, "dir"), number<std::uint64_t>(j, "wait_s")};
}
New Record<New>::from(const Json& j) {
  // The dereference relies on `name` being Kind::Text, as `check` refuses a call without it. The
  // same goes for `data` and `job` in the records below.
  return {*text(j, "name"), text(j, "dir"),      text(j, "chip"),    text(j, "board"),
          text(j, "port"),  text(j, "board_id"), texts(j, "options")};
}
Dir Record<Dir>::from(const Json& j) {
  return {text(j, "dir")};
}
Context Record<Context>::from(const Json& j) {
  return {text(j, "dir"), text(j, "board")};
}
Build Record<Build>::from(const Json& j) {
  return {text(j, "dir"), texts(j, "extra"), number<std::uint64_t>(j, "wait_s")};
}
Flash Record<Flash>::from(const Json& j) {
  return {text(j, "dir"), text(j, "port"), number<std::uint32_t>(j, "baud"), texts(j, "extra"),
          number<std::uint64_t>(j, "wait_s")};
}
Run Record<Run>::from(const Json& j) {
  // `expect` and `reject` have the same type and stand side by side, as do `timeout_s` and
  // `wait_s`, so the compiler would not notice them swapped.
  return {text(j, "dir"),
          text(j, "port"),
          texts(j, "extra"),
          text(j, "until"),
          texts(j, "expect"),
          texts(j, "reject"),
          number<std::uint64_t>(j, "timeout_s"),
          number<std::uint64_t>(j, "wait_s"),
          number<std::size_t>(j, "max_events")};
}
MonitorStart Record<MonitorStart>::from(const Json& j) {
  return {text(j, "port"), text(j, "dir"), number<std::uint32_t>(j, "baud"), flag(j, "reset"),
          text(j, "replay")};
}
MonitorRead Record<MonitorRead>::from(const Json& j) {
  // Filled by name and not by position, since two members need a conversion on the way.
  MonitorRead r;
  r.session = number<std::uint64_t>(j, "session");
  if (auto since = text(j, "since")) {
    // `check` has let only three names through, so what is neither boot nor start is new. When the
    // field was not given, `since` keeps the value that MonitorRead starts with.
    r.since = *since == "boot" ? Since::boot : *since == "start" ? Since::start : Since::new_;
  }
  r.cursor = number<std::uint64_t>(j, "cursor");
  r.until = text(j, "until");
  r.expect = texts(j, "expect");
  r.reject = texts(j, "reject");
  r.wait_s = number<std::uint64_t>(j, "wait_s");
  r.max_events = number<std::size_t>(j, "max_events");
  r.max_bytes = number<std::size_t>(j, "max_bytes");
  // Left as it is when no level was given.
  if (auto level = text(j, "level")) r.level = korl_core::event::Level::named(*level);
  r.module = text(j, "module");
  r.pattern = text(j, "pattern");
  return r;
}
MonitorWrite Record<MonitorWrite>::from(const Json& j) {
  return {number<std::uint64_t>(j, "session"), *text(j, "data"), flag(j, "newline")};
}
MonitorStop Record<MonitorStop>::from(const Json& j) {
  return {number<std::uint64_t>(j, "session")};
}
Job Record<Job>::from(const Json& j) {
  return {*text(j, "job")};
}
JobWait Record<JobWait>::from(const Json& j) {
  return {*text(j, "job"), number<std::uint64_t>(j, "wait_s")};
}

}  // namespace

// Gives the reason twice: in the text together with the tool's name, and in the structured data
// under a code that a program can test. Marking the reply as an error is a separate step.
reply::Reply invalid_arguments(std::string_view tool, std::string_view reason) {
  reply::Reply r(fmt::format("invalid arguments for {}: {}", tool, reason),
                 Json{{"error", {{"code", "invalid_arguments"}, {"message", reason}}}});
  r.set_error(true);
  return r;
}

template <typename R>
std::expected<R, reply::Reply> decode(std::string_view tool, const Json& arguments) {
  // `from` may run only on the object that `check` returns. On the raw arguments, a missing
  // required field would be an empty optional dereferenced, and a missing list would throw.
  auto checked = check(Record<R>::spec, arguments);
  if (!checked) return std::unexpected(invalid_arguments(tool, checked.error()));
  return Record<R>::from(*checked);
}

template <typename R>
const Json& input_schema() {
  // Built on the first call for each record and kept for the life of the process, so callers may
  // hold on to the reference. C++ makes this first initialisation happen once, even when several
  // threads arrive together.
  static const Json doc = schema(Record<R>::spec);
  return doc;
}

// The two templates are defined in this source file, so other files can link only against the
// types instantiated below. A new record needs its table, a KORL_RECORD line, a `from` and a line
// here.
#define KORL_INSTANTIATE(Type)                                                            \
  template std::expected<Type, reply::Reply> decode<Type>(std::string_view, const Json&); \
  template const Json& input_schema<Type>();
KORL_INSTANTIATE(Nothing)
KORL_INSTANTIATE(Setup)
KORL_INSTANTIATE(BoardCatalog)
KORL_INSTANTIATE(Board)
KORL_INSTANTIATE(Erase)
KORL_INSTANTIATE(New)
KORL_INSTANTIATE(Dir)
KORL_INSTANTIATE(Context)
KORL_INSTANTIATE(Build)
KORL_INSTANTIATE(Flash)
KORL_INSTANTIATE(Run)
KORL_INSTANTIATE(MonitorStart)
KORL_INSTANTIATE(MonitorRead)
KORL_INSTANTIATE(MonitorWrite)
KORL_INSTANTIATE(MonitorStop)
KORL_INSTANTIATE(Job)
KORL_INSTANTIATE(JobWait)
#undef KORL_INSTANTIATE

}  // namespace korl_mcp::params
