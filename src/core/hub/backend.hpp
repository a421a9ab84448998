// The hub's machine access: listing ports, opening a port, flashing. The hub and every reader
// thread share one backend, so that the same hub runs on the real serial ports or on anything
// else that lists ports, opens a byte link and flashes a project.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"
#include "core/device/arrivals.hpp"
#include "core/hub/records.hpp"
#include "core/model/espflash.hpp"
#include "core/sys/link.hpp"

namespace korl_core::cargo {
struct Project;
}

namespace korl_core::hub {

// Called from any of the hub's threads at once; implementations keep their own state safe.
class Backend {
 public:
  virtual ~Backend() = default;
  // The serial ports present now.
  virtual Result<std::vector<espflash::Port>> ports() = 0;
  // Opens the port at `baud`.
  virtual Result<std::unique_ptr<monitor::Link>> open(std::string_view path,
                                                      std::uint32_t baud) = 0;
  // Flashes the project to the board on `path`, handing each output line to `on_line` as it
  // comes, before returning.
  virtual Result<void> flash(std::string_view path, const cargo::Project& project,
                             const FlashOptions& options,
                             const std::function<void(std::string)>& on_line) = 0;
  // Keeps every other korl's flash or loan off the port for as long as the descriptor given stays
  // open, for a run of `holder`'s on it that is not a flash (a loan of the port); BoardLeased
  // naming the holder of one under way. An empty descriptor where the backend keeps no such
  // lock.
  virtual Result<Fd> claim(std::string_view path, std::string_view holder) {
    (void)path;
    (void)holder;
    return Fd();
  }
  // Calls `arrived`, from a thread of its own, whenever a port may have been added, for as long
  // as the subscription lives; `port` is the port the board looked for was last on. Why not when
  // the system refuses the watch, and none when this backend cannot tell at all: a reader whose
  // board left then looks for it every so often.
  virtual std::optional<board::Arrivals::Watched> arrivals(std::string_view port,
                                                           std::function<void()> arrived) {
    (void)port;
    (void)arrived;
    return std::nullopt;
  }
};

// The real machine: every serial port, opened through termios, flashed with cargo-espflash.
class System : public Backend {
 public:
  Result<std::vector<espflash::Port>> ports() override;
  Result<std::unique_ptr<monitor::Link>> open(std::string_view path, std::uint32_t baud) override;
  Result<void> flash(std::string_view path, const cargo::Project& project,
                     const FlashOptions& options,
                     const std::function<void(std::string)>& on_line) override;
  Result<Fd> claim(std::string_view path, std::string_view holder) override;
  std::optional<board::Arrivals::Watched> arrivals(std::string_view port,
                                                   std::function<void()> arrived) override {
    return board::Arrivals::subscribe(port, std::move(arrived));
  }
};

}  // namespace korl_core::hub
