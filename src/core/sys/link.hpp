// The byte link to one board, and the serial port that is its real form. A board's reader thread
// owns its link; nothing else touches the port while a session is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/base/error.hpp"

namespace korl_core::monitor {

using IoResult = std::expected<void, IoError>;

// One board's byte link. An implementation may be moved to another thread but is used by one
// thread at a time.
class Link {
 public:
  virtual ~Link() = default;
  // Bytes read into `buffer`. A timed-out error (see `timed_out`) or 0 means the board was idle.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte, then waits until the port has sent them.
  virtual IoResult write(std::span<const std::uint8_t> bytes) = 0;
  // Pulses the modem lines that reset an ESP32 development board.
  virtual IoResult reset() = 0;
  // Drops input that arrived but was not read; failures are ignored.
  virtual void clear() = 0;
  // From now on a read that waits for the board also ends, as idle, once `fd` is readable: the
  // owner's stop signal, so that stopping never waits out the read timeout. A link that never
  // waits long ignores it.
  virtual void also_wake_on(int fd) { (void)fd; }
};

// Whether a read failure only says that nothing arrived within the read timeout.
bool timed_out(const IoError& error);
IoError timed_out_error();

// Opens a serial port for exclusive use at `baud`, 8N1 without flow control and with a 100 ms
// read timeout. A port held by another program fails at once; other failures are retried for
// about two seconds. Fails with BoardUnreachable naming the port.
Result<std::unique_ptr<Link>> open_port(std::string_view path, std::uint32_t baud);

// The group to join for a port that the system refused to open (EACCES): the port's group, when
// it may read and write the port and `user` is not in it (`groups`: the user's groups); nothing
// otherwise.
std::optional<std::string> denying_group(const struct stat& port, uid_t user,
                                         std::span<const gid_t> groups);
// This process's groups, the effective one included.
std::vector<gid_t> own_groups();

// Why `path` cannot be a serial port, found without opening it (an open raises DTR and RTS, which
// resets some boards): it cannot be looked at (the system's error: ENOENT when it does not exist),
// it is no device, or, where the system lists its terminal drivers, it is a device of another kind
// (/dev/null). Nothing when it may be one.
std::optional<IoError> not_a_serial_port(std::string_view path);

// A speed given for a port, to open it at or to flash at: 0 runs no port ("0 is no serial speed;
// give one such as 115200"; on a terminal it hangs the line up).
Result<void> check_speed(std::optional<std::uint32_t> baud);

// The monitor speed: the given one, else MONITOR_BAUD (underscores ignored), else 115200. A speed
// of 0 is refused (see check_speed), naming where it came from; an unreadable MONITOR_BAUD still
// means 115200.
Result<std::uint32_t> baud_or_default(std::optional<std::uint32_t> baud);

}  // namespace korl_core::monitor
