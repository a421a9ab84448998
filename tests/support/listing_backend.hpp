// A hub backend on the machine's real port listing (which includes KORL_EXTRA_PORTS) and real
// serial opening, for hub tests and benchmarks that play boards on pseudo-terminals, told of new
// ports as the system adds them. It remembers the speeds it opened ports at and when it listed
// the ports; flashing is not part of what it offers.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/device/arrivals.hpp"
#include "core/device/board.hpp"
#include "core/hub/backend.hpp"
#include "core/sys/link.hpp"

namespace korl_test {

class ListingBackend : public korl_core::hub::Backend {
 public:
  korl_core::Result<std::vector<korl_core::espflash::Port>> ports() override {
    {
      std::lock_guard lock(mutex_);
      listed_at_.push_back(std::chrono::steady_clock::now());
    }
    return korl_core::board::ports(true);
  }
  korl_core::Result<std::unique_ptr<korl_core::monitor::Link>> open(std::string_view path,
                                                                    std::uint32_t baud) override {
    {
      std::lock_guard lock(mutex_);
      bauds_.push_back(baud);
    }
    return korl_core::monitor::open_port(path, baud);
  }
  korl_core::Result<void> flash(std::string_view, const korl_core::cargo::Project&,
                                const korl_core::hub::FlashOptions&,
                                const std::function<void(std::string)>&) override {
    return korl_core::fail(
        korl_core::error::CommandFailed{"this backend only lists and opens ports"});
  }
  std::optional<korl_core::board::Arrivals::Watched> arrivals(
      std::string_view port, std::function<void()> arrived) override {
    return korl_core::board::Arrivals::subscribe(port, std::move(arrived));
  }
  std::vector<std::uint32_t> bauds() const {
    std::lock_guard lock(mutex_);
    return bauds_;
  }
  // When the ports were listed, oldest first.
  std::vector<std::chrono::steady_clock::time_point> listed_at() const {
    std::lock_guard lock(mutex_);
    return listed_at_;
  }

 private:
  mutable std::mutex mutex_;  // guards bauds_ and listed_at_
  std::vector<std::uint32_t> bauds_;
  std::vector<std::chrono::steady_clock::time_point> listed_at_;
};

}  // namespace korl_test
