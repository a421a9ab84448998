// The project commands: build, clean and flash, and the beginning that flash shares with run.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/board_route.hpp"
#include "cli/entry.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/stop.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/device/recover.hpp"
#include "core/hub/client.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/session_options.hpp"
#include "core/monitor/watch.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "core/sys/link.hpp"
#include "core/sys/paths.hpp"

namespace korl_cli {

using korl_core::Error;
using korl_core::Result;
namespace cargo = korl_core::cargo;
namespace client = korl_core::hub::client;

namespace {

// What `flash` and `run` work on: the project and board, and the speeds to flash and follow at.
struct FlashPlan {
  korl_core::cargo::Project project;
  // None only for `flash -i` when no board was named and none or several are attached: espflash
  // then asks, or fails on its own.
  std::optional<korl_core::config::ChosenBoard> target;
  std::optional<korl_core::Error> unresolved;  // why there is no target
  std::optional<uint32_t> baud;  // the flashing speed: the flag, else korl.toml's, else espflash's
  std::optional<uint32_t> monitor_speed;  // when the board is followed after the flash
};

// A child run directly keeps the terminal; with --json its standard output goes to standard
// error, so that standard output carries JSON alone. It runs in a process group of its own that
// a stop asked of korl ends, so that no tool outlives the command; one that asks questions or
// monitors (`reads_terminal`) is handed the terminal for its run.
korl_core::exec::Output child_output(bool json, bool reads_terminal = false,
                                     std::shared_ptr<std::atomic<bool>> stops = stop::flag()) {
  if (json) return korl_core::exec::ToStderr{std::move(stops), reads_terminal};
  return korl_core::exec::Inherit{std::move(stops), reads_terminal};
}

// Compiler messages in colour only for a person reading them on a terminal.
bool colour(bool json) {
  return !json && ::isatty(STDERR_FILENO) == 1;
}

// `stops` ends the build: any stop of the command, or only a signal for a build that is the first
// step of a write.
Result<void> build_events(const cargo::Project& project, const std::vector<std::string>& extra,
                          bool json, std::shared_ptr<std::atomic<bool>> stops = stop::flag()) {
  auto sink = output::event_sink(json);
  // A build runs to its end whoever reads: its outcome is what the command reports.
  KORL_CHECK(cargo::build(project, extra, colour(json), child_output(json, false, std::move(stops)),
                          [&](korl_core::event::Event e) { (void)sink(e); }));
  return {};
}

// The status line before the second flash attempt at 115200 baud.
void retry_notice() {
  output::status("the bootloader did not answer; trying again at 115200 baud");
}

// Each item of a flash's output: the tool's lines on standard error, the progress as `flashing`
// events (JSON) or the bar (a terminal).
client::Progress flash_progress(bool json) {
  return [json](const korl_core::espflash::FlashOutput& item) {
    if (const auto* line = std::get_if<korl_core::espflash::OutputLine>(&item)) {
      output::tool_line(line->text);
      return;
    }
    const auto& w = std::get<korl_core::espflash::Written>(item);
    output::flash_progress_step(w.offset, w.done, w.total, json);
  };
}

// The same progress, noting in `wrote` once the tool began to write a region (which erases it
// first): a flash that ends early after that leaves the board half-written, which the person is
// told (ended_part_way).
client::Progress noting_writes(client::Progress progress, std::shared_ptr<stop::LastWord> wrote) {
  return [progress = std::move(progress), wrote](const korl_core::espflash::FlashOutput& item) {
    if (std::holds_alternative<korl_core::espflash::Written>(item)) wrote->arm();
    progress(item);
  };
}

// What a flash cut (or, `how`, failed) part-way says, naming the project and the board (the
// board cargo espflash chose itself is not known here, and not named).
std::string cut_part_way(const FlashPlan& plan, std::string_view how = "was cut") {
  return fmt::format(
      "the flash of {}{} {} part-way; the board may be half-written",
      korl_core::text::in_sentence(plan.project.label()),
      plan.target ? " to " + korl_core::text::in_sentence(plan.target->port) : std::string(), how);
}

// A flash whose tool korl does not read (it has the terminal, or chose the board itself) cut
// once the tool ran: what it wrote is not known here, so the board may be half-written, said as
// the command ends or, when a second stop ends korl while the tool is still ending, as korl's
// last step. Its own failures are the tool's to explain; they may come before any write.
template <typename Flash>
Result<void> told_if_cut(const FlashPlan& plan, Flash&& flash) {
  stop::LastWord word(cut_part_way(plan));
  word.arm();
  Result<void> flashed = std::forward<Flash>(flash)();
  const bool cut = !flashed && flashed.error().code() == korl_core::ErrorCode::Interrupted;
  word.say(cut ? cut_part_way(plan) : std::string());
  return flashed;
}

// A serving korl that took the flash up may have let its tool write before either side learnt
// of the stop, whatever progress reached this process: `wrote` is armed as by a written block.
void arm_if_taken_up(const Error& error, stop::LastWord& wrote) {
  const auto* interrupted = error.get<korl_core::error::Interrupted>();
  if (interrupted != nullptr && interrupted->taken_up) wrote.arm();
}

// A flash that ended early once its tool wrote a block says so, whoever ended it: a stop cut it,
// or it failed on its own (a board unplugged part-way fails the tool, and leaves the board as
// half-written as a cut does). An error that says so itself (a failed flash made again) is not
// told twice.
void ended_part_way(const FlashPlan& plan, const Error& error, stop::LastWord& wrote) {
  arm_if_taken_up(error, wrote);
  if (!wrote.armed()) return;
  if (error.message().find("half-written") != std::string::npos) return wrote.say("");
  const bool cut = error.code() == korl_core::ErrorCode::Interrupted;
  wrote.say(cut_part_way(plan, cut ? "was cut" : "failed"));
}

// What a flash's progress arms once its tool wrote: said by the command as it ends, or, when a
// second stop ends korl while the tool is still being ended, as korl's last step.
std::shared_ptr<stop::LastWord> part_way_word(const FlashPlan& plan) {
  return std::make_shared<stop::LastWord>(cut_part_way(plan));
}

// The "needs a person:" line of a diagnosis, when there is one.
void print_needs_human(const std::optional<korl_core::recover::NeedsHuman>& diagnosis) {
  if (diagnosis) output::needs_person(diagnosis->message);
}

// The beginning `flash` and `run` share: the project, its korl.toml and the board (a failure first
// prints what a person must do, when the diagnosis knows), then the flashing tools and, when the
// board is followed after the flash (`follows`), the monitor speed. `run` passes no baud and
// interactive off.
Result<FlashPlan> begin_flash(std::string_view dir, std::optional<std::string_view> port,
                              std::optional<uint32_t> baud, bool interactive, bool is_run,
                              bool follows) {
  const auto folder = korl_core::paths::absolute(dir);
  cargo::Project project = KORL_TRY(cargo::Project::open(folder));
  FlashPlan plan{std::move(project), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::optional<korl_core::config::ProjectConfig> config;
  if (!is_run) config = KORL_TRY(korl_core::config::ProjectConfig::load(folder));

  // A port path that no listing knows is refused here when it cannot be a port, before the build.
  auto target = korl_core::config::resolve_board(folder, port);
  if (target) {
    plan.target = std::move(*target);
  } else if (interactive && target.error().is<korl_core::error::PortRequired>()) {
    plan.unresolved = std::move(target).error();
  } else {
    print_needs_human(korl_core::recover::diagnose(target.error(), {}, false));
    return korl_core::fail(std::move(target).error());
  }

  if (!config) config = KORL_TRY(korl_core::config::ProjectConfig::load(folder));
  plan.baud = baud;
  if (!plan.baud) plan.baud = KORL_TRY(config->flash_speed(folder));
  // What would end the command after the build is found out before it: a missing tool, and a
  // monitor speed (MONITOR_BAUD) the board cannot be followed at.
  KORL_CHECK(cargo::ensure_flash_tools());
  if (follows) plan.monitor_speed = KORL_TRY(korl_core::monitor::baud_or_default(std::nullopt));
  return plan;
}

// Another holder's lease or flash of the board refuses the command before its build, as the
// flash would after it; a flash of the command's own holder is waited for then, in turn.
Result<void> board_free(client::HubHandle& handle, const korl_core::config::ChosenBoard& target,
                        std::string_view holder) {
  for (auto other : {handle.holder(target.id), korl_core::hub::flash_lock::holder(target.port)}) {
    if (other && *other != holder) {
      return korl_core::fail(Error{korl_core::error::BoardLeased{target.id, *other}});
    }
  }
  return {};
}

// cargo espflash run by this process on the port itself, for a person at the terminal, under
// the port's flash lock that the hub's flashes take too: another korl's flash, monitor or
// espflash run is refused while it writes, and it waits for one of its own holder.
Result<void> flash_here(const FlashPlan& plan, std::optional<std::string_view> port,
                        std::string_view holder, bool monitor, bool interactive,
                        const std::vector<std::string>& extra, const korl_core::exec::Output& out) {
  korl_core::Fd lock;
  if (port) {
    auto taken = korl_core::hub::flash_lock::take(
        *port, holder, stop::flag(), korl_core::hub::flash_lock::kFlasherWait,
        [](const std::string& said) { output::status(said); });
    if (!taken) {
      const auto* held = taken.error().get<korl_core::error::BoardLeased>();
      if (held && plan.target) {
        korl_core::error::BoardLeased leased = *held;
        leased.board = plan.target->id;
        return korl_core::fail(Error{std::move(leased)});
      }
      return korl_core::fail(std::move(taken).error());
    }
    lock = std::move(*taken);
  }
  auto flash = [&] {
    return cargo::flash_command(plan.project, port, plan.baud, monitor, interactive, extra, out,
                                korl_core::hub::flash_lock::held_along(lock));
  };
  // A Ctrl+C to the tool that monitors after its flash is how a person ends the monitor, not a
  // cut: which of the two it was is the tool's to know.
  auto flashed = monitor ? flash() : told_if_cut(plan, flash);
  korl_core::hub::flash_lock::let_go(lock);
  return flashed;
}

// The build with its events, after the command has said what it is doing; nothing when there
// are arguments for cargo espflash, which then builds the project itself with them.
Result<void> build_first(const FlashPlan& plan, const std::vector<std::string>& extra, bool json,
                         std::shared_ptr<std::atomic<bool>> stops = stop::flag()) {
  // Arguments for cargo espflash make it build the project itself, with them.
  if (extra.empty()) KORL_CHECK(build_events(plan.project, {}, json, std::move(stops)));
  return {};
}

// Flashes through the hub and follows the board from just before the flash, under `watch`. The
// process serves its hub meanwhile, so that others reach the board through it.
// `building` is the hold of the build before it, if any, given up once the flash holds the process.
Result<void> flash_and_follow(const std::shared_ptr<client::Link>& link, const FlashPlan& plan,
                              const std::vector<std::string>& extra,
                              const korl_core::watch::Watch& watch, bool json,
                              std::optional<stop::Writing>* building = nullptr) {
  auto serving = serve_while_running(link);
  auto handle = link->handle();
  hub_notice(*handle);
  korl_core::hub::FlashOptions options;
  options.baud = plan.baud;
  options.extra = extra;
  // A stop signal ends the flashing tool's whole process group, not korl alone. A reader that
  // goes away (`korl run | head -1`) has seen what it wanted: the write finishes whole, and the
  // command ends after it as it would have.
  options.stop = stop::write_flag();
  std::optional<korl_core::recover::NeedsHuman> diagnosis;
  std::optional<stop::Writing> writing(std::in_place);
  if (building != nullptr) building->reset();
  auto wrote = part_way_word(plan);
  auto session = client::HubHandle::flash_following(
      handle, plan.target->id, plan.project.dir, options,
      noting_writes(flash_progress(false), wrote), retry_notice, diagnosis,
      following(link, plan.target->id, korl_core::cargo::build_release(plan.project)));
  writing.reset();
  if (!session) {
    print_needs_human(diagnosis);
    const bool interrupted = session.error().code() == korl_core::ErrorCode::Interrupted;
    if (stop::reader_gone() && interrupted) {
      // Cut by a signal, the command ends with it; cut otherwise, it is no quiet end of a
      // reader that went away.
      if (stop::signal() != 0) {
        wrote->say(cut_part_way(plan));
      } else {
        wrote->say("");
        return korl_core::fail(Error{korl_core::error::CommandFailed{cut_part_way(plan)}});
      }
    } else {
      ended_part_way(plan, session.error(), *wrote);
    }
    return korl_core::fail(std::move(session).error());
  }
  // Flashed whole: a stop from here on ends the monitor, and no word of the flash goes with it.
  wrote->say("");
  output::status(trimmed_end(fmt::format(
      "monitoring{} {}", target_text(*plan.target, plan.monitor_speed), watch.describe())));
  stop::OnStop wake_on_stop(session->waker());
  KORL_CHECK(watch_for_reader(watch, std::move(*session), output::event_sink(json)));
  return {};
}

void finished(bool json, std::string_view ok_text) {
  if (json) {
    (void)output::write_event_line(korl_core::event::Done{});
  } else {
    output::ok(ok_text);
  }
}

}  // namespace

Result<void> run_build(std::string_view dir, bool json, const std::vector<std::string>& extra) {
  auto project = KORL_TRY(cargo::Project::open(korl_core::paths::absolute(dir)));
  output::status(fmt::format("building {} (cargo build --release)",
                             korl_core::text::in_sentence(project.label())));
  KORL_CHECK(build_events(project, extra, json));
  finished(json, "build complete");
  return {};
}

Result<void> run_clean(std::string_view dir) {
  auto project = KORL_TRY(cargo::Project::open(korl_core::paths::absolute(dir)));
  output::status(
      fmt::format("cleaning {} (cargo clean)", korl_core::text::in_sentence(project.name)));
  KORL_CHECK(cargo::clean(project, child_output(false)));
  output::ok("build artifacts removed");
  return {};
}

Result<void> run_flash(std::string_view dir, std::optional<std::string_view> port,
                       std::optional<uint32_t> baud, bool monitor, bool interactive, bool json,
                       const std::vector<std::string>& extra) {
  if (interactive && !stdin_is_terminal()) {
    return korl_core::fail(Error{korl_core::error::NotATty{"korl flash -i"}});
  }
  auto plan = KORL_TRY(begin_flash(dir, port, baud, interactive, false, monitor));
  const auto& project = plan.project;
  std::optional<std::string_view> target_port;
  if (plan.target) target_port = plan.target->port;
  auto link = KORL_TRY(open_link("korl flash"));
  auto handle = link->handle();
  if (plan.target) KORL_CHECK(board_free(*handle, *plan.target, "korl flash"));
  output::status(
      fmt::format("flashing {}{} (cargo espflash flash --release)",
                  korl_core::text::in_sentence(project.label()),
                  plan.target ? " to " + korl_core::text::in_sentence(plan.target->port) : ""));
  KORL_CHECK(build_first(plan, extra, json));

  if (stdin_is_terminal() && monitor && !json && !handle->is_remote()) {
    return flash_here(plan, target_port, "korl flash", true, true, extra,
                      child_output(false, true));
  }

  korl_core::hub::FlashOptions options;
  options.baud = plan.baud;
  options.extra = extra;
  // A stop asked of korl ends the flashing tool's whole process group, not korl alone.
  options.stop = stop::flag();
  std::optional<korl_core::recover::NeedsHuman> diagnosis;
  if (!monitor || !plan.target) {
    if (interactive || !plan.target) {
      if (!handle->is_remote()) {
        KORL_CHECK(flash_here(plan, target_port, "korl flash", false, interactive, extra,
                              child_output(json, interactive)));
      } else {
        // The serving process's reader owns the port: cargo espflash gets it on loan, and only
        // for a board the hub can name.
        hub_notice(*handle);
        if (!plan.target) return korl_core::fail(std::move(*plan.unresolved));
        KORL_CHECK(handle->borrow(
            plan.target->id, std::nullopt,
            // The tool holds the lent port's lock along, as a flash on korl's own port does.
            [&](const korl_core::espflash::Port& lent, const korl_core::Fd& lock) {
              return told_if_cut(plan, [&] {
                return cargo::flash_command(project, lent.path, plan.baud, false, interactive,
                                            extra, child_output(json, interactive),
                                            korl_core::hub::flash_lock::held_along(lock));
              });
            },
            korl_core::hub::client::LoanFailure::run_first,
            [](const std::string& text) { output::status(text); }, output::warn));
      }
    } else {
      hub_notice(*handle);
      // A serving process that ends during the flash leaves it to this one to finish.
      client::Survival survival{
          [link](const std::shared_ptr<client::HubHandle>& lost) { return link->reconnect(lost); },
          [](const std::string& text) { output::status(text); }};
      auto wrote = part_way_word(plan);
      auto flashed = client::flash_with_retry(handle, plan.target->id, project.dir, options,
                                              noting_writes(flash_progress(json), wrote),
                                              retry_notice, diagnosis, survival);
      if (!flashed) {
        print_needs_human(diagnosis);
        ended_part_way(plan, flashed.error(), *wrote);
        return flashed;
      }
      wrote->say("");
    }
    finished(json, "flashed");
    return {};
  }

  auto watch = KORL_TRY(korl_core::watch::Watch::create({}, {}, std::nullopt));
  return flash_and_follow(link, plan, extra, watch, json);
}

Result<void> run_run(std::string_view dir, std::optional<std::string_view> port,
                     const korl_core::watch::Watch& watch, bool json,
                     const std::vector<std::string>& extra) {
  // The write is asked for from the start: a reader that goes away (`korl run --json | head -1`)
  // before anything is built has seen what it wanted, and the board is still flashed as asked,
  // once its hub is reached and its turn has come; a signal stops it all.
  std::optional<stop::Writing> building(std::in_place);
  auto plan = KORL_TRY(begin_flash(dir, port, std::nullopt, false, true, true));
  // Which way the board is reached decides what is announced, before the build starts.
  auto link = KORL_TRY(open_link("korl run", watch.timeout(), stop::write_flag()));
  KORL_CHECK(board_free(*link->handle(), *plan.target, "korl run"));
  const bool stops_itself = !watch.expect().empty() || !watch.reject().empty() || watch.timeout();
  if (!json && !stops_itself && stdin_is_terminal() && !link->handle()->is_remote()) {
    // cargo espflash has the terminal, and its output goes to the reader itself.
    building.reset();
    output::status(
        fmt::format("building, flashing and monitoring {} on {} (Ctrl+R resets, Ctrl+C exits)",
                    plan.project.label(), plan.target->port));
    KORL_CHECK(build_first(plan, extra, json));
    return flash_here(plan, plan.target->port, "korl run", true, true, extra,
                      child_output(false, true));
  }
  output::status(fmt::format("building and flashing {} on {} (cargo espflash flash --release)",
                             korl_core::text::in_sentence(plan.project.label()),
                             korl_core::text::in_sentence(plan.target->port)));
  // The build is the flash's first step, stopped by a signal alone as the flash is.
  KORL_CHECK(build_first(plan, extra, json, stop::write_flag()));
  return flash_and_follow(link, plan, extra, watch, json, &building);
}

}  // namespace korl_cli
