/*
 * Turns agent tool calls into lines of a log and follows that log as it grows. An entry starts in
 * Entry::begin, takes its result through one of the finish methods, and append writes the line
 * that log_line builds. On the reading side Tail::poll cuts new bytes into lines and passes each
 * to read_entry. to_json and entry_from_json must agree on keys and outcome names, or poll
 * silently drops what append wrote.
 */
#include "core/agent/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/model/event.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::audit {

using json::Json;

namespace {

// Members that carry nothing worth showing: a tool's unset option or its empty list.
bool says_nothing(const Json& v) {
  return v.is_null() || (v.is_array() && v.empty());
}

std::string shown(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::compact(v);
}

}  // namespace

std::string_view Outcome::name() const {
  switch (kind_) {
    case Kind::Ok:
      return "ok";
    case Kind::Denied:
      return "denied";
    case Kind::Failed:
      return "failed";
  }
  return "ok";
}

std::vector<std::pair<std::string, std::string>> Entry::arguments() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (args.is_object()) {
    for (const auto& [name, value] : args.items()) {
      if (!says_nothing(value)) pairs.emplace_back(name, shown(value));
    }
  } else if (!says_nothing(args)) {
    pairs.emplace_back("", shown(args));
  }
  return pairs;
}

void to_json(Json& j, const Entry& entry) {
  // Keys come out in the order they are assigned, and an unset optional leaves its key out instead
  // of writing null; only `args` may appear as null.
  j = Json::object();
  j["ts"] = entry.ts;
  j["client"] = entry.client;
  j["tool"] = entry.tool;
  j["args"] = entry.args;
  if (entry.board) j["board"] = *entry.board;
  if (entry.project) j["project"] = *entry.project;
  j["outcome"] = std::string(entry.outcome.name());
  if (const ErrorReport* detail = entry.outcome.detail()) j["detail"] = *detail;
  if (entry.denied) j["denied"] = *entry.denied;
  if (entry.needs_human) j["needs_human"] = *entry.needs_human;
  j["ms"] = entry.ms;
}

std::string log_line(const Entry& entry) {
  Json j;
  to_json(j, entry);
  // JSON escapes a line feed inside a string, so the one added below is the line's only one and
  // poll can split on it.
  std::string line = json::compact(j);
  line += '\n';
  return line;
}

Result<Entry> entry_from_json(const Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "agent log entry"));
  Entry entry;
  entry.ts = KORL_TRY(r.integer<uint64_t>("ts"));
  entry.client = KORL_TRY(r.text("client"));
  entry.tool = KORL_TRY(r.text("tool"));
  if (const Json* args = r.find("args")) entry.args = *args;
  entry.board = KORL_TRY(r.opt_text("board"));
  entry.project = KORL_TRY(r.opt_text("project"));
  std::string outcome = KORL_TRY(r.text("outcome"));
  if (outcome == "ok") {
    // `present` treats a null as absent, so `"detail":null` is accepted here, while `required`
    // below refuses it for denied and failed.
    if (r.present("detail")) {
      return fail(json::read_error("an ok outcome of an agent log entry has no `detail`"));
    }
  } else if (outcome == "denied" || outcome == "failed") {
    ErrorReport detail = KORL_TRY(report_from_json(*KORL_TRY(r.required("detail"))));
    entry.outcome = outcome == "denied" ? Outcome::denied(std::move(detail))
                                        : Outcome::failed(std::move(detail));
  } else {
    return fail(json::read_error(
        fmt::format("unknown outcome `{}`, expected one of `ok`, `denied`, `failed`", outcome)));
  }
  if (r.present("denied")) entry.denied = KORL_TRY(config::action_from_json(*r.find("denied")));
  if (r.present("needs_human")) {
    entry.needs_human = KORL_TRY(recover::needs_human_from_json(*r.find("needs_human")));
  }
  entry.ms = KORL_TRY(r.integer<uint64_t>("ms"));
  return entry;
}

// Takes both clocks: the wall clock dates the entry, the steady one lets finish measure a duration
// that a change of the system time cannot distort.
Entry Entry::begin(std::string client, std::string tool, Json args) {
  Entry entry;
  entry.ts = event::now_ms();
  entry.client = std::move(client);
  entry.tool = std::move(tool);
  entry.args = std::move(args);
  entry.opened = std::chrono::steady_clock::now();
  return entry;
}

void Entry::set_board(std::string value) {
  board = std::move(value);
}

void Entry::set_project(const std::filesystem::path& value) {
  project = value.string();
}

void Entry::set_needs_human(recover::NeedsHuman value) {
  needs_human = std::move(value);
}

// Expects an entry from begin: with `opened` left at its default the result would count from the
// steady clock's epoch. The cast truncates, so 1.9 ms is stored as 1.
Entry& Entry::finish(Outcome value, std::optional<config::Action> action) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - opened)
                     .count();
  ms = elapsed <= 0 ? 0 : static_cast<uint64_t>(elapsed);
  outcome = std::move(value);
  denied = action;
  return *this;
}

Entry& Entry::finish_failed(ErrorReport report) {
  return finish(Outcome::failed(std::move(report)), std::nullopt);
}

Entry& Entry::finish_error(const Error& error) {
  // The error code alone decides between denied and failed; the variant only supplies the action.
  // A name such as "Erase", which action_from_name does not know, still gives denied, with no
  // action recorded.
  if (error.code() != ErrorCode::PolicyDenied) return finish_failed(error.report());
  std::optional<config::Action> action;
  if (const auto* refusal = std::get_if<error::PolicyDenied>(&error.variant())) {
    action = config::action_from_name(refusal->action);
  }
  return finish(Outcome::denied(error.report()), action);
}

bool Entry::operator==(const Entry& o) const {
  // Compared by hand, so a new field of Entry counts for equality only once it is added here.
  return ts == o.ts && client == o.client && tool == o.tool && args == o.args && board == o.board &&
         project == o.project && outcome == o.outcome && denied == o.denied &&
         needs_human == o.needs_human && ms == o.ms;
}

Result<void> append(const Entry& entry) {
  paths::mark_home();
  return append_to(paths::agent_log(), entry);
}

Result<void> append_to(const std::filesystem::path& log, const Entry& entry,
                       std::chrono::milliseconds lock_wait) {
  auto failed = [&](IoError e) { return fail(error::WriteFailed{log.string(), std::move(e)}); };
  const std::string line = log_line(entry);
  if (log.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(log.parent_path(), ec);
    if (ec) return failed(IoError::from(ec));
  }
  // O_APPEND moves to the current end on each write, also when another process has grown the file
  // since the open. O_NONBLOCK makes a FIFO without a reader fail here, and O_NOFOLLOW does the
  // same for a link.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                  0666);
  if (fd < 0) return failed(IoError::last());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    IoError e = IoError::last();
    ::close(fd);
    return failed(std::move(e));
  }
  // A device or a FIFO that has a reader can pass the open, so the type is checked on the
  // descriptor that will be written.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(IoError::other("not a regular file"));
  }
  // One write puts a line at the end whole; the lock keeps another writer out should the system
  // take the line in pieces. Writers hold it for one write, so a lock held longer than the wait
  // belongs to something stuck, and the line goes in without it.
  auto deadline = std::chrono::steady_clock::now() + lock_wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A held lock or an interrupted call is tried again; any other failure, such as a file system
    // without locks, goes on to write unlocked.
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::size_t done = 0;
  int error = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as EIO, since trying again could loop forever.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);  // also gives the lock back
  if (error != 0) return failed(IoError::from_errno(error));
  return {};
}

Result<Entry> read_entry(std::string_view line) {
  Json j = KORL_TRY(json::parse_strict(line));
  return entry_from_json(j);
}

Tail::Tail(size_t limit) : path_(paths::agent_log()), limit_(limit) {}

// Sizes the log, starts over if it shrank, reads the unread bytes, joins them to the pending tail
// and turns complete lines into entries. A missing file keeps size 0, so a deletion follows the
// same path as a truncation.
Result<bool> Tail::poll() {
  uint64_t size = 0;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return fail(Error::io(IoError::last()));
  }

  bool removed = false;
  if (size < offset_) {
    // Truncated, replaced by something shorter or deleted: what was read no longer describes the
    // file, so start over from its beginning.
    removed = !entries_.empty();
    entries_.clear();
    pending_.clear();
    offset_ = 0;
  }
  if (size == offset_) return removed;

  // At most the last MiB is read. When older data is skipped, one more byte is read from just
  // before the window: the window's first line is whole exactly when that byte is a line feed.
  uint64_t start = offset_;
  // With 3145728 unread bytes from offset 0, start is 2097151, one byte before the last 1048576.
  if (size - offset_ > kWindow + 1) start = size - kWindow - 1;
  bool skipped = start > offset_;
  std::string bytes = KORL_TRY(files::read_range(path_, start, size));
  offset_ = start + bytes.size();

  std::string_view fresh = bytes;
  if (skipped) {
    // The rest of the pending line lies in the skipped part, so it can no longer be completed.
    pending_.clear();
    size_t first_end = fresh.find('\n');
    fresh = first_end == std::string_view::npos ? std::string_view{} : fresh.substr(first_end + 1);
  }
  pending_.append(fresh);

  bool added = false;
  size_t complete = pending_.rfind('\n');
  if (complete != std::string::npos) {
    // Converted only after the cut at a line feed: a character split between two polls still waits
    // in pending_ as raw bytes and is not replaced too early.
    std::string text = text::lossy_utf8(std::string_view(pending_).substr(0, complete + 1));
    pending_.erase(0, complete + 1);
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Anything else in the log (a foreign or damaged line) is passed over without a word.
      if (auto entry = read_entry(line)) {
        entries_.push_back(std::move(*entry));
        added = true;
      }
    }
  }
  if (entries_.size() > limit_) {
    // Newest entries are at the back: five entries under a limit of 3 lose the first two.
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - limit_));
  }
  // With nothing kept (a limit of 0) added entries leave the list as it was.
  return removed || (added && limit_ > 0);
}

}  // namespace korl_core::audit
