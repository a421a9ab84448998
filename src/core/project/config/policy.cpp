// The agent policy of korl.toml and the line editor that changes it in place.
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"

namespace korl_core::config {
namespace fs = std::filesystem;

namespace {

// Ids are compared this way, so "58cf0123" finds "58CF0123"; an empty list matches nothing.
bool any_iequals(std::span<const std::string> list, std::string_view value) {
  for (const auto& entry : list) {
    if (text::iequals_ascii(entry, value)) return true;
  }
  return false;
}

bool is_blank(std::string_view line) {
  return text::trim(line).empty();
}

// The result is always a tail of `s`, which lets with_agent work out the indent from the
// difference in size. The cast matters because isspace is undefined for negative char values.
std::string_view trim_start(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// The characters of a bare TOML key. A quoted key starts with none of them, so with_agent reads
// its name as empty and copies the line unchanged.
bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Lines as the editor sees them: "\n" ends a line, a "\r" before it is dropped, and a final "\n"
// does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an empty
  // text gives no lines.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      // A last line without "\n" is taken as it stands, so a "\r" at its end stays.
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// "[agent]", possibly spaced out and followed by a comment; never "[[agent]]" or "[agent.x]".
bool is_agent_header(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.size() < 2 || t[0] != '[' || t[1] == '[') return false;
  size_t close = t.find(']', 1);
  if (close == std::string_view::npos) return false;
  // "[ agent ]" passes because the inside is trimmed; "[agent.x]" leaves "agent.x" and fails.
  if (text::trim(t.substr(1, close - 1)) != "agent") return false;
  std::string_view rest = text::trim(t.substr(close + 1));
  return rest.empty() || rest.front() == '#';
}

// Both "[x]" and "[[x]]" open with a bracket, so either one ends the table above it.
bool starts_table(std::string_view line) {
  std::string_view t = trim_start(line);
  return !t.empty() && t.front() == '[';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Actions

std::string_view action_name(Action action) {
  // These words are also the JSON form and the names action_from_name accepts, so changing one
  // changes all three.
  switch (action) {
    case Action::Flash:
      return "flash";
    case Action::Erase:
      return "erase";
    case Action::Reset:
      return "reset";
  }
  // Reached only by a value outside the enum.
  return "reset";
}

std::optional<Action> action_from_name(std::string_view name) {
  for (Action a : {Action::Flash, Action::Erase, Action::Reset}) {
    // Comparing with action_name keeps one spelling for both directions. The match is exact:
    // "Flash" gives nothing.
    if (action_name(a) == name) return a;
  }
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, Action action) {
  j = action_name(action);
}

Result<Action> action_from_json(const nlohmann::ordered_json& j) {
  // The type is checked first because get<std::string> throws on any other JSON type.
  if (!j.is_string()) return fail(json::read_error("invalid type: expected an action name"));
  auto name = j.get<std::string>();
  if (auto a = action_from_name(name)) return *a;
  return fail(json::read_error(
      fmt::format("unknown variant `{}`, expected one of `flash`, `erase`, `reset`", name)));
}

// ---------------------------------------------------------------------------------------------
// Policy

AgentPolicy::AgentPolicy(const ProjectConfig& project, const Names& names) {
  AgentConfig agent = project.agent_config();
  // An empty list counts as a list and allows no board; only an absent one falls back to the bound
  // board.
  if (agent.boards) {
    boards = *agent.boards;
  } else if (auto bound = project.board_id()) {
    boards.push_back(*bound);
  }
  // Names become ids once, here, so that allows has only ids to compare. An entry that is no known
  // name stays as written.
  for (auto& entry : boards) {
    if (auto id = names.id_named(entry)) entry = *id;
  }
  flash = agent.flash;
  erase = agent.erase;
}

Result<AgentPolicy> AgentPolicy::load(const std::optional<fs::path>& dir) {
  // Without a folder the default project binds and lists no board, so the policy allows nothing.
  ProjectConfig project = dir ? KORL_TRY(ProjectConfig::load(*dir)) : ProjectConfig{};
  Names names = KORL_TRY(Names::load());
  return AgentPolicy(project, names);
}

bool AgentPolicy::allows(Action action, std::string_view board) const {
  // The list is checked before the flags, so an unlisted board is refused even a reset.
  if (!any_iequals(boards, board)) return false;
  switch (action) {
    case Action::Flash:
      return flash;
    case Action::Erase:
      return erase;
    case Action::Reset:
      return true;
  }
  return false;
}

Result<void> AgentPolicy::check(Action action, std::string_view board) const {
  if (allows(action, board)) return {};
  return fail(error::PolicyDenied{std::string(action_name(action)), std::string(board)});
}

void to_json(nlohmann::ordered_json& j, const AgentPolicy& policy) {
  // Starting from a fresh object drops whatever `j` held; ordered_json then keeps the keys in this
  // order.
  j = nlohmann::ordered_json::object();
  j["boards"] = policy.boards;
  j["flash"] = policy.flash;
  j["erase"] = policy.erase;
}

AgentConfig AgentConfig::allowing(const ProjectConfig& project, const Names& names, Action action,
                                  std::string_view board) const {
  // The policy is worked out as if the project held this table, because `*this` need not be the
  // table the project has now. Names are resolved on the way, so a board listed as "lab-c6" counts
  // as listed when asked for by its id.
  ProjectConfig as_if = project;
  as_if.agent = *this;
  AgentPolicy policy(as_if, names);
  AgentConfig out = *this;
  if (!any_iequals(policy.boards, board)) {
    std::vector<std::string> list;
    // The new list starts from the entries as written, not from the resolved ids, so names stay
    // names in the file.
    if (boards) {
      list = *boards;
    } else if (auto bound = project.board_id()) {
      // A list replaces the bound board, so that board has to go in first. Granting "7C9EBD4A" to
      // a project bound to "58CF0123" gives both; without this line the bound board would lose its
      // access.
      list.push_back(*bound);
    }
    list.emplace_back(board);
    out.boards = std::move(list);
  }
  // Flags are only switched on here, never off. Reset has no flag, since being listed is enough.
  if (action == Action::Flash) out.flash = true;
  if (action == Action::Erase) out.erase = true;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Editing korl.toml

std::optional<std::string> agent_value(const AgentConfig& agent, std::string_view key) {
  if (key == "flash") return agent.flash ? "true" : "false";
  if (key == "erase") return agent.erase ? "true" : "false";
  // An absent list gives no value, which with_agent takes as an order to remove the line; an empty
  // list gives "[]".
  if (key == "boards" && agent.boards) {
    std::string out = "[";
    for (size_t i = 0; i < agent.boards->size(); ++i) {
      if (i > 0) out += ", ";
      out += text::toml_string((*agent.boards)[i]);
    }
    return out + "]";
  }
  return std::nullopt;
}

std::string with_agent(std::string_view text, const AgentConfig& agent) {
  // The order in which missing keys are written; `which` and `seen` below index into it.
  static constexpr std::string_view kKeys[] = {"boards", "flash", "erase"};
  std::vector<std::string_view> lines = split_lines(text);

  // The line count stands for "no header found".
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_agent_header(lines[i])) {
      header = i;
      break;
    }
  }

  if (header == lines.size()) {
    // No table to edit: append one, leaving the rest of the file byte for byte as it was.
    std::string_view kept = text;
    // Trailing white space goes so that exactly one blank line comes before the new table:
    // "a\n\n\n" becomes "a\n\n[agent]\n". A text that is empty or all white space starts with the
    // header itself.
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) {
      kept.remove_suffix(1);
    }
    std::string out(kept);
    if (!out.empty()) out += "\n\n";
    out += "[agent]\n";
    for (auto key : kKeys) {
      if (auto value = agent_value(agent, key)) out += fmt::format("{} = {}\n", key, *value);
    }
    return out;
  }

  size_t table_end = lines.size();
  for (size_t i = header + 1; i < lines.size(); ++i) {
    if (starts_table(lines[i])) {
      table_end = i;
      break;
    }
  }

  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(header) + 1);
  // Where missing keys will go: after the last line that is not blank, so blank lines before the
  // next table stay below them. It is an index because push_back can invalidate iterators.
  size_t insert_at = out.size();
  bool seen[std::size(kKeys)] = {};

  // There is no step in the loop head, as one assignment may take up several lines; each path
  // moves `i` itself.
  for (size_t i = header + 1; i < table_end;) {
    std::string_view line = lines[i];
    std::string_view body = trim_start(line);
    std::string_view indent = line.substr(0, line.size() - body.size());
    size_t key_len = 0;
    while (key_len < body.size() && key_char(body[key_len])) ++key_len;
    std::string_view key = body.substr(0, key_len);
    size_t which = std::size(kKeys);
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (key == kKeys[k]) which = k;
    }
    std::string_view after_key = trim_start(body.substr(key_len));
    // Other keys, comments and blank lines are copied as they are. "flashy" is read whole and so
    // is not "flash", and a dotted "flash.x" fails on the missing '='.
    if (which == std::size(kKeys) || after_key.empty() || after_key.front() != '=') {
      out.emplace_back(line);
      if (!is_blank(line)) insert_at = out.size();
      ++i;
      continue;
    }

    // The assignment's value may run over several lines (a spread-out array).
    std::string_view value = line.substr(line.find('=') + 1);
    // `depth` carries the open brackets from line to line: "boards = [" leaves 1, an element line
    // keeps it, and "]" brings it to 0, so `last` ends on the closing line.
    size_t depth = 0;
    text::toml_comment(value, &depth);
    size_t last = i;
    // Stopping at table_end keeps an unclosed array from running into the next table.
    while (depth > 0 && last + 1 < table_end) {
      ++last;
      text::toml_comment(lines[last], &depth);
    }

    // With no wanted value nothing is pushed, which removes all the lines of the assignment.
    if (auto wanted = agent_value(agent, key)) {
      std::string replaced = fmt::format("{}{} = {}", indent, key, *wanted);
      // Only a value on one line keeps its comment, set one space after the value. Comments inside
      // a spread-out array go with the array.
      if (last == i) {
        if (size_t hash = text::toml_comment(value); hash != std::string_view::npos) {
          replaced += ' ';
          replaced += value.substr(hash);
        }
      }
      out.push_back(std::move(replaced));
      insert_at = out.size();
    }
    seen[which] = true;
    i = last + 1;
  }

  std::vector<std::string> added;
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    if (seen[k]) continue;
    if (auto value = agent_value(agent, kKeys[k])) {
      added.push_back(fmt::format("{} = {}", kKeys[k], *value));
    }
  }
  out.insert(out.begin() + static_cast<long>(insert_at), added.begin(), added.end());
  out.insert(out.end(), lines.begin() + static_cast<long>(table_end), lines.end());

  std::string joined;
  // Every line gets a plain "\n", so an edited CRLF file comes out with line feeds, and a missing
  // final newline is added.
  for (const auto& l : out) {
    joined += l;
    joined += '\n';
  }
  return joined;
}

Result<EditedConfig> edit_agent(std::string_view text, const fs::path& path,
                                const AgentConfig& agent) {
  // A text that does not parse to begin with returns its own error, not PolicyNotEditable.
  ProjectConfig before = KORL_TRY(parse<ProjectConfig>(text, path));
  std::string edited = with_agent(text, agent);
  // This failure is not passed on as it is. For "agent = { flash = false }" the editor appends a
  // second `agent`, which TOML forbids, and the caller gets PolicyNotEditable.
  auto after = parse<ProjectConfig>(edited, path);
  // The line editor only sees an [agent] table; reading the result back is what proves it did
  // the whole job (no inline table or dotted keys elsewhere still setting the policy).
  if (!after || after->board != before.board || after->agent != agent) {
    return fail(error::PolicyNotEditable{path.string()});
  }
  return EditedConfig{std::move(edited), std::move(*after)};
}

namespace {

// set_agent's read, edit and write; the caller holds the file's edit lock.
Result<ProjectConfig> write_agent(const fs::path& file, const AgentConfig& agent) {
  // A missing file is edited as an empty text, so the write creates it.
  std::optional<std::string> current = KORL_TRY(read_if_present(file));
  EditedConfig edited = KORL_TRY(edit_agent(current.value_or(""), file, agent));
  // Reached only once the edit has been proven, so a refused edit leaves the file alone.
  KORL_CHECK(files::write_atomic(file, edited.text));
  return std::move(edited.config);
}

}  // namespace

// The desktop, the agent server and the command line edit one korl.toml: each edit holds the
// file's lock from its first read to its rename, so that none writes over a change it never saw.
Result<ProjectConfig> set_agent(const fs::path& dir, const AgentConfig& agent) {
  fs::path file = ProjectConfig::path(dir);
  // `held` is not used again, but must stay a named local: it keeps the lock until the write is
  // done.
  Fd held = KORL_TRY(files::lock_edits(file));
  return write_agent(file, agent);
}

Result<ProjectConfig> set_agent_boards(const fs::path& dir, const AgentChange& change) {
  fs::path file = ProjectConfig::path(dir);
  Fd held = KORL_TRY(files::lock_edits(file));
  // Loaded under the lock, because the members that `change` leaves out are written back from this
  // reading.
  ProjectConfig project = KORL_TRY(ProjectConfig::load(dir));
  AgentConfig agent = project.agent_config();
  // The star removes only the outer optional, so a held nullopt is assigned and clears the list.
  if (change.boards) agent.boards = *change.boards;
  if (change.flash) agent.flash = *change.flash;
  if (change.erase) agent.erase = *change.erase;
  // Goes to write_agent because set_agent would take the lock a second time.
  return write_agent(file, agent);
}

Result<ProjectConfig> allow_agent(const fs::path& dir, Action action, std::string_view board) {
  fs::path file = ProjectConfig::path(dir);
  Fd held = KORL_TRY(files::lock_edits(file));
  ProjectConfig project = KORL_TRY(ProjectConfig::load(dir));
  Names names = KORL_TRY(Names::load());
  AgentConfig wanted = project.agent_config().allowing(project, names, action, board);
  return write_agent(file, wanted);
}

}  // namespace korl_core::config
