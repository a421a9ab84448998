/*
 * Plans and carries out adding or removing the `korl` server in an agent client's configuration.
 * connect and disconnect change nothing themselves: they return a Change, and apply later runs its
 * command or writes its text. For Claude Code and Codex the plan is a command line. For the others
 * the JSON file is read, edited in memory through servers_mut and turned by pretty into the
 * complete new text. A document that cannot be parsed or edited ends the plan with an error, so no
 * Write exists that could replace it.
 */
#include "core/agent/connect.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/sys/exec.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace because inside it
// would name a different variable.
extern char** environ;

namespace korl_core::clients {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The key of the server object in the clients that korl edits through their files.
std::string_view servers_key(Client client) {
  return client == Client::VsCode ? "servers" : "mcpServers";
}

// connect and disconnect both branch on this. The command builders treat each client other than
// Claude Code as Codex, so another command-line client needs changes there too.
bool edited_through_file(Client client) {
  return client != Client::ClaudeCode && client != Client::Codex;
}

// Claude Code scopes to the user without a project, else to the folder it runs in.
Command claude_code(std::vector<std::string> rest, std::string verb,
                    const std::optional<fs::path>& project) {
  std::vector<std::string> args = {"mcp", std::move(verb)};
  // The scope has to come before `rest`: when adding, `rest` contains `--`, and an option after
  // that would become part of the server's command.
  if (!project) args.insert(args.end(), {"--scope", "user"});
  args.insert(args.end(), rest.begin(), rest.end());
  return Command{"claude", std::move(args), project};
}

Command add_command(Client client, const fs::path& bin, const std::optional<fs::path>& project) {
  // What follows `--` is the command line the client will start, here `/opt/tools/korl mcp` for
  // example.
  std::vector<std::string> rest = {"korl", "--", bin.string(), "mcp"};
  if (client == Client::ClaudeCode) return claude_code(std::move(rest), "add", project);
  std::vector<std::string> args = {"mcp", "add"};
  args.insert(args.end(), rest.begin(), rest.end());
  // The project is not used for Codex: the command has neither a scope nor a folder of its own.
  return Command{"codex", std::move(args), std::nullopt};
}

Command remove_command(Client client, const std::optional<fs::path>& project) {
  if (client == Client::ClaudeCode) return claude_code({"korl"}, "remove", project);
  return Command{"codex", {"mcp", "remove", "korl"}, std::nullopt};
}

// The entry is built from nothing, so extra members of an earlier korl entry are not carried over.
// The order of insertion here is the order in the file.
Json server_entry(Client client, const fs::path& bin) {
  Json entry = Json::object();
  if (client == Client::VsCode) entry["type"] = "stdio";
  entry["command"] = bin.string();
  entry["args"] = Json::array({"mcp"});
  return entry;
}

// Removes `korl` by moving the last member into its place: the rest keep their order.
void swap_remove(Json& servers, std::string_view name) {
  Json kept = Json::object();
  // Needs at least one member, since std::prev of an empty object's end is invalid. disconnect
  // makes sure of that by checking for `korl` first.
  const auto last = std::prev(servers.end());
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (it.key() == name) {
      // With a, korl, b, c the last member c lands in korl's place, giving a, c, b. When korl is
      // itself the last member, it is simply left out.
      if (it != last) kept[last.key()] = *last;
    } else if (it != last) {
      kept[it.key()] = *it;
    }
  }
  // Replaced only after the loop, because the iterators point into the old object.
  servers = std::move(kept);
}

// The last line of the text that is not blank, trimmed.
std::optional<std::string> last_line(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a further line end the rest becomes empty, which ends the loop after the final line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) found = std::string(line);
  }
  return found;
}

// This process's environment with PATH made of the program's own folder and the folders the
// machine searches, so that a client program installed by a version manager finds its runtime.
exec::EnvMap child_environment(const Machine& machine, const fs::path& exe) {
  exec::EnvMap env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view pair = *entry;
    // Only the first `=` separates, so a value may contain more of them.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  // The program's own folder goes first, ahead of the same folder's possible second appearance in
  // the machine's list.
  std::string path = exe.parent_path().string();
  for (const auto& folder : machine.path) {
    path += ':';
    path += folder.string();
  }
  env["PATH"] = path;
  return env;
}

Result<void> run_command(const Machine& machine, const Command& command) {
  // Built from the bare program name, not the path found, so that the error shows a line a person
  // can paste into a terminal.
  const std::string line = shell_line(command.program, command.args);
  auto exe = machine.find(command.program);
  if (!exe) return fail(error::ClientNotFound{command.program, line});
  auto captured = KORL_TRY(exec::capture(
      exec::build_command(*exe, command.args, child_environment(machine, *exe), command.cwd)));
  if (captured.status.success()) return {};
  // Tested before the exit code, because a process ended by a signal has none.
  if (auto signal = captured.status.signal()) return fail(error::Interrupted{signal, line});
  // Standard error is preferred, then standard output, and the exit code serves when both are
  // blank.
  std::string detail =
      last_line(captured.err)
          .or_else([&] { return last_line(captured.out); })
          .value_or("exit code " + std::to_string(captured.status.code().value_or(-1)));
  return fail(error::ClientCommandFailed{line, std::move(detail)});
}

// Only an absent document becomes an empty object. A read or parse error is passed on, so a
// damaged file is not mistaken for a new one.
Result<Json> read_or_empty(const fs::path& path) {
  auto document = KORL_TRY(read_json(path));
  if (!document) return Json::object();
  return std::move(*document);
}

}  // namespace

std::string quote(std::string_view word) {
  // Bytes outside ASCII fail these tests, so a word with an accented letter is quoted.
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:@").find(c) != std::string_view::npos;
  };
  // The empty word is tested separately, since all_of holds for it; unquoted it would vanish from
  // the command line.
  if (!word.empty() && std::ranges::all_of(word, plain)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: `it's` becomes `'it'\''s'`.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_line(std::string_view program, std::span<const std::string> args) {
  std::string line = quote(program);
  for (const auto& arg : args) {
    line += ' ';
    line += quote(arg);
  }
  return line;
}

// The pointer leads into `document`. It is good only while the document lives and gains or loses
// no members of its own, because an ordered object keeps them in a vector.
Result<Json*> servers_mut(Json& document, std::string_view key, const fs::path& path) {
  if (!document.is_object()) {
    return fail(error::ClientConfig{path.string(), "does not hold a JSON object"});
  }
  auto found = document.find(key);
  if (found == document.end()) {
    document[std::string(key)] = Json::object();
    return &document[std::string(key)];
  }
  if (!found->is_object()) {
    return fail(error::ClientConfig{path.string(),
                                    "has a `" + std::string(key) + "` that is not an object"});
  }
  return &*found;
}

Result<std::string> pretty(const Json& document, const fs::path& path) {
  try {
    // Text outside ASCII is written as it is. The strict handler throws on invalid UTF-8, which
    // becomes an error here so that no altered text is written.
    return document.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
  } catch (const Json::exception& e) {
    return fail(error::ClientConfig{
        path.string(), "cannot be written back as JSON (" + std::string(e.what()) + ")"});
  }
}

Result<Change> connect(const Machine& machine, Client client, const fs::path& bin,
                       const std::optional<fs::path>& project) {
  if (!edited_through_file(client)) return add_command(client, bin, project);
  const fs::path path = machine.config_file(client, project);
  Json document = KORL_TRY(read_or_empty(path));
  Json* servers = KORL_TRY(servers_mut(document, servers_key(client), path));
  (*servers)["korl"] = server_entry(client, bin);
  std::string text = KORL_TRY(pretty(document, path));
  return Write{path, std::move(text)};
}

Result<Change> disconnect(const Machine& machine, Client client,
                          const std::optional<fs::path>& project) {
  if (!edited_through_file(client)) {
    // The configuration is read first, so no removal is planned for an entry that does not exist.
    auto entry = KORL_TRY(configured(machine, client, project));
    if (!entry) return Unchanged{};
    return remove_command(client, project);
  }
  const fs::path path = machine.config_file(client, project);
  auto document = KORL_TRY(read_json(path));
  if (!document) return Unchanged{};
  // This may add an empty server object, but only in memory: the next check then returns Unchanged
  // and the addition is dropped.
  Json* servers = KORL_TRY(servers_mut(*document, servers_key(client), path));
  if (!servers->contains("korl")) return Unchanged{};
  swap_remove(*servers, "korl");
  std::string text = KORL_TRY(pretty(*document, path));
  return Write{path, std::move(text)};
}

Result<void> apply(const Machine& machine, const Change& change) {
  if (const auto* command = std::get_if<Command>(&change)) return run_command(machine, *command);
  if (const auto* write = std::get_if<Write>(&change)) {
    // A client's configuration may hold tokens: one korl creates is the owner's alone.
    return files::write_atomic(write->path, write->text, files::kOwnerOnly);
  }
  // Unchanged arrives here and succeeds without touching anything.
  return {};
}

}  // namespace korl_core::clients
