// The commands that work on boards without a project: erase, info and devices. With another
// process's hub the board's port is borrowed from it for the length of one espflash run.
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands/board.hpp"
#include "cli/commands/board_route.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/output/ports.hpp"
#include "cli/stop.hpp"
#include "core/device/board.hpp"
#include "core/device/watch.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/probe.hpp"
#include "core/project/config/names.hpp"
#include "core/toolchain/tools.hpp"

namespace korl_cli {

using korl_core::Error;
using korl_core::Result;
using korl_core::hub::client::board_info_via_hub;
using korl_core::hub::client::HubHandle;
using korl_core::hub::client::LoanFailure;
namespace espflash = korl_core::espflash;

namespace {

constexpr std::array kEspflash = {korl_core::tools::Tool::Espflash};

// The board `--port` names, else the one attached; resolved the same way whoever serves the hub,
// so that espflash never picks a board by itself.
Result<korl_core::config::ChosenBoard> target_of(std::optional<std::string_view> port) {
  return korl_core::config::resolve_board(std::nullopt, port);
}

// espflash run by this process on the board's port itself, while it holds the port's lock: a
// flash or an espflash run of another korl on the port refuses it at once, naming who has it,
// and none starts while it runs. `run` is given the lock, for a tool that writes to hold along.
template <typename Run>
auto on_own_port(std::string_view id, std::string_view port, std::string_view holder, Run&& run)
    -> std::invoke_result_t<Run, const korl_core::Fd&> {
  auto claimed = korl_core::hub::flash_lock::claim(port, holder);
  if (!claimed) {
    if (auto* held = claimed.error().get<korl_core::error::BoardLeased>()) {
      korl_core::error::BoardLeased leased = *held;
      leased.board = std::string(id);
      return korl_core::fail(std::move(leased));
    }
    return korl_core::fail(std::move(claimed).error());
  }
  auto result = std::forward<Run>(run)(std::as_const(*claimed));
  korl_core::hub::flash_lock::let_go(*claimed);
  return result;
}

// Whose work on the board a loan through another process's hub waits for, as a status line.
void say_status(const std::string& text) {
  output::status(text);
}

// The machine's listing until the command is asked to stop, which ends the watch.
class StoppableListing : public korl_core::board::Enumerator {
 public:
  Result<std::vector<korl_core::board::Listed>> list() const override {
    if (stop::flag()->load()) return korl_core::fail(korl_core::error::Interrupted{});
    return korl_core::board::system_enumerator().list();
  }
};

}  // namespace

Result<espflash::BoardInfo> probe_via_hub(HubHandle& handle, std::string_view board,
                                          std::optional<std::string_view> holder) {
  return board_info_via_hub(handle, board, holder, LoanFailure::run_first, say_status);
}

Result<void> run_erase(std::optional<std::string_view> port) {
  KORL_CHECK(korl_core::tools::ensure(kEspflash));
  // A holder of the boards that does not answer is waited for, said once, as flash and monitor do.
  auto link = KORL_TRY(open_link("korl erase"));
  const auto held = link->handle();
  HubHandle& handle = *held;
  auto target = KORL_TRY(target_of(port));
  // Said once the board is this command's: a board someone else has is refused before it. An
  // erase whose tool ends early, cut or failed, leaves the board half-erased; giving the port
  // back may still fail after a whole erase, which leaves nothing half-done. It is said as soon
  // as the tool has ended, before the port goes back: giving it back waits for the lender to take
  // the board again, and a second stop meanwhile ends korl at once; one that comes while the
  // tool is still being ended says it as korl's last step.
  // The tool holds the port's lock along: korl ended however it is, no reader opens the port
  // before the tool has gone.
  auto erase = [&target](const std::string& path, const korl_core::Fd& lock) {
    auto part_way = [&](std::string_view how) {
      return fmt::format("the erase of board {} {} part-way; the board may be half-erased",
                         target.id, how);
    };
    output::status("erasing flash");
    stop::LastWord word(part_way("was cut"));
    word.arm();
    auto erased = espflash::erase_flash(path, korl_core::exec::Inherit{stop::flag()},
                                        korl_core::hub::flash_lock::held_along(lock));
    if (!erased) {
      const bool cut = erased.error().code() == korl_core::ErrorCode::Interrupted;
      word.say(part_way(cut ? "was cut" : "failed"));
    } else {
      word.say("");
    }
    return erased;
  };
  Result<void> erased;
  if (handle.is_remote()) {
    hub_notice(handle);
    erased = handle.borrow(
        target.id, std::nullopt,
        [&](const espflash::Port& lent, const korl_core::Fd& lock) {
          return erase(lent.path, lock);
        },
        LoanFailure::run_first, say_status, output::warn, stop::flag());
  } else {
    erased = on_own_port(target.id, target.port, "korl erase",
                         [&](const korl_core::Fd& lock) { return erase(target.port, lock); });
  }
  KORL_CHECK(std::move(erased));
  output::ok("flash erased");
  return {};
}

Result<void> run_info(std::optional<std::string_view> port, bool json) {
  KORL_CHECK(korl_core::tools::ensure(kEspflash));
  auto link = KORL_TRY(open_link("korl info"));
  const auto held = link->handle();
  HubHandle& handle = *held;
  auto target = KORL_TRY(target_of(port));
  espflash::BoardInfo info;
  if (handle.is_remote()) {
    hub_notice(handle);
    info = KORL_TRY(board_info_via_hub(handle, target.id, std::nullopt, LoanFailure::run_first,
                                       say_status, output::warn, stop::flag()));
  } else {
    info = KORL_TRY(on_own_port(target.id, target.port, "korl info",
                                [&](const korl_core::Fd&) {
                                  return espflash::board_info(target.port);
                                }));
  }
  if (json) {
    output::print_json(info);
  } else {
    output::print_board_info(port, info);
  }
  return {};
}

Result<void> run_devices(bool all, bool probe, bool watch, bool json) {
  if (watch) {
    output::status("watching for boards (Ctrl+C exits)");
    return korl_core::fail(korl_core::board::watch(std::chrono::milliseconds(500),
                                                   output::event_sink(json), StoppableListing{}));
  }
  auto ports = KORL_TRY(korl_core::board::ports(all));
  auto names = korl_core::config::Names::load();
  if (!names) {
    output::warn(names.error().message());
    names = korl_core::config::Names{};
  }

  if (!probe) {
    if (json) {
      output::print_json(ports);
    } else {
      output::print_ports(ports, *names);
    }
    output::port_warnings(ports);
    return {};
  }

  KORL_CHECK(korl_core::tools::ensure(kEspflash));
  auto link = KORL_TRY(open_link("korl devices"));
  const auto held = link->handle();
  HubHandle& handle = *held;
  hub_notice(handle);
  std::vector<espflash::Probe> probes;
  for (const auto& port : ports) {
    const auto id = korl_core::config::board_id(port);
    espflash::Probe record{port, std::nullopt, std::nullopt, std::nullopt};
    if (auto holder = handle.holder(id.text())) record.lease = korl_core::lease::Lease{id, *holder};
    auto info = handle.is_remote() ? probe_via_hub(handle, id.text(), std::nullopt)
                                   : on_own_port(id.text(), port.path, "korl devices",
                                                 [&](const korl_core::Fd&) {
                                                   return espflash::board_info(port.path);
                                                 });
    if (info) {
      record.board = std::move(*info);
    } else if (stop::stopped(info.error())) {
      return korl_core::fail(std::move(info).error());
    } else {
      // A board another korl flashes or probes is skipped, with who has it.
      if (const auto* held = info.error().get<korl_core::error::BoardLeased>();
          held && !record.lease) {
        record.lease = korl_core::lease::Lease{id, held->holder};
      }
      record.error = info.error().message();
    }
    probes.push_back(std::move(record));
  }
  if (json) {
    output::print_json(probes);
  } else {
    output::print_probes(probes, *names);
  }
  output::probe_warnings(probes);
  return {};
}

}  // namespace korl_cli
