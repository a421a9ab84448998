/*
 * Detects which agent clients a machine has and reads their JSON or TOML settings for a `korl`
 * server entry. Machine::current gathers the folders from the environment first, and the lookups
 * then take that Machine and go to disk on each call. For one client, state asks location whether
 * it is present and configured what its settings say; configured picks the parser and the key that
 * fit the client. Both parsers get their text from read_text, so a missing or blank file travels
 * up as an empty optional, while an unreadable or malformed one travels up as a ClientConfig
 * error.
 */
#include "core/agent/clients.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::clients {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A variable set to the empty string counts as unset, so callers fall back to their default
// instead of building paths from "".
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A path's components as Rust and people compare them: repeated and trailing slashes and "."
// components do not count, so "/usr/bin/" and "/usr//./bin" both equal "/usr/bin".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  // The root is a component of its own, which keeps "/bin" and "bin" different.
  if (text.starts_with('/')) out.emplace_back("/");
  size_t start = 0;
  // `<=` lets a last, empty part through after a trailing slash: for "/usr/" start reaches 5, the
  // size, the empty part is dropped, and start becomes 6, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    // A leading "." stays: "./bin" names a folder relative to wherever the program runs.
    if (!part.empty() && (part != "." || (out.empty() && start == 0))) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::vector<fs::path> search_folders(const fs::path& home) {
  std::vector<fs::path> listed;
  if (auto path = env_value("PATH")) {
    std::string_view rest = *path;
    while (true) {
      size_t colon = rest.find(':');
      // Without a colon left, substr takes the whole rest, so the last folder is listed before the
      // loop breaks.
      listed.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* rel :
       {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin"}) {
    listed.push_back(home / rel);
  }
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    listed.emplace_back(folder);
  }
  // The first spelling of a folder wins and order is kept, because Machine::find takes the first
  // match. The comparison is on text alone: links and ".." are not resolved, so two names for one
  // folder can both stay.
  std::vector<fs::path> kept;
  std::vector<std::vector<std::string>> seen;
  for (auto& folder : listed) {
    // An empty PATH entry, as in "/bin::/usr/bin", is dropped, so it does not stand for the
    // current folder as it does in a shell.
    if (folder.empty()) continue;
    auto parts = components(folder);
    if (std::ranges::find(seen, parts) != seen.end()) continue;
    seen.push_back(std::move(parts));
    kept.push_back(std::move(folder));
  }
  return kept;
}

fs::path config_folder(const fs::path& home) {
#ifdef __APPLE__
  return home / "Library" / "Application Support";
#else
  // XDG_CONFIG_HOME counts only as an absolute path; a relative value is ignored, as XDG says.
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) return *xdg;
  return home / ".config";
#endif
}

// Relies on the /proc link to the running program. Where that cannot be read the result is empty,
// exe_dir stays unset, and Machine::korl skips that step.
std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// stat follows links, so a link to a program counts, while a folder does not even though its
// execute bits are usually set. A bit for owner, group or others is enough.
bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// True for a file or a folder alike; a link whose target is gone counts as absent.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error config_error(const fs::path& path, std::string problem) {
  return Error{error::ClientConfig{path.string(), std::move(problem)}};
}

// The parser's own description, without its exception's name.
std::string parser_text(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return std::string(what);
}

// Codex's `mcp_servers.korl`, read as a JSON entry is: an entry that is no table is a server
// without a command.
std::optional<Server> codex_entry(const toml::table& root) {
  const toml::table* servers = root["mcp_servers"].as_table();
  if (servers == nullptr) return std::nullopt;
  const toml::node* entry = servers->get("korl");
  if (entry == nullptr) return std::nullopt;
  Server server;
  if (const toml::table* table = entry->as_table()) {
    if (auto command = (*table)["command"].value<std::string>()) server.command = *command;
    if (const toml::array* args = (*table)["args"].as_array()) {
      for (const toml::node& item : *args) {
        if (auto text = item.value<std::string>()) server.args.push_back(*text);
      }
    }
  }
  return server;
}

Result<std::optional<Server>> codex_configured(const fs::path& path) {
  auto text = KORL_TRY(read_text(path));
  if (!text) return std::optional<Server>{};
  try {
    toml::table root = toml::parse(*text);
    return codex_entry(root);
  } catch (const toml::parse_error& e) {
    return fail(config_error(path, "is not valid TOML (" + std::string(e.description()) + ")"));
  }
}

Result<std::optional<Server>> json_configured(const fs::path& path, std::string_view key) {
  auto document = KORL_TRY(read_json(path));
  if (!document) return std::optional<Server>{};
  return korl_entry(*document, key);
}

Result<std::optional<Server>> claude_code_configured(const Machine& machine,
                                                     const std::optional<fs::path>& project) {
  // The user file is read first because it holds both the user's entry and the per-project ones.
  // If it cannot be read or parsed, the lookup ends here, before the project's own file is tried.
  auto user_file = KORL_TRY(read_json(machine.config_file(Client::ClaudeCode, std::nullopt)));
  std::optional<Server> user;
  if (user_file) user = korl_entry(*user_file, "mcpServers");
  if (!project) return user;
  std::optional<Server> local;
  if (user_file && user_file->is_object()) {
    auto projects = user_file->find("projects");
    if (projects != user_file->end() && projects->is_object()) {
      // The project's path must match the key as text; a trailing slash or another spelling of the
      // same folder finds nothing.
      auto mine = projects->find(project->string());
      if (mine != projects->end()) local = korl_entry(*mine, "mcpServers");
    }
  }
  // Returning here leaves .mcp.json unread, so a malformed one matters only when there is no local
  // entry. In that case it fails the lookup even if the user's entry exists.
  if (local) return local;
  auto project_file = KORL_TRY(read_json(*project / ".mcp.json"));
  if (project_file) {
    if (auto entry = korl_entry(*project_file, "mcpServers")) return entry;
  }
  return user;
}

std::optional<fs::path> first_app(const Machine& machine, std::string_view bundle) {
  for (const auto& folder : machine.apps) {
    fs::path candidate = folder / bundle;
    if (has_metadata(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> existing(const fs::path& path) {
  if (has_metadata(path)) return path;
  return std::nullopt;
}

// The two command-line clients are found by their program alone. For the others a settings folder
// is enough, then an app bundle, and for Cursor and VS Code a program on the search path last.
std::optional<fs::path> location(const Machine& machine, Client client) {
  switch (client) {
    case Client::ClaudeCode:
      return machine.find("claude");
    case Client::Codex:
      return machine.find("codex");
    case Client::Cursor:
      if (auto found = existing(machine.home / ".cursor")) return found;
      if (auto found = first_app(machine, "Cursor.app")) return found;
      return machine.find("cursor");
    case Client::VsCode:
      if (auto found = existing(machine.config / "Code")) return found;
      if (auto found = first_app(machine, "Visual Studio Code.app")) return found;
      return machine.find("code");
    case Client::ClaudeDesktop:
      if (auto found = existing(machine.config / "Claude")) return found;
      return first_app(machine, "Claude.app");
  }
  return std::nullopt;
}

}  // namespace

std::string_view display_name(Client client) {
  switch (client) {
    case Client::ClaudeCode:
      return "Claude Code";
    case Client::Codex:
      return "Codex";
    case Client::Cursor:
      return "Cursor";
    case Client::VsCode:
      return "VS Code";
    case Client::ClaudeDesktop:
      return "Claude Desktop";
  }
  return "Claude Code";
}

Machine Machine::current() {
  Machine m;
  // Home has to be set first: the config, codex, apps and path values below are built from it, and
  // claude falls back to it.
  m.home = paths::user_home().value_or("/tmp");
  m.config = config_folder(m.home);
  m.claude = env_value("CLAUDE_CONFIG_DIR").value_or(m.home);
  if (auto codex = env_value("CODEX_HOME")) {
    m.codex = *codex;
  } else {
    m.codex = m.home / ".codex";
  }
  m.bin = paths::bin_dir();
  m.apps = {"/Applications", m.home / "Applications"};
  m.path = search_folders(m.home);
  if (auto exe = running_program(); exe && exe->has_parent_path()) m.exe_dir = exe->parent_path();
  return m;
}

std::optional<fs::path> Machine::find(std::string_view name) const {
  for (const auto& folder : path) {
    fs::path candidate = folder / name;
    // A file of that name without an execute bit is passed over and the search goes on in the next
    // folder.
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> Machine::korl() const {
  std::optional<fs::path> found;
  if (executable_file(bin / "korl")) {
    found = bin / "korl";
  } else if (exe_dir && executable_file(*exe_dir / "korl")) {
    found = *exe_dir / "korl";
  } else {
    found = find("korl");
  }
  if (!found) return fail(error::KorlNotFound{bin.string()});
  // The error_code form keeps canonical from throwing; if resolving fails, the path as found is
  // still returned.
  std::error_code ec;
  fs::path canonical = fs::canonical(*found, ec);
  return ec ? *found : canonical;
}

fs::path Machine::config_file(Client client, const std::optional<fs::path>& project) const {
  switch (client) {
    case Client::ClaudeCode:
      return claude / ".claude.json";
    case Client::Codex:
      return codex / "config.toml";
    case Client::Cursor:
      return home / ".cursor" / "mcp.json";
    case Client::VsCode:
      if (project) return *project / ".vscode" / "mcp.json";
      return config / "Code" / "User" / "mcp.json";
    case Client::ClaudeDesktop:
      return config / "Claude" / "claude_desktop_config.json";
  }
  return home;
}

Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto text = files::read_all(path);
  if (!text) {
    const IoError* io = text.error().source();
    // Only ENOENT means "no file". Other failures, such as denied permission, are reported, so
    // that an existing configuration is not mistaken for an absent one.
    if (io != nullptr && io->errno_value == ENOENT) return std::optional<std::string>{};
    std::string reason = io != nullptr ? io->text : text.error().message();
    return fail(config_error(path, "cannot be read (" + reason + ")"));
  }
  // Trimming serves only this test; the text is returned untrimmed.
  if (text::trim(*text).empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<Json>> read_json(const fs::path& path) {
  auto text = KORL_TRY(read_text(path));
  if (!text) return std::optional<Json>{};
  // The parser's own words say what is wrong; the strict reader then refuses repeated keys.
  try {
    // The parsed value is thrown away: this pass runs for its exception, whose message goes into
    // the error. The document that is returned comes from parse_strict below.
    [[maybe_unused]] Json parsed = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    return fail(config_error(path, "is not valid JSON (" + parser_text(e) + ")"));
  }
  auto document = json::parse_strict(*text);
  if (!document) {
    return fail(config_error(path, "is not valid JSON (" + document.error().message() + ")"));
  }
  return std::optional<Json>(std::move(*document));
}

std::optional<Server> korl_entry(const Json& document, std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  auto servers = document.find(key);
  if (servers == document.end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find("korl");
  if (entry == servers->end()) return std::nullopt;
  // From here on a server is returned whatever the entry looks like. With key "mcpServers",
  // {"mcpServers":{"korl":{"command":"/bin/korl","args":["mcp",5]}}} gives command "/bin/korl" and
  // args {"mcp"}, while "korl": null gives an empty command and no args.
  Server server;
  if (entry->is_object()) {
    auto command = entry->find("command");
    if (command != entry->end() && command->is_string()) server.command = *command;
    auto args = entry->find("args");
    if (args != entry->end() && args->is_array()) {
      for (const auto& item : *args) {
        if (item.is_string()) server.args.push_back(item);
      }
    }
  }
  return server;
}

// VS Code keeps its table under "servers", the other JSON clients under "mcpServers". Claude Code
// needs its own path because its entry can come from several places.
Result<std::optional<Server>> configured(const Machine& machine, Client client,
                                         const std::optional<fs::path>& project) {
  switch (client) {
    case Client::ClaudeCode:
      return claude_code_configured(machine, project);
    case Client::Codex:
      return codex_configured(machine.config_file(client, project));
    case Client::VsCode:
      return json_configured(machine.config_file(client, project), "servers");
    case Client::Cursor:
    case Client::ClaudeDesktop:
      return json_configured(machine.config_file(client, project), "mcpServers");
  }
  return std::optional<Server>{};
}

State state(const Machine& machine, Client client, const std::optional<fs::path>& project) {
  State s;
  s.client = client;
  s.config = machine.config_file(client, project);
  s.location = location(machine, client);
  // Presence and configuration are looked up separately, so a client that was not found can still
  // show a server left in its settings.
  s.installed = s.location.has_value();
  auto found = configured(machine, client, project);
  if (found) {
    s.server = std::move(*found);
  } else {
    // The server stays empty here too, so check `problem` before reading an empty `server` as "not
    // registered".
    s.problem = found.error().message();
  }
  return s;
}

std::vector<State> states(const Machine& machine, const std::optional<fs::path>& project) {
  std::vector<State> all;
  // Each client gets its own State in kClients order, so one broken configuration does not hide
  // the rest.
  for (Client client : kClients) all.push_back(state(machine, client, project));
  return all;
}

}  // namespace korl_core::clients
