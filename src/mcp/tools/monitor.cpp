// The monitor session tools: open or join a board's session in the hub, read it, write to the
// board and close it. The hub owns the port; the server only remembers each session it opened
// and where the agent's next read starts.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/session_options.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/policy.hpp"
#include "mcp/replay.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "mcp/wording.hpp"

namespace korl_mcp::tools {

using korl_core::Error;
using korl_core::Result;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace error = korl_core::error;

namespace {

// A session whose hub went with the process that served it: the agent is told it ended and how to
// watch the board again, rather than to call the tool again.
Error ended_with_hub(std::uint64_t session) {
  // The number goes into the text because the agent may hold several sessions. pick_session and
  // monitor_read both build their answer here, so a lost hub reads the same whether it is noticed
  // before or after a read.
  return Error{error::CommandFailed{fmt::format(
      "monitor session {} ended with the korl process that served the board hub, which has gone. "
      "Open another on the board with monitor_start, and read that one.",
      session)}};
}

// The byte limit of a read that gives no max_bytes of its own.
constexpr std::size_t kDefaultBytes = 16384;
// A smaller max_bytes is raised to this, so a request for 100 bytes is served as 256.
constexpr std::size_t kFewestBytes = 256;
// Seconds monitor_read waits when it was given something to wait for and no wait_s; without a
// pattern it uses the shorter kPlainWait and returns soon with what there is.
constexpr std::uint64_t kWatchedWait = 25;
constexpr std::uint64_t kPlainWait = 2;

constexpr std::string_view kReadHint =
    "Read it with monitor_read (since \"boot\" for the whole boot log, until a pattern to wait "
    "for a line).";

// What the session decodes with, told against what this project would give it.
std::string decoding_note(const Opened& opened, const std::optional<fs::path>& project_binary,
                          bool project_defmt) {
  // The phrase fits after "; " and also in the middle of a sentence, since the branches below use
  // it in both places.
  std::string_view phrase =
      opened.defmt ? "defmt frames and backtraces decode against" : "backtraces resolve against";
  const auto& s = opened.elf;
  const auto& p = project_binary;
  // With no project binary there is nothing to compare against, so the session's own binary is
  // simply named. The same holds when both paths are equal.
  if (s && (!p || *s == *p)) return fmt::format("; {} {}", phrase, s->string());
  // Both exist and differ, as when another process opened the session from its own project. Both
  // paths are told, so the agent does not take backtraces as resolved against its own build.
  if (s && p) {
    return fmt::format(
        "; the session already decodes with {}, so {} that binary, not this "
        "project's {}",
        s->string(), phrase, p->string());
  }
  if (p) return "; the session could not take this project's binary, so backtraces stay unresolved";
  // From here neither side has a binary. Only a defmt project needs a word about it, because its
  // frames cannot be read without one; otherwise the note is empty and the summary runs on
  // unchanged.
  if (project_defmt)
    return "; the project has not been built, so defmt frames stay raw until it is";
  return "";
}

}  // namespace

std::string holder(const CallContext& context) {
  // The process number tells apart two servers started by the same client, for example "korl mcp
  // (editor, process 4120)".
  return fmt::format("korl mcp ({}, process {})", context.client, ::getpid());
}

// Attaches to the board's session in the hub, which either opens one or joins the one already
// there, and records it in the server's own lists. The hub is called without sessions_mutex held;
// the lock covers only the update of the lists.
Result<Opened> open_session(Shared& server, const std::string& board, const std::string& port,
                            const std::optional<std::string>& root,
                            const korl_core::hub::MonitorOptions& options,
                            std::string_view tool) {
  // The hub first: a reconnection forgets the sessions of the hub that went, which must not be
  // taken for this one's.
  auto hub = KORL_TRY(server.hub_for(board));
  // Must be read before the session is recorded below. Afterwards the lookup would find the entry
  // just made, and every call would look like a session this server had already opened.
  auto known = server::session_on_board(server.session_list(), board);
  auto attaching = hub->attach(board, options);
  // Only a lease held by one of this server's own jobs gets the special answer. A lease held
  // elsewhere, and every other error, falls through to the KORL_TRY below and is returned as the
  // hub gave it.
  if (!attaching && attaching.error().code() == korl_core::ErrorCode::BoardLeased) {
    // The hub names the holder of the port, which for a flash of this server's own is this
    // process: the agent is to wait for its job, not for some other program.
    if (auto job = server.boards.job_on(board)) {
      return korl_core::fail(board_work::held_by_job(board, *job, tool));
    }
  }
  auto attached = KORL_TRY(std::move(attaching));
  // The root the session really decodes with goes before the caller's, since a joined session may
  // have been opened from another project.
  std::optional<std::string> chosen_root =
      attached.decoding.root ? std::optional(attached.decoding.root->string()) : root;
  {
    std::lock_guard lock(server.sessions_mutex);
    // The number stays in opened after the session is closed, which lets pick_session tell a
    // closed session from one that never existed.
    server.opened.insert(attached.session);
    // A new hub can hand out a number that an earlier hub used. If it stayed listed as gone,
    // monitor_read would report this live session as ended after each read.
    server.went_with_hub.erase(attached.session);
    auto it = server.sessions.find(attached.session);
    // A first entry starts its cursor at the point the hub gave. An entry already there keeps its
    // cursor, so opening the session again does not skip or repeat output; only its root is
    // brought up to date.
    if (it == server.sessions.end()) {
      server.sessions.emplace(attached.session, Meta{board, port, chosen_root, attached.start});
    } else if (chosen_root) {
      it->second.root = chosen_root;
    }
  }
  // The fifth value, resumed, is true only if the board's session was known before the attach and
  // the hub gave back the same number. A session left over under another number does not count.
  return Opened{attached.decoding.elf,
                attached.session,
                attached.start,
                attached.joined,
                known && known->session == attached.session,
                attached.decoding.defmt};
}

// Finds the session a tool call means. A given number must match exactly; without one, the call
// works only if a single session is open, so a write or a stop never lands on a board picked by
// chance.
Result<SessionEntry> pick_session(Shared& server, std::optional<std::uint64_t> session) {
  if (session) {
    std::lock_guard lock(server.sessions_mutex);
    auto it = server.sessions.find(*session);
    if (it != server.sessions.end()) return SessionEntry{it->first, it->second};
    // Asked before opened, because a session that went with its hub is in both sets and would
    // otherwise be reported as closed.
    if (server.went_with_hub.contains(*session)) return korl_core::fail(ended_with_hub(*session));
    if (server.opened.contains(*session)) {
      return korl_core::fail(Error{error::SessionClosed{*session}});
    }
    return korl_core::fail(Error{error::CommandFailed{fmt::format(
        "there is no monitor session {}: this server never opened one with that number. Open one "
        "with monitor_start, and pass the session its answer gives.",
        *session)}});
  }
  auto open = server.session_list();
  if (open.empty()) {
    return korl_core::fail(Error{
        error::CommandFailed{"no monitor session is open. Open one with monitor_start or run."}});
  }
  // The list names each port beside its number, such as "3 on /dev/ttyUSB0, 4 on /dev/ttyACM0", so
  // the agent can choose without another call.
  if (open.size() > 1) {
    std::vector<std::string> list;
    for (const auto& entry : open) {
      list.push_back(fmt::format("{} on {}", entry.session, entry.meta.port));
    }
    return korl_core::fail(Error{error::CommandFailed{fmt::format(
        "several monitor sessions are open ({}); pass session", fmt::join(list, ", "))}});
  }
  return open.front();
}

void remember_cursor(Shared& server, std::uint64_t session, std::uint64_t cursor) {
  std::lock_guard lock(server.sessions_mutex);
  auto it = server.sessions.find(session);
  // The session may have been closed while a read was waiting. Its cursor is then dropped, rather
  // than the entry being made again.
  if (it != server.sessions.end()) it->second.cursor = cursor;
}

Result<reply::Reply> monitor_start(CallContext& context, const params::MonitorStart& record) {
  Shared& server = *context.server;
  fs::path folder = server.project_dir(record.dir);
  std::optional<korl_core::cargo::Project> project;
  // A folder that holds no project is an error only when the caller named it. Otherwise the board
  // can still be watched, just without a project's binary or root.
  if (auto opened = korl_core::cargo::Project::open(folder)) {
    project = std::move(*opened);
  } else if (record.dir) {
    return korl_core::fail(std::move(opened).error());
  }
  korl_core::hub::MonitorOptions options = korl_core::cargo::build_release(project);
  options.baud = record.baud;
  options.reset = record.reset.value_or(true);

  std::string board, port;
  std::optional<korl_core::config::ChosenBoard> target;
  std::string cut_note;
  if (record.replay) {
    const fs::path recording = server.project_dir(record.replay);
    auto pseudo = KORL_TRY(replay::open(*server.replays, recording));
    // A recording has one path that serves as both board and port. target stays empty for it,
    // which also keeps it out of the policy check further down.
    board = port = pseudo.port.path;
    // The events before a line cut off mid-write all play; the agent is told what is missing.
    if (pseudo.cut) {
      cut_note = " Warning: " + korl_core::monitor::cut_warning(recording, *pseudo.cut) + ".";
    }
  } else {
    target = KORL_TRY(server::resolve_target(context, folder, record.port));
    board = target->id;
    port = target->port;
  }
  std::optional<std::string> root = project ? std::optional(folder.string()) : std::nullopt;
  Opened opened = KORL_TRY(open_session(server, board, port, root, options, "monitor_start"));

  auto hub = KORL_TRY(server.hub_for(board));
  bool reset_done = false;
  std::optional<Error> reset_error;
  bool reset_tried = false;
  // The hub reports a reset that did not work (a port without modem lines) only in the session's
  // log, so each reset is confirmed there before the agent is told the log starts at a boot.
  auto confirm_reset = [&] {
    // Only a failure found in the log counts against the reset. If no outcome is found, the reset
    // is taken as done.
    auto outcome = reset_outcome(*hub, opened.session, opened.start);
    if (outcome && !*outcome) {
      reset_error = std::move(*outcome).error();
    } else {
      reset_done = true;
    }
  };
  // Joining a session that already runs does not restart the board, so the reset is made here as a
  // separate step, after the project's policy has allowed it.
  if (options.reset && opened.joined) {
    reset_tried = true;
    Result<void> allowed{};
    if (!board.starts_with(replay::kPrefix) && target) {
      allowed = server::check_policy(korl_core::config::Action::Reset, *target, folder);
    }
    Result<void> reset =
        allowed ? reset_board(server, *hub, board, port, holder(context), "monitor_start")
                : std::move(allowed);
    if (reset) {
      confirm_reset();
      // A resumed session still holds the cursor of its last read. Moving it to this attach's
      // start makes the next read begin with the new boot, not with older unread lines.
      if (reset_done) remember_cursor(server, opened.session, opened.start);
    } else if (reset.error().code() == korl_core::ErrorCode::Interrupted) {
      // An interrupted call ends here with its error. Any other failed reset is only reported in
      // the answer, because the session is open and can be read all the same.
      return korl_core::fail(std::move(reset).error());
    } else {
      reset_error = std::move(reset).error();
    }
  } else if (options.reset) {
    // A new session's board was reset as the session opened.
    confirm_reset();
  }

  auto binary = project ? project->release_binary() : std::nullopt;
  std::string note = decoding_note(opened, binary, project && project->defmt);
  std::string reset_phrase;
  if (reset_done) {
    reset_phrase = " Reset the board, so monitor_read starts at the new boot.";
  } else if (reset_error) {
    reset_phrase = fmt::format(" It was not reset: {}", agent_sentence(*reset_error));
  } else if (!reset_tried && opened.joined && !opened.resumed) {
    // A resumed session that was not reset gets no phrase: its cursor was kept, so the next read
    // goes on from the last one and not from this call.
    reset_phrase = " Left it running; monitor_read starts at what arrives after this call.";
  }
  std::string summary;
  if (opened.resumed) {
    summary = fmt::format("Monitor session {} was already open on {}{}.{} {}", opened.session, port,
                          note, reset_phrase, kReadHint);
  } else if (opened.joined) {
    summary = fmt::format(
        "Joined monitor session {}, which another korl process already had open on {} (board "
        "{}){}.{} {}",
        opened.session, port, board, note, reset_phrase, kReadHint);
  } else if (reset_error) {
    // The session counts as opened although the reset failed, so the reason stands inside the
    // summary and the answer is still a success.
    summary = fmt::format(
        "Monitor session {} is open on {} (board {}){}. It was not reset ({}), so its log does not "
        "start at a boot: monitor_read shows what the board prints from now on. {}",
        opened.session, port, board, note, agent_sentence(*reset_error), kReadHint);
  } else {
    summary = fmt::format("Monitor session {} is open on {} (board {}){}. {}", opened.session, port,
                          board, note, kReadHint);
  }
  summary += cut_note;
  Json reset_report = nullptr;
  if (reset_error) {
    reset_report = korl_core::ErrorReport{reset_error->code(), agent_sentence(*reset_error)};
  }
  return reply::Reply(std::move(summary),
                      Json{{"session", opened.session},
                           {"board", board},
                           {"port", port},
                           {"reused", opened.joined},
                           {"joined", opened.joined},
                           {"reset", reset_done},
                           {"elf", opened.elf ? Json(opened.elf->string()) : Json(nullptr)},
                           {"reset_error", std::move(reset_report)}});
}

Result<reply::Reply> monitor_read(CallContext& context, const params::MonitorRead& record,
                                  const std::shared_ptr<std::atomic<bool>>& cancel) {
  Shared& server = *context.server;
  SessionEntry entry = KORL_TRY(pick_session(server, record.session));
  auto watch = KORL_TRY(watch_for(record.until, record.expect, record.reject));
  auto since = record.since.value_or(params::Since::new_);
  // An explicit cursor goes before since. With a saved cursor of 120, a plain call starts at 120,
  // a call with cursor 40 starts at 40, and any since other than new starts at 0.
  std::uint64_t start =
      record.cursor ? *record.cursor : (since == params::Since::new_ ? entry.meta.cursor : 0);
  korl_core::hub::wire::Filtering filter{record.level, record.module, record.pattern,
                                         since == params::Since::boot};
  KORL_CHECK(filter.filter());  // BadPattern before the hub is asked

  bool watched = !watch.expect().empty() || !watch.reject().empty();
  std::uint64_t wait =
      std::min(record.wait_s.value_or(watched ? kWatchedWait : kPlainWait), params::kMaxWait);
  std::size_t max_events = event_limit(record.max_events);
  std::size_t max_bytes =
      record.max_bytes ? std::max(*record.max_bytes, kFewestBytes) : kDefaultBytes;
  auto hub = KORL_TRY(server.hub_for(entry.meta.board));
  auto read = collect_events(
      *hub, ReadRequest{entry.session, start, max_events, filter, cancel, wait, context.arrived},
      watch);
  {
    // Taking a new hub forgets the sessions of the one that went; a read that lost the hub
    // under it ends its session the same way.
    std::lock_guard lock(server.sessions_mutex);
    // Only an unreachable remote hub means the session is gone. Other read errors leave the
    // session recorded and are returned after this block.
    const bool lost = !read && read.error().is<error::HubUnreachable>() && hub->is_remote();
    // The erase result matters: if another call has already removed the session, it is not marked
    // as having gone with the hub.
    if (lost && server.sessions.erase(entry.session) > 0) {
      server.went_with_hub.insert(entry.session);
    }
    // Checked after successful reads too. If hub_for had to take a new hub, the number belonged to
    // the old one, and whatever was read under it now must not be passed off as this session's
    // log.
    if (server.went_with_hub.contains(entry.session)) {
      return korl_core::fail(ended_with_hub(entry.session));
    }
  }
  Collected collected = KORL_TRY(std::move(read));
  ReadContext shaping{entry.meta, entry.meta.port, entry.session, filter.since_boot,
                      wait,       max_events,      max_bytes};
  reply::Reply reply = read_session(shaping, watch, collected);
  // The cursor is saved only once the reply has been shaped, so a read that fails leaves the next
  // one starting at the same place.
  remember_cursor(server, entry.session, shaping.meta.cursor);
  return reply;
}

Result<reply::Reply> monitor_write(CallContext& context, const params::MonitorWrite& record) {
  Shared& server = *context.server;
  SessionEntry entry = KORL_TRY(pick_session(server, record.session));
  std::string bytes = record.data;
  // The newline is added unless the caller turns it off, so "help" goes out as 5 bytes, and empty
  // data still sends a single newline. The reply counts the added byte.
  if (record.newline.value_or(true)) bytes += '\n';
  // While a job of this server writes the board, its reader has let go of the port.
  auto hold = KORL_TRY(server.boards.for_call(entry.meta.board, "monitor_write"));
  KORL_CHECK(
      KORL_TRY(server.hub_for(entry.meta.board))
          ->write(entry.meta.board,
                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  std::string count =
      bytes.size() == 1 ? std::string("1 byte") : fmt::format("{} bytes", bytes.size());
  return reply::Reply(fmt::format("Sent {} to {} (session {}). Read the answer with monitor_read.",
                                  count, entry.meta.port, entry.session),
                      Json{{"session", entry.session}, {"bytes", bytes.size()}});
}

Result<reply::Reply> monitor_stop(CallContext& context, const params::MonitorStop& record) {
  Shared& server = *context.server;
  SessionEntry entry = KORL_TRY(pick_session(server, record.session));
  // Detached before it is forgotten here. The number remains in opened, so a later call that names
  // it is told the session is closed, not that it never existed.
  KORL_TRY(server.hub_for(entry.meta.board))->detach(entry.session);
  {
    std::lock_guard lock(server.sessions_mutex);
    server.sessions.erase(entry.session);
  }
  return reply::Reply(
      fmt::format("Closed monitor session {} on {}.", entry.session, entry.meta.port),
      Json{{"session", entry.session}, {"port", entry.meta.port}});
}

}  // namespace korl_mcp::tools
