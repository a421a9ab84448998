// Serial ports as the system adds them. A board plugged back in starts printing at once, and a
// USB bridge whose port nobody has open drops what it cannot hold: whoever waits for a board is
// told the moment a port may have come, rather than finding it at its next look.
//
// The kernel makes a port's node in /dev, and udev then gives it its group: an inotify watch of
// /dev sees both, in a container without udevd too (where udev's monitor hears nothing) and for
// nodes that a container is given by a bind mount of /dev. The extra ports of KORL_EXTRA_PORTS
// are files elsewhere, so their folders are watched as well, and so is the folder of their list.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korl_core::board {

class Arrivals {
 public:
  class Watcher;

  // While it lives, its `arrived` is called on the watcher's thread each time a port may have
  // been added. Dropping it ends the calls; one under way is waited for.
  class Subscription {
   public:
    Subscription(std::shared_ptr<Watcher> watcher, std::uint64_t id);
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    void reset();
    std::shared_ptr<Watcher> watcher_;
    std::uint64_t id_ = 0;
  };

  // A subscription, or why the system's new ports cannot be watched, in words for the user.
  using Watched = std::expected<Subscription, std::string>;

  // Calls `arrived` whenever a node is made, renamed into or given new rights in /dev, a file is
  // made in the folder of `port` (the port a board was last on) or of an extra port, or the
  // list of extra ports is written. The call may come for a port of another board, or none:
  // the caller looks at the listing. Why not when the system gives no watch of the folder that
  // `port` comes back in (its inotify watches used up, a folder it may not read): the caller
  // then looks every so often. Every subscription of the process shares one thread, which only
  // runs while one lives and waits in the system without waking while nothing is added.
  static Watched subscribe(std::string_view port, std::function<void()> arrived);
};

}  // namespace korl_core::board
