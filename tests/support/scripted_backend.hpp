// A hub backend with one board on a pseudo-terminal, for hub tests and benchmarks that flash.
// Ports are opened for real; flashing plays scripted tool output, and a flash can be held open
// until the test lets it finish, to look at the hub while it runs, or until its stop flag is
// raised.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/hub/backend.hpp"
#include "core/sys/link.hpp"
#include "support/pty_board.hpp"

namespace korl_test {

class ScriptedBackend : public korl_core::hub::Backend {
 public:
  // The board is listed with `serial` as its USB serial number, which is its board id.
  explicit ScriptedBackend(const PtyBoard& board, std::string serial = "PTY0001")
      : board_(board), serial_(std::move(serial)) {}

  korl_core::Result<std::vector<korl_core::espflash::Port>> ports() override {
    if (!board_.plugged()) return std::vector<korl_core::espflash::Port>{};
    korl_core::espflash::Port port;
    port.path = board_.port().string();
    port.usb = korl_core::espflash::Usb{.vid = 0x303A,
                                        .pid = 0x1001,
                                        .serial_number = serial_,
                                        .manufacturer = std::nullopt,
                                        .product = std::nullopt};
    port.description = "pseudo-terminal board";
    return std::vector<korl_core::espflash::Port>{port};
  }

  korl_core::Result<std::unique_ptr<korl_core::monitor::Link>> open(std::string_view path,
                                                                    uint32_t baud) override {
    return korl_core::monitor::open_port(path, baud);
  }

  korl_core::Result<void> flash(std::string_view path, const korl_core::cargo::Project&,
                                const korl_core::hub::FlashOptions& options,
                                const std::function<void(std::string)>& on_line) override {
    std::vector<std::string> lines;
    {
      std::unique_lock lock(mutex_);
      ++running_;
      most_running_ = std::max(most_running_, running_);
      flashes_.push_back({std::string(path), options});
      lines = lines_;
      changed_.notify_all();
    }
    for (auto& line : lines) on_line(std::move(line));
    // A held flash ends as a real tool does when its stop flag is raised.
    auto stopped = [&] { return options.stop && options.stop->load(); };
    std::unique_lock lock(mutex_);
    while (hold_ && !stopped()) changed_.wait_for(lock, std::chrono::milliseconds(10));
    --running_;
    changed_.notify_all();
    if (stopped()) return korl_core::fail(korl_core::Error{korl_core::error::Interrupted{}});
    return result_;
  }

  void script(std::vector<std::string> lines, korl_core::Result<void> result = {}) {
    std::lock_guard lock(mutex_);
    lines_ = std::move(lines);
    result_ = std::move(result);
  }
  // Flashes wait in the backend until release().
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  bool wait_for_flashes(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return flashes_.size() >= count; });
  }
  std::size_t most_running() {
    std::lock_guard lock(mutex_);
    return most_running_;
  }
  std::size_t running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::vector<std::pair<std::string, korl_core::hub::FlashOptions>> flashes() {
    std::lock_guard lock(mutex_);
    return flashes_;
  }

 private:
  const PtyBoard& board_;
  const std::string serial_;
  std::mutex mutex_;  // guards everything below
  std::vector<std::string> lines_;
  korl_core::Result<void> result_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::size_t running_ = 0;
  std::size_t most_running_ = 0;
  std::vector<std::pair<std::string, korl_core::hub::FlashOptions>> flashes_;
};

}  // namespace korl_test
