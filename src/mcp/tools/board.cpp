// The board tools: list the boards the hub sees, read a board's chip facts, reset one reporting
// how it came back, and erase one. Reading and erasing run espflash on the port the hub lends, so
// a board that a monitor session or another process reads is never opened twice.
#include <array>
#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/flash_lock.hpp"
#include "core/hub/reader.hpp"
#include "core/model/boot_phrase.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"
#include "core/toolchain/tools.hpp"
#include "mcp/replay.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp::tools {

using korl_core::Error;
using korl_core::Result;
using korl_core::error::Interrupted;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr auto kBootWait = std::chrono::seconds(3);
constexpr auto kBootPoll = std::chrono::milliseconds(250);
constexpr std::size_t kBootBatch = 256;
constexpr std::array kEspflash = {korl_core::tools::Tool::Espflash};
// An error answer to the port's return (the hub could not take the board back) tells the agent
// more than espflash's failure on a board that went away.
constexpr auto kLoanFailure = korl_core::hub::client::LoanFailure::return_first;

// The text of a JSON string, or "?".
std::string text_or_mark(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string("?");
}

std::string entry_segment(const Json& entry) {
  const Json& port = entry["port"];
  std::string out = fmt::format(" {} on {}", text_or_mark(entry["id"]),
                                text_or_mark(port.is_object() ? port["path"] : Json()));
  if (entry["interface"].is_string()) {
    out += fmt::format(" ({})", entry["interface"].get<std::string>());
  }
  if (entry["name"].is_string()) out += " named " + entry["name"].get<std::string>();
  if (entry["connected"] == false) out += ", not on the bus right now";
  if (entry["session"].is_number_unsigned()) {
    out += fmt::format(", monitor session {} open", entry["session"].get<std::uint64_t>());
  }
  if (entry["lease"].is_string()) out += ", in use by " + entry["lease"].get<std::string>();
  if (port.is_object() && port.contains("warning") && port["warning"].is_object() &&
      port["warning"]["message"].is_string()) {
    out += fmt::format(". Warning: {} Tell the user before flashing; retrying will not help",
                       port["warning"]["message"].get<std::string>());
  }
  return out + ";";
}

// " revision v0.4", " flash 4MB"... for each fact espflash reported.
std::string info_facts(const korl_core::espflash::BoardInfo& info) {
  std::string out;
  const std::pair<std::string_view, const std::optional<std::string>*> facts[] = {
      {"revision", &info.revision},
      {"flash", &info.flash_size},
      {"crystal", &info.crystal},
      {"MAC", &info.mac}};
  for (const auto& [label, value] : facts) {
    if (*value) out += fmt::format(", {} {}", label, **value);
  }
  return out;
}

// The first of the session's events after `cursor` that `pick` makes something of, waiting at
// most kBootWait for it.
template <typename T>
std::optional<T> first_after(HubHandle& hub, std::uint64_t session, std::uint64_t cursor,
                             const std::function<std::optional<T>(const korl_core::event::Event&)>&
                                 pick) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + kBootWait;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    auto wait = std::min<Clock::duration>(deadline - now, kBootPoll);
    auto batch = hub.read(session, {}, cursor, kBootBatch,
                          std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    if (!batch) return std::nullopt;
    for (const auto& item : batch->events) {
      if (auto picked = pick(item.event)) return picked;
    }
    cursor = batch->next;
  }
  return std::nullopt;
}

}  // namespace

Json board_state_json(const korl_core::hub::BoardState& state) {
  // A korl that writes the board outside the hub (a terminal's flash) holds it as a lease does:
  // every action on the board is refused naming it.
  std::optional<std::string> holder = state.lease;
  if (!holder && !state.port.path.starts_with(replay::kPrefix)) {
    holder = korl_core::hub::flash_lock::holder(state.port.path);
  }
  return Json{{"id", state.id.text()},
              {"port", Json(state.port)},
              {"connected", state.connected},
              {"lease", holder ? Json(*holder) : Json(nullptr)},
              {"session", state.session ? Json(*state.session) : Json(nullptr)}};
}

Result<std::vector<korl_core::hub::BoardState>> list_boards(Shared& server) {
  auto list = KORL_TRY(KORL_TRY(server.hub())->boards());
  if (auto replay_hub = server.replay_hub()) {
    if (auto replays = replay_hub->boards()) {
      for (auto& state : *replays) {
        if (state.port.path.starts_with(replay::kPrefix)) list.push_back(std::move(state));
      }
    }
  }
  return list;
}

Json board_entries(const std::vector<korl_core::hub::BoardState>& states,
                   const korl_core::config::Names& names) {
  Json entries = Json::array();
  for (const auto& state : states) {
    Json entry = board_state_json(state);
    auto name = names.name_of(state.id.text());
    entry["name"] = name ? Json(*name) : Json(nullptr);
    entry["interface"] = state.port.usb ? Json(state.port.usb->describe()) : Json(nullptr);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<reply::Reply> devices(CallContext& context) {
  auto boards = KORL_TRY(list_boards(*context.server));
  auto names = korl_core::config::Names::load();
  Json entries = board_entries(boards, names ? *names : korl_core::config::Names{});
  std::string summary;
  if (entries.empty()) {
    summary = "No dev board is attached. Ask a person to plug one in with a data cable.";
  } else {
    summary =
        fmt::format("{} {} attached:", entries.size(), entries.size() == 1 ? "board" : "boards");
    for (const auto& entry : entries) summary += entry_segment(entry);
    while (summary.ends_with(';')) summary.pop_back();
  }
  return reply::Reply(std::move(summary), Json{{"boards", std::move(entries)}});
}

std::optional<Boot> wait_for_boot(HubHandle& hub, std::uint64_t session, std::uint64_t cursor) {
  return first_after<Boot>(hub, session, cursor,
                           [](const korl_core::event::Event& e) -> std::optional<Boot> {
                             const auto* boot = std::get_if<korl_core::event::Boot>(&e);
                             if (!boot) return std::nullopt;
                             return Boot{boot->reason, boot->raw};
                           });
}

std::optional<Result<void>> reset_outcome(HubHandle& hub, std::uint64_t session,
                                          std::uint64_t cursor) {
  namespace event = korl_core::event;
  return first_after<Result<void>>(
      hub, session, cursor, [](const event::Event& e) -> std::optional<Result<void>> {
        if (std::holds_alternative<event::Reset>(e)) return Result<void>{};
        const auto* warning = std::get_if<event::Warning>(&e);
        if (warning && warning->message.starts_with(korl_core::hub::reader::kResetFailed)) {
          return korl_core::fail(Error{korl_core::error::CommandFailed{warning->message}});
        }
        return std::nullopt;
      });
}

Json boot_json(const std::optional<Boot>& boot) {
  if (!boot) return nullptr;
  return Json{{"reason", korl_core::boot::name(boot->reason)}, {"raw", boot->raw}};
}

Result<reply::Reply> reset(CallContext& context, const params::Board& record) {
  Shared& server = *context.server;
  fs::path folder = server.project_dir(record.dir);
  auto target = KORL_TRY(server::resolve_target(context, folder, record.port));
  KORL_CHECK(server::check_policy(korl_core::config::Action::Reset, target, folder));
  auto session = server::session_on_board(server.session_list(), target.id);
  auto hub = KORL_TRY(server.hub_for(target.id));
  std::optional<std::uint64_t> cursor;
  if (session) {
    if (auto end = hub->end(session->session)) cursor = *end;
  }
  KORL_CHECK(reset_board(server, *hub, target.id, target.port, holder(context), "reset"));
  std::optional<Boot> boot;
  if (session && cursor) {
    // With a session open the reader makes the reset, and tells how it went only in the log.
    auto outcome = reset_outcome(*hub, session->session, *cursor);
    if (outcome && !*outcome) return korl_core::fail(std::move(*outcome).error());
    boot = wait_for_boot(*hub, session->session, *cursor);
  }

  std::string summary;
  if (!session) {
    summary = fmt::format(
        "Reset the board on {}. Open a session with monitor_start to watch it boot.", target.port);
  } else if (!boot) {
    summary = fmt::format(
        "Reset the board on {}. Session {} sees the new boot; read it with monitor_read since "
        "\"boot\".",
        target.port, session->session);
  } else {
    summary = fmt::format(
        "Reset the board on {}; it booted again ({}, `{}`). Session {} sees the new boot; read it "
        "with monitor_read since \"boot\".",
        target.port, korl_core::boot::phrase(boot->reason), boot->raw, session->session);
  }
  return reply::Reply(std::move(summary),
                      Json{{"board", Json(target)},
                           {"session", session ? Json(session->session) : Json(nullptr)},
                           {"boot", boot_json(boot)}});
}

Result<reply::Reply> board_info(CallContext& context, const params::Board& record) {
  KORL_CHECK(korl_core::tools::ensure(kEspflash));
  Shared& server = *context.server;
  fs::path folder = server.project_dir(record.dir);
  auto target = KORL_TRY(server::resolve_target(context, folder, record.port));
  // Reading the chip facts changes nothing on the board: no policy check.
  auto hold = KORL_TRY(server.boards.for_call(target.id, "board_info"));
  auto info = KORL_TRY(korl_core::hub::client::board_info_via_hub(
      *KORL_TRY(server.hub_for(target.port)), target.id, holder(context), kLoanFailure));
  return reply::Reply(fmt::format("{} on {}{}. Reading it reset the board.", info.chip, target.port,
                                  info_facts(info)),
                      Json{{"board", Json(target)}, {"info", Json(info)}});
}

Result<reply::Reply> erase(CallContext& context, const params::Erase& record, jobs::Job& job) {
  KORL_CHECK(korl_core::tools::ensure(kEspflash));
  Shared& server = *context.server;
  fs::path folder = server.project_dir(record.dir);
  auto target = KORL_TRY(server::resolve_target(context, folder, record.port));
  KORL_CHECK(server::check_policy(korl_core::config::Action::Erase, target, folder));
  auto hold = KORL_TRY(server.boards.for_job(target.id, {job.id(), job.tool()}));
  std::vector<std::string> lines;
  // The server of the hub going away after the erase's own work finished leaves it a success.
  std::string warning;
  // Whether espflash began on the lent port: a stop after that leaves the board half-erased, as
  // does a failure of espflash itself (`whole` false), unlike one of giving the port back.
  bool began = false;
  bool whole = false;
  auto erased = KORL_TRY(server.hub_for(target.port))
                    ->borrow(
                        target.id, holder(context),
                        [&](const korl_core::espflash::Port& port,
                            const korl_core::Fd& lock) -> Result<void> {
                          if (job.cancelled()) return korl_core::fail(Error{Interrupted{}});
                          began = true;
                          auto done = korl_core::espflash::erase_flash(
                              port.path,
                              korl_core::exec::Stoppable{
                                  [&](std::string line) { feed_line(job, lines, std::move(line)); },
                                  job.cancel_flag()},
                              korl_core::hub::flash_lock::held_along(lock));
                          whole = static_cast<bool>(done);
                          return done;
                        },
                        kLoanFailure, {},
                        [&](const std::string& line) { warning = " Note: " + line + "."; },
                        // A cancel while the erase waits for the board's turn ends the wait.
                        job.cancel_flag());
  if (!erased && began && erased.error().is<Interrupted>()) {
    job.note_cut();
    const std::string who =
        server.stopping->load() ? "korl mcp was ended while erase ran, which" : "a job_cancel";
    return korl_core::fail(Error{korl_core::error::CommandFailed{fmt::format(
        "{} cut the erase of board {} part-way: the board may be half-erased. Call erase again to "
        "erase it whole.",
        who, target.id)}});
  }
  if (!erased && began && !whole) {
    // Failed on its own once espflash was at the board (a board unplugged part-way): the board
    // is as half-erased as a cut leaves it.
    std::string why = erased.error().message();
    if (!why.empty() && why.back() == '.') why.pop_back();
    return korl_core::fail(Error{korl_core::error::CommandFailed{fmt::format(
        "{}, which ended the erase of board {} part-way: the board may be half-erased. Call erase "
        "again to erase it whole.",
        why, target.id)}});
  }
  KORL_CHECK(std::move(erased));
  return reply::Reply(fmt::format("Erased the whole flash of the board on {}. It has no firmware "
                                  "until the next flash.{}",
                                  target.port, warning),
                      Json{{"board", Json(target)}});
}

}  // namespace korl_mcp::tools
