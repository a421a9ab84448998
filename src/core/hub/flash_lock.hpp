// A flash's lock on its port. The flashing tool and everything it starts inherit the lock, so
// that it is held for as long as any of them runs: a hub does not open a port that a flasher
// may still write, not even after the korl that started the flasher was killed mid-flash and a
// new korl serves the boards. The lock is a file in korl's home named after the port's device
// number, so that every name of one port (a /dev/serial/by-id link too) finds the same lock.
#pragma once

#include <chrono>
#include <string_view>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"

namespace korl_core::hub::flash_lock {

// How long an open or a flash waits for a flasher of an earlier korl to end before it is refused
// (BoardUnreachable). A killed korl's tools are ended within this (their parent-death signal,
// then the group's SIGTERM and SIGKILL).
inline constexpr std::chrono::milliseconds kFlasherWait{5000};

// Takes the port's lock for a flash, waiting up to `wait` for a flasher that holds it to end. An
// empty descriptor for a port whose device cannot be found (the open or the flash then fails on
// its own terms).
Result<Fd> take(std::string_view port, std::chrono::milliseconds wait = kFlasherWait);

// Waits up to `wait` until no flasher holds the port's lock.
Result<void> wait_free(std::string_view port, std::chrono::milliseconds wait = kFlasherWait);

}  // namespace korl_core::hub::flash_lock
