// The thread that owns one open board: it reads the port, records the raw bytes, decodes them,
// records and publishes each event into the board's ring, notices when the board leaves and finds
// it again. Everything else done with the port goes through its commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/error.hpp"
#include "core/device/board.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/records.hpp"
#include "core/hub/ring.hpp"
#include "core/monitor/monitor.hpp"
#include "core/sys/link.hpp"

namespace korl_core::hub::reader {

// A value shared between the hub and a reader thread; each side only copies or replaces it.
template <typename T>
class Cell {
 public:
  explicit Cell(T value = T()) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  T value_;
};

using Reply = Sender<Result<void>>;

// One message to a reader; each carries a reply channel made for that one request.
struct Command {
  struct Write {
    Reply reply;
    std::vector<std::uint8_t> bytes;
  };
  struct Reset {
    Reply reply;
  };
  struct Pause {
    Reply reply;  // always answered with success
  };
  struct Resume {
    Reply reply;
    std::optional<Decoding> decoding;
  };
  struct Decode {
    Reply reply;  // always answered with success
    Decoding decoding;
  };
  struct Record {
    Reply reply;
    std::optional<monitor::Recorder> recorder;  // none stops recording
    Since since = Since::now;
  };
  std::variant<Write, Reset, Pause, Resume, Decode, Record> value;
};

// What a reader thread starts with.
struct Reader {
  Receiver<Command> commands;
  board::BoardId board;
  std::string path;  // the board's current port; replaced when it comes back elsewhere
  std::optional<monitor::Recorder> recorder;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<ring::Ring> ring;
  std::shared_ptr<Cell<Decoding>> decoding;
  std::shared_ptr<Cell<std::optional<std::filesystem::path>>> recording;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t baud = 0;  // the speed at which the port is reopened

  // Runs until `stop` is set, or until every command sender is gone while no port is open.
  // Resets the board first when `reset` is set.
  static void run(Reader reader, std::unique_ptr<monitor::Link> link, bool reset);
};

}  // namespace korl_core::hub::reader
