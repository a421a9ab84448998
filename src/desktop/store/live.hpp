// The store's picture of the outside world, read once a second off the main thread: the boards
// plugged in with their labels and holders, what the agents have been doing, and what each open
// project's korl.toml says. Also the records the store keeps of open projects and of what people
// must do to a board, and the rules that turn raw data into labels, activity lines and needs.
//
// Board keys (board ids, and the names or ports that stand for them) compare ignoring ASCII case
// unless a rule says otherwise; maps keyed by board use the key's ASCII lower-case form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent/audit.hpp"
#include "core/base/error.hpp"
#include "core/catalog/boards.hpp"
#include "core/device/recover.hpp"
#include "core/model/boot.hpp"
#include "core/model/espflash.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"

namespace korl_core::hub {
class Hub;
}

namespace korl_desktop::live {

// An immutable text shared by every copy: the views copy activity lines many times a second.
// Compares by its characters.
class SharedText {
 public:
  SharedText();
  explicit SharedText(std::string text);
  const std::string& str() const { return *text_; }
  operator std::string_view() const { return *text_; }  // NOLINT: reads as the text it holds
  bool operator==(const SharedText& other) const { return str() == other.str(); }
  bool operator==(std::string_view other) const { return str() == other; }

 private:
  std::shared_ptr<const std::string> text_;
};

// What a reading keeps of a failure: the sentence a person reads.
template <typename T>
using OrSentence = std::expected<T, std::string>;

using FileTime = std::filesystem::file_time_type;

// The number the store gives each opened project, never reused while the application runs.
struct ProjectId {
  uint64_t value = 0;
  auto operator<=>(const ProjectId&) const = default;
};

// A board that an open project binds in its korl.toml.
struct Bound {
  std::string board;                         // as written under [board] id
  std::optional<std::string> recorded_name;  // the catalog board recorded for the project
  std::optional<std::string> chip_name;      // the project's chip ("ESP32-C3")
  bool operator==(const Bound&) const = default;
};

// The first bound board whose id equals `key` ignoring ASCII case, or that is bound exactly by
// `name` or by `path`: a project may bind a board by id, by the name it was given or by its port.
const Bound* bound_to(std::span<const Bound> bounds, std::string_view key,
                      std::optional<std::string_view> name, std::optional<std::string_view> path);

struct LastBoot {
  uint64_t at = 0;  // when the ring received the boot event, ms since the Unix epoch
  korl_core::boot::BootReason reason = korl_core::boot::BootReason::unknown;
  bool operator==(const LastBoot&) const = default;
};

// A board present now.
struct Board {
  std::string id;
  korl_core::espflash::Port port;
  std::optional<std::string> name;       // from boards.toml
  std::optional<std::string> holder;     // of the board's lease in the hub
  std::optional<LastBoot> last_boot;     // the newest boot in the board's event ring
  std::optional<std::string> model;      // the catalog board's name
  std::optional<std::string> chip_name;  // of the project bound to the board

  static Board of(const korl_core::espflash::Port& port, const korl_core::config::Names& names,
                  korl_core::hub::Hub& hub, std::span<const Bound> bounds);
  // The name, else the model, else the bound project's chip, else "Board on " and the port, each
  // as text::isolated shows a name: for people to read, never to look a board up by.
  std::string label() const;
  // The same words as written, for a file that keeps them (a recording's sidecar): a name is
  // stored as given and isolated only where it is shown.
  std::string given_label() const;
  // Whether its label names it by more than its port.
  bool named() const { return name || model || chip_name; }
  bool operator==(const Board&) const = default;
};

// The korl.toml reading of one project folder.
struct Reading {
  OrSentence<korl_core::config::AgentPolicy> policy;
  OrSentence<korl_core::config::ProjectConfig> config;
  std::optional<FileTime> modified;  // of korl.toml when read; absent when missing
  std::optional<std::uintmax_t> size;  // of korl.toml when read, in bytes
  bool operator==(const Reading&) const = default;
};

// A denied agent call that the person may allow from the agents page.
struct Allow {
  std::filesystem::path project;
  std::string board;  // as the call named it
  korl_core::config::Action action;
  bool operator==(const Allow&) const = default;
};

// One agent call as the agents page shows it.
struct Activity {
  korl_core::audit::Outcome outcome;
  std::optional<Allow> allow;
  SharedText tool;
  SharedText when;                      // "14:03:22 · 5 min ago · 1.2 s"
  std::optional<SharedText> board;      // the board's label, else as the call named it
  std::optional<SharedText> arguments;  // "port ~/blink · 115200"
  std::optional<SharedText> sentence;   // for a denied or failed call
  uint64_t at = 0;
  bool operator==(const Activity&) const = default;
};

// One agent client's calls, newest first.
struct ClientActivity {
  SharedText client;
  std::vector<Activity> calls;
  SharedText ago;  // of its newest call
  bool operator==(const ClientActivity&) const = default;
};

// What the reading keeps from one read to the next. Owned by the refresh loop and handed to each
// read in turn, so that no two reads run at once.
struct Readers {
  struct Config {
    std::optional<FileTime> modified;
    std::optional<std::uintmax_t> size;
    OrSentence<korl_core::config::ProjectConfig> config;
  };
  // Follows agent.log of the home folder as it is when the readers are made.
  korl_core::audit::Tail tail{kTailLimit};
  // The last reading of each project folder's korl.toml, with the file's time then.
  std::map<std::filesystem::path, Config> configs;
  // Lower-case board id -> the last label of every board present at some read; only grows.
  std::map<std::string, std::string> seen;

  static constexpr size_t kTailLimit = 200;
};

// The snapshot. Compares by value, field by field: the refresh tells the views only of a change.
struct Live {
  std::vector<Board> boards;                     // in port order
  std::vector<korl_core::audit::Entry> entries;  // the audit tail, oldest first
  std::vector<ClientActivity> clients;           // the client of the newest call first
  std::vector<std::string> problems;             // sentences of the reads that failed
  std::map<std::filesystem::path, Reading> projects;
  std::map<std::string, std::string> labels;  // lower-case board key -> label

  // Never fails: what cannot be read lands in `problems`. `folders` are the open projects'.
  static Live read(bool all_ports, korl_core::hub::Hub& hub, Readers& readers,
                   std::span<const std::filesystem::path> folders, std::span<const Bound> bounds);
  // The label of the board present with that id, else the remembered label, else the key.
  std::string label(std::string_view key) const;
  // The board's label, followed by " on " and its port when another board present has the same
  // label ("ESP32-C3 on ttyACM0"): what rows and questions that name one board show.
  std::string told_apart(const Board& board) const;
  // The same inside a sentence, where a board known by its port alone is "the board on" it.
  std::string in_sentence(const Board& board) const;
  // The board of that id inside a sentence: as above while it is present, else its label.
  std::string in_sentence(std::string_view key) const;
  bool operator==(const Live&) const = default;
};

// A board's words from Live::in_sentence at the start of a sentence: "the board on" capitalised,
// a name as it was given.
std::string sentence_start(std::string board);

// An open project as the store keeps it.
struct Opened {
  korl_core::cargo::Project project;
  OrSentence<korl_core::config::AgentPolicy> policy;
  OrSentence<korl_core::config::ProjectConfig> config;
  std::optional<FileTime> modified;  // of korl.toml when policy and config were read
  std::optional<std::uintmax_t> size;
  ProjectId id;
  const korl_core::boards::Board* recorded = nullptr;  // the board its AGENTS.md or README names

  // Fails only when the folder is not a cargo project; a bad korl.toml is kept as its sentence.
  static korl_core::Result<Opened> open(ProjectId id, const std::filesystem::path& folder);
  void reload(const Reading& reading);
  // Whether the reading saw another korl.toml than the one read last: any other time (a file
  // put back with an older one counts) or size (a change within the file system's time grain).
  bool outdated_by(const Reading& reading) const;
  // The chip's id ("esp32c3"), or "unknown chip".
  std::string chip() const;
};

// The modification time of the folder's korl.toml; absent when there is none to read.
std::optional<FileTime> stamp(const std::filesystem::path& folder);
// The length of the folder's korl.toml; absent when there is none to read.
std::optional<std::uintmax_t> config_size(const std::filesystem::path& folder);

// Something a run or an agent waits for a person to do to a board.
struct Need {
  std::optional<std::string> board;                // absent when the requester named none
  std::variant<ProjectId, std::string> requester;  // a project's run, or an agent client
  uint64_t at = 0;
  korl_core::recover::HumanAction action = korl_core::recover::HumanAction::Replug;

  // A need without a board concerns every board.
  bool concerns(std::string_view key) const;
  bool operator==(const Need&) const = default;
};

// The needs that agent calls at or after `since` (ms) leave open, oldest first.
std::vector<Need> agent_needs(std::span<const korl_core::audit::Entry> entries, uint64_t since);

}  // namespace korl_desktop::live

template <>
struct std::hash<korl_desktop::live::ProjectId> {
  size_t operator()(const korl_desktop::live::ProjectId& id) const noexcept {
    return std::hash<uint64_t>{}(id.value);
  }
};
