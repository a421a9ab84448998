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

enum class Since { boot, start, new_ };

struct Nothing {};
struct Setup {
  Text chip;
  std::optional<std::uint64_t> wait_s;
};
struct BoardCatalog {
  Text board;
};
struct Board {
  Text port;
  Text dir;
};
struct Erase {
  Text port;
  Text dir;
  std::optional<std::uint64_t> wait_s;
};
struct New {
  std::string name;
  Text dir;
  Text chip;
  Text board;
  Text port;
  Text board_id;
  Texts options;
};
struct Dir {
  Text dir;
};
struct Context {
  Text dir;
  Text board;
};
struct Build {
  Text dir;
  Texts extra;
  std::optional<std::uint64_t> wait_s;
};
struct Flash {
  Text dir;
  Text port;
  std::optional<std::uint32_t> baud;
  Texts extra;
  std::optional<std::uint64_t> wait_s;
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
};
struct MonitorStart {
  Text port;
  Text dir;
  std::optional<std::uint32_t> baud;
  std::optional<bool> reset;
  Text replay;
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
};
struct MonitorWrite {
  std::optional<std::uint64_t> session;
  std::string data;
  std::optional<bool> newline;
};
struct MonitorStop {
  std::optional<std::uint64_t> session;
};
struct Job {
  std::string job;
};
struct JobWait {
  std::string job;
  std::optional<std::uint64_t> wait_s;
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
