// The project tools: describe a project, list the crates its Cargo.lock resolves, and gather
// everything an agent needs before writing firmware for it.
#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/project/cargo.hpp"
#include "core/project/config/config.hpp"
#include "core/project/context.hpp"
#include "core/project/deps.hpp"
#include "core/project/scaffold.hpp"
#include "mcp/tools.hpp"
#include "mcp/wording.hpp"

namespace korl_mcp::tools {

using korl_core::Result;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// No crates gives an empty array. project_info uses null instead for a lock file that could not be
// read, so the two cases stay apart.
Json crates_json(const std::vector<korl_core::deps::Dependency>& crates) {
  Json list = Json::array();
  for (const auto& crate : crates) list.push_back(Json(crate));
  return list;
}

// The project file as it holds its tables: null for a table it does not have.
Json config_json(const korl_core::config::ProjectConfig& config) {
  // A missing table is null as a whole, while a table without one of its optional keys is an
  // object with null at that key. A [board] that sets only baud gives a null id beside the number.
  Json board = nullptr;
  if (config.board) {
    board = Json{{"id", config.board->id ? Json(*config.board->id) : Json(nullptr)},
                 {"baud", config.board->baud ? Json(*config.board->baud) : Json(nullptr)}};
  }
  Json agent = nullptr;
  if (config.agent) {
    agent = Json{{"boards", config.agent->boards ? Json(*config.agent->boards) : Json(nullptr)},
                 {"flash", config.agent->flash},
                 {"erase", config.agent->erase}};
  }
  return Json{{"board", std::move(board)}, {"agent", std::move(agent)}};
}

}  // namespace

Result<reply::Reply> project_new(CallContext& context, const params::New& record) {
  namespace scaffold = korl_core::scaffold;
  // Resolved before anything is written, so a chip or board that cannot be resolved leaves no
  // folder behind.
  auto target = KORL_TRY(scaffold::resolve(
      record.chip ? std::optional<std::string_view>(*record.chip) : std::nullopt,
      record.board ? std::optional<std::string_view>(*record.board) : std::nullopt));
  const fs::path parent = context.server->project_dir(record.dir);
  std::error_code ec;
  // Makes the missing parents as well and accepts a folder that already exists. Failures arrive in
  // ec instead of as an exception, and become a WriteFailed that names the path.
  fs::create_directories(parent, ec);
  if (ec) {
    return korl_core::fail(
        korl_core::error::WriteFailed{parent.string(), korl_core::IoError::from(ec)});
  }
  scaffold::NewProject request{record.name, parent,          record.options,
                               record.port, record.board_id, false};
  // The reply carries the scaffolding's last lines only.
  std::deque<std::string> log;
  auto keep = [&log](std::string line) {
    if (log.size() == 20) log.pop_front();
    log.push_back(std::move(line));
  };
  // keep writes into log by reference, so log has to outlive this call; it is read again only for
  // the reply.
  auto folder =
      KORL_TRY(scaffold::create(*target.chip, target.board, request, korl_core::exec::Lines{keep}));
  // Opened from disk like any other project, so the label and JSON below describe what was really
  // written, and a result that does not open as a project is returned as an error.
  auto project = KORL_TRY(korl_core::cargo::Project::open(folder));
  std::string summary = fmt::format("Created {} in {}. Its AGENTS.md describes the korl loop",
                                    project.label(), folder.string());
  if (target.board) summary += fmt::format(" and the {} pins", target.board->name);
  summary += ".";
  // The summary depends on whether a board was bound, because flashing needs that permission;
  // without one, the agent is told both ways to give it.
  if (record.board_id) {
    summary += fmt::format(" korl.toml binds board {}, so flash and reset are allowed on it.",
                           *record.board_id);
  } else {
    summary +=
        " No board is bound: pass board_id (from devices) to allow flashing, or add [board] id to "
        "korl.toml.";
  }
  // The folder is spelled out because the new project lies below the parent the caller gave, and a
  // build without dir could look elsewhere.
  summary += fmt::format(" Next: build with dir `{}`.", folder.string());
  Json project_json = KORL_TRY(korl_core::cargo::json_form(project));
  return reply::Reply(std::move(summary),
                      Json{{"project", std::move(project_json)},
                           {"agents", (folder / "AGENTS.md").string()},
                           {"board_id", record.board_id ? Json(*record.board_id) : Json(nullptr)},
                           {"log", Json(std::vector<std::string>(log.begin(), log.end()))}});
}

// Describes a project that may be only half set up. The project and its config must load, but a
// missing binary or unreadable crates only leave null in their fields.
Result<reply::Reply> project_info(CallContext& context, const params::Dir& record) {
  fs::path folder = context.server->project_dir(record.dir);
  auto project = KORL_TRY(korl_core::cargo::Project::open(folder));
  auto config = KORL_TRY(korl_core::config::ProjectConfig::load(folder));
  // Kept as a result and not unwrapped, so a project whose crates cannot be read is still
  // described. The deps tool, which has nothing else to tell, fails in that case.
  auto crates = korl_core::deps::read(project);
  auto binary = project.release_binary();
  Json bytes = nullptr;
  if (binary) {
    std::error_code ec;
    auto size = fs::file_size(*binary, ec);
    // The binary can vanish between the lookup and this call, for instance during a build. Its
    // size then stays null while its path is still given.
    if (!ec) bytes = size;
  }
  std::string summary = fmt::format("{} in {}", project.label(), project.dir.string());
  summary += binary ? fmt::format("; release binary {}", binary->string()) : "; not built yet";
  if (auto bound = config.board_id()) summary += fmt::format("; bound to board {}", *bound);
  summary += ".";
  Json project_json = KORL_TRY(korl_core::cargo::json_form(project));
  return reply::Reply(std::move(summary),
                      Json{{"project", std::move(project_json)},
                           {"binary", binary ? Json(binary->string()) : Json(nullptr)},
                           {"binary_bytes", std::move(bytes)},
                           {"config", config_json(config)},
                           {"crates", crates ? crates_json(*crates) : Json(nullptr)}});
}

// Gives the crates twice: as "name version" pairs joined by commas in the sentence, and as full
// objects in the JSON.
Result<reply::Reply> deps(CallContext& context, const params::Dir& record) {
  fs::path folder = context.server->project_dir(record.dir);
  auto project = KORL_TRY(korl_core::cargo::Project::open(folder));
  auto crates = KORL_TRY(korl_core::deps::read(project));
  std::vector<std::string> named;
  for (const auto& crate : crates) named.push_back(fmt::format("{} {}", crate.name, crate.version));
  return reply::Reply(fmt::format("Cargo.lock resolves {}.", fmt::join(named, ", ")),
                      Json{{"crates", crates_json(crates)}});
}

// Builds one document from three sources: the gathered project, the hub's boards and this server's
// open sessions. Only the gathering and the final JSON can fail the call; an unreadable board list
// is told in the text.
Result<reply::Reply> context(CallContext& call, const params::Context& record) {
  Shared& server = *call.server;
  fs::path folder = server.project_dir(record.dir);
  auto gathered = KORL_TRY(korl_core::context::gather(
      folder, record.board ? std::optional<std::string_view>(*record.board) : std::nullopt));
  // The boards the hub sees, recordings included, rather than a fresh listing of the ports.
  auto boards = list_boards(server);
  // Boards that cannot be listed now are not known, which is not the same as none: the rest of
  // the context still holds.
  std::optional<std::string> unlisted;
  Json states = nullptr;
  if (boards) {
    std::vector<korl_core::espflash::Port> ports;
    // Turned from null into an array only once the boards are known, so an empty array means no
    // board is attached and null means it could not be found out.
    states = Json::array();
    for (const auto& state : *boards) {
      ports.push_back(state.port);
      states.push_back(board_state_json(state));
    }
    // Has to be set before markdown and json_form run on gathered, as both take the attached
    // boards from it.
    gathered.attached = std::move(ports);
  } else {
    unlisted = agent_sentence(boards.error());
  }
  std::string document = korl_core::context::markdown(gathered);
  // Added after the generated text under a heading of its own, and repeated in the summary below,
  // so an agent that reads only one of them still learns the list is missing.
  if (unlisted) {
    document += fmt::format("\n## Attached\n\nThe attached boards cannot be listed now: {}\n",
                            *unlisted);
  }
  auto sessions = server.session_list();
  Json open = Json::array();
  // The heading appears only when there is something to list, while the JSON carries sessions
  // every time, as an empty array if none is open.
  if (!sessions.empty()) {
    document += "\n## Monitor sessions\n\n";
    for (const auto& entry : sessions) {
      document += fmt::format("- session {} on `{}`\n", entry.session, entry.meta.port);
      open.push_back(Json{{"session", entry.session}, {"port", entry.meta.port}});
    }
  }
  // May be null when no esp-hal is found for the project, in which case the summary says the
  // version is unknown.
  const auto* hal = gathered.hal();
  std::string summary =
      fmt::format("{} with esp-hal {}{}.", gathered.project.label(),
                  hal ? hal->version : std::string("(unknown version)"),
                  gathered.board ? fmt::format(" on a {}", gathered.board->name) : std::string());
  if (unlisted) summary += fmt::format(" The attached boards cannot be listed now: {}", *unlisted);
  Json context_json = KORL_TRY(korl_core::context::json_form(gathered));
  reply::Reply reply(std::move(summary), Json{{"context", std::move(context_json)},
                                              {"boards", std::move(states)},
                                              {"sessions", std::move(open)}});
  // The long document travels as the reply's detail, which keeps the summary to a sentence or two.
  reply.set_detail(std::move(document));
  return reply;
}

}  // namespace korl_mcp::tools
