// What a command does to a board through whichever hub its handle reaches: the flash with its
// 115200-baud retry, and espflash's board info and erase on the port the hub lends, so that a
// board a session reads is never opened twice.
#include "core/hub/client.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/device/recover.hpp"
#include "core/hub/flash_lock.hpp"

namespace korl_core::hub::client {

namespace {

// The retry at 115200 baud around `attempt`, which flashes at the baud given.
Result<void> with_retry(
    const FlashOptions& options, const Progress& progress, const Notice& notice,
    std::optional<recover::NeedsHuman>& diagnosis,
    const std::function<Result<void>(const FlashOptions&, const Progress&)>& attempt) {
  const std::atomic<bool> never_cancelled{false};
  auto flashed = recover::flash_with_retry(
      options.baud, never_cancelled, [&](std::string_view) { notice(); },
      [&](std::optional<std::uint32_t> baud, std::vector<std::string>& lines) {
        FlashOptions at = options;
        at.baud = baud;
        return attempt(at, [&](const espflash::FlashOutput& output) {
          if (const auto* line = std::get_if<espflash::OutputLine>(&output)) {
            lines.emplace_back(line->text);
          }
          progress(output);
        });
      });
  diagnosis = flashed.needs_human();
  return std::move(flashed.result);
}

bool stopped(const FlashOptions& options) {
  return options.stop && options.stop->load(std::memory_order_acquire);
}

// The handle to go on through once the process behind `lost` has gone: go_on's, asked again
// while that process still holds the hub's lock (it is ending: it dropped the flash), until
// Link::kTakeOver has passed or the requester is asked to stop.
Result<std::shared_ptr<HubHandle>> next_handle(const std::shared_ptr<HubHandle>& lost,
                                               const Survival& survival,
                                               const FlashOptions& options) {
  const auto until = std::chrono::steady_clock::now() + Link::kTakeOver;
  for (;;) {
    auto next = KORL_TRY(survival.go_on(lost));
    if (next != lost) return next;
    if (stopped(options)) return fail(Error{error::Interrupted{}});
    if (std::chrono::steady_clock::now() >= until) {
      return fail(Error{error::CommandFailed{
          "that process dropped the flash but still holds the boards; end it, then flash again"}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<void> flash_with_retry(HubHandle& handle, std::string_view board,
                              const std::filesystem::path& project, const FlashOptions& options,
                              const Progress& progress, const Notice& notice,
                              std::optional<recover::NeedsHuman>& diagnosis) {
  return with_retry(options, progress, notice, diagnosis,
                    [&](const FlashOptions& at, const Progress& told) {
                      return handle.flash(board, project, at, told);
                    });
}

Result<void> flash_with_retry(std::shared_ptr<HubHandle>& handle, std::string_view board,
                              const std::filesystem::path& project, const FlashOptions& options,
                              const Progress& progress, const Notice& notice,
                              std::optional<recover::NeedsHuman>& diagnosis,
                              const Survival& survival) {
  return with_retry(options, progress, notice, diagnosis,
                    [&](const FlashOptions& at, const Progress& told) {
                      return flash_surviving(handle, board, project, at, told, survival);
                    });
}

Result<void> flash_surviving(std::shared_ptr<HubHandle>& handle, std::string_view board,
                             const std::filesystem::path& project, const FlashOptions& options,
                             const Progress& progress, const Survival& survival) {
  // Why the flash runs again, once it does: a failure of the flash again leaves the board as the
  // lost one did, part-written.
  std::optional<std::string> again;
  for (;;) {
    auto flashed = handle->flash(board, project, options, progress);
    if (flashed || !survival.go_on || !handle->is_remote() ||
        !flashed.error().is<error::HubUnreachable>()) {
      if (flashed || !again || flashed.error().is<error::Interrupted>()) return flashed;
      return fail(Error{error::CommandFailed{
          fmt::format("{}, so {} may be half-written, and flashing it again failed: {}", *again,
                      text::in_sentence(board), flashed.error().message())}});
    }
    const std::string server = text::in_sentence(handle->server().value_or("korl"));
    const std::string pid =
        handle->server_pid() ? std::to_string(*handle->server_pid()) : "unknown";
    const std::string ended =
        fmt::format("{} (process {}), which served the boards, ended during the flash", server, pid);
    // The lost flash may have written part of the board, whatever progress reached this process:
    // a requester that stops now is told so at once, before its end, and nothing is flashed again.
    auto stops_here = [&] {
      if (survival.say) {
        survival.say(fmt::format("{}, so {} may be half-written; it is not flashed again, as this "
                                 "was asked to stop",
                                 ended, text::in_sentence(board)));
      }
      return fail(Error{error::Interrupted{}});
    };
    if (stopped(options)) return stops_here();
    auto next = next_handle(handle, survival, options);
    if (!next) {
      if (next.error().is<error::Interrupted>()) return stops_here();
      return fail(Error{error::CommandFailed{
          fmt::format("{}, so {} may be half-written, and flashing it again failed: {}", ended,
                      text::in_sentence(board), next.error().message())}});
    }
    // Only the end of the process that served is a reason to flash again: a connection that
    // broke while that process still serves the boards (it answers a new one) is no end of it,
    // and flashing through it again would loop for as long as it breaks.
    if ((*next)->is_remote() && (*next)->server_pid() && handle->server_pid() &&
        *(*next)->server_pid() == *handle->server_pid()) {
      return fail(Error{error::CommandFailed{fmt::format(
          "the connection to {} (process {}), which still serves the boards, broke during the "
          "flash ({}), so {} may be half-written; this is no end of that process, so it is not "
          "flashed again: flash it again",
          server, pid, flashed.error().get<error::HubUnreachable>()->detail,
          text::in_sentence(board))}});
    }
    handle = std::move(*next);
    again = ended;
    if (survival.say) {
      auto now = handle->server();
      survival.say(fmt::format("{}; flashing again {}", ended,
                               now ? "through " + text::in_sentence(*now) : "here"));
    }
  }
}

Result<espflash::BoardInfo> board_info_via_hub(HubHandle& handle, std::string_view board,
                                               std::optional<std::string_view> holder,
                                               LoanFailure order, const Say& say,
                                               const Say& warn,
                                               std::shared_ptr<std::atomic<bool>> stop) {
  std::optional<espflash::BoardInfo> info;
  KORL_CHECK(handle.borrow(
      board, holder,
      [&](const espflash::Port& port) -> Result<void> {
        info = KORL_TRY(espflash::board_info(port.path));
        return {};
      },
      order, say, warn, std::move(stop)));
  return std::move(*info);
}

Result<void> erase_via_hub(HubHandle& handle, std::string_view board,
                           std::optional<std::string_view> holder, const exec::Output& output,
                           LoanFailure order, const Say& say, const Say& warn) {
  return handle.borrow(
      board, holder,
      [&](const espflash::Port& port, const Fd& lock) {
        return espflash::erase_flash(port.path, output, flash_lock::held_along(lock));
      },
      order, say, warn);
}

}  // namespace korl_core::hub::client
