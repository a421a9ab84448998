// What korl mcp offers besides tools: read-only resources (the attached boards, the project
// context, the board catalog, a board's current boot log) and three prompts that script a whole
// piece of work. Neither is audited; only tool calls are.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_mcp::tools {
class Shared;
}

namespace korl_mcp::resources {

using Json = nlohmann::ordered_json;

// One text content of a read: {"uri" as asked, "mimeType", "text"}.
korl_core::Result<Json> read(const std::shared_ptr<tools::Shared>& server, std::string_view uri);

}  // namespace korl_mcp::resources

namespace korl_mcp::server {

using Json = nlohmann::ordered_json;

// The nine resources, the two templates and the three prompts, in the form their listings take.
Json resources();
Json resource_templates();
Json prompts();
// The prompt's text; CommandFailed for an unknown name or a missing required argument.
korl_core::Result<std::string> prompt_text(std::string_view name, const Json& arguments);
// The argument's text when it is a string that is not blank.
std::optional<std::string> prompt_argument(const Json& arguments, std::string_view name);
// %XX escapes decoded; the bytes read as UTF-8 with U+FFFD for what is not.
std::string decode_uri_part(std::string_view text);
// The current boot's log of this server's session on the board, shaped for agents.
korl_core::Result<std::string> read_board_log(const std::shared_ptr<tools::Shared>& server,
                                              std::string_view key);

}  // namespace korl_mcp::server
