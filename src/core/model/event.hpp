// The event model: everything a build, a flash or a monitor session tells the rest of korl, and
// the compact JSON form in which events cross every process and file boundary.
#pragma once

#include <compare>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/model/boot.hpp"
#include "core/model/diagnostic.hpp"
#include "core/model/espflash.hpp"
#include "core/model/size.hpp"

namespace korl_core::event {

// A log level; the declaration order is the filtering order (trace lowest).
struct Level {
  enum Value : uint8_t { trace, debug, info, warn, error };
  Value value = info;

  constexpr Level() = default;
  constexpr Level(Value v) : value(v) {}  // NOLINT: levels read naturally as Level::warn

  // The level a free-text log line announces with its first word ("[INFO ] ready", "WARN x"),
  // after terminal escapes and leading white space; nothing when the word is not a level name.
  static std::optional<Level> of_text(std::string_view text);
  // The JSON name ("warn").
  std::string_view name() const;
  static std::optional<Level> named(std::string_view name);
  // The JSON Schema of a level parameter: a string, one of the five names from trace to error.
  static nlohmann::ordered_json schema();

  friend constexpr auto operator<=>(Level a, Level b) { return a.value <=> b.value; }
  friend constexpr bool operator==(Level a, Level b) { return a.value == b.value; }
};

// One stack frame after symbol resolution.
struct Frame {
  uint64_t address = 0;
  std::optional<std::string> function;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  bool operator==(const Frame&) const = default;
};

// The 19 kinds, in the order of their index.
struct Line {
  static constexpr size_t kUnchecked = SIZE_MAX;

  std::string text;
  std::optional<Level> level;  // the next three only for lines decoded from defmt frames
  std::optional<std::string> module;
  std::optional<std::string> location;
  // The size `text` had when whoever made it found it plain: ASCII without anything that JSON
  // escapes. The decoder finds that out in the one pass it makes over each line anyway, which
  // spares the ring and the JSON writer a scan each of every line a board sends. It says nothing
  // about a text whose size has changed since; whoever changes a text in place without changing
  // its size resets it.
  size_t plain_size = kUnchecked;

  // Whether whoever made the text found it plain, without a look of its own.
  bool found_plain() const { return plain_size == text.size(); }
  // Whether `text` goes into JSON as it stands (see json::is_verbatim).
  bool plain() const;
  // The text alone makes the line: how it was found plain does not.
  bool operator==(const Line& other) const {
    return text == other.text && level == other.level && module == other.module &&
           location == other.location;
  }
};
struct Reset {
  bool operator==(const Reset&) const = default;
};
struct Warning {
  std::string message;
  // For a notice that events of the stream were lost: how many, counted, so that a program
  // reading the stream need not take the number out of the message.
  std::optional<std::uint64_t> lost{};
  bool operator==(const Warning&) const = default;
};
struct Panic {
  std::string message;
  std::vector<Frame> frames;
  bool operator==(const Panic&) const = default;
};
struct Bytes {
  std::string hex;  // as `hex` writes them
  bool operator==(const Bytes&) const = default;
};
struct Boot {
  boot::BootReason reason = boot::BootReason::unknown;
  std::optional<uint32_t> code;
  std::string raw;  // the banner line without surrounding white space
  bool operator==(const Boot&) const = default;
};
struct Exception {
  std::string kind;
  std::optional<uint64_t> address;
  std::vector<Frame> frames;
  bool operator==(const Exception&) const = default;
};
// A compiler's diagnostic among a run's events, kept behind a pointer: it is larger than anything
// else an event holds, and an event is as large as its largest kind, so a board's line, nearly
// every event there is, would otherwise carry its size through every move and through a ring that
// holds tens of thousands of lines. Copied and compared as the diagnostic itself.
class Diagnostic {
 public:
  Diagnostic() : d_(std::make_unique<cargo::Diagnostic>()) {}
  // Implicit: an event is made from the compiler's diagnostic as it stands.
  Diagnostic(cargo::Diagnostic d)  // NOLINT(google-explicit-constructor)
      : d_(std::make_unique<cargo::Diagnostic>(std::move(d))) {}
  Diagnostic(const Diagnostic& other)
      : d_(other.d_ ? std::make_unique<cargo::Diagnostic>(*other.d_) : nullptr) {}
  Diagnostic(Diagnostic&&) noexcept = default;
  Diagnostic& operator=(const Diagnostic& other) {
    if (this != &other) *this = Diagnostic(other);
    return *this;
  }
  Diagnostic& operator=(Diagnostic&&) noexcept = default;
  ~Diagnostic() = default;

  // Not after the diagnostic was moved away.
  const cargo::Diagnostic& operator*() const { return *d_; }
  cargo::Diagnostic& operator*() { return *d_; }
  const cargo::Diagnostic* operator->() const { return d_.get(); }
  cargo::Diagnostic* operator->() { return d_.get(); }
  bool operator==(const Diagnostic& other) const {
    return d_ && other.d_ ? *d_ == *other.d_ : d_ == other.d_;
  }

 private:
  std::unique_ptr<cargo::Diagnostic> d_;
};
using Size = size::Size;
struct Expected {
  std::string pattern;
  uint64_t index = 0;
  bool operator==(const Expected&) const = default;
};
struct Rejected {
  std::string pattern;
  bool operator==(const Rejected&) const = default;
};
struct Matched {
  std::string pattern;
  bool operator==(const Matched&) const = default;
};
struct Timeout {
  uint64_t after_ms = 0;
  bool operator==(const Timeout&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
// The port record is kept on the heap: every event takes the room of the largest kind, and a
// board's ring holds tens of thousands of lines, each of which would otherwise carry room for a
// whole port record that only this rare kind uses.
struct Attached {
  Attached() = default;
  Attached(espflash::Port p) : port_(std::make_unique<espflash::Port>(std::move(p))) {}  // NOLINT
  Attached(const Attached& other) : Attached(other.port()) {}
  Attached(Attached&&) noexcept = default;
  Attached& operator=(const Attached& other) {
    if (this != &other) port_ = std::make_unique<espflash::Port>(other.port());
    return *this;
  }
  Attached& operator=(Attached&&) noexcept = default;
  const espflash::Port& port() const {
    static const espflash::Port kNone;
    return port_ ? *port_ : kNone;
  }
  bool operator==(const Attached& other) const { return port() == other.port(); }

 private:
  std::unique_ptr<espflash::Port> port_;
};
struct Detached {
  std::string path;
  bool operator==(const Detached&) const = default;
};
struct Reconnected {
  std::string path;
  bool operator==(const Reconnected&) const = default;
};
struct Flashing {
  uint8_t percent = 0;
  std::optional<uint32_t> offset;
  bool operator==(const Flashing&) const = default;
};
struct Flashed {
  uint64_t bytes = 0;
  uint64_t ms = 0;
  bool operator==(const Flashed&) const = default;
};

// The variant index is the kind's index.
using Event = std::variant<Line, Reset, Warning, Panic, Bytes, Boot, Exception, Diagnostic, Size,
                           Expected, Rejected, Matched, Timeout, Done, Attached, Detached,
                           Reconnected, Flashing, Flashed>;
inline constexpr size_t kKindCount = std::variant_size_v<Event>;

// The JSON tag of a kind ("line").
std::string_view tag(const Event& e);
std::string_view tag(size_t kind_index);

struct Stamped {
  uint64_t ts = 0;  // milliseconds since the Unix epoch
  Event event;
  bool operator==(const Stamped&) const = default;
};

// The system clock in milliseconds since the Unix epoch; 0 before the epoch. Never fails.
uint64_t now_ms();
// Stamps an event with now_ms().
Stamped stamp(Event e);

// Two lower-case hexadecimal digits per byte.
std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view bytes);
// The bytes of a hex text (digits of either case); nothing when the length is odd or a pair is
// not a hexadecimal byte.
std::optional<std::vector<uint8_t>> unhex(std::string_view text);

// Compact JSON appended to `out` in one pass, no line ending. A Stamped writes "ts" first, then
// the event; an Event alone writes the same object without "ts".
void write_json(std::string& out, const Stamped& s);
// The same as a Stamped of `ts` and `e`, without copying the event into one.
void write_json(std::string& out, std::uint64_t ts, const Event& e);
void write_json(std::string& out, const Event& e);
void write_json(std::string& out, const Frame& f);
// The event's keys ("event", then its fields) appended to an object the caller has opened and
// already written at least one key of, for records that embed an event flattened after their own
// keys.
void write_keys(std::string& out, const Event& e);
std::string to_json(const Stamped& s);
std::string to_json(const Event& e);

// Reads one stamped event from a text holding exactly one JSON object. Keys may come in any order;
// unknown keys are ignored; a key given twice, a missing required field or a value of the wrong
// type or width fails with the JSON reader's error.
Result<Stamped> read_stamped(std::string_view text);
Result<Stamped> read_stamped_object(const nlohmann::ordered_json& object);
// Reads the event of a flattened object, ignoring the keys that are not the event's ("ts", or a
// record's own keys).
Result<Event> read_event(const nlohmann::ordered_json& object);
Result<Frame> read_frame(const nlohmann::ordered_json& object);

}  // namespace korl_core::event
