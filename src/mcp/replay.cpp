/*
 * Loads a recording into memory as timed chunks of bytes and plays them back as a serial link,
 * paced by a steady clock. load() turns timestamps into offsets from the first bytes event, and
 * Replay::read() hands a chunk out once start_ plus its offset is reached. Recordings stands in
 * front of the machine's backend: paths that begin with kPrefix are answered here, the rest go on
 * to machine_. The free open() proves that a file loads before listing it, and Recordings::open()
 * loads it afresh, so each link has its own position and clock.
 */
#include "mcp/replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/base/descriptor.hpp"
#include "core/base/text.hpp"
#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"
#include "mcp/bounded.hpp"

namespace korl_mcp::replay {

using korl_core::Error;
using korl_core::IoError;
using korl_core::Result;
namespace error = korl_core::error;

namespace {

constexpr std::chrono::milliseconds kSlice{100};

Error recording_error(const std::filesystem::path& path, std::string detail) {
  return Error{error::Recording{path.string(), std::move(detail)}};
}

}  // namespace

// Time runs from construction, not from the first read: chunks that fall due before a late reader
// arrives are handed over without a wait.
Replay::Replay(std::vector<Chunk> chunks, std::optional<korl_core::monitor::CutLine> cut)
    : chunks_(std::move(chunks)), cut_(std::move(cut)), start_(std::chrono::steady_clock::now()) {}

std::expected<std::size_t, IoError> Replay::read(std::span<std::uint8_t> buffer) {
  if (pending_.empty()) {
    if (next_ >= chunks_.size()) {
      // The end of the recording looks like a quiet line, not a closed one. The sleep keeps a
      // polling caller from spinning.
      std::this_thread::sleep_for(kSlice);
      return std::unexpected(IoError{ETIMEDOUT, "replay idle"});
    }
    auto due = start_ + chunks_[next_].offset;
    auto now = std::chrono::steady_clock::now();
    // Bounds the wait of one call. With 250 ms left, two calls sleep 100 ms and time out, and the
    // third sleeps the last 50 ms and delivers.
    if (due - now >= kSlice) {
      std::this_thread::sleep_for(kSlice);
      return std::unexpected(IoError{ETIMEDOUT, "replay idle"});
    }
    if (due > now) std::this_thread::sleep_until(due);
    // Copied, not moved, because reset() plays chunks_ again.
    pending_ = chunks_[next_].bytes;
    ++next_;
  }
  // What does not fit stays in pending_ for the next call, and one read never joins two chunks.
  std::size_t n = std::min(buffer.size(), pending_.size());
  std::copy_n(pending_.begin(), n, buffer.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

korl_core::monitor::IoResult Replay::write(std::span<const std::uint8_t>) {
  return {};
}

// The three change together: going back to chunk 0 with the old start_ would make the chunks
// already played overdue and send them in one burst.
korl_core::monitor::IoResult Replay::reset() {
  pending_.clear();
  next_ = 0;
  start_ = std::chrono::steady_clock::now();
  return {};
}

// Drops only the rest of the chunk being read; next_ and start_ stay, so later chunks keep their
// times.
void Replay::clear() {
  pending_.clear();
}

Result<Replay> load(const std::filesystem::path& path) {
  // Only a regular file, and only up to the cap: a pipe or a device would hang the reader or fill
  // the memory. It is read as every recording is, a cut last line left out.
  auto file = bounded::open(path, kMaxBytes);
  if (!file) return korl_core::fail(recording_error(path, std::move(file).error()));
  auto reader = korl_core::monitor::RecordingReader::over(std::move(*file), path);
  std::vector<Chunk> chunks;
  std::optional<std::uint64_t> previous;
  std::uint64_t offset = 0;
  while (auto stamped = KORL_TRY(reader.next())) {
    // The file may grow while it is read.
    if (reader.offset() > kMaxBytes) {
      return korl_core::fail(recording_error(path, bounded::too_large(kMaxBytes)));
    }
    const auto* bytes = std::get_if<korl_core::event::Bytes>(&stamped->event);
    if (bytes == nullptr) continue;
    // Stamps 1000, 1300, 1500, 1200 give offsets 0, 300, 500, 500: a step back adds nothing, and
    // the next gap is measured from the lower stamp.
    if (previous && stamped->ts > *previous) offset += stamped->ts - *previous;
    previous = stamped->ts;
    auto decoded = korl_core::event::unhex(bytes->hex);
    // Skipped only after the offset has moved on, so the bytes that follow keep their distance.
    if (!decoded) continue;
    chunks.push_back(Chunk{std::chrono::milliseconds(offset), std::move(*decoded)});
  }
  if (chunks.empty()) {
    return korl_core::fail(recording_error(
        path, "it holds no bytes to replay; record it with `korl monitor --record`"));
  }
  return Replay(std::move(chunks), reader.cut());
}

korl_core::espflash::Port label(const std::filesystem::path& path) {
  korl_core::espflash::Port port;
  port.path = std::string(kPrefix) + path.string();
  port.description = "recording";
  return port;
}

Result<Opened> open(Recordings& recordings, const std::filesystem::path& path) {
  auto loaded = KORL_TRY(load(path));
  // Comes after load(), so a file that cannot be played is not listed by this call.
  recordings.add(path);
  return Opened{label(path), loaded.cut()};
}

Recordings::Recordings(std::shared_ptr<korl_core::hub::Backend> machine)
    : machine_(std::move(machine)) {}

void Recordings::add(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  for (const auto& p : paths_) {
    if (p == path) return;
  }
  paths_.push_back(path);
}

Result<std::vector<korl_core::espflash::Port>> Recordings::ports() {
  auto machine = machine_->ports();
  // If the machine's ports cannot be listed, the recordings still are.
  std::vector<korl_core::espflash::Port> ports =
      machine ? std::move(*machine) : std::vector<korl_core::espflash::Port>{};
  std::lock_guard lock(mutex_);
  for (const auto& p : paths_) ports.push_back(label(p));
  return ports;
}

Result<std::unique_ptr<korl_core::monitor::Link>> Recordings::open(std::string_view path,
                                                                   std::uint32_t baud) {
  if (path.starts_with(kPrefix)) {
    Replay replay = KORL_TRY(load(std::filesystem::path(path.substr(kPrefix.size()))));
    return std::unique_ptr<korl_core::monitor::Link>(std::make_unique<Replay>(std::move(replay)));
  }
  return machine_->open(path, baud);
}

Result<void> Recordings::flash(std::string_view path, const korl_core::cargo::Project& project,
                               const korl_core::hub::FlashOptions& options,
                               const std::function<void(std::string)>& on_line) {
  if (path.starts_with(kPrefix)) {
    return korl_core::fail(Error{error::CommandFailed{
        fmt::format("{} is a recording; it can be read, written and reset, not flashed", path)}});
  }
  return machine_->flash(path, project, options, on_line);
}

Result<korl_core::Fd> Recordings::claim(std::string_view path, std::string_view holder) {
  // No lock is taken for a recording, so claims on it do not conflict.
  if (path.starts_with(kPrefix)) return korl_core::Fd();
  return machine_->claim(path, holder);
}

}  // namespace korl_mcp::replay
