/*
 * Collects what a firmware project's files say about it and turns the record into Markdown or
 * JSON. gather opens the project first and then fills a Context from the lock file, the manifest,
 * korl.toml and the notes files; markdown and json_form take that record as it is. Versions come
 * from Cargo.lock when it can be read, else from text helpers that search the raw manifest entries
 * and give up on shapes they do not recognise. gather does not look for attached ports: a caller
 * that wants them listed sets that field itself before rendering.
 */
#include "core/project/context.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/device/board.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/policy.hpp"

namespace korl_core::context {
namespace fs = std::filesystem;
using deps::Dependency;

namespace {

// The crates an unbuilt project's requirements are read for, in this order.
constexpr std::string_view kRequirementCrates[] = {"esp-hal",          "esp-radio",     "esp-rtos",
                                                   "esp-println",      "esp-backtrace", "esp-alloc",
                                                   "embassy-executor", "defmt"};

// No slash at the end, since examples_address puts one between this and the tree path.
constexpr std::string_view kHalRepository = "https://github.com/esp-rs/esp-hal";

// Fixed text: every agent gets the same working loop whatever the project.
constexpr std::string_view kLoop = R"KORL(## The korl loop

Work in this loop and let korl run the tools. Each step is a tool of korl's agent server, with the same step on the command line in brackets.

1. `build` (`korl build`): compiles with `--release`; compiler errors come back with file, line and the rendered message.
2. `flash` (`korl flash`): writes the release binary and resets the board. `run` (`korl run --until <re> --timeout 30s`) is build, flash and monitor in one step.
3. `monitor_start` then `monitor_read` with `until` and `wait_s` (`korl monitor --until <re> --timeout 30s`): read what the firmware logs. `since: "boot"` shows the current boot only.
4. A panic or exception comes back with its backtrace symbolized and the source lines around each frame in this project.
5. Fix the code and go round again. `context` shows these facts plus what is attached now.

Long steps return `{job, state: "running"}` after `wait_s` seconds; continue with `job_wait`. Never ask a person to press a button unless a tool returns `needs_human`.
)KORL";

// A file that cannot be read counts as empty text, so lookups in it find nothing and gather goes
// on with those facts left out.
std::string read_or_empty(const fs::path& path) {
  auto text = files::read_all(path);
  return text ? std::move(*text) : std::string();
}

// requirement tells two shapes of this value apart: a bare version such as 1.0, and the text of an
// inline table, which starts with a brace.
std::optional<std::string> dependency_entry(std::string_view manifest, std::string_view crate) {
  return cargo::toml_string(manifest, "dependencies", crate);
}

// The version requirement of one [dependencies] entry: a plain string, or the `version` key of an
// inline table. Nothing when an inline table's version cannot be read.
std::optional<std::string> requirement(std::string_view entry) {
  // For a blank entry find_first_not_of gives npos, on which substr would throw. The min caps it
  // at the size, so rest becomes empty and the entry is returned as it stands.
  std::string_view rest = entry.substr(std::min(entry.find_first_not_of(" \t"), entry.size()));
  if (!rest.starts_with('{')) return std::string(entry);
  // The key is matched together with the blank after it: version  =  '~1.0' is read, while
  // version="0.7" yields nothing and the crate is left out.
  size_t at = rest.find("version ");
  if (at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(at + std::string_view("version ").size());
  auto skip_blanks = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skip_blanks();
  if (!rest.starts_with('=')) return std::nullopt;
  rest.remove_prefix(1);
  skip_blanks();
  // Only a quoted value counts, so version = 0.1 ends here without a result.
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  // The closing quote must be the same character as the opening one. In "0.16 } there is no second
  // quote, so no version is returned instead of one with the brace in it.
  char quote = rest.front();
  rest.remove_prefix(1);
  size_t close = rest.find(quote);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, close));
}

// Crates that are not in the manifest, or whose version cannot be read, are skipped. The source
// stays empty because nothing has been resolved here.
std::vector<Dependency> requirements(std::string_view manifest) {
  std::vector<Dependency> out;
  for (auto crate : kRequirementCrates) {
    auto entry = dependency_entry(manifest, crate);
    if (!entry) continue;
    if (auto version = requirement(*entry)) {
      out.push_back({std::string(crate), std::move(*version), std::nullopt});
    }
  }
  // The crate list above is not alphabetical. A manifest with esp-println, embassy-executor and
  // defmt is collected in that order and leaves as defmt, embassy-executor, esp-println.
  std::stable_sort(out.begin(), out.end(),
                   [](const Dependency& a, const Dependency& b) { return a.name < b.name; });
  return out;
}

// Cuts the list out of the entry's text without parsing it: what lies between the first opening
// and the first closing bracket after the features key, split at commas. A shape that does not fit
// gives an empty list, not an error.
std::vector<std::string> hal_features(std::string_view manifest) {
  std::vector<std::string> out;
  auto entry = dependency_entry(manifest, "esp-hal");
  if (!entry) return out;
  size_t at = entry->find("features ");
  if (at == std::string::npos) return out;
  std::string_view rest =
      std::string_view(*entry).substr(at + std::string_view("features ").size());
  size_t open = rest.find('[');
  size_t close = rest.find(']');
  // Must come before the substr below: with the closing bracket first, the unsigned length close -
  // open - 1 would wrap round to a huge number.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  std::string_view items = rest.substr(open + 1, close - open - 1);
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  // From [ 'a' , "b",, ] the pieces are 'a', "b", nothing and a blank. Trimming and stripping the
  // quotes leaves a and b, and the two empty pieces are dropped.
  while (true) {
    size_t comma = items.find(',');
    std::string_view item = text::trim(items.substr(0, comma));
    while (!item.empty() && is_quote(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_quote(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Without this stop the loop would not end: npos + 1 is 0, so remove_prefix would take nothing
    // off items.
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return out;
}

// A version that can stand in a release tag of the repository's web address as it is.
bool tag_safe(std::string_view version) {
  if (version.empty()) return false;
  // A slash or a blank is refused, so 1.0.0/../x cannot change the path of the address, while
  // 1.0.0-rc.1+x passes.
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '+';
  });
}

// Asks deps::hal and not Context::hal, whose version may be a mere requirement such as ~1.0 that
// names no release.
std::optional<std::string> examples_address(const cargo::Project& project) {
  auto hal = deps::hal(project);
  if (!hal || !tag_safe(hal->version)) return std::nullopt;
  return fmt::format("{}/tree/esp-hal-v{}/examples", kHalRepository, hal->version);
}

// Null stands for an unreadable file, a missing board line and an id the catalog lacks alike, so
// recorded_board moves on to its next file in all three cases.
const boards::Board* board_in(const fs::path& file) {
  auto text = files::read_all(file);
  if (!text) return nullptr;
  auto id = parse_board(*text);
  if (!id) return nullptr;
  auto board = boards::find(*id);
  return board ? *board : nullptr;
}

}  // namespace

// The pointer refers into crates, so it must not be kept once that vector is changed or destroyed.
// Null when esp-hal is not among them.
const Dependency* Context::hal() const {
  auto it = std::find_if(crates.begin(), crates.end(),
                         [](const Dependency& d) { return d.name == "esp-hal"; });
  return it == crates.end() ? nullptr : &*it;
}

Result<Context> gather(const fs::path& dir, std::optional<std::string_view> board) {
  Context c;
  // Opening comes first: its error goes straight back to the caller, and the lock file, examples,
  // chip and binary steps below need the opened project.
  c.project = KORL_TRY(cargo::Project::open(dir));
  const std::string manifest = read_or_empty(dir / "Cargo.toml");
  // Failing to read the lock file is not an error. locked stays false, the crates then hold
  // requirements, and markdown words the esp-hal line accordingly.
  if (auto resolved = deps::read(c.project)) {
    c.locked = true;
    c.crates = std::move(*resolved);
  } else {
    c.crates = requirements(manifest);
  }
  // An id named by the caller must be in the catalog or gather fails. The notes are searched only
  // when none was named, and finding no board there just leaves null.
  c.board = board ? KORL_TRY(boards::find(*board)) : recorded_board(dir);
  c.examples = examples_address(c.project);
  if (auto config = config::ProjectConfig::load(dir)) c.bound = config->board_id();
  // The policy is asked about one particular board, so bound has to be known first.
  if (c.bound) {
    if (auto policy = config::AgentPolicy::load(dir)) {
      c.agents_flash = policy->allows(config::Action::Flash, *c.bound);
      c.agents_reset = policy->allows(config::Action::Reset, *c.bound);
    }
  }
  c.hal_features = hal_features(manifest);
  c.chip = c.project.chip;
  c.binary = c.project.release_binary();
  return c;
}

// To the caller, a failed listing and a machine without ports look the same.
std::vector<espflash::Port> attached() {
  auto ports = board::ports(false);
  return ports ? std::move(*ports) : std::vector<espflash::Port>{};
}

const boards::Board* recorded_board(const fs::path& dir) {
  if (const auto* b = board_in(dir / "AGENTS.md")) return b;
  return board_in(dir / "README.md");
}

// Goes line by line, so the closing backtick has to be on the marker's own line. A line with an
// unclosed marker is passed over and a complete one further down still counts.
std::optional<std::string> parse_board(std::string_view text) {
  constexpr std::string_view kMarker = "Board: `";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    // One past the size ends the loop, because pos equal to the size still stands for a last,
    // empty line. Empty text therefore gets one pass and then stops.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    size_t start = at + kMarker.size();
    size_t close = line.find('`', start);
    if (close == std::string_view::npos) continue;
    // Two backticks with nothing between them give an empty id, which is not the same as nullopt.
    return std::string(line.substr(start, close - start));
  }
  return std::nullopt;
}

// Values from the chip and board catalogs go in as they are; texts that come from project files or
// devices pass through printable first.
std::string markdown(const Context& c) {
  // Texts from project files and devices go to a terminal and into AGENTS.md, which agents read
  // as instructions: escape sequences and line breaks in them are dropped.
  using text::printable;
  std::string md = fmt::format("# {}\n\n", printable(c.project.name));
  md += fmt::format(
      "Bare-metal Rust firmware (esp-hal, `no_std`) for {}, built and flashed with korl.\n\n",
      c.chip ? fmt::format("the {}", c.chip->name) : std::string("an ESP32"));
  md += kLoop;
  md += "\n## Target\n\n";
  if (c.chip) {
    md += fmt::format("- Chip: {} (`{}`), target `{}`, toolchain `{}`\n", c.chip->name, c.chip->id,
                      c.chip->rust_target, printable(c.project.channel.value_or("stable")));
  }
  if (c.board) {
    const auto& b = *c.board;
    std::string led = b.led ? fmt::format("LED on GPIO{} ({})", *b.led, b.led_kind)
                            : fmt::format("no user LED ({})", b.led_kind);
    md += fmt::format("- Board: `{}` ({})\n", b.id, b.name);
    md += fmt::format("- Pins: {}, button on GPIO{}, UART TX GPIO{} / RX GPIO{}\n", led, b.button,
                      b.uart_tx, b.uart_rx);
    md += fmt::format("- Board documentation: {}\n", b.link);
  } else {
    md +=
        "- Board: not recorded. Check the pins against your board's documentation before driving "
        "a GPIO; `board_catalog` (`korl boards`) lists the boards korl knows.\n";
  }
  // Both flags are tested together first, so each of the two arms after that means that just one
  // of them is set.
  if (c.bound) {
    // Agents are told what the [agent] policy lets them do, never more.
    std::string_view may = c.agents_flash && c.agents_reset ? "agents may flash and reset it"
                           : c.agents_reset                 ? "agents may reset it but not flash it"
                           : c.agents_flash                 ? "agents may flash it but not reset it"
                                            : "agents may neither flash nor reset it";
    md +=
        fmt::format("- Bound board: `{}` (korl.toml `[board] id`); {}\n", printable(*c.bound), may);
  } else {
    md +=
        "- Bound board: none. Agents may only flash, reset or erase a board that korl.toml binds "
        "with `[board] id`.\n";
  }
  if (const auto* hal = c.hal()) {
    md += fmt::format("- esp-hal {} ({})\n", printable(hal->version),
                      c.locked ? "resolved in Cargo.lock"
                               : "requirement from Cargo.toml; build once to pin it in Cargo.lock");
  }
  if (!c.hal_features.empty()) {
    // The newline is added outside the call, because printable would drop it. The lines for other
    // crates and for ports below do the same.
    md += printable(fmt::format("- esp-hal features: {}", fmt::join(c.hal_features, ", "))) + "\n";
  }
  std::vector<std::string> others;
  for (const auto& d : c.crates) {
    if (d.name != "esp-hal") others.push_back(d.name + " " + d.version);
  }
  if (!others.empty()) {
    md += printable(fmt::format("- Other esp-rs crates: {}", fmt::join(others, ", "))) + "\n";
  }
  if (c.project.defmt) {
    md +=
        "- Logging: defmt over esp-println; korl decodes the frames against the release binary.\n";
  }
  if (c.binary) md += fmt::format("- Release binary: `{}`\n", printable(c.binary->string()));
  md += "\n## Examples\n\n";
  md +=
      "Take esp-hal usage from the examples of the exact esp-hal release this project resolves, "
      "never from memory or from another version: the API changes between releases. ";
  md += c.examples ? fmt::format("They are at {}; keep to the ones that support this chip.\n",
                                 printable(*c.examples))
                   : std::string(
                         "Their link appears here once Cargo.lock pins esp-hal from "
                         "crates.io, so build first.\n");
  if (c.attached) {
    md += "\n## Attached\n\n";
    if (c.attached->empty()) md += "No dev board is attached.\n";
    for (const auto& port : *c.attached) {
      md += printable(
                fmt::format("- `{}`{}{}", port.path, port.usb ? ", " + port.usb->describe() : "",
                            port.board_id ? ", looks like " + *port.board_id : std::string())) +
            "\n";
    }
  }
  return md;
}

// A missing fact keeps its key with a null value, so readers can count on every key but attached.
// ordered_json keeps the keys in the order of these assignments.
Result<nlohmann::ordered_json> json_form(const Context& c) {
  using J = nlohmann::ordered_json;
  // Both arms are wrapped in J because the two sides of the conditional need a common type.
  auto optional = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["project"] = KORL_TRY(cargo::json_form(c.project));
  j["chip"] = c.chip ? J(*c.chip) : J(nullptr);
  j["board"] = c.board ? J(*c.board) : J(nullptr);
  j["bound"] = optional(c.bound);
  j["locked"] = c.locked;
  j["crates"] = c.crates;
  j["hal_features"] = c.hal_features;
  // Paths go through a checked conversion whose error ends the whole function; by default
  // nlohmann's dump throws on a string that is not valid UTF-8.
  j["binary"] = c.binary ? KORL_TRY(json::path_value(*c.binary)) : J(nullptr);
  j["examples"] = optional(c.examples);
  if (c.attached) j["attached"] = *c.attached;
  return j;
}

}  // namespace korl_core::context
