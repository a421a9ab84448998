// The agent audit log, agent.log in the home folder: one compact JSON object per line for every
// tool call an agent makes, only ever appended. This module owns the line's form (the one writer
// and reader of an entry) and the follower that the desktop uses to show agent activity as the log
// grows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/device/recover.hpp"
#include "core/project/config/config.hpp"

namespace korl_core::audit {

// How a call ended. In the JSON line it is not an object of its own: `outcome` carries the name
// and `detail` the error report of denied and failed.
class Outcome {
 public:
  enum class Kind { Ok, Denied, Failed };

  Outcome() = default;  // ok
  static Outcome ok() { return Outcome{}; }
  static Outcome denied(ErrorReport detail) { return Outcome{Kind::Denied, std::move(detail)}; }
  static Outcome failed(ErrorReport detail) { return Outcome{Kind::Failed, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // "ok", "denied" or "failed".
  std::string_view name() const;
  // The error that ended the call; nullptr for ok.
  const ErrorReport* detail() const { return kind_ == Kind::Ok ? nullptr : &detail_; }

  bool operator==(const Outcome&) const = default;

 private:
  Outcome(Kind kind, ErrorReport detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::Ok;
  ErrorReport detail_;  // default for ok, so that equality ignores it
};

// One agent tool call.
struct Entry {
  uint64_t ts = 0;  // when the call began, ms since the Unix epoch
  std::string client;
  std::string tool;
  json::Json args;  // as received; null when the line has none
  std::optional<std::string> board;
  std::optional<std::string> project;  // as displayed
  Outcome outcome;
  std::optional<config::Action> denied;  // the action the project's agent policy refused
  std::optional<recover::NeedsHuman> needs_human;
  uint64_t ms = 0;  // how long the call took
  // When the call began on the monotonic clock, for `ms`; never written.
  std::chrono::steady_clock::time_point opened{};

  // The entry of a call that starts now: ts and the opening instant are taken here.
  static Entry begin(std::string client, std::string tool, json::Json args);
  // Each replaces an earlier value.
  void set_board(std::string board);
  void set_project(const std::filesystem::path& project);
  void set_needs_human(recover::NeedsHuman needs_human);
  // Closes the entry: ms is the time since it was opened, saturating.
  Entry& finish(Outcome outcome, std::optional<config::Action> denied);
  Entry& finish_failed(ErrorReport report);
  // The outcome from the call's result: ok, denied (with the refused action) for the policy's
  // refusal, failed for any other error.
  template <typename T>
  Entry& finish_with(const Result<T>& result) {
    return result ? finish(Outcome::ok(), std::nullopt) : finish_error(result.error());
  }
  Entry& finish_error(const Error& error);

  // The arguments for display as (name, text) pairs: an object's members in their own order,
  // null and empty-array members left out, strings unquoted and anything else as compact JSON.
  // Null or an empty array gives no pairs; any other single value one pair with an empty name.
  std::vector<std::pair<std::string, std::string>> arguments() const;

  // The opening instant is not part of what an entry says.
  bool operator==(const Entry& other) const;
};

// Keys in the order they are written: ts, client, tool, args, board and project when known,
// outcome, detail unless ok, denied and needs_human when set, ms.
void to_json(json::Json& j, const Entry& entry);
// The entry as it goes into the log: compact JSON and one line feed, to be written in one write.
std::string log_line(const Entry& entry);

// Appends the entry's line to agent.log in the home folder, or to `log`: missing folders are
// created, and the line goes in with one write at the end of the file while the file is locked
// against other writers, so that lines of concurrent agent servers never mix. WriteFailed naming
// the file.
//
// Only a regular file is appended to: a FIFO, a device or a link at the log's place fails at once
// (opened without blocking and without following links), since the append sits in every agent
// tool call. A lock that another writer does not give back within `lock_wait` is not waited for
// longer: the line then goes in with its one write unlocked.
inline constexpr std::chrono::milliseconds kLockWait{1000};
Result<void> append(const Entry& entry);
Result<void> append_to(const std::filesystem::path& log, const Entry& entry,
                       std::chrono::milliseconds lock_wait = kLockWait);

// Keys in any order, unknown keys skipped; a key given twice, a missing required key (ts, client,
// tool, outcome, ms, and detail for denied and failed) or a value of the wrong kind fails, as does
// a detail on an ok outcome.
Result<Entry> entry_from_json(const json::Json& j);
// Exactly one JSON object, white space around it allowed.
Result<Entry> read_entry(std::string_view line);

// Follows agent.log as it grows. Belongs to one thread at a time.
class Tail {
 public:
  // The most bytes one poll reads, however large the log: older data is skipped.
  static constexpr uint64_t kWindow = 1 << 20;

  // A tail of the home folder's agent.log, as the home folder is now, keeping the newest `limit`
  // entries. Reads nothing yet.
  explicit Tail(size_t limit);

  // Reads what was appended since the last poll. True when the kept entries changed: entries were
  // added, or the list was emptied because the log shrank or went away. A missing log is no error;
  // any other file-system failure is Io and leaves the read position where it was, so the next
  // poll reads the same bytes again.
  Result<bool> poll();

  // Oldest first, at most limit() of them.
  const std::vector<Entry>& entries() const { return entries_; }
  const std::filesystem::path& path() const { return path_; }
  size_t limit() const { return limit_; }
  // Bytes of the log consumed so far.
  uint64_t offset() const { return offset_; }

 private:
  std::filesystem::path path_;
  std::string pending_;  // bytes after the last complete line: a line still being written
  std::vector<Entry> entries_;
  size_t limit_;
  uint64_t offset_ = 0;
};

}  // namespace korl_core::audit
