// The flash and run tools: build, write the firmware through the hub with one retry at 115200
// baud, and tell the agent how the board came back; run then follows the boot log.
#include <chrono>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/device/recover.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/session_options.hpp"
#include "core/model/boot_phrase.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/policy.hpp"
#include "core/sys/link.hpp"
#include "mcp/replay.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp::tools {

using korl_core::Error;
using korl_core::Result;
using korl_core::error::Interrupted;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace recover = korl_core::recover;

namespace {

constexpr std::size_t kRunBytes = 16384;
constexpr std::uint64_t kPlainTimeout = 5;
constexpr std::uint64_t kWatchedTimeout = 30;
// The step of a flash that a cancel does not cut: cut part-way, the board has no whole firmware.
constexpr std::string_view kWriting = "writing the board";
constexpr std::string_view kRetryLine =
    "korl: the bootloader did not answer; retrying at 115200 baud";

// Where the new firmware's log begins: right after the flash's `flashed` event, the newest one
// from `cursor` on. Nothing when the ring no longer holds it.
std::optional<std::uint64_t> after_flashed(HubHandle& hub, std::uint64_t session,
                                           std::uint64_t cursor) {
  constexpr std::size_t kScan = 2000;
  std::optional<std::uint64_t> found;
  // The flash is over, so what a board keeps printing after `end` cannot hold its event.
  auto end = hub.end(session);
  if (!end) return found;
  while (cursor < *end) {
    auto batch = hub.read(session, {}, cursor, kScan, std::chrono::milliseconds(0));
    if (!batch || batch->events.empty()) return found;
    for (const auto& item : batch->events) {
      if (std::holds_alternative<korl_core::event::Flashed>(item.event)) found = item.seq + 1;
    }
    cursor = batch->next;
  }
  return found;
}

// What flash and run share before the flash: the project, its board and what the policy says.
struct Prepared {
  fs::path folder;
  korl_core::cargo::Project project;
  korl_core::config::ChosenBoard target;
  korl_core::config::ProjectConfig config;
};

Result<Prepared> prepare(CallContext& context, const std::optional<std::string>& dir,
                         const std::optional<std::string>& port) {
  fs::path folder = context.server->project_dir(dir);
  auto project = KORL_TRY(korl_core::cargo::Project::open(folder));
  auto target = KORL_TRY(server::resolve_target(context, folder, port));
  KORL_CHECK(server::check_policy(korl_core::config::Action::Flash, target, folder));
  auto config = KORL_TRY(korl_core::config::ProjectConfig::load(folder));
  return Prepared{std::move(folder), std::move(project), std::move(target), std::move(config)};
}

// The build step unless extra arguments are given (the flashing command then builds with them):
// its facts, or the failure reply to answer with. What would end the flash after it is checked
// first, as the command line does: a build may take minutes only to end at a missing flashing
// tool or at a speed of 0.
Result<std::variant<std::optional<Built>, reply::Reply>> maybe_build(
    const korl_core::cargo::Project& project, const std::vector<std::string>& extra,
    std::optional<std::uint32_t> baud, jobs::Job& job) {
  KORL_CHECK(korl_core::cargo::ensure_flash_tools());
  KORL_CHECK(korl_core::monitor::check_speed(baud));
  if (!extra.empty()) return std::optional<Built>();
  auto step = KORL_TRY(build_step(project, {}, job));
  if (auto* failed = std::get_if<reply::Reply>(&step)) return std::move(*failed);
  return std::optional<Built>(std::move(std::get<Built>(step)));
}

// Both attempts under one hold of the board, so that no call of this server slips in between.
recover::Flashed flash_with_retry(CallContext& context, const std::string& board,
                                  const korl_core::cargo::Project& project,
                                  const std::vector<std::string>& extra,
                                  std::optional<std::uint32_t> baud, jobs::Job& job) {
  auto hold = context.server->boards.for_job(board, {job.id(), job.tool()});
  if (!hold) return recover::Flashed{{}, korl_core::fail(std::move(hold).error())};
  return recover::flash_with_retry(
      baud, *job.cancel_flag(), [&](std::string_view) { job.push_line(std::string(kRetryLine)); },
      [&](std::optional<std::uint32_t> attempt, std::vector<std::string>& lines) {
        return flash_once(context, board, project, extra, attempt, job, lines);
      });
}

// Whether a line of the flashing tool shows it at the board: its first try to connect, or a
// write. Before that (cargo espflash still building the project) a cancel stops it.
bool reaches_the_board(const korl_core::espflash::FlashOutput& output) {
  const auto* line = std::get_if<korl_core::espflash::OutputLine>(&output);
  if (line == nullptr) return true;
  std::string_view text = line->text;
  // espflash's log lines begin with their time and level in brackets.
  if (text.starts_with('[')) {
    auto end = text.find(']');
    if (end != std::string_view::npos) text.remove_prefix(end + 1);
  }
  while (text.starts_with(' ')) text.remove_prefix(1);
  return text.starts_with("Connecting");
}

// The board as flash and run find it before their build, as the terminal's commands look: a hub
// whose serving korl does not answer, a job of this server on the board, another holder's lease
// or a korl's flash of the board refuse the call now, not after a build of minutes.
Result<void> board_free(CallContext& context, const korl_core::config::ChosenBoard& target,
                        std::string_view tool) {
  Shared& server = *context.server;
  auto hub = KORL_TRY(server.hub_for(target.id));
  if (auto use = server.boards.job_on(target.id)) {
    return korl_core::fail(board_work::held_by_job(target.id, *use, tool));
  }
  if (target.port.starts_with(replay::kPrefix)) return {};
  const std::string own = holder(context);
  for (auto other : {hub->holder(target.id), korl_core::hub::flash_lock::holder(target.port)}) {
    if (other && *other != own) {
      return korl_core::fail(Error{korl_core::error::BoardLeased{target.id, std::move(*other)}});
    }
  }
  return {};
}

// The board is the job's from before its build: a second flash or run of this server asked
// meanwhile is refused at once, naming this job, instead of building only to be refused at the
// board.
Result<board_work::Hold> reserve_board(CallContext& context,
                                       const korl_core::config::ChosenBoard& target,
                                       const jobs::Job& job) {
  return context.server->boards.reserve(target.id, {job.id(), job.tool()});
}

// The sentence of a flash made again after its server ended, from what the flash said of it
// ("… ended during the flash; flashing again here").
std::string reflash_sentence(std::string_view said) {
  constexpr std::string_view kAgain = "; flashing again";
  auto at = said.find(kAgain);
  if (at == std::string_view::npos) return fmt::format(" {}.", said);
  std::string_view where = said.substr(at + kAgain.size());
  return fmt::format(" {}, so it was flashed again from the start{}.", said.substr(0, at), where);
}

// A failed flash whose tool had begun to write the board (a board unplugged part-way fails so):
// the agent reads that the board may be half-written in the answer, and its audit log keeps the
// same sentence as the error.
reply::Reply half_written(reply::Reply reply, std::string_view port) {
  std::string_view stop = reply.summary().ends_with('.') ? "" : ".";
  std::string summary = fmt::format(
      "{}{} It failed after it began writing, so the board on {} may be half-written; call flash "
      "again to write it whole.",
      reply.summary(), stop, port);
  Json data = reply.data();
  if (auto error = data.find("error"); error != data.end() && error->is_object()) {
    (*error)["message"] = summary;
  }
  reply::Reply noted(std::move(summary), std::move(data));
  if (reply.detail()) noted.set_detail(*reply.detail());
  noted.set_error(true);
  return noted;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Result<void> flash_once(CallContext& context, const std::string& board,
                        const korl_core::cargo::Project& project,
                        const std::vector<std::string>& extra, std::optional<std::uint32_t> baud,
                        jobs::Job& job, std::vector<std::string>& lines) {
  // A cancel that came before the attempt keeps it from starting, and one that comes while the
  // flashing tool still builds stops it; once the tool is at the board, the write runs to its
  // end. The end of this server stops it wherever it is (the hub's stop of every flash).
  auto hub = KORL_TRY(context.server->hub_for(board));
  // No stop crosses the socket to a hub of another process: there the whole run is the write
  // that a cancel does not cut.
  bool at_board = hub->is_remote();
  if (job.cancelled() || (at_board && !job.begin_unstoppable(std::string(kWriting)))) {
    return korl_core::fail(Error{Interrupted{}});
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  job.cut_on_cancel(stop);
  korl_core::hub::FlashOptions options{baud, extra, holder(context)};
  options.stop = stop;
  // A process serving the hub that ends during the flash leaves it to this server to finish.
  korl_core::hub::client::Survival survival{
      [&](const std::shared_ptr<HubHandle>&) { return context.server->hub(); },
      [&](const std::string& text) {
        job.push_line("korl: " + text);
        context.reflashed = text;
      }};
  auto flashed = korl_core::hub::client::flash_surviving(
      hub, board, project.dir, options,
      [&](const korl_core::espflash::FlashOutput& output) {
        // A cancel that came first has raised the stop already.
        if (!at_board && reaches_the_board(output)) {
          at_board = true;
          (void)job.begin_unstoppable(std::string(kWriting));
        }
        if (std::holds_alternative<korl_core::espflash::Written>(output)) context.wrote = true;
        feed_flash_output(job, lines, output);
      },
      survival);
  job.cut_on_cancel(nullptr);
  job.end_unstoppable();
  return flashed;
}

Result<reply::Reply> flash_failure(const Error& error, const recover::Flashed& flashed,
                                   std::string_view port, bool wrote) {
  if (error.is<korl_core::error::Interrupted>()) return korl_core::fail(error);
  Error shown = recover::busy_port(flashed.lines, port).value_or(error);
  std::vector<std::string> tail = last_lines(flashed.lines);
  reply::Reply reply = reply::Reply::from_error(shown);
  reply.set("tail", tail);
  reply.set("retried", flashed.at_slow_baud);
  reply.set_detail(fmt::format("{}", fmt::join(tail, "\n")));
  if (auto human = flashed.needs_human()) {
    reply = reply::Reply(fmt::format("Flashing failed and needs a person: {}", human->message),
                         reply.data())
                .with("needs_human", Json(*human));
    reply.set_detail(fmt::format("{}", fmt::join(tail, "\n")));
    reply.set_error(true);
  }
  if (wrote && reply.summary().find("half-written") == std::string::npos) {
    reply = half_written(std::move(reply), port);
  }
  return reply;
}

Result<reply::Reply> flash(CallContext& context, const params::Flash& record, jobs::Job& job) {
  auto prepared = KORL_TRY(prepare(context, record.dir, record.port));
  const auto& target = prepared.target;
  KORL_CHECK(board_free(context, target, "flash"));
  std::optional<board_work::Hold> reserved = KORL_TRY(reserve_board(context, target, job));
  std::optional<std::uint32_t> baud = record.baud;
  if (!baud) baud = KORL_TRY(prepared.config.flash_speed(prepared.project.dir));
  auto started = std::chrono::steady_clock::now();
  auto step = KORL_TRY(maybe_build(prepared.project, record.extra, baud, job));
  if (auto* failed = std::get_if<reply::Reply>(&step)) return std::move(*failed);
  auto& built = std::get<std::optional<Built>>(step);

  Shared& server = *context.server;
  auto session = server::session_on_board(server.session_list(), target.id);
  auto hub = KORL_TRY(server.hub_for(target.id));
  std::optional<std::uint64_t> cursor;
  if (session) {
    if (auto end = hub->end(session->session)) cursor = *end;
  }
  auto flashed = flash_with_retry(context, target.id, prepared.project, record.extra, baud, job);
  reserved.reset();
  if (!flashed.result) {
    return flash_failure(flashed.result.error(), flashed, target.port, context.wrote);
  }
  // A flash made again through another server leaves the sessions of the one that ended behind.
  std::optional<SessionEntry> closed;
  if (session && !server::session_on_board(server.session_list(), target.id)) {
    closed = std::move(session);
    session.reset();
  }
  std::optional<Boot> boot;
  if (session && cursor)
    boot = wait_for_boot(*KORL_TRY(server.hub_for(target.id)), session->session, *cursor);

  std::uint64_t elapsed = ms_since(started);
  std::string summary = fmt::format("Flashed {} to {} in {}", prepared.project.label(), target.port,
                                    jobs::elapsed_text(elapsed));
  if (built && built->size) summary += fmt::format(" ({})", size_text(*built->size));
  summary += ".";
  if (context.reflashed) summary += reflash_sentence(*context.reflashed);
  if (closed) {
    summary += fmt::format(
        " Monitor session {} ended with the server that went; open another with monitor_start "
        "to watch the board.",
        closed->session);
  } else if (!session) {
    summary += " Watch it boot with monitor_start and monitor_read, or use run next time.";
  } else if (!boot) {
    summary += fmt::format(
        " Monitor session {} follows the new boot; read it with monitor_read since \"boot\".",
        session->session);
  } else {
    summary += fmt::format(
        " It booted again ({}); monitor session {} follows the new boot, read it with "
        "monitor_read since \"boot\".",
        korl_core::boot::phrase(boot->reason), session->session);
  }
  Json size = nullptr;
  if (built && built->size) {
    size = Json{{"flash", built->size->flash},
                {"ram", built->size->ram},
                {"app_partition",
                 built->size->app_partition ? Json(*built->size->app_partition) : Json(nullptr)}};
  }
  Json project_json = KORL_TRY(korl_core::cargo::json_form(prepared.project));
  return reply::Reply(std::move(summary),
                      Json{{"project", std::move(project_json)},
                           {"board", Json(target)},
                           {"elapsed_ms", ms_since(started)},
                           {"size", std::move(size)},
                           {"session", session ? Json(session->session) : Json(nullptr)},
                           {"boot", boot_json(boot)},
                           {"retried", flashed.at_slow_baud}});
}

Result<reply::Reply> run(CallContext& context, const params::Run& record, jobs::Job& job) {
  auto watch = KORL_TRY(watch_for(record.until, record.expect, record.reject));
  auto prepared = KORL_TRY(prepare(context, record.dir, record.port));
  const auto& target = prepared.target;
  KORL_CHECK(board_free(context, target, "run"));
  std::optional<board_work::Hold> reserved = KORL_TRY(reserve_board(context, target, job));
  std::optional<std::uint32_t> baud = KORL_TRY(prepared.config.flash_speed(prepared.project.dir));
  auto step = KORL_TRY(maybe_build(prepared.project, record.extra, baud, job));
  if (auto* failed = std::get_if<reply::Reply>(&step)) return std::move(*failed);

  Shared& server = *context.server;
  auto options = korl_core::cargo::build_release(prepared.project);
  options.reset = false;
  Opened opened =
      KORL_TRY(open_session(server, target.id, target.port, prepared.folder.string(), options,
                            "run"));
  auto hub = KORL_TRY(server.hub_for(target.id));
  std::uint64_t cursor = KORL_TRY(hub->end(opened.session));
  auto flashed = flash_with_retry(context, target.id, prepared.project, record.extra, baud, job);
  reserved.reset();
  if (!flashed.result) {
    return flash_failure(flashed.result.error(), flashed, target.port, context.wrote);
  }
  const std::string reflashed = context.reflashed ? reflash_sentence(*context.reflashed) : "";
  if (auto now = KORL_TRY(server.hub_for(target.id)); now != hub) {
    // The server that ended during the flash took the session with it: the watch goes on
    // through the one that flashed the board again.
    hub = std::move(now);
    opened = KORL_TRY(open_session(server, target.id, target.port, prepared.folder.string(),
                                   options, "run"));
    cursor = opened.start;
  }
  if (job.cancelled()) {
    // The cancel came while the flash wrote the board: the board runs the new firmware, and what
    // the cancel still stops is the watch.
    return reply::Reply(fmt::format("Built and flashed {} to {}.{} The boot log was not watched. "
                                    "Session {} stays open; continue with monitor_read.",
                                    prepared.project.label(), target.port, reflashed,
                                    opened.session),
                        Json{{"session", opened.session}, {"board", Json(target)}});
  }
  job.set_progress("flashed; watching the boot log", std::nullopt);

  std::uint64_t timeout =
      record.timeout_s.value_or(watch.expect().empty() ? kPlainTimeout : kWatchedTimeout);
  std::size_t max_events = event_limit(record.max_events);
  // The watch starts where the flash ended, not at the newest boot: a firmware that panics right
  // after it boots resets the board at once, and its panic comes before that newest boot.
  korl_core::hub::wire::Filtering filter;
  auto start = after_flashed(*hub, opened.session, cursor);
  filter.since_boot = !start;
  Collected collected =
      KORL_TRY(collect_events(*hub,
                              ReadRequest{opened.session, start.value_or(cursor), max_events,
                                          filter, job.cancel_flag(), timeout},
                              watch));
  SessionEntry entry = KORL_TRY(pick_session(server, opened.session));
  ReadContext read{entry.meta, target.port, opened.session, true, timeout, max_events, kRunBytes};
  reply::Reply shaped = read_session(read, watch, collected);
  remember_cursor(server, opened.session, read.meta.cursor);

  reply::Reply reply(
      fmt::format("Built and flashed {} to {}.{} {} Session {} stays open; continue "
                  "with monitor_read.",
                  prepared.project.label(), target.port, reflashed, shaped.summary(),
                  opened.session),
      shaped.data());
  if (shaped.detail()) reply.set_detail(*shaped.detail());
  bool failed =
      collected.rejected.has_value() || (!watch.expect().empty() && !collected.last.has_value());
  reply.set_error(failed);
  reply.set("board", Json(target));
  return reply;
}

}  // namespace korl_mcp::tools
