// The AI agent clients that start `korl mcp`: which of them this machine has, where each keeps
// its configuration, and whether that configuration already names the korl server. Nothing here
// writes; registering and removing the server is connect.hpp's job.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_core::clients {

// In the order every listing of clients uses.
enum class Client { ClaudeCode, Codex, Cursor, VsCode, ClaudeDesktop };
inline constexpr std::array<Client, 5> kClients = {
    Client::ClaudeCode, Client::Codex, Client::Cursor, Client::VsCode, Client::ClaudeDesktop};

// "Claude Code", "Codex", "Cursor", "VS Code", "Claude Desktop".
std::string_view display_name(Client client);

// The user's machine as the clients see it. Discovered once from the environment; every other
// operation reads the file system afresh.
struct Machine {
  std::filesystem::path home;    // the user's home folder, "/tmp" without one
  std::filesystem::path config;  // per-user configuration folder (XDG_CONFIG_HOME, ~/.config)
  std::filesystem::path claude;  // CLAUDE_CONFIG_DIR, else home
  std::filesystem::path codex;   // CODEX_HOME, else ~/.codex
  std::filesystem::path bin;     // korl's own bin folder, where the desktop links `korl`
  std::vector<std::filesystem::path> apps;  // "/Applications", ~/Applications
  // PATH's folders, then the usual install folders of the clients' programs; no repeats.
  std::vector<std::filesystem::path> path;
  std::optional<std::filesystem::path> exe_dir;  // the running program's folder

  static Machine current();

  // The first program `name` in `path` that is a regular file with an execute bit.
  std::optional<std::filesystem::path> find(std::string_view name) const;
  // The korl program clients should start: the one in `bin`, else the one beside this program,
  // else the first on `path`; links resolved. KorlNotFound otherwise.
  Result<std::filesystem::path> korl() const;
  // Where the client keeps its server table. Only VS Code has a project file of its own here.
  std::filesystem::path config_file(Client client,
                                    const std::optional<std::filesystem::path>& project) const;
};

// The korl entry of a client's configuration.
struct Server {
  std::string command;            // empty when not a string
  std::vector<std::string> args;  // the string items only
  bool operator==(const Server&) const = default;
};

// One client on this machine.
struct State {
  Client client = Client::ClaudeCode;
  std::filesystem::path config;                   // for Claude Code always the user file
  std::optional<std::filesystem::path> location;  // the program, folder or app it was found by
  bool installed = false;
  std::optional<Server> server;        // present: the client starts korl
  std::optional<std::string> problem;  // why the configuration could not be read
};

// The korl entry the client's configuration holds, nothing, or ClientConfig for a file that
// cannot be read or parsed. For Claude Code a project's local entry beats its .mcp.json, which
// beats the user's entry.
Result<std::optional<Server>> configured(const Machine& machine, Client client,
                                         const std::optional<std::filesystem::path>& project);
// Never fails: a configuration that cannot be read becomes `problem`.
State state(const Machine& machine, Client client,
            const std::optional<std::filesystem::path>& project);
std::vector<State> states(const Machine& machine,
                          const std::optional<std::filesystem::path>& project);

// The file's text; nothing for a missing or blank file; ClientConfig when it cannot be read.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);
// As read_text, parsed; ClientConfig for text that is not JSON, or that gives a key twice (a
// rewrite would silently keep only one of them).
Result<std::optional<nlohmann::ordered_json>> read_json(const std::filesystem::path& path);
// The server of member `korl` in the document's member `key`; nothing unless both are there.
std::optional<Server> korl_entry(const nlohmann::ordered_json& document, std::string_view key);

}  // namespace korl_core::clients
