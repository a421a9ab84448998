// The parameter records of the agent's tools: each decodes a call's arguments strictly (unknown
// members, wrong types and missing required fields are refused with a reason the agent can act
// on) and publishes its input schema. A field the agent left out or sent as null stays not
// given; the tools apply the defaults their descriptions promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/event.hpp"
#include "mcp/reply.hpp"

namespace korl_mcp::params {

using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;
using Texts = std::vector<std::string>;

// The longest a call waits for a job or for board output, in seconds: below the request timeout
// of common clients (60 s), whose expiry would cancel the call. A longer wait_s is accepted and
// waits this long; the schemas publish it as wait_s's maximum.
inline constexpr std::uint64_t kMaxWait = 50;

enum class Since { boot, start, new_ };

struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct Setup {
  Text chip;
  std::optional<std::uint64_t> wait_s;
  bool operator==(const Setup&) const = default;
};
struct BoardCatalog {
  Text board;
  bool operator==(const BoardCatalog&) const = default;
};
struct Board {
  Text port;
  Text dir;
  bool operator==(const Board&) const = default;
};
struct Erase {
  Text port;
  Text dir;
  std::optional<std::uint64_t> wait_s;
  bool operator==(const Erase&) const = default;
};
struct New {
  std::string name;
  Text dir;
  Text chip;
  Text board;
  Text port;
  Text board_id;
  Texts options;
  bool operator==(const New&) const = default;
};
struct Dir {
  Text dir;
  bool operator==(const Dir&) const = default;
};
struct Context {
  Text dir;
  Text board;
  bool operator==(const Context&) const = default;
};
struct Build {
  Text dir;
  Texts extra;
  std::optional<std::uint64_t> wait_s;
  bool operator==(const Build&) const = default;
};
struct Flash {
  Text dir;
  Text port;
  std::optional<std::uint32_t> baud;
  Texts extra;
  std::optional<std::uint64_t> wait_s;
  bool operator==(const Flash&) const = default;
};
struct Run {
  Text dir;
  Text port;
  Texts extra;
  Text until;
  Texts expect;
  Texts reject;
  std::optional<std::uint64_t> timeout_s;
  std::optional<std::uint64_t> wait_s;
  std::optional<std::size_t> max_events;
  bool operator==(const Run&) const = default;
};
struct MonitorStart {
  Text port;
  Text dir;
  std::optional<std::uint32_t> baud;
  std::optional<bool> reset;
  Text replay;
  bool operator==(const MonitorStart&) const = default;
};
struct MonitorRead {
  std::optional<std::uint64_t> session;
  std::optional<Since> since;
  std::optional<std::uint64_t> cursor;
  Text until;
  Texts expect;
  Texts reject;
  std::optional<std::uint64_t> wait_s;
  std::optional<std::size_t> max_events;
  std::optional<std::size_t> max_bytes;
  std::optional<korl_core::event::Level> level;
  Text module;
  Text pattern;
  bool operator==(const MonitorRead&) const = default;
};
struct MonitorWrite {
  std::optional<std::uint64_t> session;
  std::string data;
  std::optional<bool> newline;
  bool operator==(const MonitorWrite&) const = default;
};
struct MonitorStop {
  std::optional<std::uint64_t> session;
  bool operator==(const MonitorStop&) const = default;
};
struct Job {
  std::string job;
  bool operator==(const Job&) const = default;
};
struct JobWait {
  std::string job;
  std::optional<std::uint64_t> wait_s;
  bool operator==(const JobWait&) const = default;
};

// The record, or the invalid-arguments reply naming `tool` (the name the agent called) and the
// first reason. Defined for the 17 records above.
template <typename R>
std::expected<R, reply::Reply> decode(std::string_view tool, const Json& arguments);

// The record's JSON Schema document, built once per process.
template <typename R>
const Json& input_schema();

// The error reply "invalid arguments for <tool>: <reason>" with {"error": {"code":
// "invalid_arguments", "message": reason}}.
reply::Reply invalid_arguments(std::string_view tool, std::string_view reason);

}  // namespace korl_mcp::params
