// The hub protocol, version 5: the requests a client sends and the responses the server sends
// back, one compact JSON object per line in each direction. Both sides of the hub socket use
// these definitions. Objects are written with their keys in a fixed order; when reading, keys may
// come in any order, unknown keys are skipped, a key given twice fails, and an optional key that
// is missing or null is absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/hub/espflash.hpp"
#include "core/hub/records.hpp"
#include "core/hub/ring.hpp"
#include "core/model/espflash.hpp"
#include "core/model/event.hpp"

namespace korl_core::hub::wire {

inline constexpr uint32_t kVersion = 5;

// However long a client asks a read to wait, the server answers within this, so that a client
// polling with long waits still hears from the server regularly; a longer wait is asked for in
// pieces of this size.
inline constexpr std::chrono::milliseconds kLongestWait{5000};

// What a read keeps, as a client sends it.
struct Filtering {
  std::optional<event::Level> min_level;
  std::optional<std::string> module;
  std::optional<std::string> pattern;  // a regular expression
  bool since_boot = false;
  bool operator==(const Filtering&) const = default;

  // The ring's filter; BadPattern when the pattern does not compile.
  Result<ring::Filter> filter() const;
};

struct Request {
  struct Hello {
    std::string client;
    uint32_t version = kVersion;
    bool operator==(const Hello&) const = default;
  };
  struct Boards {
    bool operator==(const Boards&) const = default;
  };
  struct Attach {
    std::string board;
    MonitorOptions options;
    bool operator==(const Attach&) const = default;
  };
  struct Detach {
    SessionId session = 0;
    bool operator==(const Detach&) const = default;
  };
  struct Read {
    SessionId session = 0;
    uint64_t cursor = 0;
    std::size_t max = 0;
    uint64_t wait_ms = 0;
    Filtering filter;
    bool operator==(const Read&) const = default;
  };
  struct End {
    SessionId session = 0;
    bool operator==(const End&) const = default;
  };
  struct Write {
    std::string board;
    std::string hex;  // the bytes as lower-case hexadecimal text
    bool operator==(const Write&) const = default;
  };
  struct Record {
    std::string board;
    std::optional<std::filesystem::path> path;  // absent: stop recording
    Since since = Since::now;
    bool operator==(const Record&) const = default;
  };
  struct Reset {
    std::string board;
    std::string holder;
    bool operator==(const Reset&) const = default;
  };
  struct Flash {
    std::string board;
    std::filesystem::path project;  // the project folder
    FlashOptions options;
    bool operator==(const Flash&) const = default;
  };
  struct Borrow {
    std::string board;
    std::string holder;
    // The client reads `line` answers before `borrowed` (whose turn it waits for). A client of
    // an earlier release does not, and takes the first line after its borrow for the answer.
    bool reads_lines = false;
    bool operator==(const Borrow&) const = default;
  };
  struct Return {
    bool operator==(const Return&) const = default;
  };
  struct Lease {
    std::string board;
    std::string holder;
    bool operator==(const Lease&) const = default;
  };
  struct Release {
    std::string board;
    std::string holder;
    bool operator==(const Release&) const = default;
  };
  struct Holder {
    std::string board;
    bool operator==(const Holder&) const = default;
  };
  struct LastBoot {
    std::string board;
    bool operator==(const LastBoot&) const = default;
  };

  // In declaration order; the index is the kind's number.
  using Value = std::variant<Hello, Boards, Attach, Detach, Read, End, Write, Record, Reset, Flash,
                             Borrow, Return, Lease, Release, Holder, LastBoot>;
  Value value;
  bool operator==(const Request&) const = default;
};

struct Response {
  struct Hello {
    std::string server;
    uint32_t version = kVersion;
    bool operator==(const Hello&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Boards {
    std::vector<BoardState> boards;
    bool operator==(const Boards&) const = default;
  };
  struct Attached {
    wire::Attached attached;
    bool operator==(const Attached&) const = default;
  };
  struct Batch {
    ring::Batch batch;
  };
  struct Cursor {
    uint64_t cursor = 0;
    bool operator==(const Cursor&) const = default;
  };
  struct Line {
    std::string text;
    bool operator==(const Line&) const = default;
  };
  struct Written {
    espflash::Written written;
    bool operator==(const Written&) const = default;
  };
  struct Borrowed {
    espflash::Port port;
    bool operator==(const Borrowed&) const = default;
  };
  struct Holder {
    std::optional<std::string> holder;
    bool operator==(const Holder&) const = default;
  };
  struct Boot {
    std::optional<ring::Sequenced> boot;
    bool operator==(const Boot&) const = default;
  };
  struct Error {
    ErrorReport error;
    bool operator==(const Error&) const = default;
  };
  // Not an answer: the last line a serving process that handed its boards over writes to a
  // client that still holds a session when it lets the client go, unasked, so that a reader that
  // was stopped in its terminal meanwhile learns where the session ended and can count what it
  // missed. Read only by a client that looks for it once the process has gone.
  struct Ended {
    SessionId session = 0;
    uint64_t ends_at = 0;
    // When the serving process stopped reading the boards, in milliseconds since the Unix epoch
    // (the events' clock): nobody read the board from then until whoever serves next opened it.
    std::optional<uint64_t> unread_from = std::nullopt;
    bool operator==(const Ended&) const = default;
  };

  using Value = std::variant<Hello, Done, Boards, Attached, Batch, Cursor, Line, Written, Borrowed,
                             Holder, Boot, Error, Ended>;
  Value value;
};

// The "request" / "response" names, by kind number.
std::string_view request_name(std::size_t kind);
std::string_view response_name(std::size_t kind);

// Compact JSON without the line feed. Fails only when a path to be written is not valid UTF-8.
Result<std::string> write_request(const Request& request);
Result<std::string> write_response(const Response& response);

// A batch answer written in pieces, so that a read of a whole ring is never held whole, as copies
// of its events and as one long line: its head, its events a piece at a time (`after_others` for
// every piece after one that held events) and its tail, which takes the rest from `batch`
// (its events aside). Joined, they are the line write_response gives for the same batch.
std::string batch_head();
void append_batch_events(std::string& out, const std::vector<ring::Sequenced>& events,
                         bool after_others);
std::string batch_tail(const ring::Batch& batch);

// One line's request or response: exactly one JSON object, with only white space (the line feed,
// a carriage return before it, blanks) around it. Fails with the JSON reader's error.
Result<Request> read_request(std::string_view line);
Result<Response> read_response(std::string_view line);

}  // namespace korl_core::hub::wire
