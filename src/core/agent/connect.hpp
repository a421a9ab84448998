// Registering `korl mcp` with an agent client as the server `korl`, and removing it again. A
// change is planned first and carried out separately, so that a person can see the command or
// the file before anything happens. Claude Code and Codex are changed through their own command
// lines; Cursor, VS Code and Claude Desktop through their JSON files, whose other contents and
// order are kept.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agent/clients.hpp"
#include "core/base/error.hpp"

namespace korl_core::clients {

// Run the client's own program ("claude" or "codex").
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // absent: the caller's current folder
  bool operator==(const Command&) const = default;
};
// Replace the configuration file with `text`.
struct Write {
  std::filesystem::path path;
  std::string text;
  bool operator==(const Write&) const = default;
};
// Nothing to do.
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
using Change = std::variant<Command, Write, Unchanged>;

// The change that makes the client start `bin` with the argument "mcp". `project` chooses the
// client's project scope where it has one. ClientConfig when the file cannot be read or holds no
// place for the entry; nothing is written.
Result<Change> connect(const Machine& machine, Client client, const std::filesystem::path& bin,
                       const std::optional<std::filesystem::path>& project);
// The change that removes the korl entry; Unchanged when there is none.
Result<Change> disconnect(const Machine& machine, Client client,
                          const std::optional<std::filesystem::path>& project);
// Carries a change out. A command runs with the machine's search folders on its PATH; its
// failure is reported by its last line of output. A file is replaced whole, keeping its mode and
// the symbolic link that may stand in its place; a file created anew is readable by its owner
// only.
Result<void> apply(const Machine& machine, const Change& change);

// A command line to paste into a shell.
std::string shell_line(std::string_view program, std::span<const std::string> args);
// The word as it is when the shell takes it literally; otherwise in single quotes.
std::string quote(std::string_view word);

// The document's server object `key`, added empty at the end when missing. ClientConfig naming
// `path` when the document is no object or `key` is no object.
Result<nlohmann::ordered_json*> servers_mut(nlohmann::ordered_json& document, std::string_view key,
                                            const std::filesystem::path& path);
// The file text of a document: two-space indentation, a line end after the last brace, and only
// the escapes JSON requires.
Result<std::string> pretty(const nlohmann::ordered_json& document,
                           const std::filesystem::path& path);

}  // namespace korl_core::clients
