/*
 * Builds one snapshot of the boards, agent calls and project configurations, and words how a board
 * is called in rows and sentences. Live::read takes its steps in order because later ones use
 * earlier results: names and bindings shape the boards, the boards refresh the remembered labels,
 * and the labels go into the activity lines. Readers carries the audit tail, the parsed
 * configurations and the labels seen over to the next read, and is changed without a lock. An
 * Opened project keeps its own copy of its configuration, which reload replaces from a Reading.
 * agent_needs works apart from the snapshot, replaying audit entries into what still waits for a
 * person.
 */
#include "desktop/store/live.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/device/board.hpp"
#include "core/hub/hub.hpp"
#include "core/project/context.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::live {
namespace {

namespace audit = korl_core::audit;
namespace config = korl_core::config;
using korl_core::text::iequals_ascii;
using korl_core::text::to_lower_ascii;

// Allocated once on first use and shared by each default-constructed SharedText, so that str() can
// dereference without a null check. Moving from a SharedText does leave its pointer null, so a
// moved-from one must be assigned before it is read.
const std::shared_ptr<const std::string>& empty_text() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

// "850 ms" under a second, else seconds with one decimal ("1.2 s"), as a single-precision number
// of whole seconds plus the milliseconds as a fraction.
std::string call_length(uint64_t ms) {
  // 999 gives "999 ms" and 1000 gives "1.0 s". 1234 splits into 1 + 0.234 and prints "1.2 s".
  // There is no larger unit, so two minutes read "120.0 s".
  if (ms < 1'000) return fmt::format("{} ms", ms);
  const float seconds = static_cast<float>(ms / 1'000) + static_cast<float>(ms % 1'000) / 1'000.0F;
  return fmt::format("{:.1f} s", seconds);
}

// Joins the call's arguments as "key value" pairs in the order the entry gives them. An argument
// with an empty key shows its value alone, as "115200" does in "port ~/blink · 115200".
std::optional<SharedText> arguments_line(const audit::Entry& entry) {
  std::string line;
  for (const auto& [key, raw] : entry.arguments()) {
    // A leading slash is what marks a value as a path to shorten; other values stand as logged.
    const std::string value = raw.starts_with('/') ? abbreviate(raw) : raw;
    if (!line.empty()) line += " · ";
    if (!key.empty()) {
      line += key;
      line += ' ';
    }
    line += value;
  }
  // No text means no line at all, so a view can tell a call without arguments by the absent
  // optional.
  if (line.empty()) return std::nullopt;
  return SharedText(std::move(line));
}

// `labels` must be keyed by lower-case board key, as Live::read fills it. `now` is passed in so
// that the lines of one read count their age from the same moment.
Activity activity_of(const audit::Entry& entry, const std::map<std::string, std::string>& labels,
                     const Now& now) {
  Activity a;
  a.outcome = entry.outcome;
  a.tool = SharedText(entry.tool);
  a.at = entry.ts;
  if (const auto* detail = entry.outcome.detail())
    a.sentence = SharedText(wording::worded(detail->code, detail->message));
  // Allowing needs a folder, a board and an action, so the offer is made only when the denied call
  // recorded all three. The board stays as the call wrote it, since a label is for reading and not
  // for looking a board up.
  if (entry.outcome.kind() == audit::Outcome::Kind::Denied && entry.denied && entry.project &&
      entry.board)
    a.allow = Allow{.project = *entry.project, .board = *entry.board, .action = *entry.denied};
  if (entry.board) {
    auto found = labels.find(to_lower_ascii(*entry.board));
    a.board = SharedText(found != labels.end() ? found->second : *entry.board);
  }
  a.arguments = arguments_line(entry);
  a.when = SharedText(fmt::format("{} · {} · {}", now.time_of(entry.ts), ago(entry.ts, now.ms),
                                  call_length(entry.ms)));
  return a;
}

// Turns the error into its sentence at once, so that a failure can be cached and compared by value
// just as a parsed configuration is.
OrSentence<config::ProjectConfig> load_config(const std::filesystem::path& folder) {
  auto loaded = config::ProjectConfig::load(folder);
  if (!loaded) return std::unexpected(wording::error(loaded.error()));
  return std::move(*loaded);
}

// The port a board without a name or model is called by: its path without "/dev/".
std::string_view port_name(std::string_view path) {
  // The longer prefix must be tested first, because "/dev/cu.usbmodem1" also starts with "/dev/"
  // and would otherwise come out as "cu.usbmodem1". The result is a view into `path`, so the
  // string behind it must outlive it.
  if (path.starts_with("/dev/cu."))
    path.remove_prefix(8);
  else if (path.starts_with("/dev/"))
    path.remove_prefix(5);
  return path;
}

}  // namespace

SharedText::SharedText() : text_(empty_text()) {}
SharedText::SharedText(std::string text)
    : text_(std::make_shared<const std::string>(std::move(text))) {}

// The order of `bounds` decides, not the kind of match: an earlier project bound by port wins over
// a later one bound by id. Only the id ignores case. The pointer leads into the caller's span and
// lasts only as long as its storage.
const Bound* bound_to(std::span<const Bound> bounds, std::string_view key,
                      std::optional<std::string_view> name, std::optional<std::string_view> path) {
  for (const auto& bound : bounds) {
    if (iequals_ascii(bound.board, key) || (name && bound.board == *name) ||
        (path && bound.board == *path))
      return &bound;
  }
  return nullptr;
}

Board Board::of(const korl_core::espflash::Port& port, const config::Names& names,
                korl_core::hub::Hub& hub, std::span<const Bound> bounds) {
  Board board;
  board.id = config::board_id(port).text();
  board.port = port;
  board.name = names.name_of(board.id);
  const Bound* bound = bound_to(bounds, board.id, board.name, port.path);
  // The model is taken from the first source that knows it: the board id the port reports, then
  // its USB identity, then what the binding project recorded. An id the catalog does not have
  // falls through to the next source.
  if (port.board_id) {
    if (auto known = korl_core::boards::find(*port.board_id))
      board.model = std::string((*known)->name);
  }
  if (!board.model && port.usb) {
    if (const auto* identified = korl_core::boards::identify(*port.usb))
      board.model = std::string(identified->name);
  }
  if (!board.model && bound) board.model = bound->recorded_name;
  if (auto boot = hub.last_boot(board.id)) {
    if (const auto* event = std::get_if<korl_core::event::Boot>(&boot->event))
      board.last_boot = LastBoot{.at = boot->ts, .reason = event->reason};
  }
  if (bound) board.chip_name = bound->chip_name;
  board.holder = hub.holder(board.id);
  return board;
}

std::string Board::label() const {
  // A name from boards.toml, a model or chip from a project's korl.toml, a port a device made:
  // each stands in rows and sentences of other text, which a right-to-left override in it would
  // reverse.
  using korl_core::text::isolated;
  if (name) return isolated(*name);
  if (model) return isolated(*model);
  if (chip_name) return isolated(*chip_name);
  // Live::in_sentence recognises a remembered port-only label by this exact prefix, so the two
  // must change together. Only the port is isolated, which keeps the prefix plain.
  return "Board on " + isolated(port_name(port.path));
}

// Must try the same fields in the same order as label(), or a saved file would call the board
// something other than the screen does.
std::string Board::given_label() const {
  if (name) return *name;
  if (model) return *model;
  if (chip_name) return *chip_name;
  return "Board on " + std::string(port_name(port.path));
}

Live Live::read(bool all_ports, korl_core::hub::Hub& hub, Readers& readers,
                std::span<const std::filesystem::path> folders, std::span<const Bound> bounds) {
  Live live;

  // 1. Board names; without them boards are labelled as if unnamed.
  config::Names names;
  // Kept besides the entry in `problems` because step 11 needs it again: a policy is built with
  // the names, so without them each project's policy carries this sentence.
  std::optional<std::string> names_failure;
  if (auto loaded = config::Names::load()) {
    names = std::move(*loaded);
  } else {
    names_failure = wording::error(loaded.error());
    live.problems.push_back(*names_failure);
  }

  // 2, 3. The boards present.
  if (auto ports = korl_core::board::ports(all_ports)) {
    for (const auto& port : *ports) live.boards.push_back(Board::of(port, names, hub, bounds));
  } else {
    // A failed listing leaves `boards` empty and the read goes on, with labels then coming from
    // the names, the remembered boards and the bindings.
    live.problems.push_back(wording::error(ports.error()));
  }

  // 4. Agent calls; on failure the activity stays as the tail last held it.
  if (auto polled = readers.tail.poll(); !polled)
    live.problems.push_back(wording::error(polled.error()));
  live.entries = readers.tail.entries();

  // 5. Remember every present board's label, for when it is unplugged.
  for (const auto& board : live.boards) readers.seen[to_lower_ascii(board.id)] = board.label();

  // 6, 7. Labels of every board key known: present boards, then names, then what was seen, then
  // what binding projects know, else the key as written. Of keys differing only in case the last
  // one inserted wins.
  std::vector<std::string> keys;
  // Case matters only for the last fallback. If a call names "Desk" and a project binds "DESK",
  // both fill the entry "desk"; when nothing else knows the board, the label ends as "DESK", since
  // bindings come after calls.
  for (const auto& [key, label] : readers.seen) keys.push_back(key);
  for (const auto& entry : live.entries)
    if (entry.board) keys.push_back(*entry.board);
  for (const auto& bound : bounds) keys.push_back(bound.board);
  for (const auto& key : keys) {
    std::string label;
    auto present = std::find_if(live.boards.begin(), live.boards.end(),
                                [&](const Board& b) { return iequals_ascii(b.id, key); });
    const std::string lower = to_lower_ascii(key);
    if (present != live.boards.end()) {
      label = present->label();
    } else if (auto named = names.name_of(key)) {
      label = std::move(*named);
    } else if (auto seen = readers.seen.find(lower); seen != readers.seen.end()) {
      label = seen->second;
    } else if (const Bound* bound = bound_to(bounds, key, std::nullopt, std::nullopt);
               bound && (bound->recorded_name || bound->chip_name)) {
      label = bound->recorded_name ? *bound->recorded_name : *bound->chip_name;
    } else {
      label = key;
    }
    live.labels[lower] = std::move(label);
  }

  // 8, 9. Agent activity by client: newest call first, clients by their newest call.
  const Now now = Now::system();
  // Entries are oldest first, so walking backwards puts the newest call first and meets each
  // client at its newest call, which is why `ago` is set once. Calls A1, B2, A3 give client A with
  // A3, A1, then client B with B2.
  for (auto entry = live.entries.rbegin(); entry != live.entries.rend(); ++entry) {
    Activity call = activity_of(*entry, live.labels, now);
    auto client = std::find_if(live.clients.begin(), live.clients.end(),
                               [&](const ClientActivity& c) { return c.client == entry->client; });
    if (client != live.clients.end()) {
      client->calls.push_back(std::move(call));
    } else {
      live.clients.push_back(ClientActivity{.client = SharedText(entry->client),
                                            .calls = {std::move(call)},
                                            .ago = SharedText(ago(entry->ts, now.ms))});
    }
  }

  // 10. The folders to read: the open projects, and those of denied calls the person may allow.
  std::set<std::filesystem::path> wanted(folders.begin(), folders.end());
  for (const auto& entry : live.entries)
    if (entry.project && entry.denied) wanted.insert(*entry.project);
  // Drops the cached files of folders no longer wanted, so the cache stays bounded by them; a
  // folder that comes back is parsed afresh.
  std::erase_if(readers.configs, [&](const auto& item) { return !wanted.contains(item.first); });

  // 11. Each folder's korl.toml, parsed again only when its modification time or size changed.
  for (const auto& folder : wanted) {
    // Time and size are taken before the file is parsed. If it is written in between, the older
    // stamp is stored with the newer content and the next read parses again; taken afterwards, a
    // new stamp could hide old content for good.
    const auto modified = stamp(folder);
    const auto size = config_size(folder);
    auto cached = readers.configs.find(folder);
    // A missing file has neither time nor size, and two absent values are equal, so its cached
    // failure stands until a file appears.
    if (cached == readers.configs.end() || cached->second.modified != modified ||
        cached->second.size != size) {
      readers.configs.insert_or_assign(folder,
                                       Readers::Config{modified, size, load_config(folder)});
      cached = readers.configs.find(folder);
    }
    const auto& config = cached->second.config;
    // The empty error only fills the field; one of the three branches below replaces it.
    Reading reading{.policy = std::unexpected(std::string()),
                    .config = config,
                    .modified = modified,
                    .size = size};
    // The policy is rebuilt at each read instead of cached with the configuration, because the
    // board names it depends on can change while korl.toml does not. A bad configuration is
    // reported ahead of unreadable names.
    if (!config)
      reading.policy = std::unexpected(config.error());
    else if (names_failure)
      reading.policy = std::unexpected(*names_failure);
    else
      reading.policy = config::AgentPolicy(*config, names);
    live.projects.emplace(folder, std::move(reading));
  }
  return live;
}

std::string Live::label(std::string_view key) const {
  for (const auto& board : boards)
    if (iequals_ascii(board.id, key)) return board.label();
  if (auto found = labels.find(to_lower_ascii(key)); found != labels.end()) return found->second;
  return std::string(key);
}

// Compares ids as well as addresses, so that a copy of a board from outside this snapshot is not
// taken for its own double.
std::string Live::told_apart(const Board& board) const {
  const std::string label = board.label();
  for (const auto& other : boards) {
    if (&other == &board || iequals_ascii(other.id, board.id) || other.label() != label) continue;
    return label + " on " + korl_core::text::isolated(port_name(board.port.path));
  }
  return label;
}

// A port-only board skips told_apart, as the port already sets it apart.
std::string Live::in_sentence(const Board& board) const {
  if (board.named()) return told_apart(board);
  return "the board on " + korl_core::text::isolated(port_name(board.port.path));
}

std::string Live::in_sentence(std::string_view key) const {
  for (const auto& board : boards)
    if (iequals_ascii(board.id, key)) return in_sentence(board);
  // Only boards no longer present get here. "Board on ttyACM0" becomes "the board on ttyACM0".
  std::string remembered = label(key);
  // A board remembered from when it was present by its port alone.
  if (remembered.starts_with("Board on ")) remembered.front() = 'b', remembered.insert(0, "the ");
  return remembered;
}

// Matches only the wording in_sentence produces for port-only boards; a name such as "desk" keeps
// its small letter.
std::string sentence_start(std::string board) {
  if (board.starts_with("the board on ")) board.front() = 'T';
  return board;
}

korl_core::Result<Opened> Opened::open(ProjectId id, const std::filesystem::path& folder) {
  auto project = KORL_TRY(korl_core::cargo::Project::open(folder));
  Opened opened{.project = std::move(project),
                .policy = std::unexpected(std::string()),
                .config = std::unexpected(std::string()),
                .modified = std::nullopt,
                .size = std::nullopt,
                .id = id,
                .recorded = korl_core::context::recorded_board(folder)};
  // Stamped before loading, for the same reason as in Live::read: a write in between then shows as
  // outdated instead of going unnoticed.
  opened.modified = stamp(folder);
  opened.size = config_size(folder);
  opened.config = load_config(folder);
  if (auto policy = config::AgentPolicy::load(folder))
    opened.policy = std::move(*policy);
  else
    opened.policy = std::unexpected(wording::error(policy.error()));
  return opened;
}

// Time and size move together with the content they belong to, so outdated_by is false for this
// same reading afterwards. The cargo project and the recorded board stay as they were at opening.
void Opened::reload(const Reading& reading) {
  policy = reading.policy;
  config = reading.config;
  modified = reading.modified;
  size = reading.size;
}

// An absent value differs from any present one, so a korl.toml that appeared or vanished counts as
// a change too.
bool Opened::outdated_by(const Reading& reading) const {
  return reading.modified != modified || reading.size != size;
}

std::string Opened::chip() const {
  return project.chip ? std::string(project.chip->id) : std::string("unknown chip");
}

std::optional<FileTime> stamp(const std::filesystem::path& folder) {
  // The overload with an error code makes a missing or unreadable file an absent value; the other
  // one would throw out of the read.
  std::error_code failed;
  auto time = std::filesystem::last_write_time(config::ProjectConfig::path(folder), failed);
  if (failed) return std::nullopt;
  return time;
}

std::optional<std::uintmax_t> config_size(const std::filesystem::path& folder) {
  std::error_code failed;
  auto size = std::filesystem::file_size(config::ProjectConfig::path(folder), failed);
  if (failed) return std::nullopt;
  return size;
}

bool Need::concerns(std::string_view key) const {
  return !board || iequals_ascii(*board, key);
}

// Replays the log, so `entries` must be oldest first: each call either asks for something, settles
// earlier needs or changes nothing.
std::vector<Need> agent_needs(std::span<const audit::Entry> entries, uint64_t since) {
  using korl_core::recover::HumanAction;
  std::vector<Need> needs;
  for (const auto& entry : entries) {
    if (entry.ts < since) continue;
    if (entry.needs_human) {
      // A newer call about the same board (exactly as written) replaces what it asked for.
      std::erase_if(needs, [&](const Need& need) { return need.board == entry.board; });
      // Appended after the erase, so a renewed request moves to the end and the result stays in
      // order of asking.
      needs.push_back(Need{.board = entry.board,
                           .requester = entry.client,
                           .at = entry.ts,
                           .action = entry.needs_human->action});
    } else if (entry.board && entry.outcome.kind() == audit::Outcome::Kind::Ok) {
      // Any call that worked shows the board is plugged in again; only a run or a flash that
      // worked shows it left download mode.
      const bool flashed = entry.tool == "run" || entry.tool == "flash";
      // A successful "flash" clears every need that concerns the board, while another successful
      // call clears only Replug. A need that named no board is settled by a success on whichever
      // board.
      std::erase_if(needs, [&](const Need& need) {
        return need.concerns(*entry.board) && (need.action == HumanAction::Replug || flashed);
      });
    }
  }
  return needs;
}

}  // namespace korl_desktop::live
