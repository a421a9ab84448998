#include "core/board.hpp"
#include "core/hub/backend.hpp"

namespace korl_core::hub {

Result<std::vector<espflash::Port>> System::ports() { return board::ports(/*all=*/true); }

Result<std::unique_ptr<monitor::Link>> System::open(std::string_view path, std::uint32_t baud) {
  return monitor::open_port(path, baud);
}

Result<void> System::flash(std::string_view, const cargo::Project&, const FlashOptions&,
                           const std::function<void(std::string)>&) {
  // Flashing runs a release build through cargo-espflash, which this build of korl cannot do
  // yet; say so rather than pretend.
  return fail(Error{error::CommandFailed{
      "flashing through cargo espflash is not available in this build of korl"}});
}

}  // namespace korl_core::hub
