// The 22 tools korl mcp offers, in the order agents see them: name, title, description, input
// schema and behaviour hints. The descriptions are what agents read when they choose a tool.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korl_mcp::catalog {

using Json = nlohmann::ordered_json;

// The tool list as tools/list answers it: one entry per tool, {"name", "title", "description",
// "inputSchema", "annotations"}.
Json tools();

// The tool's entry, found by exact name (letter case included).
std::optional<Json> find(std::string_view name);

}  // namespace korl_mcp::catalog
