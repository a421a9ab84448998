// The korl command line as plain records: one record per subcommand, filled by the grammar and
// read by exactly one handler. Nothing else in the program looks at argv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/project/config/config.hpp"

namespace korl_cli {

enum class Toggle { On, Off };
// The agent clients as the command line names them; the mcp install handler maps them onto the
// core's own enumeration, whose order differs.
enum class Client { ClaudeCode, ClaudeDesktop, Cursor, Codex, VsCode };
// What `agent allow` may grant: the project file's own policy actions.
using korl_core::config::Action;

struct New {
  std::string name;
  std::optional<std::string> chip;
  std::optional<std::string> board;
  std::string dir = ".";
  std::optional<std::string> port;
  std::optional<std::string> board_id;
  std::vector<std::string> options;
  bool interactive = false;
  bool operator==(const New&) const = default;
};

struct Build {
  std::string dir = ".";
  bool json = false;
  std::vector<std::string> extra;
  bool operator==(const Build&) const = default;
};

struct Flash {
  std::string dir = ".";
  std::optional<std::string> port;
  std::optional<uint32_t> baud;
  bool monitor = false;
  bool interactive = false;
  bool json = false;
  std::vector<std::string> extra;
  bool operator==(const Flash&) const = default;
};

struct Run {
  std::string dir = ".";
  std::optional<std::string> port;
  std::optional<std::string> until;
  std::vector<std::string> expect;
  std::vector<std::string> reject;
  std::optional<std::string> timeout;
  bool json = false;
  std::vector<std::string> extra;
  bool operator==(const Run&) const = default;
};

struct Monitor {
  std::string dir = ".";
  std::optional<std::string> port;
  std::optional<uint32_t> baud;
  std::optional<std::string> until;
  std::vector<std::string> expect;
  std::vector<std::string> reject;
  std::optional<std::string> timeout;
  bool json = false;
  std::optional<std::string> record;
  bool input = false;
  std::vector<std::string> extra;
  bool operator==(const Monitor&) const = default;
};

struct Replay {
  std::string path;
  bool fast = false;
  std::optional<std::string> until;
  std::vector<std::string> expect;
  std::vector<std::string> reject;
  std::optional<std::string> timeout;
  bool json = false;
  bool operator==(const Replay&) const = default;
};

struct Erase {
  std::optional<std::string> port;
  bool operator==(const Erase&) const = default;
};

struct Clean {
  std::string dir = ".";
  bool operator==(const Clean&) const = default;
};

struct Devices {
  bool all = false;
  bool probe = false;
  bool watch = false;
  bool json = false;
  bool operator==(const Devices&) const = default;
};

struct Info {
  std::optional<std::string> port;
  bool json = false;
  bool operator==(const Info&) const = default;
};

struct Chips {
  bool json = false;
  bool operator==(const Chips&) const = default;
};

struct Name {
  std::string board;
  std::string name;
  bool unseen = false;  // an id this computer has not seen is named as typed, even near a known one
  bool operator==(const Name&) const = default;
};
using BoardsCommand = std::variant<Name>;

struct Boards {
  bool json = false;
  std::optional<BoardsCommand> command;
  bool operator==(const Boards&) const = default;
};

struct Board {
  std::string id;
  bool json = false;
  bool operator==(const Board&) const = default;
};

struct Deps {
  std::string dir = ".";
  bool json = false;
  bool operator==(const Deps&) const = default;
};

struct Doctor {
  bool json = false;
  bool operator==(const Doctor&) const = default;
};

struct Setup {
  std::optional<std::string> chip;
  bool shell = false;
  bool operator==(const Setup&) const = default;
};

struct Uninstall {
  bool home = false;
  bool xtensa = false;
  bool targets = false;
  bool shell = false;
  bool binary = false;  // written --self on the command line
  bool all = false;
  bool interactive = false;
  bool operator==(const Uninstall&) const = default;
};

struct Log {
  bool json = false;
  std::optional<uint64_t> tail;
  bool operator==(const Log&) const = default;
};

struct Set {
  std::vector<std::string> boards;
  bool no_boards = false;
  bool bound_board = false;
  std::optional<Toggle> flash;
  std::optional<Toggle> erase;
  bool operator==(const Set&) const = default;
};

struct Allow {
  Action action = Action::Flash;
  std::optional<std::string> board;
  bool operator==(const Allow&) const = default;
};
using AgentCommand = std::variant<Set, Allow>;

struct Agent {
  std::string dir = ".";
  bool json = false;
  std::optional<AgentCommand> command;
  bool operator==(const Agent&) const = default;
};

// `env` takes no argument; the variant still needs a type to name it.
struct Env {
  bool operator==(const Env&) const = default;
};

struct Context {
  std::string dir = ".";
  std::optional<std::string> board;
  bool json = false;
  bool operator==(const Context&) const = default;
};

struct Install {
  Client client = Client::ClaudeCode;
  bool print = false;
  bool operator==(const Install&) const = default;
};
using McpCommand = std::variant<Install>;

struct Mcp {
  std::optional<McpCommand> command;
  bool operator==(const Mcp&) const = default;
};

struct Update {
  bool check = false;
  bool force = false;
  bool quiet = false;  // hidden: the daily background check runs `update --check --quiet`
  bool operator==(const Update&) const = default;
};

// The subcommands in help and dispatch order; a subcommand's index is its position here.
using Commands = std::variant<New, Build, Flash, Run, Monitor, Replay, Erase, Clean, Devices, Info,
                              Chips, Boards, Board, Deps, Doctor, Setup, Uninstall, Log, Agent, Env,
                              Context, Mcp, Update>;
inline constexpr std::size_t kCommandCount = std::variant_size_v<Commands>;

// The subcommand's name as typed, by index.
std::string_view command_name(std::size_t index);

// What the parser prints in place of a record: help, the version, or a parse failure. Nothing has
// been written yet; the caller writes `out` to standard output and `err` to standard error.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

struct Cli {
  Commands command;

  // Parses a command line whose first element is the program path (it is not matched).
  static std::variant<Cli, ParseExit> parse_args(std::span<const std::string> args);
  // Parses the process's own arguments. Help, version and parse failures are printed here and end
  // the process (status 0 for help and version, 2 otherwise); only a record comes back.
  static Cli parse(int argc, char** argv);

  bool operator==(const Cli&) const = default;
};

}  // namespace korl_cli
