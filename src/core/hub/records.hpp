// The hub's plain records: what an attach asks for and what it answers, how a flash runs, one
// listed board and where a recording starts. The hub, its wire protocol and its clients all use
// them; they carry no behaviour, so that the protocol and the clients need not see the hub.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device/board.hpp"
#include "core/model/espflash.hpp"

namespace korl_core::hub {

namespace ring {
using SessionId = std::uint64_t;
}
using ring::SessionId;

class Write;

inline constexpr std::size_t kRingEvents = 50'000;
inline constexpr std::size_t kRingBytes = 8 * 1024 * 1024;

// Where a recording starts: with the next event, or at the board's current boot.
enum class Since { now, boot };

// How a flash runs.
struct FlashOptions {
  std::optional<std::uint32_t> baud;  // absent: the flashing command's own default
  std::vector<std::string> extra;     // passed on to the flashing tool
  std::optional<std::string> holder;  // who flashes
  // The whole environment of the flashing tool, which also builds the project; absent: the
  // toolchain environment of the process that runs it. A flash asked for over the hub socket
  // brings the asking process's own, so that it builds with that process's tools: the serving
  // process only lends the port.
  std::optional<std::map<std::string, std::string>> env{};
  // Raised to stop the flash, the tool's whole process group with it. The hub raises it too
  // when it stops every flash before its process exits. Without one the tool stays in the
  // caller's process group, so that a terminal's interrupt reaches it. Never crosses the socket:
  // there a client that hangs up stops its flash.
  std::shared_ptr<std::atomic<bool>> stop{};
  // A flash this process runs for another one (asked over the hub socket): its tool is not
  // stopped with this process (Ctrl+Z in its terminal), since the write is not this process's.
  // Never crosses the socket.
  bool for_another_process = false;
  // The write's record (write.hpp), whose `stop` is the flag above, for the parties that decide
  // whether it may start and who cut it; none: the hub keeps one of its own. Never crosses the
  // socket.
  std::shared_ptr<Write> write{};
  bool operator==(const FlashOptions&) const = default;
};

}  // namespace korl_core::hub

namespace korl_core::hub::reader {

// What a board's decoder needs.
struct Decoding {
  std::optional<std::filesystem::path> elf;  // the firmware, for symbols and the defmt table
  bool defmt = false;
  std::optional<std::filesystem::path> root;  // the project folder, for relative source paths
  bool operator==(const Decoding&) const = default;
};

}  // namespace korl_core::hub::reader

namespace korl_core::hub {

// What an attach asks for. A join keeps the session's speed, recording and reset state.
struct MonitorOptions {
  std::optional<std::uint32_t> baud;  // none: MONITOR_BAUD, else 115200
  reader::Decoding decoding;
  std::optional<std::filesystem::path> record;  // a recording file written from the start
  bool reset = false;                           // reset the board when the session opens
  bool operator==(const MonitorOptions&) const = default;
};

// One row of Hub::boards.
struct BoardState {
  board::BoardId id;
  espflash::Port port;
  bool connected = false;  // the backend lists the port right now
  std::optional<std::string> lease;
  std::optional<SessionId> session;
  bool operator==(const BoardState&) const = default;
};

}  // namespace korl_core::hub

namespace korl_core::hub::wire {

// The answer to an attach. Its JSON form lives with the rest of the wire protocol.
struct Attached {
  SessionId session = 0;
  bool joined = false;        // the session was already open
  std::uint64_t start = 0;    // the first sequence number this attachment sees
  reader::Decoding decoding;  // in force after the attach
  bool operator==(const Attached&) const = default;
};

}  // namespace korl_core::hub::wire
