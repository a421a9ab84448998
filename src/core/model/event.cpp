/*
 * Turns events into compact JSON and back, and holds the small conversions around them: log
 * levels, hex text and timestamps. Writing goes from write_json through write_event_keys to the
 * FieldWriter overload for the kind held, with a shorter route for bare text lines. Reading goes
 * from read_stamped through read_event, which finds the tag's position, to read_fields, which
 * switches on it. That position is also the variant index, so the tag table, the variant and the
 * switch must keep one order. The only state kept between calls is a per-thread copy of the last
 * timestamp's digits.
 */
#include "core/model/event.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "core/base/json.hpp"
#include "core/base/json_writer.hpp"

namespace korl_core::event {
namespace {

// Entry i names the variant alternative i, from "line" at 0 to "flashed" at 18. Moving a name
// without moving its alternative and its case in read_fields would write one kind under another's
// tag.
constexpr std::array<std::string_view, kKindCount> kTags = {
    "line",       "reset",    "warning",     "panic",    "bytes",   "boot",    "exception",
    "diagnostic", "size",     "expected",    "rejected", "matched", "timeout", "done",
    "attached",   "detached", "reconnected", "flashing", "flashed",
};

// Indexed by Level::Value, so the order must follow the enum. The longest names have five letters,
// a limit that Level::of_text uses for its buffer.
constexpr std::array<std::string_view, 5> kLevelNames = {"trace", "debug", "info", "warn", "error"};

// Unlike the optional fields of events, an absent function, file or line is written as null, so a
// frame has the same four keys every time.
void write_frame(json::Writer& w, const Frame& f) {
  w.begin_object();
  w.key("address").unsigned_integer(f.address);
  w.key("function").string_or_null(f.function);
  w.key("file").string_or_null(f.file);
  w.key("line").unsigned_or_null(f.line);
  w.end_object();
}

void write_frames(json::Writer& w, const std::vector<Frame>& frames) {
  w.begin_array();
  for (const Frame& f : frames) write_frame(w, f);
  w.end_array();
}

// Writes the kind's fields after its tag; every kind gets one overload.
struct FieldWriter {
  // A reference, so the fields land in the object that write_event_keys is filling.
  json::Writer& w;

  // plain_size is left out of the JSON. A line read back therefore starts unchecked, yet still
  // compares equal, because Line's comparison ignores that field.
  void operator()(const Line& e) {
    w.key("text").string(e.text);
    if (e.level) w.key("level").string(e.level->name());
    if (e.module) w.key("module").string(*e.module);
    if (e.location) w.key("location").string(*e.location);
  }
  void operator()(const Reset&) {}
  void operator()(const Warning& e) {
    w.key("message").string(e.message);
    // Tests presence, not value: a count of 0 is still written.
    if (e.lost) w.key("lost").unsigned_integer(*e.lost);
  }
  void operator()(const Panic& e) {
    w.key("message").string(e.message);
    w.key("frames");
    write_frames(w, e.frames);
  }
  void operator()(const Bytes& e) { w.key("hex").string(e.hex); }
  void operator()(const Boot& e) {
    w.key("reason").string(boot::name(e.reason));
    if (e.code) w.key("code").unsigned_integer(*e.code);
    w.key("raw").string(e.raw);
  }
  void operator()(const Exception& e) {
    w.key("kind").string(e.kind);
    if (e.address) w.key("address").unsigned_integer(*e.address);
    w.key("frames");
    write_frames(w, e.frames);
  }
  // The diagnostic's keys go straight into the event object, without a nested one. The dereference
  // means a moved-from Diagnostic must not get here.
  void operator()(const Diagnostic& e) { cargo::write_keys(w, *e); }
  void operator()(const Size& e) { size::write_keys(w, e); }
  void operator()(const Expected& e) {
    w.key("pattern").string(e.pattern);
    w.key("index").unsigned_integer(e.index);
  }
  void operator()(const Rejected& e) { w.key("pattern").string(e.pattern); }
  void operator()(const Matched& e) { w.key("pattern").string(e.pattern); }
  void operator()(const Timeout& e) { w.key("after_ms").unsigned_integer(e.after_ms); }
  void operator()(const Done&) {}
  void operator()(const Attached& e) {
    // Rare enough that the port's own JSON form is reused rather than written twice.
    json::Json port;
    // An Attached without a port hands out an empty Port, so there is no null case here.
    espflash::to_json(port, e.port());
    // The port is JSON text already; writing it as a string would quote and escape it again.
    w.key("port").raw(json::compact(port));
  }
  void operator()(const Detached& e) { w.key("path").string(e.path); }
  void operator()(const Reconnected& e) { w.key("path").string(e.path); }
  void operator()(const Flashing& e) {
    w.key("percent").unsigned_integer(e.percent);
    if (e.offset) w.key("offset").unsigned_integer(*e.offset);
  }
  void operator()(const Flashed& e) {
    w.key("bytes").unsigned_integer(e.bytes);
    w.key("ms").unsigned_integer(e.ms);
  }
};

// The caller must have opened the object and closes it afterwards. The tag comes before the
// fields.
void write_event_keys(json::Writer& w, const Event& e) {
  w.key("event").string(tag(e));
  std::visit(FieldWriter{w}, e);
}

// The key is required, but an empty array is accepted and gives no frames. The first frame that
// cannot be read ends the whole read with its error.
Result<std::vector<Frame>> read_frames(const json::ObjectReader& r) {
  const json::Json* list = KORL_TRY(r.required("frames"));
  if (!list->is_array()) return fail(r.type_error("frames", "an array"));
  std::vector<Frame> frames;
  frames.reserve(list->size());
  for (const json::Json& f : *list) frames.push_back(KORL_TRY(read_frame(f)));
  return frames;
}

Result<Level> read_level(const json::Json& v) {
  if (!v.is_string()) return fail(json::read_error("`level` must be a string"));
  const auto& name = v.get_ref<const std::string&>();
  // The match is exact, so "WARN" is refused here although Level::of_text accepts it in log text.
  if (auto l = Level::named(name)) return *l;
  return fail(json::read_error(
      fmt::format("unknown level `{}`, expected one of {}", name, fmt::join(kLevelNames, ", "))));
}

// `kind` is a position in kTags, so the case numbers must follow that table. `object` is passed
// beside the reader because the diagnostic and size readers take the whole object.
Result<Event> read_fields(size_t kind, const json::ObjectReader& r, const json::Json& object) {
  switch (kind) {
    case 0: {
      Line e;
      e.text = KORL_TRY(r.text("text"));
      // The presence test comes first because the result of find is dereferenced.
      if (r.present("level")) e.level = KORL_TRY(read_level(*r.find("level")));
      e.module = KORL_TRY(r.opt_text("module"));
      e.location = KORL_TRY(r.opt_text("location"));
      return e;
    }
    case 1:
      return Reset{};
    case 2: {
      std::string message = KORL_TRY(r.text("message"));
      auto lost = KORL_TRY(r.opt_integer<uint64_t>("lost"));
      return Warning{std::move(message), lost};
    }
    case 3: {
      Panic e;
      e.message = KORL_TRY(r.text("message"));
      e.frames = KORL_TRY(read_frames(r));
      return e;
    }
    case 4: {
      std::string hex = KORL_TRY(r.text("hex"));
      return Bytes{std::move(hex)};
    }
    case 5: {
      Boot e;
      // Two steps can fail here: reading the text, then looking up the reason by its name.
      e.reason = KORL_TRY(boot::reason_named(KORL_TRY(r.text("reason"))));
      e.code = KORL_TRY(r.opt_integer<uint32_t>("code"));
      e.raw = KORL_TRY(r.text("raw"));
      return e;
    }
    case 6: {
      Exception e;
      e.kind = KORL_TRY(r.text("kind"));
      e.address = KORL_TRY(r.opt_integer<uint64_t>("address"));
      e.frames = KORL_TRY(read_frames(r));
      return e;
    }
    case 7:
      return KORL_TRY(cargo::read_diagnostic(object));
    case 8:
      return KORL_TRY(size::read_size(object));
    case 9: {
      Expected e;
      e.pattern = KORL_TRY(r.text("pattern"));
      e.index = KORL_TRY(r.integer<uint64_t>("index"));
      return e;
    }
    case 10: {
      std::string pattern = KORL_TRY(r.text("pattern"));
      return Rejected{std::move(pattern)};
    }
    case 11: {
      std::string pattern = KORL_TRY(r.text("pattern"));
      return Matched{std::move(pattern)};
    }
    case 12: {
      uint64_t after_ms = KORL_TRY(r.integer<uint64_t>("after_ms"));
      return Timeout{after_ms};
    }
    case 13:
      return Done{};
    case 14: {
      // The inner step demands the key, the outer one reads the record under it; either error is
      // passed on.
      espflash::Port port = KORL_TRY(espflash::port_from_json(*KORL_TRY(r.required("port"))));
      return Attached{std::move(port)};
    }
    case 15: {
      std::string path = KORL_TRY(r.text("path"));
      return Detached{std::move(path)};
    }
    case 16: {
      std::string path = KORL_TRY(r.text("path"));
      return Reconnected{std::move(path)};
    }
    case 17: {
      Flashing e;
      // The field is one byte wide, so 256 is refused for its width.
      e.percent = KORL_TRY(r.integer<uint8_t>("percent"));
      e.offset = KORL_TRY(r.opt_integer<uint32_t>("offset"));
      return e;
    }
    case 18: {
      Flashed e;
      e.bytes = KORL_TRY(r.integer<uint64_t>("bytes"));
      e.ms = KORL_TRY(r.integer<uint64_t>("ms"));
      return e;
    }
  }
  // read_event passes only positions found in kTags, and the cases cover them; a tag added without
  // a case would end here.
  return fail(json::read_error("unknown event kind"));
}

}  // namespace

// Take an escape followed by "[33m[WARN ] low". The colour sequence is dropped through its "m",
// the word ends at the space as "[WARN", the bracket is stripped, and the lowered "warn" is looked
// up.
std::optional<Level> Level::of_text(std::string_view text) {
  // Escapes are dropped up to their first letter, which ends every colour sequence.
  std::string plain;
  // Text without escapes is examined in place, without a copy.
  const bool has_escape = text.find('\x1b') != std::string_view::npos;
  if (has_escape) {
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\x1b') {
        plain += text[i];
        continue;
      }
      // An escape with no letter after it runs to the end of the text, so the rest is dropped and
      // the outer loop stops.
      size_t j = i + 1;
      while (j < text.size() &&
             !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        ++j;
      }
      i = j;  // the loop's ++i steps past the letter
    }
    // The view now points into `plain`, which is why that string is declared outside this block.
    text = plain;
  }
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r' ||
          text[start] == '\v' || text[start] == '\f')) {
    ++start;
  }
  size_t end = start;
  while (end < text.size() && text[end] != ']' && text[end] != ' ') ++end;
  // A bracket followed at once by a space, as in "[ INFO]", leaves only "[" here, then an empty
  // word and no level.
  std::string_view word = text.substr(start, end - start);
  while (!word.empty() && word.front() == '[') word.remove_prefix(1);
  // The length test also protects `lower`, which has room for five characters.
  if (word.empty() || word.size() > 5) return std::nullopt;
  char lower[5];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The view of the local buffer lasts only for this call, which is enough because `named` returns
  // a value.
  return named(std::string_view(lower, word.size()));
}

std::string_view Level::name() const {
  return kLevelNames[value];
}

json::Json Level::schema() {
  json::Json names = json::Json::array();
  // Built from the table that `named` searches, so the schema and the reader accept the same
  // names.
  for (std::string_view name : kLevelNames) names.push_back(name);
  return json::Json{{"type", "string"}, {"enum", std::move(names)}};
}

std::optional<Level> Level::named(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    // The position becomes the value: "warn" is found at 3, which is Level::warn.
    if (kLevelNames[i] == name) return Level(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view tag(const Event& e) {
  return kTags[e.index()];
}
std::string_view tag(size_t kind_index) {
  // Checked access: an index of 19 or more throws std::out_of_range, where the overload above
  // indexes without a check.
  return kTags.at(kind_index);
}

uint64_t now_ms() {
  timespec t{};
  // A clock error gives 0, the same answer as a time before the epoch.
  if (clock_gettime(CLOCK_REALTIME, &t) != 0 || t.tv_sec < 0) return 0;
  // The multiplication is done in 128 bits, so it cannot wrap before the range test below.
  // Nanoseconds are cut off, not rounded: 1 s and 234567890 ns give 1234.
  auto secs = static_cast<unsigned __int128>(t.tv_sec);
  unsigned __int128 ms = secs * 1000 + static_cast<unsigned __int128>(t.tv_nsec / 1000000);
  if (ms > UINT64_MAX) return 0;
  return static_cast<uint64_t>(ms);
}

Stamped stamp(Event e) {
  return Stamped{now_ms(), std::move(e)};
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The high half of the byte comes first, so 0xAF becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string hex(std::string_view bytes) {
  // Viewed as unsigned bytes, since a signed char of 0x80 or above would give a negative digit
  // index.
  return hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const char* pair = text.data() + 2 * i;
    auto [end, err] = std::from_chars(pair, pair + 2, out[i], 16);
    // Both tests are needed: for "1g" from_chars reads the 1 and reports no error, and only the
    // end position shows that the pair was not used up. Empty text gives an empty vector, not a
    // failure.
    if (err != std::errc{} || end != pair + 2) return std::nullopt;
  }
  return out;
}

bool Line::plain() const {
  // The text is scanned only when its maker did not mark it plain, or its size has changed since.
  return found_plain() || json::is_verbatim(text);
}

void write_json(std::string& out, const Stamped& s) {
  write_json(out, s.ts, s.event);
}

void write_json(std::string& out, std::uint64_t ts, const Event& e) {
  // A line with nothing but its text is nearly all a board sending flat out gives: written in
  // three appends, the same bytes the writer gives, without its bookkeeping per key.
  if (const auto* line = std::get_if<Line>(&e);
      line != nullptr && !line->level && !line->module && !line->location) {
    if (line->plain()) {
      // Nothing to escape, so the size is known: the buffer grows once and every piece is a copy.
      static constexpr std::string_view kHead = R"({"ts":)";
      // This piece ends with the opening quote of the text, so the closing one is written by hand
      // at the end.
      static constexpr std::string_view kText = R"(,"event":"line","text":")";
      static constexpr std::size_t kDigits = 20;  // the most a 64-bit number has
      // A printer stamps the lines it gathers together with one time: its digits are kept.
      struct Digits {
        std::uint64_t ts = 0;
        std::size_t size = 0;
        char text[kDigits];
      };
      thread_local Digits digits;
      // A size of 0 means nothing is cached yet. Without that test a first timestamp of 0 would
      // match the initial value and be written with no digits.
      if (digits.size == 0 || digits.ts != ts) {
        digits.ts = ts;
        digits.size = static_cast<std::size_t>(
            std::to_chars(digits.text, digits.text + kDigits, ts).ptr - digits.text);
      }
      const std::string_view text = line->text;
      const std::size_t at = out.size();
      // The added 2 is for the closing quote and brace. With a timestamp of 5 and the text "hi"
      // the piece is 6 + 1 + 24 + 2 + 2 = 35 bytes.
      out.resize_and_overwrite(
          at + kHead.size() + digits.size + kText.size() + text.size() + 2,
          [&](char* p, std::size_t) {
            // The first `at` bytes already hold the caller's content, so writing starts after
            // them.
            char* w = std::copy(kHead.begin(), kHead.end(), p + at);
            w = std::copy(digits.text, digits.text + digits.size, w);
            w = std::copy(kText.begin(), kText.end(), w);
            w = std::copy(text.begin(), text.end(), w);
            *w++ = '"';
            *w++ = '}';
            // The length returned counts from the start of the string, earlier content included.
            return static_cast<std::size_t>(w - p);
          });
      return;
    }
    // A 64-bit number has at most 20 digits, so the conversion always fits and its error code need
    // not be looked at.
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), ts).ptr;
    out += R"({"ts":)";
    out.append(digits.data(), end);
    out += R"(,"event":"line","text":)";
    json::append_string(out, line->text);
    out += '}';
    return;
  }
  json::Writer w(out);
  w.begin_object();
  w.key("ts").unsigned_integer(ts);
  write_event_keys(w, e);
  w.end_object();
}

void write_json(std::string& out, const Event& e) {
  json::Writer w(out);
  w.begin_object();
  write_event_keys(w, e);
  w.end_object();
}

void write_json(std::string& out, const Frame& f) {
  json::Writer w(out);
  write_frame(w, f);
}

void write_keys(std::string& out, const Event& e) {
  // The writer is told that the object already holds a key, and no braces are written: opening and
  // closing belong to the caller.
  json::Writer w(out, /*continuing=*/true);
  write_event_keys(w, e);
}

std::string to_json(const Stamped& s) {
  std::string out;
  write_json(out, s);
  return out;
}

std::string to_json(const Event& e) {
  std::string out;
  write_json(out, e);
  return out;
}

Result<Stamped> read_stamped(std::string_view text) {
  // Repeated keys are refused at this parse. A caller that hands a parsed object to
  // read_stamped_object must have dealt with them before.
  json::Json j = KORL_TRY(json::parse_strict(text));
  return read_stamped_object(j);
}

Result<Stamped> read_stamped_object(const json::Json& object) {
  auto r = KORL_TRY(json::ObjectReader::of(object, "event"));
  uint64_t ts = KORL_TRY(r.integer<uint64_t>("ts"));
  // The event's fields lie beside "ts" in one flat object, so the same object is passed on whole.
  Event event = KORL_TRY(read_event(object));
  return Stamped{ts, std::move(event)};
}

Result<Event> read_event(const json::Json& object) {
  auto r = KORL_TRY(json::ObjectReader::of(object, "event"));
  std::string name = KORL_TRY(r.text("event"));
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == name) {
      // A second reader over the same object, labelled with the kind's name for use in its error
      // messages.
      auto fields = KORL_TRY(json::ObjectReader::of(object, fmt::format("`{}` event", name)));
      return read_fields(i, fields, object);
    }
  }
  return fail(json::read_error(
      fmt::format("unknown event `{}`, expected one of {}", name, fmt::join(kTags, ", "))));
}

Result<Frame> read_frame(const json::Json& object) {
  auto r = KORL_TRY(json::ObjectReader::of(object, "frame"));
  Frame f;
  // The address is the one field a frame cannot do without; the other three may be missing.
  f.address = KORL_TRY(r.integer<uint64_t>("address"));
  f.function = KORL_TRY(r.opt_text("function"));
  f.file = KORL_TRY(r.opt_text("file"));
  f.line = KORL_TRY(r.opt_integer<uint32_t>("line"));
  return f;
}

}  // namespace korl_core::event
