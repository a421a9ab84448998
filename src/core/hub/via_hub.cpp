// What a command does to a board through whichever hub its handle reaches: the flash with its
// 115200-baud retry, and espflash's board info and erase on the port the hub lends, so that a
// board a session reads is never opened twice.
#include "core/hub/client.hpp"

#include <atomic>

#include "core/device/recover.hpp"

namespace korl_core::hub::client {

Result<void> flash_with_retry(HubHandle& handle, std::string_view board,
                              const std::filesystem::path& project, const FlashOptions& options,
                              const Progress& progress, const Notice& notice,
                              std::optional<recover::NeedsHuman>& diagnosis) {
  const std::atomic<bool> never_cancelled{false};
  auto flashed = recover::flash_with_retry(
      options.baud, never_cancelled, [&](std::string_view) { notice(); },
      [&](std::optional<std::uint32_t> baud, std::vector<std::string>& lines) {
        FlashOptions attempt = options;
        attempt.baud = baud;
        return handle.flash(board, project, attempt, [&](const espflash::FlashOutput& output) {
          if (const auto* line = std::get_if<espflash::OutputLine>(&output)) {
            lines.emplace_back(line->text);
          }
          progress(output);
        });
      });
  diagnosis = flashed.needs_human();
  return std::move(flashed.result);
}

Result<espflash::BoardInfo> board_info_via_hub(HubHandle& handle, std::string_view board,
                                               std::optional<std::string_view> holder,
                                               LoanFailure order, const Say& warn) {
  std::optional<espflash::BoardInfo> info;
  KORL_CHECK(handle.borrow(
      board, holder,
      [&](const espflash::Port& port) -> Result<void> {
        info = KORL_TRY(espflash::board_info(port.path));
        return {};
      },
      order, warn));
  return std::move(*info);
}

Result<void> erase_via_hub(HubHandle& handle, std::string_view board,
                           std::optional<std::string_view> holder, const exec::Output& output,
                           LoanFailure order, const Say& warn) {
  return handle.borrow(
      board, holder,
      [&](const espflash::Port& port) { return espflash::erase_flash(port.path, output); }, order,
      warn);
}

}  // namespace korl_core::hub::client
