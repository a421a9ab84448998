#include "core/device/board.hpp"
#include "core/hub/backend.hpp"
#include "core/project/cargo.hpp"

namespace korl_core::hub {

Result<std::vector<espflash::Port>> System::ports() {
  return board::ports(/*all=*/true);
}

Result<std::unique_ptr<monitor::Link>> System::open(std::string_view path, std::uint32_t baud) {
  return monitor::open_port(path, baud);
}

Result<void> System::flash(std::string_view path, const cargo::Project& project,
                           const FlashOptions& options,
                           const std::function<void(std::string)>& on_line) {
  return cargo::flash_logged(project, path, options.baud, options.extra, on_line, options.env,
                             options.stop);
}

}  // namespace korl_core::hub
