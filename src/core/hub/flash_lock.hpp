// A flash's lock on its port. The korl that flashes holds it for as long as its flashing tool
// runs, and so does korl's guard (job_control), which ends the tool's group when korl is killed
// mid-flash: a hub does not open a port that a flasher may still write, not even after the korl
// that started it was killed and a new korl serves the boards. What the tool leaves running
// (a compiler cache's server) never holds it. The lock is a file in korl's home named after the
// port's device number, so that every name of one port (a /dev/serial/by-id link too) finds the
// same lock; it names the korl that flashes and its holder, so that a flash of a live korl is
// answered as the lease it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"
#include "core/sys/exec.hpp"

namespace korl_core::hub::flash_lock {

// How long an open or a flash waits for a flasher of an earlier korl to end before it is refused
// (BoardUnreachable). A killed korl's tools are ended within this (their parent-death signal,
// then the group's SIGTERM and SIGKILL from the guard).
inline constexpr std::chrono::milliseconds kFlasherWait{5000};

// A sentence for the person waiting.
using Say = std::function<void(const std::string&)>;

// Takes the port's lock for a flash by `holder`. A flash of another holder by a live korl
// refuses it at once (BoardLeased naming that holder); one of the same holder is waited for, as
// the hub's lease has the same holder wait its turn, until `stop` is raised (Interrupted: at
// once, free as the port may be, when it was raised before the take began); a
// flasher whose korl is gone is waited for up to `wait` (then BoardUnreachable). An empty
// descriptor for a port whose device cannot be found (the flash then fails on its own terms).
// A flash waited for whose korl is stopped in its terminal is told to `say` once, naming it.
Result<Fd> take(std::string_view port, std::string_view holder,
                const exec::StopFlag& stop = nullptr,
                std::chrono::milliseconds wait = kFlasherWait, const Say& say = {});

// Takes the port's lock for a run of `holder`'s on the port other than a flash (espflash's board
// information or erase, a loan of the port): a flash or run of any live korl refuses it at once
// (BoardLeased naming that holder), for two writers on one port corrupt each other whoever they
// are; a flasher whose korl is gone is waited for up to `wait` (then BoardUnreachable). An empty
// descriptor for a port whose device cannot be found.
Result<Fd> claim(std::string_view port, std::string_view holder,
                 std::chrono::milliseconds wait = kFlasherWait);

// Forgets the owner that `take` or `claim` wrote, before the lock is closed.
void let_go(const Fd& lock);

// What a tool that writes the port is run holding along with this process (exec::Command::held):
// the lock, when there is one. Korl's guard and the tool's keeper then hold it until the tool's
// last process has gone, so that no reader opens the port under a tool that outlives this
// process, however this process ends.
std::vector<int> held_along(const Fd& lock);

// Names this process as the owner of a lock that another process took and passed on to it (the
// lock of a port lent to it), for the holder the lock was taken for: the process that writes is
// the one a wait or a refusal names, and the one whose end is the lock's.
void adopt(const Fd& lock);

// What a wait behind another holder's work on a board says, once: whom it waits for (`holder`,
// and its process when `pid` is known), what that one does (`doing`: "flashing", "using"), and
// how to go on, which depends on whether it is `stopped` in its terminal.
std::string waiting_behind(std::string_view holder, pid_t pid, std::string_view doing,
                           std::string_view target, bool stopped);
// Whether `line` is what waiting_behind says: the work it was said of waits for its turn.
bool says_waiting(std::string_view line);

// Who of a live korl flashes the port or runs something on it now, if anyone; nothing waits.
std::optional<std::string> holder(std::string_view port);

// Before the port is opened: BoardLeased at once while a live korl flashes it; a flasher whose
// korl is gone is waited for up to `wait` (then BoardUnreachable), or until `stop` is raised
// (Interrupted).
Result<void> wait_free(std::string_view port, std::chrono::milliseconds wait = kFlasherWait,
                       const exec::StopFlag& stop = nullptr);

}  // namespace korl_core::hub::flash_lock
