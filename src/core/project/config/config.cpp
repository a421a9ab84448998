/*
 * Turns the TOML of korl.toml and boards.toml into ProjectConfig and Names, and renders them back
 * to TOML text. Loading goes through read_if_present and then parse, whose shared helper
 * parse_with runs toml++ and hands the root table to a reader that walks it key by key. The
 * readers know nothing of the file: they stop at the first Problem, and parse_with joins it with
 * the path into an Error::Config. The text methods check every string for valid UTF-8 before it
 * goes into the output, and leave writing the result to their caller.
 */
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"

#include <cctype>
#include <cerrno>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace korl_core::config {
namespace fs = std::filesystem;

namespace {

// A mapping problem found after TOML parsing: its description and the line it starts on.
struct Problem {
  std::string description;
  std::optional<uint32_t> line;
};

std::optional<uint32_t> line_of(const toml::source_region& where) {
  if (where.begin.line == 0) return std::nullopt;
  return where.begin.line;
}

// Words the found value for a type error, scalars with their content: `baud = "fast"` gives
// `string "fast"`, while tables and arrays give only their kind.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::unexpected<Problem> wrong_type(const toml::node& node, std::string_view expected) {
  return std::unexpected(
      Problem{fmt::format("invalid type: {}, expected {}", describe(node), expected),
              line_of(node.source())});
}

std::string quoted_list(std::span<const std::string_view> keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += keys.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

// Every key of `table` must be one of `allowed`.
std::expected<void, Problem> only_keys(const toml::table& table,
                                       std::span<const std::string_view> allowed) {
  // toml++ keeps a table sorted by key, so with several unknown keys the one reported is the first
  // by name, not by place in the text.
  for (auto&& [key, value] : table) {
    bool known = false;
    for (auto a : allowed) known = known || key.str() == a;
    if (known) continue;
    std::string expected =
        allowed.size() > 2 ? "one of " + quoted_list(allowed) : quoted_list(allowed);
    return std::unexpected(
        Problem{fmt::format("unknown field `{}`, expected {}", key.str(), expected),
                line_of(key.source())});
  }
  return {};
}

std::expected<std::string, Problem> read_string(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  return wrong_type(node, "a string");
}

std::expected<bool, Problem> read_bool(const toml::node& node) {
  if (auto b = node.as_boolean()) return b->get();
  return wrong_type(node, "a boolean");
}

std::expected<uint32_t, Problem> read_u32(const toml::node& node) {
  auto i = node.as_integer();
  if (i == nullptr) return wrong_type(node, "u32");
  int64_t v = i->get();
  // The range is checked on the 64-bit value before narrowing: a plain cast would turn 4294967296
  // into 0 and -1 into 4294967295.
  if (v < 0 || v > int64_t{UINT32_MAX}) {
    return std::unexpected(Problem{fmt::format("invalid value: integer `{}`, expected u32", v),
                                   line_of(node.source())});
  }
  return static_cast<uint32_t>(v);
}

std::expected<std::vector<std::string>, Problem> read_strings(const toml::node& node) {
  auto array = node.as_array();
  if (array == nullptr) return wrong_type(node, "a sequence");
  std::vector<std::string> out;
  // The first item that is not a string fails the whole list. An empty array gives an empty
  // vector, which AgentConfig keeps apart from an absent key.
  for (const toml::node& item : *array) {
    out.push_back(KORL_TRY(read_string(item)));
  }
  return out;
}

std::expected<BoardBinding, Problem> read_board(const toml::node& node) {
  auto table = node.as_table();
  if (table == nullptr) return wrong_type(node, "struct BoardBinding");
  // A new field needs its key in this list as well as a read below, or only_keys refuses the file
  // before the field is looked at.
  static constexpr std::string_view kKeys[] = {"id", "baud"};
  KORL_CHECK(only_keys(*table, kKeys));
  BoardBinding b;
  if (auto id = table->get("id")) b.id = KORL_TRY(read_string(*id));
  if (auto baud = table->get("baud")) {
    b.baud = KORL_TRY(read_u32(*baud));
    // Kept because a baud of 0 passes here and is refused only later by flash_speed, when the TOML
    // node is gone.
    b.baud_line = line_of(baud->source());
  }
  return b;
}

std::expected<AgentConfig, Problem> read_agent(const toml::node& node) {
  auto table = node.as_table();
  if (table == nullptr) return wrong_type(node, "struct AgentConfig");
  static constexpr std::string_view kKeys[] = {"boards", "erase", "flash"};
  KORL_CHECK(only_keys(*table, kKeys));
  AgentConfig a;
  if (auto boards = table->get("boards")) a.boards = KORL_TRY(read_strings(*boards));
  if (auto erase = table->get("erase")) a.erase = KORL_TRY(read_bool(*erase));
  if (auto flash = table->get("flash")) a.flash = KORL_TRY(read_bool(*flash));
  return a;
}

std::expected<ProjectConfig, Problem> read_project(const toml::table& root) {
  static constexpr std::string_view kKeys[] = {"board", "agent"};
  KORL_CHECK(only_keys(root, kKeys));
  ProjectConfig c;
  if (auto board = root.get("board")) c.board = KORL_TRY(read_board(*board));
  if (auto agent = root.get("agent")) c.agent = KORL_TRY(read_agent(*agent));
  return c;
}

// A missing [names] table and an empty one both give no names. Values need only be strings here;
// the character rules for names are applied in Names::set.
std::expected<Names, Problem> read_names(const toml::table& root) {
  static constexpr std::string_view kKeys[] = {"names"};
  KORL_CHECK(only_keys(root, kKeys));
  Names n;
  auto node = root.get("names");
  if (node == nullptr) return n;
  auto table = node->as_table();
  if (table == nullptr) return wrong_type(*node, "a map");
  for (auto&& [key, value] : *table) {
    n.names.emplace(std::string(key.str()), KORL_TRY(read_string(value)));
  }
  return n;
}

Error config_error(const fs::path& path, std::string_view description,
                   std::optional<uint32_t> line) {
  std::string message(description);
  // Trailing white space is cut from the description. The cast matters: std::isspace is undefined
  // for negative values, which bytes of UTF-8 text can be where char is signed.
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
    message.pop_back();
  }
  if (line) message = fmt::format("line {}: {}", *line, message);
  return Error{error::Config{path.string(), std::move(message)}};
}

// `read` sees only a table that parsed. Syntax errors and repeated keys arrive as toml++
// exceptions, mapping problems as a Problem; both leave as the same Error::Config.
template <typename T, typename Read>
Result<T> parse_with(std::string_view text, const fs::path& path, Read read) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(config_error(path, e.description(), line_of(e.source())));
  }
  auto record = read(root);
  if (!record) return fail(config_error(path, record.error().description, record.error().line));
  return std::move(*record);
}

// TOML holds only UTF-8: a text that is not is refused rather than written into a broken file.
Result<void> writable(std::string_view value, std::string_view file) {
  if (text::is_valid_utf8(value)) return {};
  return fail(error::WriteFailed{
      std::string(file),
      IoError::other(fmt::format("`{}` is not valid UTF-8", text::lossy_utf8(value)))});
}

}  // namespace

template <>
Result<ProjectConfig> parse<ProjectConfig>(std::string_view text, const fs::path& path) {
  return parse_with<ProjectConfig>(text, path, read_project);
}

template <>
Result<Names> parse<Names>(std::string_view text, const fs::path& path) {
  return parse_with<Names>(text, path, read_names);
}

fs::path ProjectConfig::path(const fs::path& dir) {
  return dir / "korl.toml";
}

Result<std::optional<std::string>> read_if_present(const fs::path& file) {
  auto content = files::read_all(file);
  if (content) return std::optional<std::string>(std::move(*content));
  const IoError* io = content.error().source();
  // ENOENT alone counts as absent. A file that exists but cannot be read must stay an error, or
  // load would quietly hand out defaults (erase off, flash on) in place of the policy written
  // there.
  if (io != nullptr && io->errno_value == ENOENT) return std::optional<std::string>();
  return fail(error::Config{file.string(), io != nullptr ? io->text : content.error().message()});
}

Result<ProjectConfig> ProjectConfig::load(const fs::path& dir) {
  fs::path file = path(dir);
  std::optional<std::string> content = KORL_TRY(read_if_present(file));
  if (!content) return ProjectConfig{};
  return parse<ProjectConfig>(*content, file);
}

ProjectConfig ProjectConfig::bound_to(std::string_view id) {
  return ProjectConfig{BoardBinding{std::string(id), std::nullopt}, std::nullopt};
}

// Rebuilds the text from the fields alone, so comments and layout of a file that was read do not
// survive. An agent table writes erase and flash even at their defaults: a bare `[agent]` comes
// back with both keys, and still compares equal once parsed.
Result<std::string> ProjectConfig::text() const {
  std::string out;
  if (board) {
    out += "[board]\n";
    if (board->id) {
      KORL_CHECK(writable(*board->id, "korl.toml"));
      out += fmt::format("id = {}\n", text::toml_string(*board->id));
    }
    if (board->baud) out += fmt::format("baud = {}\n", *board->baud);
  }
  if (agent) {
    if (!out.empty()) out += '\n';
    out += "[agent]\n";
    // An empty list is still written, as `boards = []`, since leaving it out would read back as
    // the bound board.
    if (agent->boards) {
      for (const auto& b : *agent->boards) KORL_CHECK(writable(b, "korl.toml"));
      out += fmt::format("boards = {}\n", *agent_value(*agent, "boards"));
    }
    out += fmt::format("erase = {}\n", agent->erase);
    out += fmt::format("flash = {}\n", agent->flash);
  }
  return out;
}

std::optional<std::string> ProjectConfig::board_id() const {
  if (board && board->id && !board->id->empty()) return *board->id;
  return std::nullopt;
}

AgentConfig ProjectConfig::agent_config() const {
  return agent ? *agent : AgentConfig{};
}

Result<std::optional<uint32_t>> ProjectConfig::flash_speed(const fs::path& dir) const {
  // An unset optional also differs from 0, so a board without baud passes through here as nullopt;
  // 115200 passes as itself, and only a stored 0 reaches the error below.
  if (!board || board->baud != 0u) return board ? board->baud : std::nullopt;
  // espflash would be handed `--baud 0`, which opens no port at a speed.
  return fail(config_error(path(dir),
                           "`[board] baud` = 0 is no serial speed; give one such as 115200, or "
                           "leave the key out for espflash's default",
                           board->baud_line));
}

Result<std::string> Names::text() const {
  // The header is written even with no names, and read_names takes that text back as an empty set.
  std::string out = "[names]\n";
  for (const auto& [id, name] : names) {
    KORL_CHECK(writable(id, "boards.toml"));
    KORL_CHECK(writable(name, "boards.toml"));
    out += fmt::format("{} = {}\n", text::toml_key(id), text::toml_string(name));
  }
  return out;
}

}  // namespace korl_core::config
