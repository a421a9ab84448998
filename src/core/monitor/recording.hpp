// The recordings folder: where a new recording goes, each recording's details sidecar, the list
// of saved recordings, their summaries, deleting and pruning. The event file itself is written
// and read by core/monitor.hpp, whose reader every summary and opening goes through.
//
// Layout: <home>/sessions/<board folder>/<start ms>.jsonl, with an optional sidecar <start
// ms>.toml holding the details.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/device/board.hpp"
#include "core/model/boot.hpp"
#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"

namespace korl_core::recording {

// The folder of a board whose id has no file-system-safe character left. It cannot be the safe
// name of any id, since those never begin with "_".
inline constexpr std::string_view kUnnamedBoardFolder = "_unnamed";

struct Details {
  std::optional<std::string> name;     // given by a person, see clean_name
  std::optional<std::string> board;    // the board's label when the recording started
  std::optional<std::string> project;  // the project the board was running
  bool operator==(const Details&) const = default;
};

struct Saved {
  std::optional<std::uint64_t> started;   // from the file stem
  std::optional<std::uint64_t> modified;  // the event file's modification time, ms
  std::filesystem::path path;             // the event file
  std::string board;                      // the board folder's name
  Details details;
  std::uint64_t size = 0;  // the event file's length, never 0
  bool operator==(const Saved&) const = default;
};

struct MomentKind {
  struct Boot {
    std::optional<boot::BootReason> reason;
    bool operator==(const Boot&) const = default;
  };
  struct Panic {
    std::string message;
    bool operator==(const Panic&) const = default;
  };
  struct Exception {
    std::string kind;
    bool operator==(const Exception&) const = default;
  };
  struct Detached {
    bool operator==(const Detached&) const = default;
  };
  std::variant<Boot, Panic, Exception, Detached> value;
  bool operator==(const MomentKind&) const = default;
};

struct Moment {
  MomentKind kind;
  std::size_t index = 0;  // position among the recording's events without byte events
  std::uint64_t ts = 0;
  bool operator==(const Moment&) const = default;
};

struct Summary {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::vector<Moment> moments;
  std::uint64_t events = 0;
  std::uint64_t lines = 0;
  std::uint64_t warnings = 0;
  std::uint64_t errors = 0;
  // The line the file ends in that its writer stopped in the middle of, left out of the rest.
  std::optional<monitor::CutLine> cut;

  std::size_t boots() const;
  std::size_t panics() const;
  std::size_t exceptions() const;
  // The reasons of the boot moments that have one, in order.
  std::vector<boot::BootReason> reasons() const;
};

struct Opened {
  Summary summary;
  std::vector<event::Stamped> events;  // without byte events
};

struct Limits {
  std::optional<std::chrono::milliseconds> max_age;
  std::optional<std::uint64_t> max_bytes;
};

// The folder for a board's recordings under `sessions`.
std::filesystem::path board_folder(const std::filesystem::path& sessions,
                                   const board::BoardId& board);
// <home>/sessions/<board folder>/<now ms>.jsonl. Creates nothing.
std::filesystem::path next_path(const board::BoardId& board);

Details read_details(const std::filesystem::path& recording);
Result<void> write_details(const std::filesystem::path& recording, const Details& details);
// Sets or clears the recording's name; gives the details as written.
Result<Details> rename(const std::filesystem::path& recording,
                       std::optional<std::string_view> name);
// White space runs become one space, at most 80 characters, trimmed; empty gives nothing.
std::optional<std::string> clean_name(std::string_view text);

// Saved recordings, newest first.
std::vector<Saved> saved();
std::vector<Saved> saved_in(const std::filesystem::path& sessions);

// Sums a recording up event by event, so that a recording of any length is summed up in the
// memory of its moments.
class Summarizer {
 public:
  void add(const event::Stamped& stamped);
  const Summary& summary() const { return summary_; }
  Summary take() { return std::move(summary_); }

 private:
  Summary summary_;
  std::optional<std::size_t> pending_reset_;  // index into moments
  std::size_t index_ = 0;
};

Result<Opened> open(const std::filesystem::path& recording);
Result<Summary> summary(const std::filesystem::path& recording);
Summary summarize(std::span<const event::Stamped> events);

// Deletes the event file, then the sidecar, then the board folder when nothing is left in it.
// (`delete` is a keyword.)
Result<void> remove(const std::filesystem::path& recording);

// Deletes unnamed recordings that are too old or over the total size, oldest first, leaving the
// paths in `keep` alone. Gives the deleted event files.
std::vector<std::filesystem::path> prune(const Limits& limits,
                                         std::span<const std::filesystem::path> keep);
std::vector<std::filesystem::path> prune_in(const std::filesystem::path& sessions,
                                            const Limits& limits, std::uint64_t now_ms,
                                            std::span<const std::filesystem::path> keep);

}  // namespace korl_core::recording
