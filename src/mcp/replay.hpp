// Recordings played back as boards: a hub backend that lists a pseudo-port "replay:<path>" for
// every recording an agent opened, and a serial link that plays a recording's raw bytes with
// their recorded timing. The hub decodes the bytes again, so sessions, filters, cursors and
// watches work on a recording exactly as on a board.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/hub/backend.hpp"
#include "core/model/espflash.hpp"
#include "core/monitor/monitor.hpp"
#include "core/sys/link.hpp"

namespace korl_mcp::replay {

inline constexpr std::string_view kPrefix = "replay:";
// The largest recording played back: it is held in memory whole.
inline constexpr std::uint64_t kMaxBytes = 64ull * 1024 * 1024;

struct Chunk {
  std::chrono::milliseconds offset;  // when it is due, from the start of the playback
  std::vector<std::uint8_t> bytes;
};

// One playback of a recording.
class Replay : public korl_core::monitor::Link {
 public:
  explicit Replay(std::vector<Chunk> chunks,
                  std::optional<korl_core::monitor::CutLine> cut = std::nullopt);
  // The line cut off mid-write that the recording ends in, left out of the playback.
  const std::optional<korl_core::monitor::CutLine>& cut() const { return cut_; }

  std::expected<std::size_t, korl_core::IoError> read(std::span<std::uint8_t> buffer) override;
  korl_core::monitor::IoResult write(std::span<const std::uint8_t> bytes) override;
  // Plays the recording again from its beginning.
  korl_core::monitor::IoResult reset() override;
  void clear() override;

 private:
  std::vector<Chunk> chunks_;  // never empty; offsets never decrease
  std::optional<korl_core::monitor::CutLine> cut_;
  std::vector<std::uint8_t> pending_;
  std::chrono::steady_clock::time_point start_;
  std::size_t next_ = 0;
};

// The machine's ports plus a pseudo-port for every recording registered for replay.
class Recordings : public korl_core::hub::Backend {
 public:
  // `machine` is the backend of the real ports.
  explicit Recordings(std::shared_ptr<korl_core::hub::Backend> machine);

  korl_core::Result<std::vector<korl_core::espflash::Port>> ports() override;
  korl_core::Result<std::unique_ptr<korl_core::monitor::Link>> open(std::string_view path,
                                                                    std::uint32_t baud) override;
  korl_core::Result<void> flash(std::string_view path, const korl_core::cargo::Project& project,
                                const korl_core::hub::FlashOptions& options,
                                const std::function<void(std::string)>& on_line) override;
  // A real port's lock; a recording is nobody's to write.
  korl_core::Result<korl_core::Fd> claim(std::string_view path, std::string_view holder) override;

  // Registers the path (once); called by open().
  void add(const std::filesystem::path& path);

 private:
  std::shared_ptr<korl_core::hub::Backend> machine_;
  std::mutex mutex_;  // guards paths_
  std::vector<std::filesystem::path> paths_;
};

// The recording's playback, ready to play from now. Only a regular file of at most kMaxBytes is
// read: a pipe or a device would hang the reader or fill the memory.
korl_core::Result<Replay> load(const std::filesystem::path& path);
// A recording registered for replay: its pseudo-port, and the cut last line it ends in.
struct Opened {
  korl_core::espflash::Port port;
  std::optional<korl_core::monitor::CutLine> cut;
};
// Checks that the recording plays, registers it and gives its pseudo-port.
korl_core::Result<Opened> open(Recordings& recordings, const std::filesystem::path& path);
// The pseudo-port: path "replay:<path>", description "recording".
korl_core::espflash::Port label(const std::filesystem::path& path);

}  // namespace korl_mcp::replay
