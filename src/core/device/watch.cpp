/*
 * Polls the board listing in an endless loop and sends the sink the difference between two
 * successive listings, departures before arrivals. The first round compares against an empty
 * listing, which is why every board is then new.
 */
#include "core/device/watch.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace korl_core::board {

Error watch(std::chrono::milliseconds interval, const WatchSink& sink) {
  return watch(interval, sink, system_enumerator());
}

Error watch(std::chrono::milliseconds interval, const WatchSink& sink,
            const Enumerator& enumerator) {
  // Both parts must match: another board on the same path is therefore reported as detached and
  // then attached.
  const auto same = [](const espflash::Port& a, const espflash::Port& b) {
    return a.path == b.path && config::board_id(a) == config::board_id(b);
  };
  const auto listed_in = [&](const std::vector<espflash::Port>& list, const espflash::Port& p) {
    return std::any_of(list.begin(), list.end(), [&](const auto& q) { return same(p, q); });
  };
  std::vector<espflash::Port> previous;
  for (;;) {
    auto listed = ports(false, enumerator);
    if (!listed) return std::move(listed).error();
    for (const auto& gone : previous) {
      if (listed_in(*listed, gone)) continue;
      if (auto sent = sink(event::Detached{gone.path}); !sent) return std::move(sent).error();
    }
    for (const auto& port : *listed) {
      if (listed_in(previous, port)) continue;
      if (auto sent = sink(event::Attached{port}); !sent) return std::move(sent).error();
    }
    // Replaced only after both passes, which need the old listing.
    previous = std::move(*listed);
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace korl_core::board
