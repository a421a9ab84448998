#include "core/device/board.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/project/cargo.hpp"

namespace korl_core::hub {

Result<std::vector<espflash::Port>> System::ports() {
  return board::ports(/*all=*/true);
}

Result<std::unique_ptr<monitor::Link>> System::open(std::string_view path, std::uint32_t baud) {
  // A live korl may flash the port, or a flasher that an earlier korl started write it still.
  KORL_CHECK(flash_lock::wait_free(path));
  return monitor::open_port(path, baud);
}

Result<void> System::flash(std::string_view path, const cargo::Project& project,
                           const FlashOptions& options,
                           const std::function<void(std::string)>& on_line) {
  // Held by this process and korl's guard for as long as the flashing tool runs, whatever the
  // tool leaves running.
  // A flash waited for whose korl is stopped is named among the flash's lines, which reach the
  // person who asked for this one, also through another process's hub.
  Fd lock = KORL_TRY(flash_lock::take(path, options.holder.value_or("korl"), options.stop,
                                      flash_lock::kFlasherWait,
                                      [&](const std::string& said) { on_line(said); }));
  auto flashed = cargo::flash_logged(project, path, options.baud, options.extra, on_line,
                                     options.env, options.stop, flash_lock::held_along(lock),
                                     options.for_another_process);
  // The owner it names is let go with the lock, so that a flash that takes it next is never
  // taken for this one.
  if (lock) flash_lock::let_go(lock);
  return flashed;
}

Result<Fd> System::claim(std::string_view path, std::string_view holder) {
  return flash_lock::claim(path, holder);
}

}  // namespace korl_core::hub
