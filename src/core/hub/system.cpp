#include "core/device/board.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/project/cargo.hpp"

namespace korl_core::hub {

Result<std::vector<espflash::Port>> System::ports() {
  return board::ports(/*all=*/true);
}

Result<std::unique_ptr<monitor::Link>> System::open(std::string_view path, std::uint32_t baud) {
  // A flasher that an earlier korl started may write the port still.
  KORL_CHECK(flash_lock::wait_free(path));
  return monitor::open_port(path, baud);
}

Result<void> System::flash(std::string_view path, const cargo::Project& project,
                           const FlashOptions& options,
                           const std::function<void(std::string)>& on_line) {
  // Held by the tool and everything it starts, for as long as any of them runs.
  Fd lock = KORL_TRY(flash_lock::take(path));
  std::vector<int> keep;
  if (lock) keep.push_back(lock.get());
  return cargo::flash_logged(project, path, options.baud, options.extra, on_line, options.env,
                             options.stop, std::move(keep));
}

}  // namespace korl_core::hub
