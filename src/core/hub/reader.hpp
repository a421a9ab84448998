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
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"
#include "core/device/board.hpp"
#include "core/hub/backend.hpp"
#include "core/hub/records.hpp"
#include "core/hub/ring.hpp"
#include "core/monitor/monitor.hpp"
#include "core/sys/link.hpp"

namespace korl_core::decode {
class Decoder;
}

namespace korl_core::hub::reader {

// A reset that failed reaches the ring as a warning that begins with this, followed by the port
// and why; one that worked as a `reset` event.
inline constexpr std::string_view kResetFailed = "could not reset the board on ";
// Said once by a reader whose board left where the system gives no watch of new ports: the
// refusal goes in between.
inline constexpr std::string_view kUnwatched = "cannot watch for the board's port coming back (";
inline constexpr std::string_view kUnwatchedLooks =
    "; looking for it every second or two while it is away";

// A decoder made ready for one decoding before it reaches the reader thread. Loading a firmware
// file's symbols and defmt table may take long (a large file, a slow disk), and the reader must
// go on reading the board meanwhile: it only swaps a prepared decoder in.
struct Prepared {
  Decoding decoding;
  std::unique_ptr<decode::Decoder> decoder;
  std::vector<event::Event> warnings;  // what loading the inputs reported

  // Loads what `decoding` names, on the calling thread.
  static Prepared of(Decoding decoding);
  Prepared();
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  ~Prepared();
};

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

// A reader's stop signal: the flag its turns look at, and a descriptor that becomes readable once
// the flag is raised, which a read waiting for the board waits on too, so that a stopped reader
// lets go of its port at once rather than after the read timeout.
class Stop {
 public:
  Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;
  void raise();
  // Raises the stop for a hub that hands its boards over to another process: the reader reads
  // on to the end of the line the board is in the middle of before it lets go of the port.
  void hand_over();
  bool raised() const { return raised_.load(); }
  bool handing_over() const { return handing_over_.load(); }
  // -1 when the system gave no descriptor: a stop then waits out the read timeout.
  int fd() const { return wake_.get(); }

 private:
  std::atomic<bool> raised_{false};
  std::atomic<bool> handing_over_{false};
  Fd wake_;
};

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
  // `prepared` decodes `decoding` when one is given, else the decoding in force when it was sent.
  struct Resume {
    Reply reply;
    std::optional<Decoding> decoding;
    Prepared prepared;
  };
  struct Decode {
    Reply reply;  // always answered with success
    Prepared prepared;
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
  // The last recording of the board that stopped on a failed write; it outlives the session.
  std::shared_ptr<Cell<std::optional<monitor::Stopped>>> stopped;
  std::shared_ptr<Stop> stop;
  std::uint32_t baud = 0;  // the speed at which the port is reopened

  // Runs until `stop` is set, or until every command sender is gone while no port is open,
  // decoding with `prepared` (made for the shared decoding). Resets the board first when `reset`
  // is set.
  static void run(Reader reader, std::unique_ptr<monitor::Link> link, Prepared prepared,
                  bool reset);
};

}  // namespace korl_core::hub::reader
