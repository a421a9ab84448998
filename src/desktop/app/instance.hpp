// One korl-desktop to a home. A second one would open the same boards as the first, and its Run
// found the port held by the first ("Unable to acquire exclusive lock on serial port"): a later
// start asks the running one to bring its window forward, and leaves.
//
// The running one holds the lock file beside a socket in the home for its whole life and answers
// on the socket; the lock, not a clock, tells whether it is still there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/error.hpp"

namespace korl_desktop::instance {

// Where the home's korl-desktop hears of later starts.
std::filesystem::path socket_path(const std::filesystem::path& home);

// The home, held by this process while the claim lives.
class Claim {
 public:
  struct Shared;
  Claim(std::shared_ptr<Shared> shared, std::shared_ptr<void> server);
  Claim(Claim&&) noexcept;
  Claim& operator=(Claim&&) noexcept;
  ~Claim();

  // What a later start asks for, run on the socket's own thread; the start is answered once it
  // returned. A start that came before there was one is handled when it is set. Setting nothing
  // waits for a call under way and ends the calls: the process is quitting, and a later start is
  // left to take the home once the lock is free.
  void on_raise(std::function<void()> raise);

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> server_;
};

// Takes the home for this process; or, when another korl-desktop holds it, asks that one to
// raise its window and gives nothing once it has. Fails when the home's lock or socket cannot be
// made, at once with HubServed naming the holder when it is stopped (Ctrl+Z in its terminal), and
// when the holder goes on holding the lock without answering for `patience`.
korl_core::Result<std::optional<Claim>> claim(const std::filesystem::path& home,
                                              std::chrono::milliseconds patience);

}  // namespace korl_desktop::instance
